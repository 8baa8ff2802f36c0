#include "providers/database/factory/builtin_engines.h"

#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"

namespace quorvelin::providers {

void register_builtin_engines(ProviderFactory& factory) {
  factory.register_engine(DatabaseType::Sqlite, [](const EngineBuildContext& context) {
    return std::make_unique<sqlite::SqliteProvider>(context.settings);
  });
  mysql::ensure_library_initialised();
  factory.register_engine(DatabaseType::Mysql, [](const EngineBuildContext& context) {
    return std::make_unique<mysql::MySqlProvider>(context.settings, mysql::Flavour::MySql);
  });
  factory.register_engine(DatabaseType::Mariadb, [](const EngineBuildContext& context) {
    return std::make_unique<mysql::MySqlProvider>(context.settings, mysql::Flavour::MariaDb);
  });
}

}  // namespace quorvelin::providers
