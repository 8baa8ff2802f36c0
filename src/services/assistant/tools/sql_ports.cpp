/*
 * Implements the SQL tool ports on top of the database and schema services. Statements from both
 * runners and from sample_values pass through run_read_only, which picks the engine's read-only
 * mode or, failing that, a deadline-bound read that is refused while the user has a transaction
 * open. Table listings, descriptions and column searches instead read a JSON schema snapshot,
 * picked apart by helpers that tolerate absent or mistyped members. explain follows the same
 * transaction rule as run_read_only but works on the pooled connection directly.
 */
#include "services/assistant/tools/sql_ports.h"

#include <algorithm>
#include <limits>

#include "base/error/app_error.h"
#include "providers/database/utils/connection_pool.h"
#include "services/assistant/tools/arguments.h"
#include "services/connections/connection_service.h"
#include "services/database/database_service.h"
#include "services/database/schema_ops.h"
#include "services/schema/schema_service.h"

namespace quorvelin::services::assistant::tools {

using lib::AppError;
using lib::ErrorCode;

// Falls back to kDefaultQueryTimeout when there is no connection service, no stored connection, no
// configured value, a failed lookup or a stored 0. So 0 does not mean unlimited here, while a
// stored 1500 gives 1.5 seconds.
std::chrono::nanoseconds stored_query_timeout(const ToolServices& services, const std::string& connection_id) {
  std::optional<std::uint32_t> ms;
  try {
    if (services.connections) {
      if (auto stored = services.connections->get(connection_id)) ms = stored->config.query_timeout;
    }
  } catch (const std::exception&) {
    // An unreadable connection stores no time-out.
  }
  if (!ms || *ms == 0) return kDefaultQueryTimeout;
  return std::chrono::milliseconds(*ms);
}

StatementRows to_statement_rows(const domain::QueryResult& result, std::optional<std::uint32_t> effective_limit) {
  StatementRows out;
  out.columns.reserve(result.columns.size());
  for (const auto& column : result.columns) out.columns.push_back(column.name);
  out.rows.reserve(result.rows.size());
  for (const auto row : result.rows) {
    std::vector<Json> cells;
    cells.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) cells.push_back(row[i].to_json());
    out.rows.push_back(std::move(cells));
  }
  out.effective_limit = effective_limit;
  // Counts the rows handed over, not those the statement would have matched without a limit.
  out.row_count = out.rows.size();
  return out;
}

namespace {

// The session state is read under the connection's lock, which is released on return, before the
// caller starts its read.
bool holds_open_transaction(const ToolServices& services, const std::string& connection_id) {
  auto handle = services.database->pool()->get(connection_id);
  auto guard = handle.lock();
  return guard->is_in_transaction();
}

}  // namespace

StatementRows run_read_only(const ToolServices& services, const std::string& connection_id,
                            const std::string& statement, std::uint32_t limit, std::chrono::nanoseconds timeout,
                            const std::optional<runtime::CancellationToken>& dropped,
                            const domain::ReadBounds& bounds) {
  auto& db = *services.database;
  domain::QueryResult result;
  // Checked before any database call, so a call dropped early costs neither a connection nor a
  // lock.
  if (dropped && dropped->is_cancelled()) throw AppError::from_code(ErrorCode::QUERY_002);
  if (db.supports_read_only_execution(connection_id)) {
    // Engines with the mode run it on a session of its own, away from the user's.
    const domain::ReadBoundsScope bounded(bounds);
    // The bounds scope above lives until the end of this branch and so covers the whole execution.
    // The other branch sets no bounds and relies on limit and timeout.
    result = db.execute_read_only(connection_id, statement, limit, timeout, dropped);
  } else {
    // Without the mode the read would share the session of the user's open
    // transaction: a failure there could abort the user's work.
    if (holds_open_transaction(services, connection_id)) throw AppError::from_code(ErrorCode::TX_001);
    result = db.execute_read_with_deadline(connection_id, statement, limit, timeout, dropped);
  }
  // A full result cannot be told from a cut one, so reaching the limit counts as possibly cut.
  // With limit 100, 100 rows report an effective limit of 100, while 99 rows report none.
  const bool may_be_cut = result.rows.size() >= limit;
  return to_statement_rows(result, may_be_cut ? std::optional<std::uint32_t>(limit) : std::nullopt);
}

StatementRows DatabaseRunner::run(const std::string& connection_id, const std::string& statement,
                                  std::uint32_t limit) const {
  return run_until_dropped(connection_id, statement, limit, std::nullopt);
}

