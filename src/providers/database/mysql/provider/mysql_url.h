// Our reader of "mysql://" connection URLs and the database-switch rewrite of one.
//
// mysql://[user[:password]@]host[:port][/database][?name=value&...]
//
// The user part ends at the last "@" before the first "?", so an "@" inside an
// option value (a CA path, say) never moves the split. Error messages never quote
// the URL or any of its parts: the URL carries the password.
//
// Pure functions, safe from any thread. Errors are lib::AppError CONN_001, thrown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connections/secret_string.h"

namespace quorvelin::providers::mysql {

enum class SslMode : std::uint8_t { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };
std::string_view ssl_mode_name(SslMode mode);

struct MysqlConnectOptions {
  std::string host = "localhost";
  std::uint16_t port = 3306;
  std::string user = "root";
  domain::SecretString password;
  std::optional<std::string> database;
  SslMode ssl_mode = SslMode::Preferred;
  std::optional<std::string> ssl_ca;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  /// Pass phrase of an encrypted ssl_key. Not read from the URL: the connection's
  /// TLS block gives it.
  domain::SecretString ssl_key_password;
  std::string charset = "utf8mb4";
  std::optional<std::string> collation;
  std::uint32_t statement_cache_capacity = 100;
  std::optional<std::string> socket;
  std::string timezone = "+00:00";
  /// Every session is opened (and reset) read-only at the server. Not read from
  /// the URL: the connection's read-only mode sets it.
  bool read_only = false;
};

/// CONN_001 "Invalid connection string: {reason}" for a URL that is not a
/// "mysql://" URL, bad percent-encoding, a bad port, an unknown ssl-mode or a
/// non-numeric statement-cache-capacity. Unknown option names are ignored.
MysqlConnectOptions parse_mysql_url(std::string_view url);

/// The URL with its database path replaced by `database`, percent-encoded so that
/// no name can add or change an option. Absent when the URL has no user part.
std::optional<std::string> with_database(std::string_view url, std::string_view database);

/// Every byte other than ASCII letters, digits, "-", ".", "_" and "~" as %XX.
std::string encode_path_segment(std::string_view text);

}  // namespace quorvelin::providers::mysql
