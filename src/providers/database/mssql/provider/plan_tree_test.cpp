/*
 * Runs parse_showplan over small plans and compares the whole tree, as JSON text, with the
 * expected one. The match is exact, so the order of keys counts, and a key missing from the
 * expected text, such as detail or children, must be missing from the result too. The cases cover
 * nesting, absent attributes and text that breaks off early.
 */
#include "providers/database/mssql/provider/plan_tree.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::mssql::plan_tree {
namespace {

// An absent tree becomes the word none, which cannot be mistaken for a node's JSON object, so one
// string comparison serves both results.
std::string tree_json(std::string_view xml) {
  auto tree = parse_showplan(xml);
  return tree ? tree->to_json().dump() : "none";
}

TEST(MssqlPlanTree, ShowplansIntoTrees) {
  struct Case {
    const char* name;
    const char* xml;
    const char* tree;
  };
  const Case cases[] = {
      {"no RelOp", "<ShowPlanXML><Statements/></ShowPlanXML>", "none"},
      {"RelOpX is no RelOp", "<RelOpX PhysicalOp=\"A\"/>", "none"},
      {"join with two inputs",
       "<ShowPlanXML><RelOp NodeId=\"0\" PhysicalOp=\"Nested Loops\" LogicalOp=\"Inner Join\" EstimateRows=\"1\" "
       "EstimatedTotalSubtreeCost=\"0.0032831\"><NestedLoops><RelOp PhysicalOp=\"Index Seek\" LogicalOp=\"Index Seek\"/>"
       "<RelOp LogicalOp=\"Compute Scalar\"><RelOp PhysicalOp=\"Constant Scan\"></RelOp></RelOp></NestedLoops></RelOp>"
       "</ShowPlanXML>",
       R"({"label":"Nested Loops","detail":"Inner Join","metrics":[{"key":"rows","value":"1"},{"key":"cost","value":"0.0032831"}],"children":[{"label":"Index Seek","detail":"Index Seek"},{"label":"Compute Scalar","children":[{"label":"Constant Scan"}]}]})"},
      {"neither attribute", "<RelOp NodeId=\"3\"></RelOp>", R"({"label":"Operator"})"},
      {"quoted > in a value and references kept", "<RelOp PhysicalOp=\"a&amp;b\" X='1>2'><RelOp PhysicalOp=\"c\"/></RelOp>",
       R"({"label":"a&amp;b","children":[{"label":"c"}]})"},
      {"second statement not read",
       "<RelOp PhysicalOp=\"First\"></RelOp><RelOp PhysicalOp=\"Second\"></RelOp>", R"({"label":"First"})"},
      {"unterminated element ends at the text's end", "<RelOp PhysicalOp=\"Open\"><RelOp PhysicalOp=\"Inner\">",
       R"({"label":"Open","children":[{"label":"Inner"}]})"},
      {"unclosed attribute is absent", "<RelOp PhysicalOp=\"x></RelOp>", R"({"label":"Operator"})"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which case
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree_json(c.xml), c.tree);
  }
}

}  // namespace
}  // namespace quorvelin::providers::mssql::plan_tree
