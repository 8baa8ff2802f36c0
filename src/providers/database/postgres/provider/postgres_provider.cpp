// Statement classification, statement builders and the shared catalogue texts of
// PostgresProvider (the shared SQL code with the PostgreSQL dialect and flavour).
#include "providers/database/postgres/provider/postgres_provider.h"

#include <fmt/format.h>

#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/schema_introspection.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::postgres {

using domain::SqlDialect;
using lib::AppError;
using lib::ErrorCode;
using schema_introspection::IntrospectionDialect;

namespace {

// Turns an empty container into an absent one, so the statement builders have a single case for
// "no schema given".
std::optional<std::string> container_of(const domain::TableRef& table) {
  if (!table.container || table.container->empty()) return std::nullopt;
  return table.container;
}

}  // namespace

domain::ReadOnlyVerdict PostgresProvider::is_read_only_query(std::string_view sql) const {
  auto verdict = sql_classifier::is_read_only(sql, SqlDialect::Postgres);
  return {verdict.read_only, verdict.kind};
}

bool PostgresProvider::has_row_limit(std::string_view sql) const {
  return sql_classifier::classify_select_shape(sql, SqlDialect::Postgres).has_row_limit;
}

// Returns 2 when the statement already has a row limit, 0 for a single read query without one, and
// 1 for the rest. The limit is tested first, so 2 wins whatever single_read_query says.
std::uint8_t PostgresProvider::auto_limit_verdict(std::string_view sql) const {
  auto shape = sql_classifier::classify_select_shape(sql, SqlDialect::Postgres);
  if (shape.has_row_limit) return 2;
  return shape.single_read_query ? 0 : 1;
}

std::string PostgresProvider::build_browse_query(const domain::BrowseRequest& request) {
  // The column types are passed as a pointer into `request`, or null when the request has none.
  std::string sql = sql_helpers::build_filtered_select(
      SqlFlavor::Postgresql, container_of(request.table), request.table.name,
      sql_helpers::filter_conditions(request.filters), request.columns,
      request.column_types ? &*request.column_types : nullptr);
  // The first sort column opens the clause and later ones follow a comma: a ascending and b
  // descending give ORDER BY "a" ASC, "b" DESC. With no sort columns no clause is written. It must
  // come before LIMIT and OFFSET, as SQL requires.
  for (std::size_t i = 0; i < request.sort.size(); ++i) {
    sql += i == 0 ? " ORDER BY " : ", ";
    sql += sql_quoting::quote_identifier(SqlFlavor::Postgresql, request.sort[i].column);
    sql += request.sort[i].descending ? " DESC" : " ASC";
  }
  // Limit and offset are independent, and each is written whenever it is present, zero included. A
  // limit of 50 with an offset of 100 ends the text with " LIMIT 50 OFFSET 100".
  if (request.limit) sql += fmt::format(" LIMIT {}", *request.limit);
  if (request.offset) sql += fmt::format(" OFFSET {}", *request.offset);
  return sql;
}

std::vector<std::string> PostgresProvider::build_truncate_statement(const domain::TableRef& table,
                                                                    const domain::TruncateOptions& options) {
  // Works on a copy because the caller's options are const; for CockroachDB and Redshift the
  // identity restart is dropped silently rather than refused.
  domain::TruncateOptions effective = options;
  if (variant_ != PostgresVariant::PostgreSQL) effective.restart_identity = false;
  return sql_helpers::build_truncate(SqlFlavor::Postgresql, container_of(table), table.name, effective);
}

// Turns positional rows into objects keyed by column name, the form handed to build_insert. Names
// must be unique within a request, since for a repeated name the last type and the last cell
// replace the earlier ones.
std::string PostgresProvider::build_insert_statement(const domain::InsertRequest& request) {
  std::map<std::string, std::string> types;
  for (const auto& column : request.columns) types[column.name] = column.data_type;
  std::vector<domain::JsonValue> rows;
  for (const auto& cells : request.rows) {
    domain::JsonValue row = domain::JsonValue::object();
    // Stops at the shorter of the two lists. With columns id and name, the cells 1, "a", "x"
    // become {"id": 1, "name": "a"}, and a row with only one cell has no "name" key at all.
    for (std::size_t i = 0; i < cells.size() && i < request.columns.size(); ++i) row[request.columns[i].name] = cells[i];
    rows.push_back(std::move(row));
  }
  // Only the SQL text is returned; anything else in the builder's result is discarded. `types` is
  // a local, so its address is good only for this call.
  return sql_helpers::build_insert(SqlFlavor::Postgresql, container_of(request.table), request.table.name, rows, &types)
      .sql;
}

std::string PostgresProvider::build_rename_table_statement(std::string_view container, std::string_view old_name,
                                                           std::string_view new_name) const {
  // An empty container leaves the qualifier unset, so the table is named without a schema.
  std::optional<std::string> qualifier;
  if (!container.empty()) qualifier = std::string(container);
  return sql_helpers::rename_table_sql(SqlFlavor::Postgresql, qualifier, old_name, new_name);
}

domain::BoundStatement PostgresProvider::build_update_cell_statement(const domain::UpdateCellRequest& request) const {
  return sql_helpers::update_cell_sql(SqlFlavor::Postgresql, request.table.name, request.row_id, request.column,
                                      request.new_value);
}


domain::DatabaseInfoQueries PostgresProvider::database_info_queries() const {
  return sql_helpers::database_info_sql(SqlFlavor::Postgresql);
}

domain::MetadataStatementLabels PostgresProvider::metadata_statement_labels(std::string_view container,
                                                                            std::string_view table) const {
  // PostgreSQL has neither this SHOW form nor backtick quoting, so these texts serve as labels and
  // cannot be run on the server.
  return {fmt::format("SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `{}`.`{}`", container, table),
          fmt::format("-- TABLE INFO: {}", table)};
}

std::string PostgresProvider::table_schema_query(std::string_view container, std::string_view table) const {
  return schema_introspection::table_schema_query(IntrospectionDialect::Postgres, container, table);
}

// Uses the same dialect as table_schema_query for all variants; the two must change together,
// because the parser has to match the columns that query returns.
std::vector<domain::ResultColumn> PostgresProvider::parse_table_schema(const domain::QueryResult& result) const {
  return schema_introspection::parse_table_schema(IntrospectionDialect::Postgres, result);
}

}  // namespace quorvelin::providers::postgres
