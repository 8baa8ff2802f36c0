/*
 * Checks the SQLite conversion helpers and the shaping of query plans without opening a database.
 * Most tests walk a table of cases and put the current input in a SCOPED_TRACE, so a failure names
 * the case that caused it. The plan tests feed plan_result with results built by hand in
 * plan_rows; the function lives in the enclosing namespace, so it is found without qualification.
 */
#include "providers/database/sqlite/provider/helpers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {
namespace {

using domain::JsonValue;
using domain::ParamKind;

// " VarChar (255)" needs trimming on both sides once the length is cut off. "DOUBLE PRECISION" and
// "BOOL" show that a name has to match in full: neither a longer nor a shortened form of a known
// type is accepted.
TEST(SqliteHelpers, DeclaredTypeClasses) {
  struct Case {
    const char* declared;
    std::optional<ParamKind> kind;
  };
  std::vector<Case> cases = {
      {"INT", ParamKind::Int32},          {"integer", ParamKind::Int64},      {"numeric(10, 2)", ParamKind::Decimal},
      {" VarChar (255)", ParamKind::String}, {"DECIMAL(10,2)", ParamKind::Decimal}, {"float", ParamKind::Float32},
      {"DOUBLE", ParamKind::Float64},     {"boolean", ParamKind::Bool},       {"blob", ParamKind::Bytes},
      {"DOUBLE PRECISION", std::nullopt}, {"TINYINT", std::nullopt},          {"BOOL", std::nullopt},
      {"datetime", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    auto cls = declared_type_class(c.declared);
    // The pair is reduced to its kind, so an unmatched type compares as nullopt against nullopt.
    EXPECT_EQ(cls ? std::optional(cls->first) : std::nullopt, c.kind);
  }
}

TEST(SqliteHelpers, CheckConstraintsOfACreateTableText) {
  struct Case {
    const char* sql;
    std::vector<std::pair<std::string, std::string>> checks;
  };
  // The cases cover a named check, numbering of unnamed ones with a nested parenthesis,
  // parentheses inside a string literal and inside a quoted identifier, and text that ends before
  // the body closes, which must give no constraint at all.
  std::vector<Case> cases = {
      {"CREATE TABLE t (q INT CONSTRAINT positive CHECK (qty > 0))", {{"positive", "qty > 0"}}},
      {"CREATE TABLE t (a CHECK(a > 1), b check ( b < (2 + 3) ))", {{"check_1", "a > 1"}, {"check_2", "b < (2 + 3)"}}},
      {"CREATE TABLE t (s TEXT CHECK (s <> ')' AND s <> 'it''s)'))", {{"check_1", "s <> ')' AND s <> 'it''s)'"}}},
      {"CREATE TABLE t (\"a)\" CHECK (\"a)\" > 0))", {{"check_1", "\"a)\" > 0"}}},
      {"CREATE TABLE t (a CHECK (a > 0", {}},
      {"CREATE TABLE t (a TEXT)", {}},
      {"CREATE TABLE t (a CHECK (", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& check : parse_check_constraints(c.sql)) got.emplace_back(check.name, check.expression);
    EXPECT_EQ(got, c.checks);
  }
}

TEST(SqliteHelpers, UnsupportedParameterKindsAreRefusedByName) {
  std::vector<domain::ParamValue> refused = {domain::CalendarDate{}, domain::TimeOfDay{}, domain::DateTimeValue{},
                                             domain::IntervalValue{}, domain::InetValue{"10.0.0.1"},
                                             domain::ParamArray{}, domain::EjsonParam{}};
  for (const auto& p : refused) {
    SCOPED_TRACE(std::string(domain::param_kind_name(p.kind())));
    try {
      // The first parameter is one SQLite can bind, so the error has to come from the second, and
      // its message must name that kind.
      bind_values({std::int64_t{1}, p});
      // Reached just when nothing was thrown; without it an accepted kind would pass the test
      // silently.
      ADD_FAILURE();
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(lib::ErrorCode::RES_002));
      EXPECT_EQ(e.message(), fmt::format("SQLite does not support param kind {}", domain::param_kind_name(p.kind())));
    }
  }
}

TEST(SqliteHelpers, QuotingDoublesTheQuoteCharacter) {
  EXPECT_EQ(string_literal("it's"), "'it''s'");
  EXPECT_EQ(quoted_identifier("a\"b"), "\"a\"\"b\"");
  // The sharp s expands to two letters, which a character-by-character mapping could not produce.
  EXPECT_EQ(unicode_upper("straße varchar"), "STRASSE VARCHAR");
}

// Builds a result by hand: names become the columns, and each inner vector becomes one row with
// its cells in the same order.
domain::QueryResult plan_rows(std::vector<std::vector<JsonValue>> rows, std::vector<std::string> names) {
  domain::QueryResult r;
  for (auto& n : names) {
    domain::ResultColumn column;
    column.name = n;
    r.columns.push_back(column);
  }
  for (auto& row : rows) r.rows.append_json_row(row);
  return r;
}

// Row 7 hangs under row 5, and rows 2 and 5 hang under the root because their parent is 0.
// "orphan" points at a parent 42 that isn't there and "no id" has no integer id, so both appear in
// the raw text but not in the tree. The ids are given as text, the form in which integer cells are
// read by default.
TEST(SqlitePlanResult, RowsBecomeATreeByParent) {
  auto r = plan_rows({{"2", "0", "0", "SCAN a"}, {"5", "0", "0", "LIST SUBQUERY 1"}, {"7", "5", "0", "SCAN b"},
                      {"9", "42", "0", "orphan"}, {"x", "0", "0", "no id"}},
                     {"id", "parent", "notused", "detail"});
  auto plan = plan_result("SELECT 1", r);
  EXPECT_EQ(plan.raw, "SCAN a\nLIST SUBQUERY 1\nSCAN b\norphan\nno id");
  ASSERT_TRUE(plan.tree);
  EXPECT_EQ(plan.tree->to_json().dump(),
            R"({"label":"QUERY PLAN","children":[{"label":"SCAN a"},)"
            R"({"label":"LIST SUBQUERY 1","children":[{"label":"SCAN b"}]}]})");
  // A row that names itself as parent cannot loop.
  auto loop = plan_result("x", plan_rows({{"1", "1", "0", "self"}}, {"id", "parent", "notused", "detail"}));
  ASSERT_TRUE(loop.tree);
  // The row's parent is 1, not 0, so the search from the root never reaches it and the tree stays
  // empty.
  EXPECT_TRUE(loop.tree->children.empty());
}

TEST(SqlitePlanResult, MissingColumnsOrRowsLeaveNoTree) {
  EXPECT_FALSE(plan_result("x", plan_rows({}, {"id", "parent", "notused", "detail"})).tree);
  EXPECT_EQ(plan_result("x", plan_rows({}, {"id", "parent", "notused", "detail"})).raw, "");
  // With no detail column, the raw text is taken from the last column, here "text".
  auto no_parent = plan_result("x", plan_rows({{"1", "first"}, {"2", "second"}}, {"id", "text"}));
  EXPECT_FALSE(no_parent.tree);
  EXPECT_EQ(no_parent.raw, "first\nsecond");
}

}  // namespace
}  // namespace quorvelin::providers::sqlite::sqlite_helpers
