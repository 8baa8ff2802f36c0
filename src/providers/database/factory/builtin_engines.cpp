#include "providers/database/factory/builtin_engines.h"

#include "providers/database/clickhouse/provider/clickhouse_provider.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"

namespace quorvelin::providers {

void register_builtin_engines(ProviderFactory& factory) {
  factory.register_engine(DatabaseType::Sqlite, [](const EngineBuildContext& context) {
    return std::make_unique<sqlite::SqliteProvider>(context.settings);
  });
  factory.register_engine(DatabaseType::Clickhouse, [](const EngineBuildContext& context) {
    return std::make_unique<clickhouse::ClickHouseProvider>(context.settings);
  });
}

}  // namespace quorvelin::providers
