// Long scripts: the parser reuses its look-ahead between statements, so every
// statement, whatever its length, must still read only its own tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace sqlparse {
namespace {

struct Expected {
  std::string text;
  std::vector<std::string> values;  // the projection: column names or string contents
};

// Statements of growing length (across and exactly at look-ahead chunk sizes),
// each column an identifier or a string; long strings come before short ones,
// so a token slot that kept old content would show.
std::vector<Expected> statements() {
  std::vector<Expected> out;
  int n = 0;
  for (int columns : {1, 20, 31, 32, 33, 64, 65, 150, 2, 1}) {
    Expected e;
    e.text = "SELECT ";
    for (int i = 0; i < columns; ++i, ++n) {
      if (i) e.text += ", ";
      if (n % 3 == 0) {
        std::string s(static_cast<std::size_t>(60 - n % 50), static_cast<char>('a' + n % 26));
        e.text += "'" + s + "'";
        e.values.push_back(s);
      } else if (n % 3 == 1) {
        std::string s = "$q$" + std::to_string(n) + "$q$";
        e.text += "/* a /* nested */ comment */ " + s;
        e.values.push_back(std::to_string(n));
      } else {
        std::string name = "c" + std::to_string(n);
        e.text += name;
        e.values.push_back(name);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string value_of(const Expr& e) {
  if (e.kind == ExprKind::Literal) return e.as<LiteralExpr>().value;
  if (e.kind == ExprKind::Identifier) return e.as<IdentifierExpr>().parts.back().value;
  return "?";
}

TEST(Script, EveryStatementReadsOnlyItsOwnTokens) {
  const std::vector<Expected> expected = statements();
  std::string script;
  for (const Expected& e : expected) script += e.text + ";\n-- between\n";
  auto result = parse(script, Dialect::PostgreSql);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result.value().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("statement " + std::to_string(i));
    const Statement& st = *result.value()[i];
    EXPECT_EQ(source_text(script, st.span), expected[i].text);
    const auto& projection = st.as<QueryStatement>().query->body->as<Select>().projection;
    ASSERT_EQ(projection.size(), expected[i].values.size());
    for (std::size_t k = 0; k < projection.size(); ++k) EXPECT_EQ(value_of(*projection[k].expr), expected[i].values[k]);
  }
}

TEST(Script, AnErrorLateInAScriptNamesItsOffsetInTheWholeText) {
  std::string script;
  for (const Expected& e : statements()) script += e.text + ";\n";
  const std::size_t bad = script.size() + 9;  // the ";" where ")" belongs
  script += "SELECT (1;\nSELECT 1;";
  auto result = parse(script, Dialect::PostgreSql);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().offset, bad) << result.error().message;
}

}  // namespace
}  // namespace sqlparse
