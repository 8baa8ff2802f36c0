// Plans and bounded statements: the plan tree read from EXPLAIN FORMAT=JSON, the
// text of EXPLAIN ANALYZE, the server-side time limit written into a statement,
// and the error mapping of time-bounded runs.
//
// Pure functions, safe from any thread; none of them throws.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/explain_result.h"
#include "domain/database/query_result.h"
#include "base/error/app_error.h"
#include "providers/database/mysql/provider/mysql_error.h"

namespace quorvelin::providers::mysql::query {

enum class Flavour : std::uint8_t { MySql, MariaDb };

/// The statement with the engine's own time limit: MariaDB's SET STATEMENT prefix,
/// or MySQL's optimizer hint after a leading SELECT (other MySQL statements
/// unchanged).
std::string bounded_statement(std::string_view sql, std::chrono::nanoseconds limit, Flavour flavour);

/// QUERY_006 for the engines' time-limit errors (3024, 1969); otherwise QUERY_001
/// "Query execution failed: {}", CONN_011 for a lost connection.
lib::AppError map_bounded_error(const MysqlError& error);

domain::ExplainResult plan_from_json_rows(std::string_view sql, const domain::RowPage& rows);
domain::PlanNode plan_node_from_object(std::string label, const nlohmann::ordered_json& value);
domain::PlanNode plan_node_from_table(const nlohmann::ordered_json& value);
/// The first cells of the rows that have one, joined by line feeds.
domain::ExplainResult analyze_from_rows(std::string_view sql, const domain::RowPage& rows);

/// The batch sizes of a stream: min(chunk, 25), min(chunk, 100), then chunk; a
/// chunk of 0 counts as 1. `batch` counts from 1.
std::size_t batch_size(std::size_t batch, std::size_t chunk);

}  // namespace quorvelin::providers::mysql::query
