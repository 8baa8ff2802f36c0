#include "providers/database/factory/builtin_engines.h"

#include "providers/database/clickhouse/provider/clickhouse_provider.h"
#include "providers/database/mssql/provider/mssql_provider.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/postgres/provider/postgres_provider.h"
#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"

namespace quorvelin::providers {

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
  mysql::ensure_library_initialised();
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
}

}  // namespace quorvelin::providers
