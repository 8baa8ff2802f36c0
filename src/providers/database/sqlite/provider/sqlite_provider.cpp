// Statement classification and statement builders of SqliteProvider: the shared
// SQL code with the SQLite dialect and flavour.
#include "providers/database/sqlite/provider/sqlite_provider.h"

#include <fmt/format.h>

#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/schema_introspection.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::sqlite {

using domain::SqlDialect;
using lib::AppError;
using lib::ErrorCode;
using schema_introspection::IntrospectionDialect;

domain::ReadOnlyVerdict SqliteProvider::is_read_only_query(std::string_view sql) const {
  auto verdict = sql_classifier::is_read_only(sql, SqlDialect::Sqlite);
  return {verdict.read_only, verdict.kind};
}

// Reads the same shape as auto_limit_verdict, so this is true exactly when that verdict is 2.
bool SqliteProvider::has_row_limit(std::string_view sql) const {
  return sql_classifier::classify_select_shape(sql, SqlDialect::Sqlite).has_row_limit;
}

// Returns 2 when the statement already has a row limit, 0 when it is a single read query without
// one, and 1 for the rest. The limit is tested first, so a limited statement gives 2 whatever else
// its shape says.
std::uint8_t SqliteProvider::auto_limit_verdict(std::string_view sql) const {
  auto shape = sql_classifier::classify_select_shape(sql, SqlDialect::Sqlite);
  if (shape.has_row_limit) return 2;
  return shape.single_read_query ? 0 : 1;
}

// Appends sorting and paging to the shared filtered select. Sorting by a, then b descending, with
// limit 50 and offset 100, adds ORDER BY a ASC, b DESC LIMIT 50 OFFSET 100, with both column names
// quoted.
std::string SqliteProvider::build_browse_query(const domain::BrowseRequest& request) {
  std::string sql = sql_helpers::build_filtered_select(
      SqlFlavor::Sqlite, request.table.container, request.table.name, sql_helpers::filter_conditions(request.filters),
      request.columns, request.column_types ? &*request.column_types : nullptr);
  for (std::size_t i = 0; i < request.sort.size(); ++i) {
    // The keyword is written for the first sort column only, so an empty sort list leaves no
    // dangling ORDER BY.
    sql += i == 0 ? " ORDER BY " : ", ";
    sql += sql_quoting::quote_identifier(SqlFlavor::Sqlite, request.sort[i].column);
    sql += request.sort[i].descending ? " DESC" : " ASC";
  }
  // Tests whether a limit is present, not its value, so a limit of 0 is still written and selects
  // no rows.
  if (request.limit) sql += fmt::format(" LIMIT {}", *request.limit);
  // SQLite accepts OFFSET only after a LIMIT, and a negative limit means unbounded. An offset of
  // 20 alone therefore becomes LIMIT -1 OFFSET 20.
  if (request.offset) sql += fmt::format("{} OFFSET {}", request.limit ? "" : " LIMIT -1", *request.offset);
  return sql;
}

// The container is passed as nullopt and table.container is not read, so only the table name
// reaches the builder.
std::vector<std::string> SqliteProvider::build_truncate_statement(const domain::TableRef& table,
                                                                  const domain::TruncateOptions& options) {
  return sql_helpers::build_truncate(SqlFlavor::Sqlite, std::nullopt, table.name, options);
}

std::string SqliteProvider::build_insert_statement(const domain::InsertRequest& request) {
  std::map<std::string, std::string> types;
  for (const auto& column : request.columns) types[column.name] = column.data_type;
  // Cells arrive in column order; the shared builder takes one object per row.
  std::vector<domain::JsonValue> rows;
  for (const auto& cells : request.rows) {
    domain::JsonValue row = domain::JsonValue::object();
    // Pairs cells with columns by position and stops at the shorter list. With three columns and
    // two cells, the object has no key for the third column; cells beyond the last column are
    // dropped.
    for (std::size_t i = 0; i < cells.size() && i < request.columns.size(); ++i) row[request.columns[i].name] = cells[i];
    rows.push_back(std::move(row));
  }
  // Passes the declared types by pointer to the local map, and returns only the SQL text of the
  // builder's result.
  return sql_helpers::build_insert(SqlFlavor::Sqlite, std::nullopt, request.table.name, rows, &types).sql;
}

std::vector<std::string> SqliteProvider::build_drop_statement(const domain::DropRequest& request) {
  // Other kinds are refused before any SQL is built, so a caller gets VALID_001 rather than a
  // statement SQLite cannot run.
  if (request.kind != domain::ObjectKind::Table && request.kind != domain::ObjectKind::View) {
    throw AppError(ErrorCode::VALID_001, fmt::format("SQLite can only drop tables and views, not '{}'",
                                                     domain::object_kind_name(request.kind)));
  }
  return sql_helpers::build_drop_object(SqlFlavor::Sqlite, std::nullopt, request.name, request.kind);
}

// Unlike the truncate, insert and drop builders, this one hands the container on to the shared
// code.
std::string SqliteProvider::build_rename_table_statement(std::string_view container, std::string_view old_name,
                                                         std::string_view new_name) const {
  return sql_helpers::rename_table_sql(SqlFlavor::Sqlite, std::string(container), old_name, new_name);
}

domain::BoundStatement SqliteProvider::build_update_cell_statement(const domain::UpdateCellRequest& request) const {
  return sql_helpers::update_cell_sql(SqlFlavor::Sqlite, request.table.name, request.row_id, request.column,
                                      request.new_value);
}

domain::DatabaseInfoQueries SqliteProvider::database_info_queries() const {
  return sql_helpers::database_info_sql(SqlFlavor::Sqlite);
}

// SQLite has no SHOW statement, so the first text can only describe the metadata read and must not
// be executed. For container main and table users, the second text is "-- TABLE INFO: users".
domain::MetadataStatementLabels SqliteProvider::metadata_statement_labels(std::string_view container,
                                                                          std::string_view table) const {
  return {fmt::format("SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `{}`.`{}`", container, table),
          fmt::format("-- TABLE INFO: {}", table)};
}

std::string SqliteProvider::table_schema_query(std::string_view container, std::string_view table) const {
  return schema_introspection::table_schema_query(IntrospectionDialect::Sqlite, container, table);
}

// Expects the rows of the statement built by table_schema_query; both use the same introspection
// dialect and must change together.
std::vector<domain::ResultColumn> SqliteProvider::parse_table_schema(const domain::QueryResult& result) const {
  return schema_introspection::parse_table_schema(IntrospectionDialect::Sqlite, result);
}

}  // namespace quorvelin::providers::sqlite
