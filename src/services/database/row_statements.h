// The statements of the row commands: one page of a table with column filters,
// sort keys and paging, and the INSERT, UPDATE and DELETE of rows given as
// column-value objects. Every value travels as a positional parameter named after
// its column; only quoted identifiers and placeholders enter the statement text.
//
// Pure functions, safe from any thread. The builders throw lib::AppError
// VALID_001 for input they refuse (see each); nothing here talks to a database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/query_result.h"
#include "domain/database/schema_types.h"
#include "domain/database/sql_dialect.h"
#include "domain/queries/execute_options.h"
#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/sql_flavor.h"
#include "support/json/decode.h"

namespace quorvelin::services::database {

/// Quoting, placeholders, LIKE form and table qualification of the row
/// statements: 0 MySQL family, 1 PostgreSQL family, 2 SQLite, 3 SQL Server, 4
/// every other engine.
using SqlStyle = providers::SqlFlavor;
using providers::FilterCondition;

/// One sort key of a browse; `direction` is "ASC" or "DESC".
struct SortCondition {
  std::string column;
  std::string direction;
};

/// How a page is cut: LIMIT/OFFSET, or OFFSET ... FETCH NEXT on the engines whose
/// SQL has no LIMIT (SQL Server also needs an ORDER BY for it).
enum class PagingForm : std::uint8_t { LimitOffset, OffsetFetch, OrderedOffsetFetch };

/// SQL Server: OrderedOffsetFetch, Oracle: OffsetFetch, anything else LimitOffset.
PagingForm paging_form_of(std::optional<domain::SqlDialect> dialect);

struct BuiltStatement {
  std::string sql;
  std::vector<domain::QueryParamInput> params;
};

struct BrowseQuery {
  std::string database{};
  std::string table{};
  std::vector<FilterCondition> filters{};
  std::vector<SortCondition> sorts{};
  /// Absent, 0 and 1 all mean the first page.
  std::optional<std::uint32_t> page{};
  std::uint32_t page_size = 100;
  /// What the page selects: empty for every column as "*" reads it (see
  /// stored_select_list).
  std::string select_list{};
};

/// A column-value object's entries, in the object's own order.
using ColumnValues = std::vector<std::pair<std::string, domain::JsonValue>>;
ColumnValues object_entries(const std::map<std::string, domain::JsonValue>& object);

/// The filter operators a browse accepts, matched exactly.
bool is_known_filter_operator(std::string_view op);

/// The columns a browse names in its filters and sorts, in order.
std::vector<std::string> browse_columns(const BrowseQuery& query);
/// The columns of a column-value object, in order.
std::vector<std::string> entry_columns(const ColumnValues& entries);

/// VALID_001 "Unknown column \"{}\" in table \"{}\"" for the first of `named`
/// that is not among `table_columns` (matched exactly). An engine that reads an
/// unknown quoted name as something else (SQLite, as a string) would otherwise
/// match every row.
void require_known_columns(const std::vector<std::string>& table_columns, std::string_view table,
                           const std::vector<std::string>& named);
/// Refuses, with VALID_001, an operator outside the accepted list and a missing
/// or null value for any operator but IS NULL and IS NOT NULL. Browses and table
/// exports both pass it, so a filter one refuses the other never drops.
void check_filters(const std::vector<FilterCondition>& filters);

/// A filter list given as JSON, read as rows_list reads its "filters" and then
/// checked; VALID_001 for what cannot be read.
std::vector<FilterCondition> decode_filters(const domain::JsonValue& value);

/// "SELECT * FROM <table>[ WHERE ...][ ORDER BY ...]<paging>" with the filters'
/// values as parameters. Throws VALID_001 for an operator outside the accepted
/// list or a sort direction other than "ASC"/"DESC", before anything is built.
BuiltStatement build_browse(SqlStyle style, PagingForm paging, const BrowseQuery& query);


/// "<quoted column> = <placeholder>" per entry, placeholders numbered on from
/// `first_placeholder` (1-based).
std::vector<std::string> column_assignments(const ColumnValues& entries, SqlStyle style,
                                            std::size_t first_placeholder);

/// The table as the row statements name it: the shared qualified-name rule, an
/// empty database name meaning none.
std::string table_reference(SqlStyle style, std::string_view database, std::string_view table);

/// VALID_001 "No data provided for insertion" when `data` is empty.
BuiltStatement build_insert_row(SqlStyle style, std::string_view database, std::string_view table,
                                const ColumnValues& data);
/// VALID_001 "No data provided for update" for empty data, then "No primary key
/// provided for update" for an empty key. Data parameters come before key ones.
BuiltStatement build_update_rows(SqlStyle style, std::string_view database, std::string_view table,
                                 const ColumnValues& primary_key, const ColumnValues& data);
/// SELECT * (or `select_list`) of the rows matching every key entry; throws
/// VALID_001 for an empty key.
BuiltStatement build_select_rows(SqlStyle style, std::string_view database, std::string_view table,
                                 const ColumnValues& primary_key, std::string_view select_list = {});

/// The select list that reads every column of a table as the engine stores it,
/// in the table's order and under its own names ("" when "*" already does),
/// and the type label each column read through a cast keeps.
struct StoredSelect {
  std::string list;
  std::map<std::string, std::string> labels;
  /// Gives each cast column of `result` its own type's label back.
  void relabel(domain::QueryResult& result) const;
};
/// PostgreSQL's output of xml drops a declaration that names only the version,
/// so its xml columns are read as their stored text ("x"::text AS "x").
StoredSelect stored_select_list(SqlStyle style, const std::vector<domain::ColumnInfo>& columns);
/// VALID_001 "No primary key provided for deletion" when the key is empty.
BuiltStatement build_delete_rows(SqlStyle style, std::string_view database, std::string_view table,
                                 const ColumnValues& primary_key);

}  // namespace quorvelin::services::database

namespace quorvelin::support::json {

/// {"column", "operator", "value"} or the same three as an array; unknown keys
/// ignored; a missing or null value is no value, and then "values" stands in.
template <>
struct Decode<providers::FilterCondition> {
  static providers::FilterCondition decode(const Node& node);
};
/// {"column", "direction"}; unknown keys ignored.
template <>
struct Decode<services::database::SortCondition> {
  static services::database::SortCondition decode(const Node& node);
};

}  // namespace quorvelin::support::json
