// Native client drivers an engine loads at run time (the Oracle client library):
// the connection options that steer it, what the driver is, and where it is
// searched for.
//
// Search order: the connection's own directory, exclusively when given; the
// application's managed slot; then, only for requirements that allow it, the
// directories of ORACLE_HOME, LD_LIBRARY_PATH and PATH (each also with its "lib")
// and the usual locations (the dynamic loader's configured directories and the
// customary Instant Client folders). Native code loads only from absolute
// directories: empty or relative search entries would mean the working directory
// and are skipped.
//
// Pure apart from file-system reads; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection_config.h"
#include "domain/connections/database_type.h"
#include "domain/database/schema_types.h"

namespace quorvelin::providers::driver_manager {

using DriverRequirement = domain::DriverRequirement;

enum class DriverSource : std::uint8_t { ManagedSlot, UserSupplied, Environment };
/// "managedSlot", "userSupplied", "environment".
std::string_view driver_source_name(DriverSource source);

struct LocatedDriver {
  std::filesystem::path dir;
  DriverSource source = DriverSource::ManagedSlot;
  bool operator==(const LocatedDriver&) const = default;
};

/// Where the environment search looks; tests give their own.
struct SearchEnvironment {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::vector<std::filesystem::path> usual_locations;
  /// The process's environment and this system's usual locations.
  static SearchEnvironment system();
};

std::uint32_t oracle_client_major(const domain::ConnectionConfig& config);
std::optional<std::string> oracle_instant_client_dir(const domain::ConnectionConfig& config);
bool oracle_allow_legacy_auth(const domain::ConnectionConfig& config);
/// The same readers over an options object.
std::uint32_t oracle_client_major(const domain::Json* options);
std::optional<std::string> oracle_instant_client_dir(const domain::Json* options);
bool oracle_allow_legacy_auth(const domain::Json* options);

DriverRequirement oracle_requirement(std::int32_t major);
std::optional<DriverRequirement> driver_requirement(domain::DatabaseType type, std::int32_t major);
/// Only SQLite and Oracle exist among the engines with requirements; SQLite and
/// every other engine need none.
std::optional<DriverRequirement> requirement_for_type(domain::DatabaseType type);

bool dir_has_library(const std::filesystem::path& dir, const DriverRequirement& requirement);
std::optional<std::filesystem::path> library_in_dir(const std::filesystem::path& dir,
                                                    const DriverRequirement& requirement);
/// <app data>/tools/<namespace>-<major>.
std::filesystem::path managed_slot_dir(const std::filesystem::path& app_data_dir,
                                       const DriverRequirement& requirement);

/// Absent: not installed. DRIVER_001 only when a user directory was given and
/// holds no library.
std::optional<LocatedDriver> locate_driver_library(const std::filesystem::path& app_data_dir,
                                                   const DriverRequirement& requirement,
                                                   const std::optional<std::string>& user_dir,
                                                   const SearchEnvironment& env = SearchEnvironment::system());

/// Directories the dynamic loader's configuration lists (/etc/ld.so.conf and its
/// includes), in file order.
std::vector<std::filesystem::path> loader_config_dirs(const std::filesystem::path& conf_file);

}  // namespace quorvelin::providers::driver_manager
