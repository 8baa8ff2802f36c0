#include "base/store/migrations.h"

#include <array>
#include <iostream>
#include <string>

#include "base/error/app_error.h"
#include "base/store/migration_sql.h"

namespace quorvelin::lib {
namespace {

constexpr std::array<Migration, 25> kMigrations{{
    {1, "initial_schema", migration_sql::kInitialSchema},
    {2, "fix_history_connection_id", migration_sql::kFixHistoryConnectionId},
    {3, "execution_log", migration_sql::kExecutionLog},
    {4, "cleanup_and_error_tracking", migration_sql::kCleanupAndErrorTracking},
    {5, "table_filter_states", migration_sql::kTableFilterStates},
    {6, "add_query_language", migration_sql::kAddQueryLanguage},
    {7, "fix_order_indexes", migration_sql::kFixOrderIndexes},
    {8, "allow_duplicate_connection_names", migration_sql::kAllowDuplicateConnectionNames},
    {9, "recover_connections_data", migration_sql::kRecoverConnectionsData},
    {10, "remove_connection_state", migration_sql::kRemoveConnectionState},
    {11, "drop_execution_log", migration_sql::kDropExecutionLog},
    {12, "assistant", migration_sql::kAssistant},
    {13, "backup_history", migration_sql::kBackupHistory},
    {14, "add_connection_tags", migration_sql::kAddConnectionTags},
    {15, "connection_tags_table", migration_sql::kConnectionTagsTable},
    {16, "encrypt_credentials", migration_sql::kEncryptCredentials},
    {17, "user_settings", migration_sql::kUserSettings},
    {18, "add_cascade_fk", migration_sql::kAddCascadeFk},
    {19, "add_read_only", migration_sql::kAddReadOnly},
    {20, "assistant_content_blocks", migration_sql::kAssistantContentBlocks},
    {21, "assistant_connection_scope", migration_sql::kAssistantConnectionScope},
    {22, "assistant_database_scope", migration_sql::kAssistantDatabaseScope},
    {27, "mcp_server", migration_sql::kMcpServer},
    {28, "history_origin", migration_sql::kHistoryOrigin},
    {29, "history_origin_approval", migration_sql::kHistoryOriginApproval},
}};

constexpr const char* kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version INTEGER PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    applied_at TEXT NOT NULL\n"
    ")";

AppError migration_error(std::string what) { return AppError(ErrorCode::SYS_003, std::move(what)); }

// A failed read counts as version 0; start-up then fails on the first migration that
// cannot be repeated, which is safer than guessing a version.
std::int32_t current_version(sqlite3* db) {
  try {
    Statement query(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (!query.step()) return 0;
    return static_cast<std::int32_t>(query.column_int64(0));
  } catch (const AppError&) {
    return 0;
  }
}

void apply(sqlite3* db, const Migration& migration, std::ostream& out) {
  out << "Applying migration: " << migration.name << " (v" << migration.version << ")\n";
  std::string error;
  std::string sql(migration.sql);
  if (exec_batch(db, sql.c_str(), error) != SQLITE_OK) {
    throw migration_error("Failed to run migration " + std::string(migration.name) + ": " + error);
  }
  try {
    Statement record(db,
                     "INSERT INTO schema_migrations (version, name, applied_at) "
                     "VALUES (?1, ?2, datetime('now'))");
    record.bind(1, static_cast<std::int64_t>(migration.version)).bind(2, migration.name);
    record.run();
  } catch (const AppError& e) {
    throw migration_error("Failed to record migration " + std::string(migration.name) + ": " +
                          e.message());
  }
  out << "\u2713 Migration applied successfully: " << migration.name << "\n";
  out.flush();
}

}  // namespace

std::span<const Migration> migration_list() { return kMigrations; }

void run_migrations(StoreConnection& connection, std::ostream& out) {
  auto guard = connection.lock();
  std::string error;
  if (exec_batch(guard.db(), kCreateMigrationsTable, error) != SQLITE_OK) {
    throw migration_error("Failed to create migrations table: " + error);
  }
  const std::int32_t version = current_version(guard.db());
  for (const Migration& migration : kMigrations) {
    if (static_cast<std::int64_t>(migration.version) > version) apply(guard.db(), migration, out);
  }
  if (static_cast<std::int64_t>(version) >= static_cast<std::int64_t>(kMigrations.back().version)) {
    out << "Database schema is up to date (version " << version << ")\n";
    out.flush();
  }
}

void run_migrations(StoreConnection& connection) { run_migrations(connection, std::cout); }

}  // namespace quorvelin::lib
