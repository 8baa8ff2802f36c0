/*
 * Implements the scripted engine as thin steps around one shared script. Most operations log
 * themselves through call(), which then waits at a gate or throws a scripted failure, and after
 * that return data copied from the script. Statement execution follows the same path but is keyed
 * by the statement text instead of the operation name. The script's mutex is held only for short
 * copies, never while a gate is waited on, so a test thread can inspect the log while an operation
 * is held.
 */
#include "support/schema_engine.h"

#include <fmt/format.h>

#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::testing {

namespace helpers = providers::sql_helpers;

void SchemaScript::record(SchemaCall call) {
  std::scoped_lock lock(mutex);
  calls_.push_back(std::move(call));
}

// Returns a copy taken under the lock, so trace() and statements() can loop over it while other
// threads keep recording.
std::vector<SchemaCall> SchemaScript::calls() const {
  std::scoped_lock lock(mutex);
  return calls_;
}

std::vector<std::string> SchemaScript::trace() const {
  std::vector<std::string> out;
  // A list_tables call for "shop" without system tables gives "list_tables:shop|false"; a call
  // with no detail gives the bare operation name.
  for (const auto& c : calls()) out.push_back(c.detail.empty() ? c.op : c.op + ":" + c.detail);
  return out;
}

std::vector<std::string> SchemaScript::statements() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) {
    // Matches the literal names that execute_read and execute_write record, so the spellings must
    // stay in step.
    if (c.op == "execute_read" || c.op == "execute_write") out.push_back(c.detail);
  }
  return out;
}

// Copies the gate and the failure under the lock, then acts on them after releasing it. Waiting
// with the mutex held would block record() and calls() on other threads. The failure is picked up
// before the wait, so one added while the gate is closed does not affect this call.
void SchemaScript::enter(const std::string& key) const {
  std::shared_ptr<Gate> gate;
  std::optional<lib::AppError> failure;
  {
    std::scoped_lock lock(mutex);
    if (auto it = gates.find(key); it != gates.end()) gate = it->second;
    if (auto it = failures.find(key); it != failures.end()) failure = it->second;
  }
  if (gate) gate->wait();
  if (failure) throw *failure;
}

void SchemaEngine::call(const std::string& op, std::string detail) {
  // Logged before enter(), so a call that is held or fails still shows up in the trace.
  script_->record({op, detail, instance_});
  script_->enter(op);
}

domain::ReadOnlyVerdict SchemaEngine::is_read_only_query(std::string_view sql) const {
  const auto v = providers::sql_classifier::is_read_only(sql, domain::SqlDialect::MySql);
  return {v.read_only, v.kind};
}

// Gates and failures are looked up by the full statement text, so an entry under "execute_read"
// has no effect here. The parameters are neither logged nor used to choose the answer.
domain::QueryResult SchemaEngine::execute_read(std::string_view sql, domain::ParamList) {
  const std::string text(sql);
  script_->record({"execute_read", text, instance_});
  // Runs without the script's mutex, so the callback may itself call calls() or trace().
  if (script_->on_statement) script_->on_statement(text);
  script_->enter(text);
  std::scoped_lock lock(script_->mutex);
  auto it = script_->answers.find(text);
  // The text must match a key exactly, including white space; otherwise the result is empty.
  return it == script_->answers.end() ? domain::QueryResult{} : it->second;
}

std::uint64_t SchemaEngine::execute_write(std::string_view sql, domain::ParamList) {
  const std::string text(sql);
  script_->record({"execute_write", text, instance_});
  if (script_->on_statement) script_->on_statement(text);
  script_->enter(text);
  // Reports zero affected rows for whatever statement succeeds.
  return 0;
}

std::vector<std::string> SchemaEngine::build_truncate_statement(const domain::TableRef& table,
                                                                const domain::TruncateOptions& options) {
  // An absent container is logged as an empty part, so table "t" alone gives "|t".
  call("build_truncate_statement", table.container.value_or("") + "|" + table.name);
  return helpers::build_truncate(script_->flavor, table.container, table.name, options);
}

