#include "providers/database/factory/provider_factory.h"

#include <fmt/format.h>

#include "base/error/app_error.h"

namespace quorvelin::providers {

bool ProviderFactory::has_provider(DatabaseType type) {
  switch (type) {
    case DatabaseType::Cassandra:
    case DatabaseType::Elasticsearch:
    case DatabaseType::Neo4j:
    case DatabaseType::Dynamodb:
    case DatabaseType::Influxdb:
      return false;
    default:
      return true;
  }
}

void ProviderFactory::register_engine(DatabaseType type, EngineConstructor constructor) {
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
  if (driver_check_) {
    if (auto requirement = driver_check_->requirement(type, driver.oracle_client_major)) {
      context.client_library = driver_check_->locate(paths.data_dir, *requirement, driver.oracle_client_dir);
    }
  }
  const auto& constructor = constructors_[static_cast<std::size_t>(type)];
  if (!has_provider(type) || !constructor) {
    // An engine whose provider is not part of this build is refused the same way
    // as a type that has none.
    throw lib::AppError(lib::ErrorCode::SCHEMA_011,
                        fmt::format("Database type '{}' is not yet supported", domain::wire_name(type)));
  }
  context.settings = settings.value_or(ProviderSettings::defaults());
  std::unique_ptr<domain::DatabaseProvider> provider = constructor(context);
  provider->connect_with_config(url, context.settings);
  return ProviderHandle(std::move(provider));
}

}  // namespace quorvelin::providers
