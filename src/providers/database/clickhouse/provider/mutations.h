// Row changes as ClickHouse mutations, "?" parameters as ClickHouse literals, and
// the browse conditions of the table builders. Pure apart from apply_row_change,
// which asks the server for a table's engine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"

namespace quorvelin::providers::clickhouse {

class ClickHouseProvider;

/// The ALTER TABLE / lightweight DELETE form of a plain UPDATE or DELETE with
/// WHERE; absent for every other statement (which then runs as written).
std::optional<std::string> apply_row_change(const ClickHouseProvider& provider, std::string_view sql);
/// Every "?" outside quotes and comments replaced by the next parameter's literal;
/// VALID_001 when their counts differ.
std::string substitute_placeholders(std::string_view sql, const domain::ParamList& params);
std::string render_literal(const domain::ParamValue& value);
/// One WHERE condition of a table browse; absent when the filter adds nothing.
std::optional<std::string> browse_condition(const domain::JsonValue& filter,
                                            const std::optional<std::map<std::string, std::string>>& column_types);

}  // namespace quorvelin::providers::clickhouse