std::vector<std::string> SchemaEngine::build_drop_statement(const domain::DropRequest& request) {
  call("build_drop_statement", fmt::format("{}|{}|{}|{}", request.database.value_or(""), request.name,
                                           domain::object_kind_name(request.kind), request.signature.value_or("")));
  // The signature appears in the log only; the builder does not receive it.
  return helpers::build_drop_object(script_->flavor, request.database, request.name, request.kind);
}

std::string SchemaEngine::build_rename_table_statement(std::string_view container, std::string_view old_name,
                                                       std::string_view new_name) const {
  // Being const, this cannot use call(), so it records directly and skips enter(): gates and
  // failures do not apply to it.
  script_->record({"build_rename_table_statement", fmt::format("{}|{}|{}", container, old_name, new_name), instance_});
  return helpers::rename_table_sql(script_->flavor, std::string(container), old_name, new_name);
}

std::vector<std::string> SchemaEngine::list_databases() {
  call("list_databases");
  // Locked only after call() has returned, because record() and enter() take the same
  // non-recursive mutex.
  std::scoped_lock lock(script_->mutex);
  return script_->databases;
}

domain::DatabaseInfo SchemaEngine::get_database_info(std::string_view database) {
  call("get_database_info", std::string(database));
  std::scoped_lock lock(script_->mutex);
  auto info = script_->database_info;
  // The scripted facts are the same for each database; only the name follows the request.
  info.name = std::string(database);
  return info;
}

std::vector<domain::TableEntry> SchemaEngine::list_tables(std::string_view database, bool include_system) {
  call("list_tables", fmt::format("{}|{}", database, include_system));
  std::scoped_lock lock(script_->mutex);
  // The arguments are logged but do not filter the scripted list.
  return script_->tables;
}

std::vector<domain::TableEntry> SchemaEngine::list_tables_tracked(const domain::QueryId& query_id,
                                                                  std::string_view database, bool include_system) {
  call("list_tables_tracked", fmt::format("{}|{}|{}", query_id, database, include_system));
  std::scoped_lock lock(script_->mutex);
  return script_->tables;
}

domain::TableInfo SchemaEngine::get_table_info(std::string_view container, std::string_view table) {
  call("get_table_info", fmt::format("{}|{}", container, table));
  std::scoped_lock lock(script_->mutex);
  return script_->table_info;
}

std::optional<std::int64_t> SchemaEngine::get_estimated_row_count(std::string_view container,
                                                                  std::string_view table) {
  call("get_estimated_row_count", fmt::format("{}|{}", container, table));
  return script_->estimate;
}

void SchemaEngine::create_database(std::string_view name, const domain::CreateDatabaseOptions& options) {
  std::string detail(name);
  if (options) {
    // Options are appended as key=value, so name "a" with option k set to v is logged as "a|k=v".
    for (const auto& [k, v] : *options) detail += "|" + k + "=" + v;
  }
  call("create_database", detail);
}

void SchemaEngine::drop_database(std::string_view name) { call("drop_database", std::string(name)); }

void SchemaEngine::rename_database(std::string_view old_name, std::string_view new_name) {
  call("rename_database", fmt::format("{}|{}", old_name, new_name));
}

domain::MetadataStatementLabels SchemaEngine::metadata_statement_labels(std::string_view container,
                                                                        std::string_view table) const {
  return {fmt::format("-- STRUCTURE OF {}.{}", container, table), fmt::format("-- FACTS OF {}.{}", container, table)};
}

std::vector<domain::ResultColumn> SchemaEngine::parse_table_schema(const domain::QueryResult& result) const {
  std::vector<domain::ResultColumn> out;
  for (const auto& row : result.rows) {
    // Rows that are empty or do not start with a text cell are skipped, so the output can be
    // shorter than the result.
    if (row.empty() || row[0].type() != domain::CellType::Text) continue;
    domain::ResultColumn column;
    column.name = std::string(row[0].text());
    out.push_back(std::move(column));
  }
  return out;
}

std::unique_ptr<domain::DatabaseProvider> SchemaEngine::fork_session() {
  call("fork_session");
  if (!script_->can_fork) return nullptr;
  // The fork shares this script, and so its log, answers and gates, but takes the next instance
  // number, which tells the two sessions apart in the log.
  return std::make_unique<SchemaEngine>(script_);
}

}  // namespace quorvelin::testing
