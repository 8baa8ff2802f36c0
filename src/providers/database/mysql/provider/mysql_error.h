// One place where Connector/C failures become our errors: the error record taken
// from a connection or statement handle, its kind (I/O, TLS, server, pool), and
// the mappings to AppError that the provider's operations use.
//
// Pure functions, safe from any thread; they never throw (except throw_error).
#pragma once

#include <mysql.h>

#include <exception>
#include <string>
#include <string_view>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/connection_loss.h"

namespace quorvelin::providers::mysql {

struct MysqlError {
  enum class Kind {
    Io,           // the socket failed (2002, 2003, 2006, 2013, 2055)
    Tls,          // TLS could not be set up (2026: a certificate, key or handshake failure)
    TlsMissing,   // the server offered no TLS where the SSL mode requires it
    Server,       // the server answered with an error number
    PoolTimeout,  // no pooled connection became free in time
    ClosedPool,   // the pool was closed
    Other,        // any other client-side failure
  };
  Kind kind = Kind::Other;
  unsigned number = 0;
  std::string sqlstate;
  std::string message;

  bool is_server(unsigned n) const { return kind == Kind::Server && number == n; }
};

/// Thrown by the connection layer; caught by the provider and mapped.
class MysqlException : public std::exception {
 public:
  explicit MysqlException(MysqlError error) : error_(std::move(error)) {}
  const MysqlError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  MysqlError error_;
};

/// The kind of a Connector/C error number.
MysqlError::Kind kind_of(unsigned number);
MysqlError error_from(MYSQL* mysql);
MysqlError error_from(MYSQL_STMT* stmt);
MysqlError client_error(MysqlError::Kind kind, std::string message);
[[noreturn]] void throw_error(MysqlError error);

/// The engine-neutral view of the failure, for classify_connection_loss.
DriverFailure driver_failure(const MysqlError& error);
/// `code` with "{prefix}{error text}", redacted.
lib::AppError with_text(lib::ErrorCode code, std::string_view prefix, const MysqlError& error);
/// with_text passed through classify_connection_loss (CONN_011 for a lost connection).
lib::AppError classified(lib::ErrorCode code, std::string_view prefix, const MysqlError& error);

/// sql_helpers::connect_failure of the error: "{prefix}: {text}" redacted; the TLS
/// hint and CONN_001 for TLS failures, CONN_012 for SQLSTATE class 28.
lib::AppError connect_failure(const MysqlError& error, std::string_view prefix);

}  // namespace quorvelin::providers::mysql
