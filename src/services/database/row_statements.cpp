/*
 * Builds the SQL text and parameter list for browsing, reading, inserting, updating and deleting
 * table rows in several SQL dialects. Column names are quoted and row values are bound as
 * parameters, while operators, sort directions and select lists go into the text as they come. For
 * that reason build_browse checks operators and directions before it writes anything. Throughout,
 * the order of the parameters must match the placeholder numbers in the text. Nothing is executed
 * here, and invalid input ends in a VALID_001 error.
 */
#include "services/database/row_statements.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::services::database {
namespace {

using domain::JsonValue;
using domain::QueryParamInput;
using lib::AppError;
using lib::ErrorCode;
using providers::sql_quoting::quote_identifier;
using providers::sql_helpers::placeholder;

// The match is exact, so "like" in lower case is unknown. filter_condition writes the operator
// into the SQL as it stands, which makes this list the gate for that text. check_filters repeats
// the names in its message, so a new operator has to be added in both places.
constexpr std::array<std::string_view, 12> kFilterOperators{"=",  "!=", ">",       "<",        ">=",      "<=",
                                                           "IS NULL", "IS NOT NULL", "IN", "NOT IN", "LIKE",
                                                           "NOT LIKE"};

// The separator depends on whether any text has been written yet, not on the index, so an empty
// part at the front gets none: {"", "a"} gives "a".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// order_by copies the direction into the statement unquoted, so only the two exact spellings pass
// and "asc" is refused. Filters are checked first, so their error wins when both are wrong.
void check_browse_input(const BrowseQuery& query) {
  check_filters(query.filters);
  for (const auto& s : query.sorts) {
    if (s.direction != "ASC" && s.direction != "DESC") {
      throw AppError(ErrorCode::VALID_001,
                     fmt::format("Unknown sort direction \"{}\" on column \"{}\". Use ASC or DESC.", s.direction,
                                 s.column));
    }
  }
}

// Appends the parameter and answers its placeholder.
std::string bind(BuiltStatement& out, SqlStyle style, const std::string& column, JsonValue value) {
  // The parameter is added before the size is read, so the first one gets number 1 and a
  // placeholder's number is always its parameter's position.
  out.params.push_back(QueryParamInput{column, std::move(value)});
  return placeholder(style, out.params.size());
}

// Answers one condition for the WHERE clause, or nothing when the filter does not restrict the
// rows. Calls must follow the order in which the conditions are joined, because each may add
// parameters to `out`.
std::optional<std::string> filter_condition(BuiltStatement& out, SqlStyle style, const FilterCondition& f) {
  const std::string column = quote_identifier(style, f.column);
  if (f.op == "IS NULL" || f.op == "IS NOT NULL") return fmt::format("{} {}", column, f.op);
  if (!f.value || f.value->is_null()) return std::nullopt;
  if (f.op == "IN" || f.op == "NOT IN") {
    auto values = providers::sql_helpers::filter_value_list(*f.value);
    // An empty list: no row is IN it, every row is NOT IN it.
    if (values.empty()) return f.op == "IN" ? std::optional<std::string>("1 = 0") : std::nullopt;
    std::vector<std::string> marks;
    // One placeholder per value: with one parameter already bound, IN over [3, 5] takes
    // placeholders 2 and 3 and adds two parameters under the same column name.
    for (auto& v : values) marks.push_back(bind(out, style, f.column, std::move(v)));
    return fmt::format("{} {} ({})", column, f.op, join(marks, ", "));
  }
  if (f.op == "LIKE" || f.op == "NOT LIKE") {
    JsonValue pattern = *f.value;
    // Text without a percent sign is searched for anywhere in the column: "ab" becomes "%ab%",
    // while "ab%" stays a prefix search. An underscore does not count, so "a_b" is wrapped too.
    // Values that are not strings are bound unchanged.
    if (pattern.is_string() && pattern.get_ref<const std::string&>().find('%') == std::string::npos) {
      pattern = "%" + pattern.get<std::string>() + "%";
    }
    const std::string mark = bind(out, style, f.column, std::move(pattern));
    return providers::sql_helpers::like_condition(style, column, f.op == "NOT LIKE", mark);
  }
  const std::string mark = bind(out, style, f.column, *f.value);
  return fmt::format("{} {} {}", column, f.op, mark);
}

// The first sort is the leading key. The result starts with a space or is empty, so it can be
// appended directly to the statement.
std::string order_by(SqlStyle style, const std::vector<SortCondition>& sorts) {
  std::vector<std::string> keys;
  for (const auto& s : sorts) keys.push_back(fmt::format("{} {}", quote_identifier(style, s.column), s.direction));
  return keys.empty() ? std::string() : " ORDER BY " + join(keys, ", ");
}

// Keeps the order of the entries, which has to be the order in which their placeholders were
// numbered.
void append_params(BuiltStatement& out, const ColumnValues& entries) {
  for (const auto& [name, value] : entries) out.params.push_back(QueryParamInput{name, value});
}

}  // namespace

