// Query plans of SqliteProvider: EXPLAIN QUERY PLAN rows shaped into a tree.
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "domain/database/json_text.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"
#include "providers/database/utils/sql/schema_introspection.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::sqlite {

using domain::ExplainResult;
using domain::PlanNode;
using domain::QueryResult;

namespace {

// Just the result's side is lower-cased, so `name` must be passed in lower case. The first match
// wins.
std::optional<std::size_t> column_named(const QueryResult& result, std::string_view name) {
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    if (sql_text::ascii_lower(result.columns[i].name) == name) return i;
  }
  return std::nullopt;
}

struct PlanRow {
  std::int64_t id;
  std::int64_t parent;
  std::string detail;
};

// Children of `parent` in row order; each row is placed once, so a malformed plan
// that loops cannot recurse for ever.
std::vector<PlanNode> children_of(std::int64_t parent, const std::vector<PlanRow>& rows, std::vector<bool>& used) {
  std::vector<PlanNode> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (used[i] || rows[i].parent != parent) continue;
    // Marked before the recursion, so a row that is its own ancestor can't be picked again further
    // down.
    used[i] = true;
    PlanNode node;
    node.label = rows[i].detail;
    // If two rows share an id, the first one takes all the children, since they are already used
    // when the second is visited.
    node.children = children_of(rows[i].id, rows, used);
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace

ExplainResult plan_result(std::string_view sql, const QueryResult& result) {
  ExplainResult plan;
  plan.query = std::string(sql);
  plan.format = domain::PlanFormat::PlanRows;
  auto detail = column_named(result, "detail");
  std::optional<std::size_t> raw_column = detail;
  // Without a detail column the last column stands in for the raw text; the tree below still
  // requires the real one.
  if (!raw_column && !result.columns.empty()) raw_column = result.columns.size() - 1;
  std::vector<std::string> lines;
  for (const auto& row : result.rows) {
    if (raw_column && *raw_column < row.size()) lines.push_back(domain::json_value_to_string(row[*raw_column]));
  }
  plan.raw = fmt::format("{}", fmt::join(lines, "\n"));

  auto id = column_named(result, "id");
  auto parent = column_named(result, "parent");
  // Raw text is already filled in at this point, so a result of another shape is still readable,
  // just without a tree.
  if (!id || !parent || !detail || result.rows.empty()) return plan;
  std::vector<PlanRow> rows;
  for (const auto& row : result.rows) {
    auto cell = [&](std::size_t i) { return i < row.size() ? std::optional<domain::CellView>(row[i]) : std::nullopt; };
    auto row_id = schema_introspection::cell_as_integer(cell(*id));
    // A row without an integer id can't be placed in the tree, but its text stays in plan.raw.
    if (!row_id) continue;
    auto row_parent = schema_introspection::cell_as_integer(cell(*parent));
    auto text = cell(*detail);
    // An unreadable parent counts as 0, which puts the row directly under the root.
    rows.push_back({*row_id, row_parent.value_or(0),
                    text && text->type() == domain::CellType::Text ? std::string(text->text()) : std::string()});
  }
  std::vector<bool> used(rows.size(), false);
  PlanNode root;
  root.label = "QUERY PLAN";
  // Top-level steps have parent 0. Rows whose chain of parents doesn't lead there are left out of
  // the tree.
  root.children = children_of(0, rows, used);
  plan.tree = std::move(root);
  return plan;
}

ExplainResult SqliteProvider::explain(std::string_view sql) {
  // An EXPLAIN the caller already wrote is stripped first, since SQLite doesn't accept one EXPLAIN
  // inside another. The plan still reports the caller's original text as its query.
  std::string text = fmt::format("EXPLAIN QUERY PLAN {}", sql_classifier::strip_explain(sql, domain::SqlDialect::Sqlite));
  return plan_result(sql, execute_read(text, {}));
}

// Builds the same statement as explain but runs it through run_read_only with the caller's time
// limit.
ExplainResult SqliteProvider::explain_read_only(std::string_view sql, Duration time_limit) {
  std::string text = fmt::format("EXPLAIN QUERY PLAN {}", sql_classifier::strip_explain(sql, domain::SqlDialect::Sqlite));
  return plan_result(sql, run_read_only(text, time_limit));
}

}  // namespace quorvelin::providers::sqlite
