// ProviderFactory: turns a connection's DatabaseType into a connected engine
// provider wrapped in a ProviderHandle. Each engine registers its constructor
// here when it is built; a type without a registered engine, or without any
// provider at all, is refused with SCHEMA_011. The pool is its only caller.
//
// Registration happens at start-up, before any connect; create_provider may then
// be called from any number of tasks at once (it keeps no state of its own).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connections/database_type.h"
#include "domain/database/ports/database_provider.h"
#include "domain/database/provider_settings.h"
#include "providers/database/utils/provider_handle.h"

namespace quorvelin::providers {

using domain::DatabaseType;
using domain::ProviderSettings;

/// Application paths the driver check searches.
struct AppPaths {
  std::filesystem::path data_dir;
};

/// Oracle client options read from the connection options; empty for other types.
struct DriverOptions {
  std::optional<std::string> oracle_client_dir;
  std::optional<std::uint32_t> oracle_client_major;
  bool oracle_legacy_auth = false;
};

/// What an engine constructor receives.
struct EngineBuildContext {
  DatabaseType type = DatabaseType::Postgresql;
  ProviderSettings settings;
  AppPaths paths;
  /// The directory holding the client library, when the engine needs one and the
  /// search found it; absent lets the engine report "not installed" itself.
  std::optional<std::filesystem::path> client_lib_dir;
  DriverOptions driver;
};

using EngineConstructor = std::function<std::unique_ptr<domain::DatabaseProvider>(const EngineBuildContext&)>;

/// The client-library check of engines that need one (Oracle). The default is the
/// driver manager's requirement and search.
class DriverCheck {
 public:
  virtual ~DriverCheck() = default;
  /// The requirement for the requested major; without one, the type's own.
  virtual std::optional<domain::DriverRequirement> requirement(DatabaseType type,
                                                               std::optional<std::uint32_t> major) const = 0;
  /// The directory holding the library, or absent when it is not installed.
  /// Throws DRIVER_001 only when the user named a directory without the library.
  virtual std::optional<std::filesystem::path> locate(const std::filesystem::path& data_dir,
                                                      const domain::DriverRequirement& requirement,
                                                      const std::optional<std::string>& user_dir) const = 0;
};

/// The driver manager's requirement and search of the process's environment.
std::shared_ptr<const DriverCheck> system_driver_check();

class ProviderFactory {
 public:
  /// True for the types that have a provider (0 to 9 and clickhouse).
  static bool has_provider(DatabaseType type);

  ProviderFactory();

  void register_engine(DatabaseType type, EngineConstructor constructor);
  void set_driver_check(std::shared_ptr<const DriverCheck> check);

  /// Builds the provider, lets it connect with `url` and a copy of the settings,
  /// and wraps it. Throws DRIVER_001 (a user-given client directory without the
  /// library, nothing built), SCHEMA_011
  /// "Database type '{}' is not yet supported", or the provider's connect error
  /// unchanged (the provider is dropped).
  ProviderHandle create_provider(std::optional<ProviderSettings> settings, const AppPaths& paths,
                                 std::string_view url, const DriverOptions& driver, DatabaseType type) const;

 private:
  std::array<EngineConstructor, domain::kDatabaseTypeCount> constructors_{};
  std::shared_ptr<const DriverCheck> driver_check_;
};

}  // namespace quorvelin::providers
