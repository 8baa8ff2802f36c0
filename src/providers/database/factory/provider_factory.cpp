/*
 * Builds a connected provider for a database type. Each engine's constructor sits in a slot
 * indexed by the type; creating a provider first runs the driver check, then refuses an unusable
 * type, and only then constructs, connects and wraps the provider. Registering an engine and
 * replacing the driver check write, without a lock, the members that creation reads, so both must
 * be finished before concurrent creates begin.
 */
#include "providers/database/factory/provider_factory.h"

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/support/driver_manager.h"

namespace quorvelin::providers {

namespace {

class SystemDriverCheck final : public DriverCheck {
 public:
  std::optional<domain::DriverRequirement> requirement(DatabaseType type,
                                                       std::optional<std::uint32_t> major) const override {
    if (!major) return driver_manager::requirement_for_type(type);
    // A major past the signed range is no supported client.
    if (*major > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
    return driver_manager::driver_requirement(type, static_cast<std::int32_t>(*major));
  }
  std::optional<std::filesystem::path> locate(const std::filesystem::path& data_dir,
                                              const domain::DriverRequirement& requirement,
                                              const std::optional<std::string>& user_dir) const override {
    auto found = driver_manager::locate_driver_library(data_dir, requirement, user_dir);
    if (!found) return std::nullopt;
    return found->dir;
  }
};

}  // namespace

std::shared_ptr<const DriverCheck> system_driver_check() {
  // Built on the first call, with the initialisation guarded by the language, and shared by every
  // later caller; the object holds no state, so sharing costs nothing.
  static const auto check = std::make_shared<const SystemDriverCheck>();
  return check;
}

ProviderFactory::ProviderFactory() : driver_check_(system_driver_check()) {}

bool ProviderFactory::has_provider(DatabaseType type) {
  switch (type) {
    case DatabaseType::Cassandra:
    case DatabaseType::Elasticsearch:
    case DatabaseType::Neo4j:
    case DatabaseType::Dynamodb:
    case DatabaseType::Influxdb:
      return false;
    // A type added to the enum counts as having a provider unless it is listed above;
    // create_provider still refuses it until an engine is registered.
    default:
      return true;
  }
}

void ProviderFactory::register_engine(DatabaseType type, EngineConstructor constructor) {
  // The enum value is the array index, so it must stay below kDatabaseTypeCount. Registering a
  // type again replaces its earlier constructor.
  constructors_[static_cast<std::size_t>(type)] = std::move(constructor);
}

void ProviderFactory::set_driver_check(std::shared_ptr<const DriverCheck> check) { driver_check_ = std::move(check); }

ProviderHandle ProviderFactory::create_provider(std::optional<ProviderSettings> settings, const AppPaths& paths,
                                                std::string_view url, const DriverOptions& driver,
                                                DatabaseType type) const {
  EngineBuildContext context;
  context.type = type;
  context.paths = paths;
  context.driver = driver;
  // A null check turns the search off. The search comes before the type is refused, so an error
  // thrown by locate wins over SCHEMA_011.
  if (driver_check_) {
    if (auto requirement = driver_check_->requirement(type, driver.oracle_client_major)) {
      context.client_lib_dir = driver_check_->locate(paths.data_dir, *requirement, driver.oracle_client_dir);
    }
  }
  const auto& constructor = constructors_[static_cast<std::size_t>(type)];
  if (!has_provider(type) || !constructor) {
    // An engine whose provider is not part of this build is refused the same way
    // as a type that has none.
    throw lib::AppError(lib::ErrorCode::SCHEMA_011,
                        fmt::format("Database type '{}' is not yet supported", domain::wire_name(type)));
  }
  // The constructor and the connect below read this one copy, so both see the same settings.
  context.settings = settings.value_or(ProviderSettings::defaults());
  std::unique_ptr<domain::DatabaseProvider> provider = constructor(context);
  provider->connect_with_config(url, context.settings);
  return ProviderHandle(std::move(provider));
}

}  // namespace quorvelin::providers
