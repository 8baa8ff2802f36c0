// The walk reaches every function call, table function and nested query in
// document order, and stops at once when asked to.
#include <gtest/gtest.h>

#include "test_util.h"

namespace sqlparse {
namespace {

using testing::parse_one;

// Names of function calls and of table factors written with arguments, in walk order.
class NameCollector : public Visitor {
 public:
  // With 0 the collector never asks to stop; with n it stops once n names are in.
  explicit NameCollector(std::size_t stop_after = 0) : stop_after_(stop_after) {}

  // Looks at one node and leaves the descent to walk(), so a call is recorded before the calls
  // among its arguments.
  Visit expr(const Expr& e) override {
    if (e.kind == ExprKind::Function) return add(e.as<FunctionExpr>().name.last().value);
    // The name recorded is the bare symbol: OPERATOR(myschema.===) adds "===" without the schema.
    if (e.kind == ExprKind::Binary && e.as<BinaryExpr>().custom) return add(e.as<BinaryExpr>().op);
    // More than one part is required, so that a plain column called nextval is not taken for
    // sequence access. Case is ignored in the test, but the name is stored as written.
    if (e.kind == ExprKind::Identifier && e.as<IdentifierExpr>().parts.size() > 1 &&
        iequals(e.as<IdentifierExpr>().parts.back().value, "nextval"))
      return add(e.as<IdentifierExpr>().parts.back().value);
    return Visit::Continue;
  }
  Visit table_factor(const TableFactor& t) override {
    // Factors of kind Function add nothing here, because their calls reach expr() as expressions;
    // adding them would list LATERAL f4(b) twice.
    if (t.kind == TableFactorKind::Table && t.as<TableRef>().has_args) return add(t.as<TableRef>().name.last().value);
    return Visit::Continue;
  }
  Visit query(const Query& q) override {
    // The flag is never reset, so one query with settings at whatever depth decides the result for
    // the whole walk.
    if (!q.settings.empty()) saw_settings = true;
    ++queries;
    return Visit::Continue;
  }

  std::vector<std::string> names;
  bool saw_settings = false;
  int queries = 0;