// A missing dialect equals neither of the two tested values and so gets LIMIT and OFFSET, like the
// remaining dialects.
PagingForm paging_form_of(std::optional<domain::SqlDialect> dialect) {
  if (dialect == domain::SqlDialect::SqlServer) return PagingForm::OrderedOffsetFetch;
  if (dialect == domain::SqlDialect::Oracle) return PagingForm::OffsetFetch;
  return PagingForm::LimitOffset;
}

bool is_known_filter_operator(std::string_view op) {
  for (auto known : kFilterOperators) {
    if (op == known) return true;
  }
  return false;
}

// Lists filter columns first, then sort columns, with duplicates kept. The result fits the `named`
// argument of require_known_columns, where a repeated name does no harm.
std::vector<std::string> browse_columns(const BrowseQuery& query) {
  std::vector<std::string> out;
  for (const auto& f : query.filters) out.push_back(f.column);
  for (const auto& s : query.sorts) out.push_back(s.column);
  return out;
}

std::vector<std::string> entry_columns(const ColumnValues& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(entry.first);
  return out;
}

// Compares names exactly, including case, and stops at the first unknown one. An empty list of
// names passes; an empty list of table columns refuses any name.
void require_known_columns(const std::vector<std::string>& table_columns, std::string_view table,
                           const std::vector<std::string>& named) {
  for (const auto& name : named) {
    if (std::find(table_columns.begin(), table_columns.end(), name) == table_columns.end()) {
      throw AppError(ErrorCode::VALID_001, fmt::format("Unknown column \"{}\" in table \"{}\"", name, table));
    }
  }
}

// Stricter than filter_condition, which drops a condition whose value is missing or null. An empty
// list or an empty string counts as a value and passes here.
void check_filters(const std::vector<FilterCondition>& filters) {
  for (const auto& f : filters) {
    if (!is_known_filter_operator(f.op)) {
      throw AppError(ErrorCode::VALID_001,
                     fmt::format("Unknown filter operator \"{}\" on column \"{}\". Use one of =, !=, >, <, >=, <=, "
                                 "IS NULL, IS NOT NULL, IN, NOT IN, LIKE, NOT LIKE.",
                                 f.op, f.column));
    }
    // Skipping it would read every row where the user asked for some.
    if (f.op != "IS NULL" && f.op != "IS NOT NULL" && (!f.value || f.value->is_null())) {
      throw AppError(ErrorCode::VALID_001,
                     fmt::format("Filter \"{}\" on column \"{}\" needs a value; use IS NULL or IS NOT NULL to "
                                 "match null.",
                                 f.op, f.column));
    }
  }
}

// Reports a malformed shape as a validation error. An unknown operator still decodes, and is
// refused later by check_filters.
std::vector<FilterCondition> decode_filters(const domain::JsonValue& value) {
  try {
    return support::json::decode<std::vector<FilterCondition>>(value);
  } catch (const support::json::JsonError& e) {
    throw AppError(ErrorCode::VALID_001, fmt::format("Invalid filters: {}", e.what()));
  }
}

