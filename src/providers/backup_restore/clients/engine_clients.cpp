#include "providers/backup_restore/clients/engine_clients.h"

#include "providers/backup_restore/clients/cockroachdb/cockroachdb_backup_client.h"
#include "providers/backup_restore/clients/mysql/mysql_backup_client.h"
#include "providers/backup_restore/clients/postgres/pg_backup_client.h"
#include "providers/backup_restore/clients/oracle/oracle_backup_client.h"
#include "providers/backup_restore/clients/mongodb/mongodb_backup_client.h"
#include "providers/backup_restore/clients/mssql/mssql_backup_client.h"
#include "providers/backup_restore/clients/redis/redis_backup_client.h"
#include "providers/backup_restore/clients/sqlite/sqlite_backup_client.h"

namespace quorvelin::providers::backup_restore {
namespace {

namespace br = domain::backup_restore;
using domain::DatabaseType;

}  // namespace

std::unique_ptr<br::BackupClient> make_backup_client(DatabaseType type, std::shared_ptr<CliManager> tools) {
  switch (type) {
    case DatabaseType::Postgresql: return std::make_unique<PgBackupClient>(std::move(tools));
    case DatabaseType::Mysql: return std::make_unique<MysqlBackupClient>(std::move(tools), false);
    case DatabaseType::Mariadb: return std::make_unique<MysqlBackupClient>(std::move(tools), true);
    case DatabaseType::Redis: return std::make_unique<RedisBackupClient>();
    case DatabaseType::Mssql: return std::make_unique<MssqlBackupClient>();
    case DatabaseType::Mongodb: return std::make_unique<MongodbBackupClient>(std::move(tools));
    case DatabaseType::Cockroachdb: return std::make_unique<CockroachdbBackupClient>();
    // The tools folder's base is the data folder, which holds Oracle's client slot.
    case DatabaseType::Oracle:
      return std::make_unique<OracleBackupClient>(tools ? tools->options().base_dir : std::string());
    default: return std::make_unique<SqliteBackupClient>();
  }
}

const std::array<DatabaseType, 9>& capability_engines() {
  static const std::array<DatabaseType, 9> kEngines{
      DatabaseType::Postgresql, DatabaseType::Mysql, DatabaseType::Mariadb,     DatabaseType::Mongodb,
      DatabaseType::Sqlite,     DatabaseType::Redis, DatabaseType::Mssql,       DatabaseType::Cockroachdb,
      DatabaseType::Oracle};
  return kEngines;
}

}  // namespace quorvelin::providers::backup_restore