 private:
  Visit add(const std::string& name) {
    names.push_back(name);
    // The name is stored before the test and so counts itself: with a limit of 1 the walk stops
    // holding exactly one name.
    return stop_after_ != 0 && names.size() >= stop_after_ ? Visit::Stop : Visit::Continue;
  }
  std::size_t stop_after_;
};

TEST(Visitor, ReachesEveryCallInDocumentOrder) {
  struct Case {
    Dialect dialect;
    const char* text;
    std::vector<std::string> names;
  };
  // In most texts the functions are numbered by position, so a clause that is skipped or visited
  // out of turn shows up as a gap or a swap. In the window case f1 precedes f2 and f3, as a call
  // comes before its own OVER parts.
  const Case cases[] = {
      {Dialect::PostgreSql,
       "WITH c AS (SELECT f0()) SELECT f1(a), CASE WHEN f2() THEN f3() END FROM t, LATERAL f4(b) "
       "WHERE f5(c) IN (SELECT f6(d)) GROUP BY f7() HAVING f8() > 0 ORDER BY f9(e) LIMIT f10()",
       {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"}},
      {Dialect::PostgreSql, "SELECT * FROM generate_series(1, f1()) g JOIN u ON f2(u.a)",
       {"generate_series", "f1", "f2"}},
      {Dialect::PostgreSql, "EXPLAIN ANALYZE INSERT INTO t SELECT pg_sleep(1) RETURNING f2()", {"pg_sleep", "f2"}},
      {Dialect::PostgreSql, "CREATE TABLE t AS SELECT pg_read_file('x')", {"pg_read_file"}},
      {Dialect::PostgreSql, "UPDATE t SET a = f1() FROM u WHERE f2(u.b) RETURNING f3()", {"f1", "f2", "f3"}},
      {Dialect::PostgreSql, "SELECT a OPERATOR(myschema.===) b, x ### y", {"===", "###"}},
      {Dialect::PostgreSql, "SELECT CAST(f1() AS int), f2()::text, EXISTS (SELECT f3()), ARRAY[f4()]",
       {"f1", "f2", "f3", "f4"}},
      {Dialect::PostgreSql, "PREPARE p AS SELECT f1()", {"f1"}},
      {Dialect::PostgreSql, "INSERT INTO t VALUES (f1()) ON CONFLICT (a) DO UPDATE SET b = f2() WHERE f3()",
       {"f1", "f2", "f3"}},
      {Dialect::Generic, "SELECT s.NEXTVAL, f1() FROM dual", {"NEXTVAL", "f1"}},
      {Dialect::ClickHouse, "SELECT a FROM url('x', CSV) WHERE b IN (SELECT sleep(1))", {"url", "sleep"}},
      {Dialect::MySql, "SET @a = f1(), b = f2()", {"f1", "f2"}},
      {Dialect::MsSql, "SELECT a FROM OPENROWSET('x', 'y', 'z') CROSS APPLY f1(a) x", {"OPENROWSET", "f1"}},
      {Dialect::MsSql,
       "MERGE t USING (SELECT f1() AS id) s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = f2() "
       "WHEN NOT MATCHED THEN INSERT (id) VALUES (f3());",
       {"f1", "f2", "f3"}},
      {Dialect::Sqlite, "SELECT f1(a) OVER (PARTITION BY f2() ORDER BY f3()) FROM t", {"f1", "f2", "f3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parse_one(c.text, c.dialect);
    ASSERT_TRUE(st);
    NameCollector collector;
    // walk() returns true when it ran to the end without a stop.
    EXPECT_TRUE(walk(*st, collector));
    EXPECT_EQ(collector.names, c.names);
  }
}

TEST(Visitor, StopsAtTheFirstHit) {
  auto st = parse_one("SELECT f1(), f2(), (SELECT f3())", Dialect::PostgreSql);
  NameCollector collector(1);
  // False reports the early stop; f2 and the nested f3 must not have been visited.
  EXPECT_FALSE(walk(*st, collector));
  EXPECT_EQ(collector.names, std::vector<std::string>{"f1"});

  int seen = 0;
  // The first expression met is the call f1() itself, so one visit is enough. A higher count would
  // mean that another node came first or that the walk went on after Stop.
  bool finished = for_each_expr(*st, [&](const Expr& e) {
    ++seen;
    return e.kind == ExprKind::Function ? Visit::Stop : Visit::Continue;
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(seen, 1);
}

TEST(Visitor, FindsSettingsInAnyNestedQuery) {
  struct Case {
    const char* text;
    bool settings;
  };
  // The last row uses settings and format as ordinary column names, which must not be read as
  // clauses.
  const Case cases[] = {
      {"SELECT 1 SETTINGS max_threads = 1", true},
      {"SELECT * FROM (SELECT 1 SETTINGS max_threads = 1)", true},
      {"SELECT 1 WHERE 1 IN (SELECT 1 SETTINGS max_threads = 1)", true},
      {"WITH x AS (SELECT 1 SETTINGS a = 1) SELECT * FROM x", true},
      {"INSERT INTO t SELECT 1 SETTINGS a = 1", true},
      {"EXPLAIN SELECT 1 SETTINGS a = 1", true},
      {"CREATE VIEW v AS SELECT 1 SETTINGS a = 1", true},
      {"SELECT settings, format FROM t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Generic has to recognise SETTINGS in the same places as ClickHouse.
    for (Dialect d : {Dialect::ClickHouse, Dialect::Generic}) {
      auto st = parse_one(c.text, d);
      ASSERT_TRUE(st);
      NameCollector collector;
      walk(*st, collector);
      EXPECT_EQ(collector.saw_settings, c.settings);
    }
  }
}

}  // namespace
}  // namespace sqlparse