// Conditions are built before the SELECT text, but their placeholders are the only ones in the
// statement, so numbering from 1 in filter order matches the finished WHERE clause.
BuiltStatement build_browse(SqlStyle style, PagingForm paging, const BrowseQuery& query) {
  check_browse_input(query);
  BuiltStatement out;
  std::vector<std::string> conditions;
  for (const auto& f : query.filters) {
    if (auto c = filter_condition(out, style, f)) conditions.push_back(std::move(*c));
  }
  const std::uint64_t limit = query.page_size;
  const std::uint64_t page = query.page.value_or(0);
  // Pages count from 1: page 3 with 50 rows starts at offset 100. A missing page and page 0 both
  // start at 0, which also keeps the unsigned subtraction from going below zero.
  const std::uint64_t offset = page > 0 ? (page - 1) * limit : 0;
  const bool empty_sql_server_page = paging == PagingForm::OrderedOffsetFetch && limit == 0;
  // SQL Server refuses FETCH NEXT 0 ROWS; TOP (0) asks for the same empty page.
  out.sql = fmt::format("SELECT {}{} FROM {}", empty_sql_server_page ? "TOP (0) " : "",
                        query.select_list.empty() ? std::string_view("*") : std::string_view(query.select_list),
                        table_reference(style, query.database, query.table));
  if (!conditions.empty()) out.sql += " WHERE " + join(conditions, " AND ");
  std::string ordering = order_by(style, query.sorts);
  // Returns before the paging clause, because SQL Server does not accept TOP together with OFFSET
  // in one query. The sort order is still written.
  if (empty_sql_server_page) {
    out.sql += ordering;
    return out;
  }
  switch (paging) {
    case PagingForm::LimitOffset: out.sql += fmt::format("{} LIMIT {} OFFSET {}", ordering, limit, offset); break;
    case PagingForm::OrderedOffsetFetch:
      // SQL Server accepts OFFSET only after an ORDER BY. Sorting by a constant subquery meets
      // that demand without choosing an order, so unsorted pages have no guaranteed sequence.
      if (ordering.empty()) ordering = " ORDER BY (SELECT NULL)";
      [[fallthrough]];
    case PagingForm::OffsetFetch:
      // The offset comes before the row count here, the reverse of the LIMIT form. Page 2 of 20
      // rows ends in "OFFSET 20 ROWS FETCH NEXT 20 ROWS ONLY".
      out.sql += fmt::format("{} OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", ordering, offset, limit);
      break;
  }
  return out;
}

// The map is sorted by key, so the same object gives the same column order and therefore the same
// statement text each time.
ColumnValues object_entries(const std::map<std::string, domain::JsonValue>& object) {
  return ColumnValues(object.begin(), object.end());
}

// Writes one "column = placeholder" per entry and leaves the joining to the caller: with commas
// for SET, with AND for a key condition. Two entries starting at 3 take placeholders 3 and 4.
std::vector<std::string> column_assignments(const ColumnValues& entries, SqlStyle style,
                                            std::size_t first_placeholder) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  std::size_t n = first_placeholder;
  for (const auto& entry : entries) {
    out.push_back(fmt::format("{} = {}", quote_identifier(style, entry.first), placeholder(style, n++)));
  }
  return out;
}

// An empty database name means no qualifier. For SQLite, "main" in any letter case goes on to the
// general helper, while another name is written as a quoted prefix.
std::string table_reference(SqlStyle style, std::string_view database, std::string_view table) {
  std::optional<std::string> qualifier;
  if (!database.empty()) qualifier = std::string(database);
  // One SQLite session holds the open file and its attached databases: the
  // database argument picks which one's table, else "main" would be written.
  if (style == SqlStyle::Sqlite && qualifier && providers::sql_text::ascii_lower(*qualifier) != "main") {
    return quote_identifier(style, *qualifier) + "." + quote_identifier(style, table);
  }
  return providers::sql_helpers::qualified_table_name(style, qualifier, table);
}

BuiltStatement build_insert_row(SqlStyle style, std::string_view database, std::string_view table,
                                const ColumnValues& data) {
  if (data.empty()) throw AppError(ErrorCode::VALID_001, "No data provided for insertion");
  std::vector<std::string> columns;
  std::vector<std::string> marks;
  for (const auto& entry : data) {
    columns.push_back(quote_identifier(style, entry.first));
    // The size is read before the new mark is added, so the numbers run from 1 in step with the
    // columns.
    marks.push_back(placeholder(style, marks.size() + 1));
  }
  BuiltStatement out;
  out.sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table_reference(style, database, table),
                        join(columns, ", "), join(marks, ", "));
  append_params(out, data);
  return out;
}

// Both lists share one numbering: with two data columns and one key column, SET uses placeholders
// 1 and 2 and WHERE uses 3. An empty key is refused, since it would leave the WHERE clause without
// a condition.
BuiltStatement build_update_rows(SqlStyle style, std::string_view database, std::string_view table,
                                 const ColumnValues& primary_key, const ColumnValues& data) {
  if (data.empty()) throw AppError(ErrorCode::VALID_001, "No data provided for update");
  if (primary_key.empty()) throw AppError(ErrorCode::VALID_001, "No primary key provided for update");
  BuiltStatement out;
  out.sql = fmt::format("UPDATE {} SET {} WHERE {}", table_reference(style, database, table),
                        join(column_assignments(data, style, 1), ", "),
                        join(column_assignments(primary_key, style, data.size() + 1), " AND "));
  // Data goes first and the key second, as in the numbering above. Swapped, the key values would
  // be written into the row and the new values used to find it.
  append_params(out, data);
  append_params(out, primary_key);
  return out;
}

