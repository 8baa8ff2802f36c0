// The sqlserver:// connection string: its parsed form and the TDS client
// configuration built from it. Pure functions, no I/O; shared with the SQL Server
// backup client, which parses the same strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tds/config.h"

namespace quorvelin::providers::mssql::connection {

/// "off" stays unencrypted when the server agrees, "on" encrypts when the server can,
/// "required" refuses a server that cannot.
enum class MssqlEncrypt : std::uint8_t { Off, On, Required };

struct MssqlConnectionOptions {
  std::string host;  ///< as written, never empty
  std::uint16_t port = 1433;
  std::optional<std::string> database;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> trust_cert_ca;
  bool trust_server_certificate = true;
  MssqlEncrypt encrypt = MssqlEncrypt::Required;
};

/// Throws lib::AppError CONN_001 with a fixed text for a string that is not usable.
MssqlConnectionOptions parse_connection_string(std::string_view text);

/// "%40" becomes "@"; a malformed escape and "+" stay as written; invalid UTF-8
/// becomes U+FFFD.
std::string percent_decode(std::string_view bytes);

/// The client settings of one connection. `handshake_timeout` bounds connect and login.
tds::Config build_tds_config(const MssqlConnectionOptions& options, std::chrono::nanoseconds handshake_timeout);

}  // namespace quorvelin::providers::mssql::connection
