// The rows_ commands: one page of a table with filters, sorts and paging, and the
// row edits (insert, update, delete, one cell). Every statement goes through the
// database service's statement execution, so read-only mode, the execution log
// and the connection-loss check apply as for a typed statement; none is recorded
// in the history.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/database_common.h"
#include "domain/database/schema_types.h"
#include "base/dispatcher/command_table.h"
#include "state/services.h"
#include "providers/database/utils/connection_pool.h"
#include "services/database/database_service.h"
#include "services/database/row_statements_keys.h"
#include "support/open_table_timing.h"

namespace quorvelin::api {
namespace {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;
using lib::Invocation;
using lib::Json;
using services::database::BuiltStatement;
using services::database::ColumnValues;
using services::database::StatementRequest;
using ColumnObject = std::map<std::string, JsonValue>;

services::database::DatabaseService& database(Invocation& call) {
  auto& svc = call.services().database;
  if (!svc) throw AppError(ErrorCode::SYS_009, "database service is not available");
  return *svc;
}

domain::QueryResult run(Invocation& call, const std::string& connection_id, std::string sql,
                        std::vector<domain::QueryParamInput> params, std::optional<domain::TableContext> context,
                        std::optional<std::string> tab_id = std::nullopt, bool keep_write_answer = false) {
  StatementRequest request;
  request.keep_write_answer = keep_write_answer;
  request.connection_id = connection_id;
  request.statement = std::move(sql);
  request.options.params = std::move(params);
  // The table's database picks the session: some engines cannot reach another
  // database from one session.
  if (context) request.options.database = context->database;
  request.options.table_context = std::move(context);
  request.options.tab_id = std::move(tab_id);
  auto& db = database(call);
  auto timing = std::make_shared<support::open_table_timing::Context>();
  return support::open_table_timing::scope(timing, [&] { return db.execute_statement(request); });
}

// Engines without SQL build their own browse statement; the page window is pushed
// into it by the engine's paged read.
std::string rows_list_by_provider(Invocation& call, const std::string& connection_id,
                                  const services::database::BrowseQuery& query, std::optional<std::string> tab_id) {
  auto& pool = call.services().pool;
  if (!pool) throw AppError::from_code(ErrorCode::CONN_002);
  domain::BrowseRequest request;
  request.table = domain::TableRef{query.database, query.table};
  JsonValue filters = JsonValue::array();
  for (const auto& f : query.filters) {
    JsonValue item{{"column", f.column}, {"operator", f.op}};
    if (f.value) item["value"] = *f.value;
    filters.push_back(std::move(item));
  }
  request.filters = std::move(filters);
  std::string statement;
  {
    auto guard = pool->get(connection_id).lock();
    statement = guard->build_browse_query(request);
  }
  StatementRequest run_request;
  run_request.connection_id = connection_id;
  run_request.statement = std::move(statement);
  run_request.options.auto_limit = domain::AutoLimitPolicy::explicit_limit(query.page_size);
  const std::uint64_t page = std::max<std::uint32_t>(query.page.value_or(1), 1);
  run_request.options.offset = (page - 1) * query.page_size;
  run_request.options.table_context = table_context(query.database, query.table);
  run_request.options.tab_id = std::move(tab_id);
  return database(call).execute_statement(run_request).to_json_text();
}

std::string rows_list(Invocation& call) {
  auto connection_id = call.required<std::string>("connectionId");
  services::database::BrowseQuery query;
  query.database = call.required<std::string>("databaseName");
  query.table = call.required<std::string>("table");
  query.page = call.optional<std::uint32_t>("page");
  query.page_size = call.optional<std::uint32_t>("pageSize").value_or(100);
  query.filters = call.optional<std::vector<services::database::FilterCondition>>("filters")
                      .value_or(std::vector<services::database::FilterCondition>{});
  query.sorts = call.optional<std::vector<services::database::SortCondition>>("sorts")
                    .value_or(std::vector<services::database::SortCondition>{});
  auto tab_id = call.optional<std::string>("tabId");

  const auto type = lookup_database_type(call.services(), connection_id);
  if (type == domain::DatabaseType::Mongodb) return rows_list_by_provider(call, connection_id, query, std::move(tab_id));
  database(call).require_table_columns(connection_id, query.database, query.table,
                                       services::database::browse_columns(query));
  // The grid shows, and writes back, what the table holds.
  const auto stored = database(call).stored_select_list(connection_id, query.database, query.table);
  query.select_list = stored.list;
  BuiltStatement built = services::database::build_browse(sql_style_of(type), paging_form_for(type), query);
  auto page = run(call, connection_id, std::move(built.sql), std::move(built.params),
                  table_context(query.database, query.table), std::move(tab_id));
  stored.relabel(page);
  return page.to_json_text();
}

struct TableArgs {
  std::string connection_id;
  std::string database;
  std::string table;
  SqlStyle style = SqlStyle::Other;
  domain::DatabaseType type = domain::DatabaseType::Sqlite;
  // Set by prepare_edit.
  bool mutations = false;
};

TableArgs table_args(Invocation& call) {
  TableArgs out;
  out.connection_id = call.required<std::string>("connectionId");
  out.database = call.required<std::string>("databaseName");
  out.table = call.required<std::string>("table");
  return out;
}

// After argument decoding: the engine lookup, then the SQL check.
void resolve_style(Invocation& call, TableArgs& args) {
  const auto type = lookup_database_type(call.services(), args.connection_id);
  require_sql_engine(type);
  args.style = sql_style_of(type);
  args.type = type;
}

// A mutation is applied after the statement returns, and the engine reports no
// changed rows for it: the answer says it was sent, never "0 rows".
Json sent_as_mutation() {
  Json out = Json::object();
  out["rowsAffected"] = nullptr;
  out["row"] = nullptr;
  out["warnings"] = Json::array();
  out["mutation"] = "sent";
  return out;
}

// The provider turns the cells back into the values its engine stores (marked
// storage classes, bytes that are not text), and says how its edits run.
void prepare_edit(Invocation& call, TableArgs& args, std::initializer_list<ColumnObject*> objects) {
  std::vector<domain::SchemaPort::EditCell> cells;
  for (ColumnObject* object : objects) {
    for (auto& [column, value] : *object) cells.push_back({column, &value});
  }
  auto& pool = call.services().pool;
  if (!pool) throw AppError::from_code(ErrorCode::CONN_002);
  auto guard = pool->get(args.connection_id).lock();
  guard->stored_edit_values(args.database, args.table, cells);
  args.mutations = guard->edits_are_mutations();
}

std::uint64_t run_edit(Invocation& call, const TableArgs& args, BuiltStatement built) {
  return run(call, args.connection_id, std::move(built.sql), std::move(built.params),
             table_context(args.database, args.table))
      .total_rows;
}

// Before anything runs: every key value must name its stored value exactly.
void require_exact_key(Invocation& call, const TableArgs& args, const ColumnObject& key) {
  auto& pool = call.services().pool;
  if (!pool) throw AppError::from_code(ErrorCode::CONN_002);
  services::database::require_exact_key(*pool, database(call).columns().get(), args.connection_id, args.database,
                                        args.table, object_entries(key));
}

// The rows of the table that have the key now.
std::uint64_t rows_with_key(Invocation& call, const TableArgs& args, const ColumnObject& key) {
  auto read = services::database::build_select_rows(args.style, args.database, args.table, object_entries(key));
  read.sql.replace(0, std::string_view("SELECT *").size(), "SELECT count()");
  auto counted = run(call, args.connection_id, std::move(read.sql), std::move(read.params),
                     table_context(args.database, args.table));
  std::uint64_t matching = 0;
  if (counted.rows.size() > 0 && counted.rows[0].size() > 0) {
    const Json cell = counted.rows.to_json()[0][0];
    if (cell.is_number_unsigned() || cell.is_number_integer()) matching = cell.get<std::uint64_t>();
    if (cell.is_string()) {
      const auto& text = cell.get_ref<const std::string&>();
      std::from_chars(text.data(), text.data() + text.size(), matching);
    }
  }
  return matching;
}

// A mutation by a key that is not unique changes every row that has it. The edit
// goes ahead only when exactly one row matches now.
void require_one_row(Invocation& call, const TableArgs& args, const ColumnObject& key) {
  const std::uint64_t matching = rows_with_key(call, args, key);
  if (matching == 1) return;
  throw AppError(ErrorCode::VALID_001,
                 matching == 0
                     ? std::string("No row of this ClickHouse table has this key any more. Nothing was changed.")
                     : fmt::format("{} rows of this ClickHouse table have this key (its sorting key does not make a row "
                                   "unique), so the edit would change them all. Nothing was changed.",
                                   matching));
}

Json rows_insert(Invocation& call) {
  auto args = table_args(call);
  auto data = call.required<ColumnObject>("data");
  resolve_style(call, args);
  prepare_edit(call, args, {&data});
  auto built = services::database::build_insert_row(args.style, args.database, args.table, object_entries(data));
  Json out = Json::object();
  out["rowsAffected"] = run_edit(call, args, std::move(built));
  out["insertId"] = nullptr;
  return out;
}

/// The first row of a result as {column: cell}, or null.
Json first_row(const domain::QueryResult& result) {
  if (result.rows.size() == 0) return nullptr;
  const Json rows = result.rows.to_json();
  Json out = Json::object();
  for (std::size_t i = 0; i < result.columns.size() && i < rows[0].size(); ++i) out[result.columns[i].name] = rows[0][i];
  return out;
}

// The row as the engine stored it (rounded, truncated, defaulted), with the
// engine's notes on the write: RETURNING where the engine has it for UPDATE, else
// a read by the key the row has after the update, straight after it.
Json update_with_stored_row(Invocation& call, const TableArgs& args, const ColumnObject& key, const ColumnObject& data,
                            BuiltStatement built) {
  const bool returning = args.style == SqlStyle::Postgresql || args.style == SqlStyle::Sqlite;
  const auto stored = database(call).stored_select_list(args.connection_id, args.database, args.table).list;
  if (returning) built.sql += " RETURNING " + (stored.empty() ? std::string("*") : stored);
  auto written = run(call, args.connection_id, std::move(built.sql), std::move(built.params),
                     table_context(args.database, args.table), std::nullopt, true);
  Json out = Json::object();
  out["rowsAffected"] = written.total_rows;
  out["row"] = nullptr;
  out["warnings"] = written.warnings;
  if (returning) {
    out["row"] = first_row(written);
  } else if (written.total_rows > 0) {
    ColumnObject after = key;
    for (const auto& [column, value] : data) {
      if (after.contains(column)) after[column] = value;
    }
    auto read =
        services::database::build_select_rows(args.style, args.database, args.table, object_entries(after), stored);
    out["row"] = first_row(run(call, args.connection_id, std::move(read.sql), std::move(read.params),
                               table_context(args.database, args.table)));
  }
  return out;
}

Json rows_update(Invocation& call) {
  auto args = table_args(call);
  auto key = call.required<ColumnObject>("primaryKey");
  auto data = call.required<ColumnObject>("data");
  // Asked for, the answer is {rowsAffected, row, warnings}; else the bare count older callers read.
  const bool stored_row = call.optional<bool>("returnRow").value_or(false);
  resolve_style(call, args);
  prepare_edit(call, args, {&key, &data});
  auto built = services::database::build_update_rows(args.style, args.database, args.table, object_entries(key),
                                                     object_entries(data));
  auto named = services::database::entry_columns(object_entries(key));
  for (auto& column : services::database::entry_columns(object_entries(data))) named.push_back(std::move(column));
  database(call).require_table_columns(args.connection_id, args.database, args.table, named);
  require_exact_key(call, args, key);
  if (args.mutations) {
    require_one_row(call, args, key);
    run_edit(call, args, std::move(built));
    return sent_as_mutation();
  }
  if (stored_row) return update_with_stored_row(call, args, key, data, std::move(built));
  return run_edit(call, args, std::move(built));
}

Json rows_delete(Invocation& call) {
  auto args = table_args(call);
  auto key = call.required<ColumnObject>("primaryKey");
  resolve_style(call, args);
  prepare_edit(call, args, {&key});
  auto built = services::database::build_delete_rows(args.style, args.database, args.table, object_entries(key));
  database(call).require_table_columns(args.connection_id, args.database, args.table,
                                       services::database::entry_columns(object_entries(key)));
  require_exact_key(call, args, key);
  if (args.mutations) {
    require_one_row(call, args, key);
    run_edit(call, args, std::move(built));
    // The server counts no deleted rows. A delete may be done when it returns: one
    // row had the key and none has it now, so that row went. Otherwise the delete
    // is a mutation still to be applied.
    if (rows_with_key(call, args, key) == 0) return 1;
    return sent_as_mutation();
  }
  return run_edit(call, args, std::move(built));
}

Json rows_update_cell(Invocation& call) {
  auto connection_id = call.required<std::string>("connectionId");
  domain::UpdateCellRequest request;
  request.table.name = call.required<std::string>("table");
  request.row_id = call.required<JsonValue>("rowId");
  request.column = call.required<std::string>("column");
  request.new_value = call.required<JsonValue>("newValue");
  call.required<std::string>("databaseType");  // required by the command's signature, never used

  auto& pool = call.services().pool;
  if (!pool) throw AppError::from_code(ErrorCode::CONN_002);
  domain::BoundStatement statement;
  bool sql_engine = false;
  std::string home;
  {
    auto guard = pool->get(connection_id).lock();
    statement = guard->build_update_cell_statement(request);
    sql_engine = guard->is_sql_engine();
    if (sql_engine) home = guard->current_database().value_or(std::string());
  }
  std::vector<domain::QueryParamInput> params;
  for (auto& [name, value] : statement.params) params.push_back(domain::QueryParamInput{name, std::move(value)});
  if (!sql_engine) return run(call, connection_id, std::move(statement.sql), std::move(params), std::nullopt).total_rows;

  // The row is named by its column "id": the same key rule as every row edit, and
  // both values bound in their columns' own types, as the check read them.
  TableArgs args{connection_id, home, request.table.name};
  args.type = lookup_database_type(call.services(), connection_id);
  args.style = sql_style_of(args.type);
  ColumnObject key{{"id", request.row_id}};
  ColumnObject data{{request.column, request.new_value}};
  prepare_edit(call, args, {&key, &data});
  if (params.size() == 2) {
    params[0] = domain::QueryParamInput{request.column, data.begin()->second};
    params[1] = domain::QueryParamInput{"id", key.begin()->second};
  }
  require_exact_key(call, args, key);
  return run(call, connection_id, std::move(statement.sql), std::move(params), table_context(home, request.table.name))
      .total_rows;
}

}  // namespace

void register_rows_commands(lib::CommandTable& table) {
  table.add_text("rows_list", rows_list);
  table.add("rows_insert", rows_insert);
  table.add("rows_update", rows_update);
  table.add("rows_delete", rows_delete);
  table.add("rows_update_cell", rows_update_cell);
}

}  // namespace quorvelin::api
