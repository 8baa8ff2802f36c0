// Statement builders and the (absent) transactions of ClickHouseProvider.
#include <fmt/format.h>

#include "providers/database/clickhouse/provider/clickhouse_provider.h"
#include "providers/database/clickhouse/provider/mutations.h"
#include "providers/database/clickhouse/provider/type_registry.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "support/json/writer.h"

namespace quorvelin::providers::clickhouse {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;

namespace {
AppError no_transactions() { return AppError(ErrorCode::RES_003, "ClickHouse does not support transactions"); }

std::string container_of(const domain::TableRef& table) { return table.container.value_or(""); }
}  // namespace

void ClickHouseProvider::begin_transaction() { throw no_transactions(); }
void ClickHouseProvider::commit_transaction() { throw no_transactions(); }
void ClickHouseProvider::rollback_transaction() { throw no_transactions(); }

std::string ClickHouseProvider::build_browse_query(const domain::BrowseRequest& request) {
  std::string columns;
  if (request.columns && !request.columns->empty()) {
    for (const auto& c : *request.columns) {
      if (!columns.empty()) columns += ", ";
      columns += sql_quoting::quote_clickhouse_identifier(c);
    }
  } else {
    columns = "*";
  }
  std::string sql = fmt::format("SELECT {} FROM {}", columns, qualified_name(container_of(request.table), request.table.name));
  std::vector<std::string> conditions;
  if (request.filters && request.filters->is_array()) {
    for (const auto& f : *request.filters) {
      if (auto c = browse_condition(f, request.column_types)) conditions.push_back(std::move(*c));
    }
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  // Sorting and paging come with the request; the browse page needs them in the text.
  for (std::size_t i = 0; i < request.sort.size(); ++i) {
    sql += i == 0 ? " ORDER BY " : ", ";
    sql += sql_quoting::quote_clickhouse_identifier(request.sort[i].column) +
           (request.sort[i].descending ? " DESC" : " ASC");
  }
  if (request.limit) sql += fmt::format(" LIMIT {}", *request.limit);
  if (request.offset) sql += fmt::format(" OFFSET {}", *request.offset);
  return sql;
}

std::vector<std::string> ClickHouseProvider::build_truncate_statement(const domain::TableRef& table,
                                                                      const domain::TruncateOptions&) {
  return {fmt::format("TRUNCATE TABLE {}", qualified_name(container_of(table), table.name))};
}

std::string ClickHouseProvider::build_insert_statement(const domain::InsertRequest& request) {
  // Rows arrive as cells in column order; a short row lacks its last columns.
  std::vector<std::string> columns;
  for (const auto& c : request.columns) columns.push_back(c.name);
  std::string header;
  for (const auto& c : columns) {
    if (!header.empty()) header += ", ";
    header += sql_quoting::quote_clickhouse_identifier(c);
  }
  std::string sql =
      fmt::format("INSERT INTO {} ({}) FORMAT JSONEachRow\n", qualified_name(container_of(request.table), request.table.name), header);
  for (const auto& row : request.rows) {
    JsonValue object = JsonValue::object();
    for (std::size_t i = 0; i < columns.size(); ++i) object[columns[i]] = i < row.size() ? row[i] : JsonValue(nullptr);
    sql += support::json::write(object);
    sql += '\n';
  }
  return sql;
}

std::vector<std::string> ClickHouseProvider::build_drop_statement(const domain::DropRequest& request) {
  std::string container = request.schema.value_or(request.database.value_or(""));
  std::string name = qualified_name(container, request.name);
  switch (request.kind) {
    case domain::ObjectKind::Table:
    case domain::ObjectKind::MaterializedView: return {fmt::format("DROP TABLE {}", name)};
    case domain::ObjectKind::View: return {fmt::format("DROP VIEW {}", name)};
    default:
      throw AppError(ErrorCode::VALID_001, fmt::format("ClickHouse cannot drop object of type '{}'",
                                                       domain::object_kind_name(request.kind)));
  }
}

std::string ClickHouseProvider::build_rename_table_statement(std::string_view container, std::string_view old_name,
                                                             std::string_view new_name) const {
  return fmt::format("RENAME TABLE {} TO {}", qualified_name(container, old_name), qualified_name(container, new_name));
}

domain::BoundStatement ClickHouseProvider::build_update_cell_statement(const domain::UpdateCellRequest&) const {
  throw AppError(ErrorCode::RES_003,
                 "ClickHouse has no unique single-cell key; edit rows through the full-row change path");
}

}  // namespace quorvelin::providers::clickhouse
