/*
 * Copies the number, SQLSTATE and text out of a failed connection or statement handle into a
 * MysqlError, then turns that record into the errors the provider raises. The number is sorted
 * into a kind once, when the record is made; the later mappings go by the kind. Both AppError
 * paths pass through driver_failure, which drops what engine-neutral code has no use for. Build
 * the record straight after the failing call, because later Connector/C calls on the same handle
 * can overwrite its error state.
 */
#include "providers/database/mysql/provider/mysql_error.h"

#include <errmsg.h>

#include "support/redact.h"

namespace quorvelin::providers::mysql {

MysqlError::Kind kind_of(unsigned number) {
  switch (number) {
    case 2002:  // can't connect through the socket
    case 2003:  // can't connect to the TCP port
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2055:  // lost connection at some stage
      return MysqlError::Kind::Io;
    case 2026:
      return MysqlError::Kind::Tls;
    default:
      break;
  }
  // Connector/C numbers its own errors 2000-2999; everything else came from the server.
  if (number >= 2000 && number < 3000) return MysqlError::Kind::Other;
  // Zero means the handle recorded no error, so it must not pass for a server answer. Numbers of
  // 3000 and above do come from the server: 1045 and 3024 give Server, 2014 gives Other.
  return number == 0 ? MysqlError::Kind::Other : MysqlError::Kind::Server;
}

MysqlError error_from(MYSQL* mysql) {
  MysqlError error;
  error.number = mysql_errno(mysql);
  error.kind = kind_of(error.number);
  error.sqlstate = mysql_sqlstate(mysql);
  error.message = mysql_error(mysql);
  if (error.message.empty()) error.message = "unknown client error";
  return error;
}

// A statement handle keeps its own error state, so a failed prepare or execute is read through the
// mysql_stmt_ calls, not from the connection.
MysqlError error_from(MYSQL_STMT* stmt) {
  MysqlError error;
  error.number = mysql_stmt_errno(stmt);
  error.kind = kind_of(error.number);
  error.sqlstate = mysql_stmt_sqlstate(stmt);
  error.message = mysql_stmt_error(stmt);
  if (error.message.empty()) error.message = "unknown client error";
  return error;
}

// For failures found on our side: number stays 0, so is_server never matches, and HY000 is the
// general SQLSTATE.
MysqlError client_error(MysqlError::Kind kind, std::string message) {
  MysqlError error;
  error.kind = kind;
  error.sqlstate = "HY000";
  error.message = std::move(message);
  return error;
}

void throw_error(MysqlError error) { throw MysqlException(std::move(error)); }

DriverFailure driver_failure(const MysqlError& error) {
  DriverFailure failure;
  switch (error.kind) {
    case MysqlError::Kind::Io: failure.kind = DriverFailure::Kind::Io; break;
    // Only a server answer hands its SQLSTATE on; connect_failure needs it to recognise class 28,
    // such as 28000. ClosedPool has no case here and becomes Other.
    case MysqlError::Kind::Server:
      failure.kind = DriverFailure::Kind::Server;
      failure.sqlstate = error.sqlstate;
      break;
    case MysqlError::Kind::PoolTimeout: failure.kind = DriverFailure::Kind::PoolTimeout; break;
    case MysqlError::Kind::Tls: failure.kind = DriverFailure::Kind::Tls; break;
    case MysqlError::Kind::TlsMissing: failure.kind = DriverFailure::Kind::TlsMissing; break;
    default: failure.kind = DriverFailure::Kind::Other; break;
  }
  return failure;
}

// The prefix is joined as it stands, so it must bring its own separator. Redaction runs on the
// joined text and so covers the prefix too.
lib::AppError with_text(lib::ErrorCode code, std::string_view prefix, const MysqlError& error) {
  return lib::AppError(code, support::redact::redact_secrets(std::string(prefix) + error.message));
}

lib::AppError classified(lib::ErrorCode code, std::string_view prefix, const MysqlError& error) {
  return sql_helpers::classify_connection_loss(driver_failure(error), with_text(code, prefix, error));
}

lib::AppError connect_failure(const MysqlError& error, std::string_view prefix) {
  return sql_helpers::connect_failure(driver_failure(error), error.message, prefix);
}

}  // namespace quorvelin::providers::mysql
