#include "providers/database/factory/builtin_engines.h"

#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"

namespace quorvelin::providers {

void register_builtin_engines(ProviderFactory& factory) {
  factory.register_engine(DatabaseType::Sqlite, [](const EngineBuildContext& context) {
    return std::make_unique<sqlite::SqliteProvider>(context.settings);
  });
  factory.register_engine(DatabaseType::Redis, [](const EngineBuildContext& context) {
    return std::make_unique<redis::RedisProvider>(context.settings);
  });
}

}  // namespace quorvelin::providers
