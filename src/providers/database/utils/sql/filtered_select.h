// The table browser's SELECT: a table, an optional column list and the user's column
// filters, combined with AND. Filter values become SQL literals: single quotes are
// doubled, and on MySQL backslashes too (backslash escapes are on by default there);
// SQL Server text literals carry the N prefix so non-Latin text compares as Unicode.
// Columns, tables and values can therefore never end an identifier or string early.
//
// Pure functions, safe from any thread; none of them throws.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/database/utils/sql/sql_flavor.h"

namespace quorvelin::providers {

/// One column filter of a table browse. `op` is one of "=", "!=", ">", "<", ">=",
/// "<=", "LIKE", "NOT LIKE", "IN", "NOT IN", "IS NULL", "IS NOT NULL" (exact, upper
/// case); any other text contributes nothing. A JSON null value counts as no value.
struct FilterCondition {
  std::string column;
  std::string op;
  std::optional<nlohmann::ordered_json> value;
};

/// Column name (exact) to its declared type name.
using ColumnTypeMap = std::map<std::string, std::string>;

}  // namespace quorvelin::providers

namespace quorvelin::providers::sql_helpers {

/// The filters of a browse request (an array of {"column", "operator", "value"}):
/// an entry that is not an object or names no column is passed over, a missing or
/// non-text operator is empty, and a missing or null value is none.
std::vector<FilterCondition> filter_conditions(const std::optional<nlohmann::ordered_json>& filters);

/// "SELECT <columns or *> FROM <table>[ WHERE <c1> AND <c2> ...]", without ordering,
/// row limit or semicolon.
std::string build_filtered_select(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                  std::string_view table, const std::vector<FilterCondition>& filters,
                                  const std::optional<std::vector<std::string>>& columns,
                                  const ColumnTypeMap* column_types);

/// One condition, or nothing when the operator is unknown or its value is missing.
std::optional<std::string> render_filter_condition(SqlFlavor flavor, const FilterCondition& filter,
                                                   const ColumnTypeMap* column_types);

/// The values of IN: a string split at commas (pieces trimmed, empty ones kept), an
/// array's elements, or the value itself.
std::vector<nlohmann::ordered_json> filter_value_list(const nlohmann::ordered_json& value);

/// A bare number for numeric columns, TRUE/FALSE for boolean ones, else a quoted text.
std::string typed_literal(SqlFlavor flavor, std::string_view text, const std::string& column,
                          const ColumnTypeMap* column_types);

/// The quoted text literal of the flavour (see the header comment).
std::string text_literal(SqlFlavor flavor, std::string_view text);

/// The flavour's case-insensitive (where the engine has one) LIKE or NOT LIKE.
std::string like_condition(SqlFlavor flavor, std::string_view quoted_column, bool negated,
                           std::string_view pattern_literal);

/// Lower-cased type name contains int, numeric, decimal, real, float or double, and
/// not interval.
bool is_numeric_type(std::string_view type_name);
/// Lower-cased type name contains bool.
bool is_bool_type(std::string_view type_name);

}  // namespace quorvelin::providers::sql_helpers
