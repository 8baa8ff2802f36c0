#include "providers/backup_restore/clients/engine_clients.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/error/app_error.h"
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
using lib::AppError;
using lib::ErrorCode;

struct Facts {
  std::vector<std::string> extensions;
  std::vector<std::string> tools;
  std::optional<std::string> family;
  bool versioned = false;
  bool local_input = true;
  br::BackupCapabilities capabilities;
};

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An engine whose procedures wait for their client: every answer that needs the
// engine is RES_003, the fixed ones are its own.
class PendingClient final : public br::BackupClient {
 public:
  PendingClient(DatabaseType type, Facts facts, std::shared_ptr<CliManager> tools)
      : type_(type), facts_(std::move(facts)), tools_(std::move(tools)) {}

  br::BackupResult backup(const br::BackupConfig&, const std::string&, const domain::ConnectionConfig&,
                          const br::ProgressSink&, const br::CancelFlag&) override {
    throw not_built();
  }
  br::BackupResult restore(const br::RestoreConfig&, const std::string&, const domain::ConnectionConfig&,
                           const br::ProgressSink&, const br::CancelFlag&) override {
    throw not_built();
  }
  // Whether the engine's main tool is there and which version it is; a tool
  // that cannot be found is an answer, not an error.
  br::Json check_tools(std::optional<std::uint32_t> server_major) override {
    if (facts_.tools.empty() || !tools_) return nullptr;
    const std::string tool = facts_.tools.front();
    const std::string family = facts_.family.value_or(std::string(domain::wire_name(type_)));
    br::Json status = br::Json::object();
    status["databaseType"] = family;
    status["toolName"] = tool;
    try {
      const auto path = tools_->resolve_tool(family, tool, facts_.versioned ? server_major : std::nullopt);
      status["path"] = path;
      if (auto version = tools_->probe_version(path, tool)) status["version"] = *version;
      status["status"] = "found";
    } catch (const AppError&) {
      status["status"] = "not_found";
    }
    status["requiredTools"] = facts_.tools;
    return status;
  }
  std::vector<std::string> restore_extensions() const override { return facts_.extensions; }
  std::optional<std::string> detect_format(const std::string& path) const override {
    const auto ext = br::file_extension(path);
    auto is = [&ext](const char* e) { return ext && *ext == e; };
    switch (type_) {
      case DatabaseType::Cockroachdb: return "crdb";
      case DatabaseType::Mssql:
        if (is("bak")) return "bak";
        return std::nullopt;
      case DatabaseType::Oracle:
        if (is("sql")) return "sql";
        return std::nullopt;
      case DatabaseType::Redis:
        if (is("rdb")) return "rdb";
        if (is("json")) return "json";
        return std::nullopt;
      case DatabaseType::Mongodb:
        if (is_directory(path)) return "directory";
        if (is("bson")) return "bson";
        return "archive";
      default: return std::nullopt;
    }
  }
  std::vector<std::string> required_tools() const override { return facts_.tools; }
  std::optional<std::string> tool_family() const override { return facts_.family; }
  bool versioned_tools() const override { return facts_.versioned; }
  br::BackupCapabilities capabilities() const override { return facts_.capabilities; }
  br::BackupSupport check_support(const std::string&) override { throw not_built(); }
  bool needs_local_input() const override { return facts_.local_input; }
  std::vector<std::string> list_databases(const std::string&, const domain::ConnectionConfig&) override {
    throw not_built();
  }
  void create_database(const std::string&, const std::string&) override { throw not_built(); }

 private:
  AppError not_built() const {
    return AppError(ErrorCode::RES_003,
                    fmt::format("Backup and restore of {} is not built yet", domain::display_name(type_)));
  }

  DatabaseType type_;
  Facts facts_;
  std::shared_ptr<CliManager> tools_;
};

br::BackupCapabilities caps(bool cli, bool parallel, bool schema, bool data, bool listing,
                            std::vector<std::string> formats) {
  return {cli, parallel, schema, data, listing, std::move(formats)};
}

Facts facts_of(DatabaseType type) {
  switch (type) {
    case DatabaseType::Cockroachdb:
      return {{"crdb"}, {}, std::nullopt, false, false, caps(false, false, false, false, true, {"crdb"})};
    case DatabaseType::Mssql:
      return {{"bak"}, {}, std::nullopt, false, true, caps(false, false, false, false, true, {"bak"})};
    case DatabaseType::Oracle:
      return {{"sql"}, {}, std::nullopt, false, true, caps(false, false, true, true, false, {"sql"})};
    case DatabaseType::Redis:
      return {{"json", "rdb"}, {}, std::nullopt, false, true,
              caps(false, false, false, false, false, {"rdb_snapshot", "key_level"})};
    case DatabaseType::Mongodb:
      return {{"archive", "gz", "bson"}, {"mongodump", "mongorestore"}, std::nullopt, false, true,
              caps(true, true, false, false, true, {"archive", "directory"})};
    default: return {};
  }
}

}  // namespace

std::unique_ptr<br::BackupClient> make_backup_client(DatabaseType type, std::shared_ptr<CliManager> tools) {
  switch (type) {
    case DatabaseType::Postgresql: return std::make_unique<PgBackupClient>(std::move(tools));
    case DatabaseType::Mysql: return std::make_unique<MysqlBackupClient>(std::move(tools), false);
    case DatabaseType::Mariadb: return std::make_unique<MysqlBackupClient>(std::move(tools), true);
    case DatabaseType::Redis: return std::make_unique<RedisBackupClient>();
    case DatabaseType::Mssql: return std::make_unique<MssqlBackupClient>();
    case DatabaseType::Mongodb: return std::make_unique<MongodbBackupClient>(std::move(tools));
    case DatabaseType::Cockroachdb: return std::make_unique<PendingClient>(type, facts_of(type), std::move(tools));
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
