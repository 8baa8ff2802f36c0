// Whether a database type needs a native client driver, whether it is present,
// where it was found and whether the application can download it.
//
// Reads the file system only; safe from any thread; never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/connections/database_type.h"
#include "providers/support/driver_manager.h"

namespace quorvelin::services::driver {

struct DriverStatus {
  bool required = false;
  bool present = false;
  std::optional<providers::driver_manager::DriverSource> source;
  std::optional<std::string> dir;
  bool distributable = false;

  /// Keys "required", "present", "source", "dir", "distributable"; the two
  /// optional ones only when set.
  nlohmann::ordered_json to_json() const;
  bool operator==(const DriverStatus&) const = default;
};

DriverStatus driver_status(const std::filesystem::path& app_data_dir, domain::DatabaseType type,
                           std::optional<std::int64_t> variant, const std::optional<std::string>& driver_dir,
                           const providers::driver_manager::SearchEnvironment& env =
                               providers::driver_manager::SearchEnvironment::system());

}  // namespace quorvelin::services::driver
