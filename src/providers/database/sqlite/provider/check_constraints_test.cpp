/*
 * Runs parse_check_constraints over whole CREATE TABLE texts and compares the name and expression
 * pairs, order included.
 */
#include <gtest/gtest.h>

#include "providers/database/sqlite/provider/check_constraints.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {
namespace {

TEST(SqliteCheckConstraints, CheckConstraintsOfACreateTableText) {
  struct Case {
    const char* sql;
    std::vector<std::pair<std::string, std::string>> checks;
  };
  // Parentheses inside ')', 'it''s)' and "a)" must not end a body. Of the two unclosed texts, one
  // runs out inside the body and the other right after the opening parenthesis; both give an empty
  // list, as does a table without a CHECK.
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

}  // namespace
}  // namespace quorvelin::providers::sqlite::sqlite_helpers
