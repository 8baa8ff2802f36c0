/*
 * Checks how plan_result turns rows of id, parent and detail into raw text and a tree, using
 * hand-made results instead of a database.
 */
#include <gtest/gtest.h>

#include "providers/database/sqlite/provider/sqlite_provider.h"

namespace quorvelin::providers::sqlite {
namespace {

using domain::JsonValue;

// Cells are matched to names by position, so each row must follow the order of `names`.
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

TEST(SqlitePlanResult, RowsBecomeATreeByParent) {
  auto r = plan_rows({{"2", "0", "0", "SCAN a"}, {"5", "0", "0", "LIST SUBQUERY 1"}, {"7", "5", "0", "SCAN b"},
                      {"9", "42", "0", "orphan"}, {"x", "0", "0", "no id"}},
                     {"id", "parent", "notused", "detail"});
  // All five details reach the raw text, while the tree keeps just the three rows connected to
  // parent 0.
  auto plan = plan_result("SELECT 1", r);
  EXPECT_EQ(plan.raw, "SCAN a\nLIST SUBQUERY 1\nSCAN b\norphan\nno id");
  ASSERT_TRUE(plan.tree);
  EXPECT_EQ(plan.tree->to_json().dump(),
            R"({"label":"QUERY PLAN","children":[{"label":"SCAN a"},)"
            R"({"label":"LIST SUBQUERY 1","children":[{"label":"SCAN b"}]}]})");
  // A row that names itself as parent cannot loop.
  auto loop = plan_result("x", plan_rows({{"1", "1", "0", "self"}}, {"id", "parent", "notused", "detail"}));
  // Checked first because the next line dereferences the tree, which exists here even though
  // nothing hangs under its root.
  ASSERT_TRUE(loop.tree);
  EXPECT_TRUE(loop.tree->children.empty());
}

// An empty result has the right columns but no rows; the second has rows but no parent or detail
// column. Either lack is enough to leave the tree unset.
TEST(SqlitePlanResult, MissingColumnsOrRowsLeaveNoTree) {
  EXPECT_FALSE(plan_result("x", plan_rows({}, {"id", "parent", "notused", "detail"})).tree);
  EXPECT_EQ(plan_result("x", plan_rows({}, {"id", "parent", "notused", "detail"})).raw, "");
  auto no_parent = plan_result("x", plan_rows({{"1", "first"}, {"2", "second"}}, {"id", "text"}));
  EXPECT_FALSE(no_parent.tree);
  EXPECT_EQ(no_parent.raw, "first\nsecond");
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
