#include "providers/database/factory/builtin_engines.h"

#include "providers/database/clickhouse/provider/clickhouse_provider.h"
#include "providers/database/mssql/provider/mssql_provider.h"
#include "providers/database/mongodb/provider/mongodb_provider.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/oracle/provider/oracle_provider.h"
#include "providers/database/postgres/provider/postgres_provider.h"
#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"

namespace quorvelin::providers {

namespace {

// No data directory (tools and tests that build providers bare) means no TNS
// admin folder, rather than one relative to the working directory.
std::optional<std::filesystem::path> app_data_dir(const AppPaths& paths) {
  if (paths.data_dir.empty()) return std::nullopt;
  return paths.data_dir;
}

}  // namespace

void register_builtin_engines(ProviderFactory& factory) {
  factory.register_engine(DatabaseType::Sqlite, [](const EngineBuildContext& context) {
    return std::make_unique<sqlite::SqliteProvider>(context.settings);
  });
  using postgres::PostgresVariant;
  for (auto [type, variant] : {std::pair{DatabaseType::Postgresql, PostgresVariant::PostgreSQL},
                               std::pair{DatabaseType::Cockroachdb, PostgresVariant::CockroachDB},
                               std::pair{DatabaseType::Redshift, PostgresVariant::Redshift}}) {
    factory.register_engine(type, [variant](const EngineBuildContext& context) {
      return std::make_unique<postgres::PostgresProvider>(context.settings, variant);
    });
  }
  factory.register_engine(DatabaseType::Redis, [](const EngineBuildContext& context) {
    return std::make_unique<redis::RedisProvider>(context.settings);
  });
  factory.register_engine(DatabaseType::Mysql, [](const EngineBuildContext& context) {
    return std::make_unique<mysql::MySqlProvider>(context.settings, mysql::Flavour::MySql);
  });
  factory.register_engine(DatabaseType::Mariadb, [](const EngineBuildContext& context) {
    return std::make_unique<mysql::MySqlProvider>(context.settings, mysql::Flavour::MariaDb);
  });
  factory.register_engine(DatabaseType::Clickhouse, [](const EngineBuildContext& context) {
    return std::make_unique<clickhouse::ClickHouseProvider>(context.settings);
  });
  factory.register_engine(DatabaseType::Mssql, [](const EngineBuildContext& context) {
    return std::make_unique<mssql::MssqlProvider>(context.settings);
  });
  factory.register_engine(DatabaseType::Oracle, [](const EngineBuildContext& context) {
    auto provider = std::make_unique<oracle::OracleProvider>(context.settings, context.client_lib_dir,
                                                             app_data_dir(context.paths));
    provider->set_client_major(context.driver.oracle_client_major);
    provider->set_allow_legacy_auth(context.driver.oracle_legacy_auth);
    return provider;
  });
  factory.register_engine(DatabaseType::Mongodb, [](const EngineBuildContext& context) {
    return std::make_unique<mongodb::MongodbProvider>(context.settings);
  });
}

}  // namespace quorvelin::providers
