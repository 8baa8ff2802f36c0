// Hostile shapes: deep nesting is an error rather than a stack overflow, and
// long flat inputs still parse.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace sqlparse {
namespace {

// Joins n copies of s, reserving the full length first so that the large inputs below do not
// reallocate as they grow. With n = 0 the result is empty.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Limits, DeepNestingIsAnError) {
  const std::size_t n = 200000;
  // Each text nests through a different grammar path. The casts, the "+ 1" chain and the UNION
  // chain hold no brackets, yet they must hit the bound too.
  const std::string cases[] = {
      "SELECT " + repeat("(", n) + "1" + repeat(")", n),
      "SELECT " + repeat("- ", n) + "1",
      "SELECT " + repeat("NOT ", n) + "1",
      repeat("(", n) + "SELECT 1" + repeat(")", n),
      "SELECT * FROM " + repeat("(", n) + "t" + repeat(")", n),
      "SELECT " + repeat("(SELECT ", n) + "1" + repeat(")", n),
      "SELECT " + repeat("f(", n) + "1" + repeat(")", n),
      "SELECT ARRAY" + repeat("[", n) + "1" + repeat("]", n),
      "SELECT 1" + repeat("::int", n),
      "SELECT " + repeat("CASE WHEN ", n) + "1",
      "SELECT 1 " + repeat("+ 1 ", n),
      repeat("SELECT 1 UNION ", n) + "SELECT 1",
  };
  for (const auto& text : cases) {
    // The trace takes only the first 40 characters, since these texts run to hundreds of
    // thousands.
    SCOPED_TRACE(text.substr(0, 40));
    auto r = parse(text, Dialect::PostgreSql);
    ASSERT_FALSE(r);
    // Checking the message matters: the CASE WHEN text is never closed and would fail as plain bad
    // syntax even without a depth bound.
    EXPECT_NE(r.error().message.find("nested too deeply"), std::string::npos) << r.error().message;
  }
}

TEST(Limits, NestingWithinTheBoundParsesAndWalks) {
  const std::string deep[] = {
      "SELECT " + repeat("(", 450) + "1" + repeat(")", 450),
      "SELECT 1 " + repeat("+ 1 ", 900),
      repeat("SELECT 1 UNION ALL ", 900) + "SELECT 1",
      "SELECT " + repeat("(SELECT ", 120) + "f()" + repeat(")", 120),
      "SELECT " + repeat("f(", 450) + "g()" + repeat(")", 450),
  };
  for (const auto& text : deep) {
    SCOPED_TRACE(text.substr(0, 40));
    auto r = parse(text, Dialect::PostgreSql);
    ASSERT_TRUE(r) << r.error().message;
    int calls = 0;
    // Parsing alone would not show that the tree can be visited, so the walk goes through every
    // level and counts function calls on the way.
    for_each_expr(*r.value()[0], [&](const Expr& e) {
      if (e.kind == ExprKind::Function) ++calls;
      return Visit::Continue;
    });
    // Without "f(" no call is expected. With "f()" there is the single innermost one. Otherwise
    // the 450 nested f calls plus g() make 451.
    EXPECT_EQ(calls, text.find("f(") == std::string::npos ? 0 : (text.find("f()") != std::string::npos ? 1 : 451));
  }
  // The bound can be set per call: at 10 the stacked parentheses are refused, while one pair still
  // fits.
  ParseOptions tight;
  tight.max_depth = 10;
  EXPECT_FALSE(parse("SELECT ((((((((((1))))))))))", Dialect::PostgreSql, tight));
  EXPECT_TRUE(parse("SELECT (1)", Dialect::PostgreSql, tight));
}

// Length must not count as depth: list items, rows and statements sit side by side, so tens of
// thousands of them stay within the default bound.
TEST(Limits, LongFlatInputsParse) {
  std::string in_list = "SELECT * FROM t WHERE a IN (" + repeat("1, ", 50000) + "1)";
  EXPECT_TRUE(parse(in_list, Dialect::MySql));
  std::string values = "INSERT INTO t VALUES " + repeat("(1, 'x'), ", 20000) + "(2, 'y')";
  EXPECT_TRUE(parse(values, Dialect::PostgreSql));
  std::string script = repeat("SELECT 1; ", 20000);
  auto r = parse(script, Dialect::Sqlite);
  ASSERT_TRUE(r);
  // The script ends in "; ", and that last separator must not add an empty statement to the 20000.
  EXPECT_EQ(r.value().size(), 20000u);
}

}  // namespace
}  // namespace sqlparse
