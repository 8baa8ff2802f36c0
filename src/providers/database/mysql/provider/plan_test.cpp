/*
 * Checks the functions declared in plan.h against literal inputs, without a server. Tables of
 * cases cover the statement text that carries a time limit and the mapping of server errors to
 * codes, while the plan tests feed row pages built by page() and inspect the resulting tree or
 * text. The stream test replays a whole run, because the batch sizes only make sense as a
 * sequence. The tests share no mutable state, so they may run in any order.
 */
#include "providers/database/mysql/provider/plan.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::mysql::query {
namespace {

using namespace std::chrono_literals;
using domain::JsonValue;

// Each inner vector becomes one row, so an empty inner vector is a row without cells, and an empty
// outer vector is an answer without rows.
domain::RowPage page(const std::vector<std::vector<JsonValue>>& rows) {
  domain::RowPage out;
  for (const auto& row : rows) out.append_json_row(row);
  return out;
}

TEST(MysqlBoundedStatement, HintAndPrefixRules) {
  struct Case {
    const char* sql;
    std::chrono::nanoseconds limit;
    Flavour flavour;
    const char* expected;
  };
  // MySQL takes the limit in milliseconds and MariaDB in seconds with three decimals, so 2500ms
  // becomes 2500 or 2.500. A limit of 0 is raised to one millisecond, since both engines read 0 as
  // no limit at all. The keyword must end at a word boundary: SELECT(1) gets the hint, while
  // select1 and SELECTED_ROWS come back unchanged. The MySQL form drops leading blanks and the
  // MariaDB form keeps them.
  const Case cases[] = {
      {"  select a from t", 2500ms, Flavour::MySql, "SELECT /*+ MAX_EXECUTION_TIME(2500) */ a from t"},
      {"SELECT 1", 0s, Flavour::MySql, "SELECT /*+ MAX_EXECUTION_TIME(1) */ 1"},
      {"SELECT(1)", 1s, Flavour::MySql, "SELECT /*+ MAX_EXECUTION_TIME(1000) */(1)"},
      {"select", 1s, Flavour::MySql, "SELECT /*+ MAX_EXECUTION_TIME(1000) */"},
      {"SELECTED_ROWS", 1s, Flavour::MySql, "SELECTED_ROWS"},
      {"select1", 1s, Flavour::MySql, "select1"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", 1s, Flavour::MySql, "WITH x AS (SELECT 1) SELECT * FROM x"},
      {"/* c */ SELECT 1", 1s, Flavour::MySql, "/* c */ SELECT 1"},
      {"  select 1", 30s, Flavour::MariaDb, "SET STATEMENT max_statement_time = 30.000 FOR   select 1"},
      {"SHOW TABLES", 0s, Flavour::MariaDb, "SET STATEMENT max_statement_time = 0.001 FOR SHOW TABLES"},
      {"SELECT 1", 2500ms, Flavour::MariaDb, "SET STATEMENT max_statement_time = 2.500 FOR SELECT 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(bounded_statement(c.sql, c.limit, c.flavour), c.expected);
  }
}

TEST(MysqlBoundedStatement, ErrorMapping) {
  struct Case {
    MysqlError error;
    const char* code;
  };
  // The two time-limit numbers arrive with different SQL states, yet both must give QUERY_006. The
  // last two cases differ in kind: the Io error counts as a lost connection, the Other error as an
  // ordinary failure.
  const Case cases[] = {
      {{MysqlError::Kind::Server, 3024, "HY000", "Query execution was interrupted, maximum statement execution time exceeded"}, "QUERY_006"},
      {{MysqlError::Kind::Server, 1969, "70100", "Query execution was interrupted (max_statement_time exceeded)"}, "QUERY_006"},
      {{MysqlError::Kind::Server, 1064, "42000", "You have an error in your SQL syntax"}, "QUERY_001"},
      {{MysqlError::Kind::Io, 2013, "HY000", "Lost connection to server during query"}, "CONN_011"},
      {{MysqlError::Kind::Other, 2014, "HY000", "Commands out of sync"}, "QUERY_001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    lib::AppError e = map_bounded_error(c.error);
    EXPECT_EQ(e.code(), c.code);
    // The server's own words are kept for QUERY_001 only; a time-out has one fixed message,
    // whichever engine reported it.
    if (std::string(c.code) == "QUERY_001") {
      EXPECT_EQ(e.message(), "Query execution failed: " + c.error.message);
    }
    if (std::string(c.code) == "QUERY_006") {
      EXPECT_EQ(e.message(), "Query execution timed out");
    }
  }
}

// Recorded from MySQL 8.0.36: EXPLAIN FORMAT=JSON of a join with ordering.
constexpr const char* kMysql8Plan = R"({
  "query_block": {
    "select_id": 1,
    "cost_info": {"query_cost": "4.10"},
    "ordering_operation": {
      "using_filesort": true,
      "grouping_operation": {
        "using_temporary_table": true,
        "nested_loop": [
          {"table": {"table_name": "o", "access_type": "ALL", "rows_examined_per_scan": 1000,
                     "rows_produced_per_join": 1000, "filtered": "100.00",
                     "cost_info": {"read_cost": "1.25", "eval_cost": "100.00", "prefix_cost": "101.25"}}},
          {"table": {"table_name": "c", "access_type": "eq_ref", "key": "PRIMARY",
                     "rows_examined_per_scan": "12.9", "cost_info": {"read_cost": 0.5}}},
          {"table": {"access_type": "ref", "key": "idx_x", "rows_examined_per_scan": true}}
        ]
      }
    }
  }
})";

TEST(MysqlPlan, TreeFromRecordedMysql8Plan) {
  domain::ExplainResult r = plan_from_json_rows("EXPLAIN SELECT ...", page({{JsonValue(kMysql8Plan)}}));
  EXPECT_EQ(r.query, "EXPLAIN SELECT ...");
  EXPECT_EQ(r.format, domain::PlanFormat::Json);
  EXPECT_EQ(r.raw, kMysql8Plan);
  ASSERT_TRUE(r.tree);
  EXPECT_EQ(r.tree->label, "query_block");
  // The single child shows that scalar members and cost_info add no nodes of their own.
  ASSERT_EQ(r.tree->children.size(), 1u);
  const auto& ordering = r.tree->children[0];
  EXPECT_EQ(ordering.label, "ordering_operation");
  ASSERT_EQ(ordering.children.size(), 1u);
  const auto& grouping = ordering.children[0];
  EXPECT_EQ(grouping.label, "grouping_operation");
  // The entries of nested_loop hang directly under the grouping node; the array itself gets no
  // level in the tree.
  ASSERT_EQ(grouping.children.size(), 3u);
  EXPECT_EQ(grouping.children[0].label, "ALL scan");
  EXPECT_EQ(grouping.children[0].detail, "o");
  // The cost is read_cost, 1.25, and neither eval_cost (100.00) nor prefix_cost (101.25). The
  // other figures, such as filtered, add no metric.
  ASSERT_EQ(grouping.children[0].metrics.size(), 2u);
  EXPECT_EQ(grouping.children[0].metrics[0].key, "rows");
  EXPECT_EQ(grouping.children[0].metrics[0].value, "1000");
  EXPECT_EQ(grouping.children[0].metrics[1].key, "cost");
  EXPECT_EQ(grouping.children[0].metrics[1].value, "1.25");
  EXPECT_EQ(grouping.children[1].label, "eq_ref scan");
  EXPECT_EQ(grouping.children[1].detail, "c \u00b7 key: PRIMARY");
  ASSERT_EQ(grouping.children[1].metrics.size(), 2u);
  // A count given as text is cut to its whole part, so "12.9" gives 12 and not 13. The numeric
  // cost 0.5 on the next line is written with two decimals.
  EXPECT_EQ(grouping.children[1].metrics[0].value, "12");
  EXPECT_EQ(grouping.children[1].metrics[1].value, "0.50");
  // Without a table name the detail starts at the key, with no separator before it.
  EXPECT_EQ(grouping.children[2].detail, "key: idx_x");
  // A boolean is no row count: it leaves the metric out instead of becoming 0 or 1.
  EXPECT_TRUE(grouping.children[2].metrics.empty());
}

TEST(MysqlPlan, UnreadablePlansKeepTheRawText) {
  struct Case {
    std::vector<std::vector<JsonValue>> rows;
    const char* raw;
    bool tree;
  };
  // The first two cases are an answer without rows and one row without cells. The raw text
  // survives whether it fails to parse, is no object or lacks query_block; a query_block is enough
  // for a tree, even when its table is empty.
  const Case cases[] = {
      {{}, "", false},
      {{{}}, "", false},
      {{{JsonValue("not json")}}, "not json", false},
      {{{JsonValue("[1]")}}, "[1]", false},
      {{{JsonValue(R"({"other": 1})")}}, R"({"other": 1})", false},
      {{{JsonValue(R"({"query_block": {"table": {}}})")}}, R"({"query_block": {"table": {}}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = plan_from_json_rows("q", page(c.rows));
    EXPECT_EQ(r.raw, c.raw);
    EXPECT_EQ(r.tree.has_value(), c.tree);
  }
  auto table_only = plan_from_json_rows("q", page({{JsonValue(R"({"query_block": {"table": {}}})")}}));
  ASSERT_EQ(table_only.tree->children.size(), 1u);
  // An empty table object falls back to a generic label, and its detail stays unset instead of
  // being an empty string.
  EXPECT_EQ(table_only.tree->children[0].label, "table scan");
  EXPECT_FALSE(table_only.tree->children[0].detail);
}

TEST(MysqlPlan, AnalyzeJoinsFirstCells) {
  // Recorded MySQL 8 EXPLAIN ANALYZE answer: one row per line of the tree.
  std::vector<std::vector<JsonValue>> rows{
      {JsonValue("-> Filter: (t.a > 1)  (cost=1.25 rows=3) (actual time=0.02..0.03 rows=2 loops=1)")},
      {},
      {JsonValue("    -> Table scan on t  (cost=1.25 rows=10) (actual time=0.01..0.02 rows=10 loops=1)")}};
  auto r = analyze_from_rows("EXPLAIN ANALYZE SELECT * FROM t", page(rows));
  EXPECT_EQ(r.format, domain::PlanFormat::Text);
  EXPECT_FALSE(r.tree);
  // The row without cells adds no blank line. The leading spaces of the last row must stay, as
  // they show that the scan sits below the filter.
  EXPECT_EQ(r.raw,
            "-> Filter: (t.a > 1)  (cost=1.25 rows=3) (actual time=0.02..0.03 rows=2 loops=1)\n"
            "    -> Table scan on t  (cost=1.25 rows=10) (actual time=0.01..0.02 rows=10 loops=1)");
}

TEST(MysqlStream, BatchSchedule) {
  // Takes full batches while enough rows are left and then sends the rest. The loop ends because a
  // batch size is at least 1, even for a chunk of 0.
  auto schedule = [](std::size_t rows, std::size_t chunk) {
    std::vector<std::size_t> out;
    std::size_t left = rows;
    for (std::size_t batch = 1;; ++batch) {
      std::size_t size = batch_size(batch, chunk);
      if (left < size) {
        out.push_back(left);  // the final, possibly empty, batch
        return out;
      }
      out.push_back(size);
      left -= size;
    }
  };
  // 1200 rows go out as 25 + 100 + 1000 + 75. With 1125 rows the first three batches fit exactly,
  // so an empty one closes the run. A chunk of 10 is below both early caps and applies from the
  // first batch.
  EXPECT_EQ(schedule(1200, 1000), (std::vector<std::size_t>{25, 100, 1000, 75}));
  EXPECT_EQ(schedule(1125, 1000), (std::vector<std::size_t>{25, 100, 1000, 0}));
  EXPECT_EQ(schedule(25, 10), (std::vector<std::size_t>{10, 10, 5}));
  EXPECT_EQ(schedule(2, 0), (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_EQ(schedule(0, 1000), (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace quorvelin::providers::mysql::query
