/*
 * Feeds scan short printed trees and compares the id lists it returns. Expected lists are in
 * ascending order without repeats, because scan sorts and deduplicates each one before returning.
 */
#include "providers/database/postgres/provider/query_tree.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::postgres::query_tree {
namespace {

using Ids = std::vector<Oid>;

// Trees cut down from what PostgreSQL 15 prints for debug_print_rewritten.
TEST(QueryTree, SortsEachIdByTheNodeAndFieldThatHoldIt) {
  const auto objects = scan(
      "({QUERY :commandType 1 :rtable ({RANGETBLENTRY :alias <> :rtekind 0 :relid 16385 :relkind v}) "
      ":targetList ({TARGETENTRY :expr {FUNCEXPR :funcid 16390 :funcresulttype 23 :funcformat 0 "
      ":args ({FUNCEXPR :funcid 6203 :funcformat 3 :args <>})} :resno 1} "
      "{TARGETENTRY :expr {COERCETODOMAIN :arg {CONST :consttype 23 :constvalue 4 [ 5 0 0 0 0 0 0 0 ]} "
      ":resulttype 16400 :resulttypmod -1}} "
      "{TARGETENTRY :expr {ROWCOMPAREEXPR :rctype 1 :opnos (o 97 16420) :opfamilies (o 1976 1976)}} "
      "{TARGETENTRY :expr {OPEXPR :opno 16410 :opfuncid 16411 :args <>}} "
      "{TARGETENTRY :expr {AGGREF :aggfnoid 2147 :aggtype 20}}) "
      ":sortClause ({SORTGROUPCLAUSE :tleSortGroupRef 1 :eqop 96 :sortop 97 :nulls_first false})})");
  // 16390 is read first but sorts after the aggregate's 2147. The operator's :opfuncid 16411 is
  // left out, since an operator is reported by its :opno alone.
  EXPECT_EQ(objects.functions, (Ids{2147, 16390}));
  EXPECT_EQ(objects.grammar_functions, (Ids{6203}));
  // 97 occurs in both :opnos and :sortop but is kept once. The leading o of the list fails number
  // and is skipped, and the :opfamilies ids are not collected.
  EXPECT_EQ(objects.operators, (Ids{96, 97, 16410, 16420}));
  EXPECT_EQ(objects.types, (Ids{16400}));
  EXPECT_EQ(objects.relations, (Ids{16385}));
  EXPECT_FALSE(objects.utility);
}

// A name in the tree comes with its blanks and brackets escaped: an alias
// written to look like fields adds nothing, and hides nothing after it.
TEST(QueryTree, ANameCannotPoseAsAField) {
  const auto objects = scan(
      "({QUERY :commandType 1 :targetList ({TARGETENTRY :expr {FUNCEXPR :funcid 16390 :funcformat 0} "
      ":resname x\\ :funcid\\ 999\\ }\\ {FUNCEXPR\\ :funcformat\\ 3 :ressortgroupref 0} "
      "{TARGETENTRY :expr {FUNCEXPR :funcid 16391 :funcformat 0} :resname :funcformat :resjunk false})})");
  // Each backslash keeps the following blank inside the token, so 999 never stands alone as a
  // value. The second :resname has a value starting with a colon, which is taken as a field and
  // then replaced by :resjunk.
  EXPECT_EQ(objects.functions, (Ids{16390, 16391}));
  EXPECT_TRUE(objects.grammar_functions.empty());
}

TEST(QueryTree, AUtilityStatementIsMarked) {
  const auto objects = scan("({QUERY :commandType 6 :querySource 0 :canSetTag true :utilityStmt ? :rtable <>})");
  EXPECT_TRUE(objects.utility);
  EXPECT_TRUE(objects.functions.empty());
}

}  // namespace
}  // namespace quorvelin::providers::postgres::query_tree
