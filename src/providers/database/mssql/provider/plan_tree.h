// SQL Server's XML showplan into the system's plan tree, by a plain scan for RelOp
// elements (no XML parser: attribute values are taken as they stand).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "domain/database/explain_result.h"

namespace quorvelin::providers::mssql::plan_tree {

/// The first RelOp element's tree; none when the text holds no RelOp.
std::optional<domain::PlanNode> parse_showplan(std::string_view xml);

/// Position of the next "<RelOp" start tag at or after `from`, or npos.
std::size_t find_rel_op(std::string_view xml, std::size_t from);
/// The value of `name="..."` inside a start tag; none when absent or unterminated.
std::optional<std::string> attribute_value(std::string_view tag, std::string_view name);

}  // namespace quorvelin::providers::mssql::plan_tree
