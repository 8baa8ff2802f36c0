// Row changes as ClickHouse mutations, "?" parameters as ClickHouse literals, and
// the browse conditions of the table builders. Pure apart from apply_row_change,
// which asks the server for a table's engine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"

namespace quorvelin::providers::clickhouse {

class ClickHouseProvider;

struct RowChange {
  std::string sql;
  /// Per placeholder, the type of the column it is assigned to where that is an
  /// Array, Map or Tuple column and its value may be JSON text (see container_literals).
  std::vector<std::optional<std::string>> types;
};
/// The ALTER TABLE / lightweight DELETE form of a plain UPDATE or DELETE with
/// WHERE; absent for every other statement (which then runs as written).
std::optional<RowChange> apply_row_change(const ClickHouseProvider& provider, std::string_view sql,
                                          const domain::ParamList& params);
/// Every "?" outside quotes and comments replaced by the next parameter's literal;
/// VALID_001 when their counts differ.
std::string substitute_placeholders(std::string_view sql, const domain::ParamList& params);
/// The same, with the literal of a parameter taken from `literals` where it has one.
std::string substitute_placeholders(std::string_view sql, const domain::ParamList& params,
                                    const std::vector<std::optional<std::string>>& literals);
/// For each parameter bound for an Array, Map or Tuple column (`types`) whose value
/// is the JSON text of an array or object, as the grid shows those cells: that value
/// as literals under accurateCast to the column's type, so that an element the type
/// cannot hold exactly is refused by the server; nothing for the others.
std::vector<std::optional<std::string>> container_literals(const domain::ParamList& params,
                                                           const std::vector<std::optional<std::string>>& types);
/// A JSON array or object as the text of a String parameter.
bool holds_json_container(const domain::ParamValue& value);
std::string render_literal(const domain::ParamValue& value);
/// One WHERE condition of a table browse; absent when the filter adds nothing.
std::optional<std::string> browse_condition(const domain::JsonValue& filter,
                                            const std::optional<std::map<std::string, std::string>>& column_types);

}  // namespace quorvelin::providers::clickhouse
