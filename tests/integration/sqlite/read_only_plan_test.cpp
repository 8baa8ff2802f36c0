#include <fmt/format.h>

#include "sqlite_fixture.h"

namespace quorvelin::providers::sqlite {
namespace {

using namespace std::chrono_literals;
using lib::ErrorCode;

TEST_F(SqliteFileTest, ReadOnlyRunCapsAPlainSelect) {
  make_numbers("t", 1000);
  auto r = provider_->execute_read_only("SELECT * FROM t", 10, 5s);
  EXPECT_EQ(r.rows.size(), 10u);
  EXPECT_EQ(r.total_rows, 10u);
  EXPECT_EQ(r.rows_in_page, 10u);
  // Text the classifier does not take as one plain query runs as written, then is cut.
  r = provider_->execute_read_only("PRAGMA table_info(t)", 2, 5s);
  EXPECT_EQ(r.rows.size(), 2u);
}

TEST_F(SqliteFileTest, ReadOnlyRunRefusesWritesAndLeavesTheConnectionWritable) {
  make_numbers("t", 3);
  auto e = error_of([&] { provider_->execute_read_only("INSERT INTO t (name) VALUES ('x')", 10, 5s); });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_001));
  EXPECT_EQ(e.message(), "Failed to fetch row: attempt to write a readonly database");
  EXPECT_EQ(read("SELECT count(*) FROM t").rows.at(0).at(0), "3");
  EXPECT_EQ(provider_->execute_write("INSERT INTO t (name) VALUES ('y')", {}), 1u);

  e = error_of([&] { provider_->execute_read_only("SELECT * FROM t WHERE id = ?", 10, 5s); });
  EXPECT_EQ(e.message(), "Failed to execute query: Wrong number of parameters passed to query. Got 0, needed 1");
}

// A bounded read keeps values under 16 MiB: what the statement builds past that
// is the engine's too-big error, never a NULL, whichever function builds it; real
// NULLs and short texts read as before, and the connection's own reads are unbounded after.
TEST_F(SqliteFileTest, ABoundedReadRefusesValuesItCannotHoldInsteadOfAnsweringNull) {
  const std::string too_big = "Failed to fetch row: a value is larger than 16 MiB, more than this read may hold; "
                              "read part of it with substr, or its length, in the select list, WHERE or ORDER BY "
                              "of a SELECT from one table without joins, views, subqueries or grouping";
  {
    domain::ReadBoundsScope bounds({.cell_chars = 200});
    for (const char* sql : {"SELECT printf('%.*c', 20000000, 'x')", "SELECT format('%.*c', 20000000, 'x')",
                            "SELECT length(printf('%.*c', 20000000, 'x'))", "SELECT PRINTF('%20000000d', 5)",
                            "SELECT zeroblob(20000000)", "SELECT printf('%.*c', 9000000, 'x') || printf('%.*c', 9000000, 'x')",
                            "SELECT coalesce(printf('%s%s', printf('%.*c', 9000000, 'x'), printf('%.*c', 9000000, 'y')), 'none')"}) {
      SCOPED_TRACE(sql);
      auto e = error_of([&] { provider_->execute_read_only(sql, 10, 5s); });
      EXPECT_TRUE(e.is(ErrorCode::QUERY_001));
      EXPECT_EQ(e.message(), too_big);
    }
    auto r = provider_->execute_read_only(
        "SELECT printf(NULL), printf('%d-%s', 5, NULL), length(printf('%.*c', 1000000, 'x')), format('%05.1f', 2.25)",
        10, 5s);
    EXPECT_EQ(r.rows.at(0).at(0).is_null(), true);
    EXPECT_EQ(r.rows.at(0).at(1), "5-");
    EXPECT_EQ(r.rows.at(0).at(2), "1000000");
    EXPECT_EQ(r.rows.at(0).at(3), "002.3");
  }
  EXPECT_EQ(read("SELECT length(printf('%.*c', 20000000, 'x'))").rows.at(0).at(0), "20000000");
  EXPECT_EQ(read("SELECT printf('%s', 'back')").rows.at(0).at(0), "back");
}

// A read-only connection's provider opens its file read-only: a write that got
// past the statement checks is still refused by SQLite itself.
TEST_F(SqliteFileTest, AReadOnlyConnectionIsRefusedBySqliteItself) {
  make_numbers("t", 3);
  domain::ProviderSettings settings;
  settings.read_only = true;
  SqliteProvider locked(settings, runtime_);
  locked.connect_with_config(url(), settings);
  for (const char* sql : {"INSERT INTO t (name) VALUES ('x')", "ANALYZE", "CREATE TABLE u (a)"}) {
    SCOPED_TRACE(sql);
    auto e = error_of([&] { locked.execute_write(sql, {}); });
    EXPECT_NE(e.message().find("readonly database"), std::string::npos) << e.message();
  }
  EXPECT_EQ(read("SELECT count(*) FROM t").rows.at(0).at(0), "3");
  EXPECT_EQ(read("SELECT count(*) FROM sqlite_master WHERE name IN ('u', 'sqlite_stat1')").rows.at(0).at(0), "0");
}

TEST_F(SqliteFileTest, ReadOnlyRunStopsAtItsTimeLimit) {
  write("CREATE TABLE t (a)");
  auto start = std::chrono::steady_clock::now();
  auto e = error_of([&] { provider_->execute_read_only(kLongQuery, 10, 300ms); });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_006));
  EXPECT_EQ(e.message(), "Query execution timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Out of query-only mode again.
  EXPECT_EQ(provider_->execute_write("INSERT INTO t VALUES (1)", {}), 1u);
  // Planning the same statement does not run it.
  EXPECT_FALSE(provider_->explain_read_only(kLongQuery, 5s).raw.empty());
}

TEST_F(SqliteFileTest, PlanOfAJoinIsATreeUnderQueryPlan) {
  write("CREATE TABLE a (id INTEGER PRIMARY KEY, v)");
  write("CREATE TABLE b (id INTEGER PRIMARY KEY, a_id, w)");
  std::string sql = "SELECT * FROM a JOIN b ON b.a_id = a.id WHERE a.v IN (SELECT w FROM b)";
  auto plan = provider_->explain(sql);
  EXPECT_EQ(plan.query, sql);
  EXPECT_EQ(plan.format, domain::PlanFormat::PlanRows);
  auto raw_rows = read("EXPLAIN QUERY PLAN " + sql).rows;
  std::vector<std::string> details;
  for (const auto row : raw_rows) details.push_back(std::string(row.back().text()));
  EXPECT_EQ(plan.raw, fmt::format("{}", fmt::join(details, "\n")));
  ASSERT_TRUE(plan.tree);
  EXPECT_EQ(plan.tree->label, "QUERY PLAN");
  ASSERT_FALSE(plan.tree->children.empty());
  // The subquery's scan sits under its own step, not under the root.
  bool nested = false;
  for (const auto& child : plan.tree->children) nested = nested || !child.children.empty();
  EXPECT_TRUE(nested) << plan.to_json().dump();

  auto again = provider_->explain("explain " + sql);
  EXPECT_EQ(again.raw, plan.raw);
  EXPECT_EQ(again.query, "explain " + sql);
  auto bounded = provider_->explain_read_only(sql, 5s);
  EXPECT_EQ(bounded.raw, plan.raw);
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
