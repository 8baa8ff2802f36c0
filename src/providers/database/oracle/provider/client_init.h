// The one-time initialisation of the Oracle client inside the process, and the
// conversion of client failures into application errors with guidance texts.
//
// The first successful initialisation fixes the client directory (and the
// configuration directory) until the application restarts; later connections that
// ask for another client are refused with a message that says so.
//
// Thread safety: `ensure_client_initialized` serialises itself on a process-wide
// lock; the text helpers are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/app_error.h"

namespace quorvelin::providers::oracle {

struct OracleConnectParams {
  std::string user;
  std::string password;
  std::string connect_descriptor;
  std::optional<std::string> client_lib_dir;
  std::optional<std::string> client_config_dir;
  std::optional<std::uint32_t> client_major;
  bool allow_legacy_auth = false;
};

}  // namespace quorvelin::providers::oracle

namespace quorvelin::providers::oracle::blocking_conn {

inline constexpr std::string_view kSqlnetOra = "SQLNET.ALLOWED_LOGON_VERSION_CLIENT = 8\n";

void ensure_client_initialized(const OracleConnectParams& params);
std::optional<lib::AppError> check_client_major(std::optional<std::uint32_t> requested, const std::string& client_dir);
lib::AppError map_oracle_error(lib::ErrorCode code, std::string_view prefix, std::string_view error);
std::optional<std::string> legacy_auth_hint(std::string_view error);
std::optional<std::string> oracle_error_code(std::string_view error);
bool has_network_config(const std::filesystem::path& dir);
std::optional<std::uint32_t> client_major_from_path(const std::filesystem::path& path);

namespace testing {
/// Forgets the loaded client directory and the process context.
void reset_client_state();
}  // namespace testing

}  // namespace quorvelin::providers::oracle::blocking_conn
