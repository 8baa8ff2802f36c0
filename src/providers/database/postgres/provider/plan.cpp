// EXPLAIN of PostgresProvider: the statement text per variant and the plan tree
// built from the JSON document.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "domain/database/json_text.h"
#include "providers/database/postgres/provider/plan_tree.h"
#include "providers/database/postgres/provider/provider_run.h"
#include "providers/database/utils/sql/sql_classifier.h"

namespace quorvelin::providers::postgres {

namespace postgres_query {
namespace {

using domain::JsonValue;
using domain::PlanNode;

// JSON key first, shown name second. The order here is the order of a node's metrics, and the two
// "Actual" keys appear only in plans made with ANALYZE.
constexpr std::pair<const char*, const char*> kMetrics[] = {
    {"Plan Rows", "rows"}, {"Total Cost", "cost"}, {"Actual Rows", "actual rows"}, {"Actual Total Time", "actual ms"}};

// A missing key and a value that is not a string both give nullopt, so callers need no type check
// of their own.
std::optional<std::string> text_at(const JsonValue& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Only PostgreSQL is asked for JSON; the json flag returned here later decides how
// plan_json_to_tree reads the rows. Redshift gets a plain EXPLAIN even when `analyze` is true, so
// its statement is planned but not run.
ExplainText explain_sql(PostgresVariant variant, std::string_view statement, bool analyze) {
  if (variant == PostgresVariant::PostgreSQL) {
    // The format string is picked at run time, hence fmt::runtime. The statement is an argument,
    // so braces inside it are copied as they are.
    return {fmt::format(fmt::runtime(analyze ? "EXPLAIN (ANALYZE, FORMAT JSON) {}" : "EXPLAIN (FORMAT JSON) {}"),
                        statement),
            true};
  }
  const bool cockroach_analyze = analyze && variant == PostgresVariant::CockroachDB;
  return {fmt::format(fmt::runtime(cockroach_analyze ? "EXPLAIN ANALYZE {}" : "EXPLAIN {}"), statement), false};
}

std::optional<domain::PlanMetric> plan_metric(const JsonValue& node, const char* key, const char* shown) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_number()) return std::nullopt;
  std::string value;
  if (it->is_number_integer()) {
    // Unsigned values are capped at the signed 64-bit maximum: 18446744073709551615 becomes
    // 9223372036854775807.
    value = it->is_number_unsigned() ? std::to_string(std::min<std::uint64_t>(it->get<std::uint64_t>(),
                                                                               std::numeric_limits<std::int64_t>::max()))
                                     : std::to_string(it->get<std::int64_t>());
  } else {
    double v = it->get<double>();
    // A whole double loses its fraction, so 12.0 gives "12", while 1234.5 falls through to the
    // two-decimal form and gives "1234.50".
    if (std::isfinite(v) && v == std::trunc(v)) {
      // Converting a double outside the int64 range is undefined, so the ends are cut off before
      // the cast. The limit of 9.2e18 lies a little inside the range, and values at or past it
      // become the extreme itself.
      std::int64_t whole = v >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                           : v <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                          : static_cast<std::int64_t>(v);
      value = std::to_string(whole);
    } else {
      value = fmt::format("{:.2f}", v);
    }
  }
  return domain::PlanMetric{shown, value};
}

// Calls itself for each entry of "Plans", so the depth of recursion is the depth of the plan. A
// value that is not an object still yields a node, labelled "Node" and otherwise left at its
// defaults.
PlanNode plan_node_from_json(const JsonValue& node) {
  PlanNode out;
  out.label = "Node";
  if (!node.is_object()) return out;
  if (auto label = text_at(node, "Node Type")) out.label = *label;
  std::vector<std::string> parts;
  if (auto v = text_at(node, "Relation Name")) parts.push_back("on " + *v);
  if (auto v = text_at(node, "Index Name")) parts.push_back("using " + *v);
  // The filter is shown only when the node has no index condition. A full detail reads like "on
  // users · using users_pkey · cond: (id = 1)".
  if (auto v = text_at(node, "Index Cond")) {
    parts.push_back("cond: " + *v);
  } else if (auto f = text_at(node, "Filter")) {
    parts.push_back("filter: " + *f);
  }
  if (!parts.empty()) {
    std::string detail;
    for (std::size_t i = 0; i < parts.size(); ++i) detail += (i == 0 ? "" : " \u00b7 ") + parts[i];
    out.detail = detail;
  }
  for (auto [key, shown] : kMetrics) {
    if (auto metric = plan_metric(node, key, shown)) out.metrics.push_back(*metric);
  }
  if (auto it = node.find("Plans"); it != node.end() && it->is_array()) {
    for (const auto& child : *it) out.children.push_back(plan_node_from_json(child));
  }
  return out;
}

// `statement` is stored as the result's query exactly as given; the EXPLAIN text that was sent is
// not kept.
domain::ExplainResult plan_json_to_tree(std::string_view statement, const ExplainText& text,
                                        const domain::RowPage& rows) {
  domain::ExplainResult result;
  result.query = std::string(statement);
  result.format = text.json ? domain::PlanFormat::Json : domain::PlanFormat::Text;
  if (text.json) {
    if (!rows.empty() && !rows[0].empty()) result.raw = domain::json_value_to_string(rows[0][0].to_json());
    // Parsing with exceptions off turns bad or empty text into a discarded value, which fails the
    // is_array test below. The tree then stays unset while raw keeps what the server sent.
    JsonValue doc = JsonValue::parse(result.raw, nullptr, false);
    // The expected form is an array whose first element holds the root under "Plan", as in
    // [{"Plan": {...}}].
    if (doc.is_array() && !doc.empty() && doc[0].is_object() && doc[0].contains("Plan")) {
      result.tree = plan_node_from_json(doc[0]["Plan"]);
    }
    return result;
  }
  std::string raw;
  // A flag rather than a test for empty `raw`, so that a first row with empty text still gets its
  // newline before the next one.
  bool first = true;
  for (const auto row : rows) {
    if (row.empty()) continue;
    if (!first) raw += "\n";
    raw += domain::json_value_to_string(row[0].to_json());
    first = false;
  }
  result.raw = std::move(raw);
  return result;
}

}  // namespace postgres_query

domain::ExplainResult PostgresProvider::explain(std::string_view sql) {
  // A leading EXPLAIN is stripped first so that the prefix is not doubled, while the result below
  // reports the caller's own `sql`.
  auto text = postgres_query::explain_sql(variant_, sql_classifier::strip_explain(sql, domain::SqlDialect::Postgres), false);
  auto result = execute_read(text.sql, {});
  return postgres_query::plan_json_to_tree(sql, text, result.rows);
}

// On PostgreSQL and CockroachDB the server really executes the statement to measure it, so a write
// given here takes effect, although it is sent through execute_read.
domain::ExplainResult PostgresProvider::explain_analyze(std::string_view sql) {
  auto text = postgres_query::explain_sql(variant_, sql_classifier::strip_explain(sql, domain::SqlDialect::Postgres), true);
  auto result = execute_read(text.sql, {});
  return postgres_query::plan_json_to_tree(sql, text, result.rows);
}

domain::ExplainResult PostgresProvider::explain_read_only(std::string_view sql, Duration time_limit) {
  auto text = postgres_query::explain_sql(variant_, sql_classifier::strip_explain(sql, domain::SqlDialect::Postgres), false);
  // Goes through run_read_only instead of execute_read, which is what applies the time limit.
  auto result = run_read_only(text.sql, time_limit);
  return postgres_query::plan_json_to_tree(sql, text, result.rows);
}

}  // namespace quorvelin::providers::postgres
