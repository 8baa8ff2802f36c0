/*
 * Works out one DriverStatus from the type, the optional version and the optional user folder. The
 * version is resolved to a requirement first; without one the answer is given straight away,
 * otherwise the library is searched for and what was found fills source and dir. to_json then
 * writes the result with its keys in a fixed order.
 */
#include "services/driver/driver_status.h"

#include "base/error/app_error.h"
#include "domain/connections/connection_config.h"

namespace quorvelin::services::driver {

namespace dm = providers::driver_manager;
using domain::DatabaseType;

nlohmann::ordered_json DriverStatus::to_json() const {
  nlohmann::ordered_json out;
  out["required"] = required;
  out["present"] = present;
  if (source) out["source"] = std::string(dm::driver_source_name(*source));
  if (dir) out["dir"] = *dir;
  out["distributable"] = distributable;
  return out;
}

DriverStatus driver_status(const std::filesystem::path& app_data_dir, DatabaseType type,
                           std::optional<std::int64_t> variant, const std::optional<std::string>& driver_dir,
                           const dm::SearchEnvironment& env) {
  // The same trimming as the connection option.
  domain::Json as_option = domain::Json::object();
  if (driver_dir) as_option["oracleInstantClientDir"] = *driver_dir;
  auto folder = dm::oracle_instant_client_dir(&as_option);

  bool distributable = !(type == DatabaseType::Oracle && variant && *variant != 23);
  std::optional<dm::DriverRequirement> requirement;
  if (variant) {
    // Checked before the cast, since a 64-bit value outside this range would wrap to some other
    // version.
    if (*variant >= INT32_MIN && *variant <= INT32_MAX) {
      requirement = dm::driver_requirement(type, static_cast<std::int32_t>(*variant));
    }
  } else {
    requirement = dm::requirement_for_type(type);
  }
  if (!requirement) {
    // An unsupported version of a type that does need a driver still answers required: Oracle with
    // 2^40 does, while SQLite with 23 answers false throughout.
    if (variant && dm::requirement_for_type(type)) return DriverStatus{true, false, std::nullopt, std::nullopt, distributable};
    return DriverStatus{false, false, std::nullopt, std::nullopt, false};
  }
  // A search that throws and a search that finds nothing end in the same answer below: required,
  // not present.
  try {
    if (auto found = dm::locate_driver_library(app_data_dir, *requirement, folder, env)) {
      return DriverStatus{true, true, found->source, found->dir.string(), distributable};
    }
  } catch (const lib::AppError&) {
    // A folder without the library: the connection form shows its own text.
  }
  return DriverStatus{true, false, std::nullopt, std::nullopt, distributable};
}

}  // namespace quorvelin::services::driver
