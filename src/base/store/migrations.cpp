#include "base/store/migrations.h"

#include <array>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/error/app_error.h"
#include "base/store/migration_sql.h"

namespace quorvelin::lib {
namespace {

// Version 8 is named for letting two connections share a name, but its statements
// leave an existing table's UNIQUE(name) in place. The constraint goes by rebuilding
// the table the way SQLite documents for changing constraints: foreign keys off (a
// DROP with them on would empty `history` and the other children through their ON
// DELETE CASCADE), one transaction, the stored definition minus the constraint, copy,
// drop, rename, indexes and triggers again, and a foreign-key check before commit. A
// table without the constraint is left alone, so a rerun changes nothing.

bool connection_names_unique(sqlite3* db) {
  Statement indexes(db, "SELECT name FROM pragma_index_list('connections') WHERE \"unique\" = 1 AND origin = 'u'");
  while (indexes.step()) {
    Statement columns(db, "SELECT name FROM pragma_index_info(?1)");
    columns.bind(1, indexes.column_text(0));
    std::vector<std::string> names;
    while (columns.step()) names.push_back(columns.column_text(0));
    if (names == std::vector<std::string>{"name"}) return true;
  }
  return false;
}

std::string definition_without_unique_name(sqlite3* db) {
  Statement query(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'connections'");
  if (!query.step()) throw AppError(ErrorCode::SYS_003, "table connections not found");
  const std::string sql = query.column_text(0);
  static const std::regex unique(
      R"re(,\s*(CONSTRAINT\s+("[^"]*"|\w+)\s+)?UNIQUE\s*\(\s*("name"|`name`|\[name\]|name)\s*\))re",
      std::regex::icase);
  static const std::regex head(
      R"re(^\s*CREATE\s+TABLE\s+(IF\s+NOT\s+EXISTS\s+)?("connections"|`connections`|\[connections\]|connections)\s*\()re",
      std::regex::icase);
  std::smatch constraint;
  std::smatch name;
  if (!std::regex_search(sql, constraint, unique) || !std::regex_search(sql, name, head)) {
    throw AppError(ErrorCode::SYS_003, "the UNIQUE(name) constraint of connections is not a table constraint");
  }
  const auto head_end = static_cast<std::size_t>(name.position(0) + name.length(0));
  const auto cut_from = static_cast<std::size_t>(constraint.position(0));
  const auto cut_to = cut_from + static_cast<std::size_t>(constraint.length(0));
  return "CREATE TABLE connections_new (" + sql.substr(head_end, cut_from - head_end) + sql.substr(cut_to);
}

// Rows of PRAGMA foreign_key_check, each as "table rowid parent".
std::set<std::string> foreign_key_violations(sqlite3* db) {
  Statement check(db, "PRAGMA foreign_key_check");
  std::set<std::string> rows;
  while (check.step()) {
    rows.insert(check.column_text(0) + " " + check.column_optional_text(1).value_or("-") + " " +
                check.column_text(2));
  }
  return rows;
}

void run_sql(sqlite3* db, const std::string& sql) {
  std::string error;
  if (exec_batch(db, sql.c_str(), error) != SQLITE_OK) throw AppError(ErrorCode::SYS_003, error);
}

void drop_unique_connection_names(sqlite3* db) {
  if (!connection_names_unique(db)) return;
  const std::string definition = definition_without_unique_name(db);
  std::vector<std::string> dependents;
  {
    Statement query(db,
                    "SELECT sql FROM sqlite_master WHERE tbl_name = 'connections' AND type IN ('index', 'trigger') "
                    "AND sql IS NOT NULL ORDER BY type = 'trigger', rowid");
    while (query.step()) dependents.push_back(query.column_text(0));
  }
  // PRAGMA foreign_keys is silently ignored inside a transaction.
  if (sqlite3_get_autocommit(db) == 0) {
    throw AppError(ErrorCode::SYS_003, "cannot rebuild connections inside an open transaction");
  }
  Statement enforced(db, "PRAGMA foreign_keys");
  const bool foreign_keys_on = enforced.step() && enforced.column_int64(0) == 1;
  run_sql(db, "PRAGMA foreign_keys = OFF");
  struct Restore {
    sqlite3* db;
    bool on;
    bool open = false;
    ~Restore() {
      if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (on) sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    }
  } restore{db, foreign_keys_on};

  // Rows that already break a foreign key (written while enforcement was off) are
  // not the rebuild's doing; only new ones stop it.
  const std::set<std::string> before = foreign_key_violations(db);
  run_sql(db, "BEGIN IMMEDIATE");
  restore.open = true;
  run_sql(db, "DROP TABLE IF EXISTS connections_new");
  run_sql(db, definition);
  run_sql(db, "INSERT INTO connections_new SELECT * FROM connections");
  run_sql(db, "DROP TABLE connections");
  run_sql(db, "ALTER TABLE connections_new RENAME TO connections");
  for (const std::string& sql : dependents) run_sql(db, sql);
  for (const std::string& row : foreign_key_violations(db)) {
    if (!before.contains(row)) throw AppError(ErrorCode::SYS_003, "foreign key check failed after rebuild: " + row);
  }
  run_sql(db, "COMMIT");
  restore.open = false;
}

constexpr std::array<Migration, 29> kMigrations{{
    {1, "initial_schema", migration_sql::kInitialSchema},
    {2, "fix_history_connection_id", migration_sql::kFixHistoryConnectionId},
    {3, "execution_log", migration_sql::kExecutionLog},
    {4, "cleanup_and_error_tracking", migration_sql::kCleanupAndErrorTracking},
    {5, "table_filter_states", migration_sql::kTableFilterStates},
    {6, "add_query_language", migration_sql::kAddQueryLanguage},
    {7, "fix_order_indexes", migration_sql::kFixOrderIndexes},
    {8, "allow_duplicate_connection_names", migration_sql::kAllowDuplicateConnectionNames,
     drop_unique_connection_names},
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
    {30, "history_database", migration_sql::kHistoryDatabase},
    {31, "list_order_indexes", migration_sql::kListOrderIndexes},
    {32, "history_counts", migration_sql::kHistoryCounts},
    {33, "saved_queries_folder_order", migration_sql::kSavedQueriesFolderOrder},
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
  if (migration.after != nullptr) {
    try {
      migration.after(db);
    } catch (const AppError& e) {
      throw migration_error("Failed to run migration " + std::string(migration.name) + ": " + e.message());
    }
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
  run_migrations(connection, out, kMigrations.back().version);
}

void run_migrations(StoreConnection& connection, std::ostream& out, std::uint32_t last_version) {
  auto guard = connection.lock();
  std::string error;
  if (exec_batch(guard.db(), kCreateMigrationsTable, error) != SQLITE_OK) {
    throw migration_error("Failed to create migrations table: " + error);
  }
  const std::int32_t version = current_version(guard.db());
  for (const Migration& migration : kMigrations) {
    if (migration.version > last_version) break;
    if (static_cast<std::int64_t>(migration.version) > version) apply(guard.db(), migration, out);
  }
  // Stores that passed version 8 before its rebuild existed still refuse a second
  // connection of one name. The rebuild does nothing once the constraint is gone; a
  // store it cannot rewrite keeps working as before rather than failing start-up.
  if (version >= 8 && last_version >= 8) {
    try {
      drop_unique_connection_names(guard.db());
    } catch (const AppError& e) {
      out << "Could not allow duplicate connection names: " << e.message() << "\n";
    }
  }
  if (static_cast<std::int64_t>(version) >= static_cast<std::int64_t>(kMigrations.back().version)) {
    out << "Database schema is up to date (version " << version << ")\n";
    out.flush();
  }
}

void run_migrations(StoreConnection& connection) { run_migrations(connection, std::cerr); }

}  // namespace quorvelin::lib