// The key columns are joined with AND, so a composite key must match in full. The select list goes
// in unquoted and has to be finished SQL, such as the list from stored_select_list; an empty one
// reads all columns.
BuiltStatement build_select_rows(SqlStyle style, std::string_view database, std::string_view table,
                                 const ColumnValues& primary_key, std::string_view select_list) {
  if (primary_key.empty()) throw AppError(ErrorCode::VALID_001, "No primary key provided for the read");
  BuiltStatement out;
  out.sql = fmt::format("SELECT {} FROM {} WHERE {}", select_list.empty() ? std::string_view("*") : select_list,
                        table_reference(style, database, table),
                        join(column_assignments(primary_key, style, 1), " AND "));
  append_params(out, primary_key);
  return out;
}

// Answers an empty list, meaning "*", unless the style is PostgreSQL and at least one column is of
// type xml. Otherwise all columns are named in table order and the xml ones are read as text. For
// id and doc, with doc being xml, the list is id, doc::text AS doc with the names quoted, and the
// labels hold doc with "XML".
StoredSelect stored_select_list(SqlStyle style, const std::vector<domain::ColumnInfo>& columns) {
  StoredSelect out;
  if (style != SqlStyle::Postgresql) return out;
  const auto is_xml = [](const domain::ColumnInfo& c) { return providers::sql_text::ascii_lower(c.data_type) == "xml"; };
  if (std::none_of(columns.begin(), columns.end(), is_xml)) return out;
  for (const auto& column : columns) {
    if (!out.list.empty()) out.list += ", ";
    const auto quoted = quote_identifier(style, column.name);
    if (!is_xml(column)) {
      out.list += quoted;
      continue;
    }
    // Repeating the name as an alias keeps the result column's name unchanged, and relabel needs
    // that name to find its label.
    out.list += quoted + "::text AS " + quoted;
    // The label the engine gives the type where it reads the column itself.
    out.labels[column.name] = providers::sql_text::ascii_upper(column.data_type);
  }
  return out;
}

// Puts back the type that the cast to text has hidden. Columns without a label keep theirs, so
// with no labels the result stays as it is.
void StoredSelect::relabel(domain::QueryResult& result) const {
  for (auto& column : result.columns) {
    if (auto it = labels.find(column.name); it != labels.end()) column.type = it->second;
  }
}

BuiltStatement build_delete_rows(SqlStyle style, std::string_view database, std::string_view table,
                                 const ColumnValues& primary_key) {
  // Without this check an empty key would produce a DELETE whose WHERE clause has no condition.
  if (primary_key.empty()) throw AppError(ErrorCode::VALID_001, "No primary key provided for deletion");
  BuiltStatement out;
  out.sql = fmt::format("DELETE FROM {} WHERE {}", table_reference(style, database, table),
                        join(column_assignments(primary_key, style, 1), " AND "));
  append_params(out, primary_key);
  return out;
}

}  // namespace quorvelin::services::database

namespace quorvelin::support::json {

providers::FilterCondition Decode<providers::FilterCondition>::decode(const Node& node) {
  providers::FilterCondition out;
  // Held apart from `out.value` so that a "value" in the input wins and "values" only fills the
  // gap. With neither present the filter decodes without a value, which check_filters accepts only
  // for IS NULL and IS NOT NULL.
  std::optional<domain::JsonValue> values;
  Record("FilterCondition")
      .required("column", out.column)
      .required("operator", out.op)
      .optional("value", out.value)
      .optional("values", values)
      .decode(node);
  // The page sends the list of IN and NOT IN as "values".
  if (!out.value && values) out.value = std::move(values);
  return out;
}

// Both fields are required, but the direction is taken as any text; check_browse_input decides
// whether it is ASC or DESC.
services::database::SortCondition Decode<services::database::SortCondition>::decode(const Node& node) {
  services::database::SortCondition out;
  Record("SortCondition").required("column", out.column).required("direction", out.direction).decode(node);
  return out;
}

}  // namespace quorvelin::support::json
