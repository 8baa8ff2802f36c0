// Oracle connection strings ("oracle://" and "oracle+tcps://") and the
// easy-connect descriptor a session is opened with. Shared with the Oracle
// backup client, which opens its own worker the same way.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelin::providers::oracle {

struct OracleConnectionString {
  bool tcps = false;
  std::string user;
  std::string password;
  std::string host;
  std::uint16_t port = 1521;
  std::string service_name;
  std::optional<std::string> wallet;
  std::optional<bool> ssl_server_dn_match;
  bool operator==(const OracleConnectionString&) const = default;
};

namespace connection {

/// CONN_001 with the reason for a text that is not an Oracle connection string.
OracleConnectionString parse_connection_string(std::string_view text);
/// %XX sequences decoded; anything else copied; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);
/// "//host:port/service", or "tcps://host:port/service[?wallet_location=..&ssl_server_dn_match=..]".
std::string build_connect_descriptor(const OracleConnectionString& parsed);

}  // namespace connection

namespace blocking_conn {
/// <dir>/oracle/network/admin.
std::filesystem::path tns_admin_dir(const std::filesystem::path& app_data_dir);
}  // namespace blocking_conn

}  // namespace quorvelin::providers::oracle
