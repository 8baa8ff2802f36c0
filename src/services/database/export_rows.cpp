// The row readers of the exports: one statement streamed chunk by chunk into
// the exporter's sink, and the SELECT a table export reads.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/filtered_select.h"
#include "services/database/database_service.h"
#include "services/database/row_statements.h"
#include "services/settings/settings_service.h"

namespace quorvelin::services::database {

using lib::AppError;
using lib::ErrorCode;

// Accepts digits with at most one leading '+'; other text, or a number too large for 64 bits,
// leaves the default of 1000. The result is then held between 100 and 50000: "+250" gives 250, "0"
// gives 100, "70000" gives 50000 and "12a" gives 1000.
std::size_t clamp_export_chunk_size(const std::optional<std::string>& stored) {
  constexpr std::uint64_t kDefault = 1000;
  std::uint64_t value = kDefault;
  if (stored) {
    std::string_view text(*stored);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t parsed = 0;
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size()) value = parsed;
    }
  }
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(value, 100, 50000));
}

// No settings service, no stored row and a failing read all end in the default of
// clamp_export_chunk_size, so a settings problem does not stop an export.
std::size_t DatabaseService::export_chunk_size() const {
  std::optional<std::string> stored;
  if (deps_.settings) {
    try {
      if (auto row = deps_.settings->get("export.chunk_size")) stored = row->value;
    } catch (const std::exception&) {
    }
  }
  return clamp_export_chunk_size(stored);
}

// Reads the chunk size before locking the provider, then checks and streams under one lock. It
// uses the check_read_only_text overload that takes the provider, because the one without it takes
// a provider lock itself. A refusal is thrown before streaming starts, so the sink has received
// nothing by then.
void DatabaseService::export_query_rows(const std::string& connection_id, const std::string& statement,
                                        const domain::StreamSink& sink, const std::string& query_id,
                                        const std::optional<std::string>& database, bool typed) {
  const auto chunk = export_chunk_size();
  auto handle = deps_.pool->get(connection_id, database);
  auto guard = handle.lock();
  check_read_only_text(connection_id, statement, *guard);
  if (typed) guard->execute_typed_export_streaming(statement, {}, chunk, sink, query_id);
  else guard->execute_export_streaming(statement, {}, chunk, sink, query_id);
}

namespace {

// Filters that are absent or not a JSON array give an empty list. A missing column or operator key
// becomes an empty string, while a missing or null value leaves c.value unset.
std::vector<providers::FilterCondition> filter_list(const std::optional<domain::JsonValue>& filters) {
  std::vector<providers::FilterCondition> out;
  if (!filters || !filters->is_array()) return out;
  for (const auto& f : *filters) {
    providers::FilterCondition c;
    c.column = f.value("column", "");
    c.op = f.value("operator", "");
    if (auto it = f.find("value"); it != f.end() && !it->is_null()) c.value = *it;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Builds the text of the SELECT and does not run it. The column types read first serve both the
// filter check and the query builder.
std::string DatabaseService::table_export_query(const std::string& connection_id, const std::string& database,
                                                const std::string& table,
                                                const std::optional<domain::JsonValue>& filters,
                                                const std::optional<std::vector<std::string>>& selected_columns) {
  // Columns are read where the table is: a PostgreSQL session sees only its own database.
  auto handle = deps_.pool->get(connection_id, database.empty() ? std::nullopt : std::optional<std::string>(database));
  auto guard = handle.lock();
  std::optional<std::map<std::string, std::string>> types;
  try {
    std::map<std::string, std::string> map;
    for (const auto& column : guard->get_columns(database, table)) map[column.name] = column.data_type;
    // Assigned only after the whole list was read, so a failure part-way leaves types unset, not
    // half filled, and the query is built without them.
    types = std::move(map);
  } catch (const std::exception&) {
  }
  // An unknown filter column must not widen the export to every row, as it
  // could on an engine that reads an unknown quoted name as a literal.
  if (types && !types->empty() && filters && !filters->is_null()) {
    std::vector<std::string> table_columns;
    for (const auto& [name, type] : *types) table_columns.push_back(name);
    std::vector<std::string> named;
    for (const auto& f : decode_filters(*filters)) named.push_back(f.column);
    require_known_columns(table_columns, table, named);
  }
  domain::BrowseRequest request;
  request.table = domain::TableRef{database.empty() ? std::nullopt : std::optional<std::string>(database), table};
  request.filters = filters;
  request.columns = selected_columns;
  request.column_types = types;
  try {
    return guard->build_browse_query(request);
  } catch (const AppError& e) {
    // An engine whose browse builder is not built yet still exports through
    // the shared builder of its quoting flavour.
    if (!e.is(ErrorCode::RES_003)) throw;
    // The shared builder is reached only for RES_003 on the MySQL dialect; any other error, or
    // RES_003 from another dialect, goes on to the caller.
    const auto dialect = guard->sql_dialect();
    if (dialect != domain::SqlDialect::MySql) throw;
    return providers::sql_helpers::build_filtered_select(providers::SqlFlavor::Mysql, request.table.container, table,
                                                         filter_list(filters), selected_columns,
                                                         types ? &*types : nullptr);
  }
}

}  // namespace quorvelin::services::database
