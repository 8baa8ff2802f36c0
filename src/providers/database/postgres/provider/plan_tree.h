// The EXPLAIN text of a statement per variant, and the plan result built from
// the EXPLAIN statement's rows. Pure functions; safe from any thread; never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/explain_result.h"
#include "domain/database/query_result.h"
#include "providers/database/postgres/provider/postgres_provider.h"

namespace quorvelin::providers::postgres::postgres_query {

struct ExplainText {
  std::string sql;
  bool json = false;  ///< a JSON document rather than plan lines
};

/// `statement` must come without a leading EXPLAIN.
ExplainText explain_sql(PostgresVariant variant, std::string_view statement, bool analyze);
std::optional<domain::PlanMetric> plan_metric(const domain::JsonValue& node, const char* key, const char* shown);
domain::PlanNode plan_node_from_json(const domain::JsonValue& node);
domain::ExplainResult plan_json_to_tree(std::string_view statement, const ExplainText& text,
                                        const domain::RowPage& rows);

}  // namespace quorvelin::providers::postgres::postgres_query