// The stored time-out is looked up on each call, so a changed setting applies from the next
// statement on. No bounds are passed, which leaves the declared default in force.
StatementRows DatabaseRunner::run_until_dropped(const std::string& connection_id, const std::string& statement,
                                                std::uint32_t limit,
                                                const std::optional<runtime::CancellationToken>& dropped) const {
  return run_read_only(services_, connection_id, statement, limit, stored_query_timeout(services_, connection_id),
                       dropped);
}

StatementRows ReadOnlyRunner::run(const std::string& connection_id, const std::string& statement,
                                  std::uint32_t limit) const {
  return run_until_dropped(connection_id, statement, limit, std::nullopt);
}

// Unlike DatabaseRunner, takes the time-out and bounds from the runner itself and does not consult
// the stored connection.
StatementRows ReadOnlyRunner::run_until_dropped(const std::string& connection_id, const std::string& statement,
                                                std::uint32_t limit,
                                                const std::optional<runtime::CancellationToken>& dropped) const {
  return run_read_only(services_, connection_id, statement, limit, timeout_, dropped, bounds_);
}

// ---- schema reader

namespace {

// find on a JSON value that is not an object returns end(), so a malformed entry reads as a
// missing member instead of throwing.
std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Elements that are not strings are dropped, so the result can be shorter than the array: ["a", 1,
// "b"] gives a and b.
std::vector<std::string> text_list(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Returns a reference into object, or to a static empty array when the member is missing or no
// array. The object must outlive its use, which is why callers keep the snapshot in a named
// variable while looping.
const Json& list_member(const Json& object, const char* key) {
  static const Json empty = Json::array();
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

// Only A to Z are folded; other bytes, including those of multi-byte UTF-8 letters, must match
// exactly.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

Json DatabaseSchemaReader::snapshot(const std::string& connection_id,
                                    const std::optional<std::string>& database) const {
  // SQLite reads every schema name as the main file's: a name the engine does not
  // list (main, temp and what is attached) is refused rather than answered with main.
  if (database && sqlite_connection(connection_id)) {
    // list_databases asks the database service and does not go through snapshot, so this call
    // cannot recurse. The name must match exactly, case included.
    const auto names = list_databases(connection_id);
    if (std::find(names.begin(), names.end(), *database) == names.end()) {
      throw AppError(ErrorCode::RES_001,
                     "no database '" + *database + "' on this connection (see list_databases)");
    }
  }
  // No database chosen: the connection's own current one keys the cache.
  std::string name = database ? *database : services_.database->pool()->current_database(connection_id).value_or("");
  return services_.schema->get_for_database(connection_id, name);
}

// A missing service, an unknown connection or a failed lookup all count as not SQLite. snapshot
// then skips its name check and carries on.
bool DatabaseSchemaReader::sqlite_connection(const std::string& connection_id) const {
  try {
    if (!services_.connections) return false;
    auto stored = services_.connections->get(connection_id);
    return stored && stored->type == domain::DatabaseType::Sqlite;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> DatabaseSchemaReader::list_databases(const std::string& connection_id) const {
  return database::schema_ops::list_databases(*services_.database, connection_id);
}

std::vector<TableEntry> DatabaseSchemaReader::list_tables(const std::string& connection_id,
                                                          const std::optional<std::string>& database) const {
  const Json snap = snapshot(connection_id, database);
  std::vector<TableEntry> out;
  for (const auto& t : list_member(snap, "tables")) {
    // Only the exact type "view" makes an entry a view; a missing or different type is reported as
    // a table. A missing name becomes an empty string, not a skipped entry.
    out.push_back({text_member(t, "name").value_or(""), text_member(t, "schema"),
                   text_member(t, "type").value_or("") == "view" ? "view" : "table"});
  }
  // Views may also come in an array of their own; they are appended after the entries of the
  // tables array.
  if (auto views = snap.find("views"); views != snap.end() && views->is_array()) {
    for (const auto& v : *views) out.push_back({text_member(v, "name").value_or(""), text_member(v, "schema"), "view"});
  }
  return out;
}

// Results follow the snapshot's order, not that of names, and a name without a match is left out
// without an error. Names are compared without their schema: "USERS" returns a users table from
// every schema that has one, while "public.users" does not match "users". Entries of the separate
// views array are not searched.
std::vector<TableDescription> DatabaseSchemaReader::describe_tables(const std::string& connection_id,
                                                                    const std::optional<std::string>& database,
                                                                    const std::vector<std::string>& names) const {
  const Json snap = snapshot(connection_id, database);
  std::vector<TableDescription> out;
  for (const auto& t : list_member(snap, "tables")) {
    const std::string name = text_member(t, "name").value_or("");
    bool wanted = false;
    for (const auto& n : names) wanted = wanted || same_ignoring_ascii_case(name, n);
    if (!wanted) continue;
    TableDescription d;
    d.name = name;
    d.schema = text_member(t, "schema");
    for (const auto& c : list_member(t, "columns")) {
      const std::string column = text_member(c, "name").value_or("");
      auto nullable = c.find("nullable");
      // A column counts as nullable unless the snapshot explicitly says false, so a missing or
      // mistyped flag reads as nullable.
      d.columns.push_back({column, text_member(c, "type").value_or(""),
                           nullable == c.end() || !nullable->is_boolean() || nullable->get<bool>()});
      auto pk = c.find("isPrimaryKey");
      // Key columns are collected in the order of the table's columns.
      if (pk != c.end() && pk->is_boolean() && pk->get<bool>()) d.primary_key.push_back(column);
    }
    for (const auto& f : list_member(t, "foreignKeys")) {
      d.foreign_keys.push_back(
          {text_list(f, "columns"), text_member(f, "referencedTable").value_or(""), text_list(f, "referencedColumns")});
    }
    out.push_back(std::move(d));
  }
  return out;
}

ExplainPlan DatabaseSchemaReader::explain(const std::string& connection_id, const std::string& statement) const {
  // The assistant's plans take the same read-only path as the agents': a plain
  // explain would run on the session of the user's open transaction, where a
  // failing one aborts the user's work.
  const auto timeout = read_only_timeout_ ? *read_only_timeout_ : stored_query_timeout(services_, connection_id);
  // Runs before the connection is locked. Its result is not used, so it can stop the plan only by
  // throwing.
  services_.database->check_read_only_text(connection_id, statement);
  auto handle = services_.database->pool()->get(connection_id);
  // Held until the plan is back, so the transaction check and the explain below see the same
  // session state under one lock.
  auto guard = handle.lock();
  if (guard->supports_read_only_execution()) return {guard->explain_read_only(statement, timeout).raw, {}};
  // Must come before the plain explain, which shares the user's session. That fallback is also
  // given no time-out.
  if (guard->is_in_transaction()) throw AppError::from_code(ErrorCode::TX_001);
  return {guard->explain(statement).raw, {}};
}

// Finds the pattern as a plain substring of the lower-cased column name, without wildcards: "ID"
// matches user_id and also Width. An empty pattern matches every column of the tables array.
std::vector<ColumnMatch> DatabaseSchemaReader::search_columns(const std::string& connection_id,
                                                              const std::optional<std::string>& database,
                                                              const std::string& pattern) const {
  const Json snap = snapshot(connection_id, database);
  const std::string needle = args::unicode_lower(pattern);
  std::vector<ColumnMatch> out;
  for (const auto& t : list_member(snap, "tables")) {
    for (const auto& c : list_member(t, "columns")) {
      const std::string column = text_member(c, "name").value_or("");
      if (args::unicode_lower(column).find(needle) == std::string::npos) continue;
      out.push_back({text_member(t, "name").value_or(""), text_member(t, "schema"), column,
                     text_member(c, "type").value_or("")});
    }
  }
  return out;
}

std::vector<Json> DatabaseSchemaReader::sample_values(const std::string& connection_id,
                                                      const std::optional<std::string>& /*database*/,
                                                      const std::string& table, const std::string& column,
                                                      std::uint32_t limit) const {
  const std::string statement = "SELECT DISTINCT " + column + " FROM " + table;
  const auto timeout = read_only_timeout_ ? *read_only_timeout_ : stored_query_timeout(services_, connection_id);
  // No cancellation token is passed, so only the time-out and the limit cut this read short.
  // TX_001 from run_read_only reaches the caller unchanged.
  const StatementRows rows = run_read_only(services_, connection_id, statement, limit, timeout);
  std::vector<Json> out;
  for (const auto& row : rows.rows) {
    // The statement selects a single expression, so the first cell carries the value; the check
    // keeps front() off an empty row.
    if (!row.empty()) out.push_back(row.front());
  }
  return out;
}

}  // namespace quorvelin::services::assistant::tools
