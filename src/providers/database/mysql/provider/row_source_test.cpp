/*
 * Feeds literal JSON plans to row_source::count_reads and checks both results: the number of
 * stored-table reads and the name left in the out parameter, which look_up compares with the one
 * table it expects.
 */
#include <gtest/gtest.h>

#include "providers/database/mysql/provider/row_source.h"

namespace quorvelin::providers::mysql {
namespace {

// Plans as MariaDB writes them: a materialized derived table or subquery is no read
// of a stored table, the reads inside it are.
TEST(MysqlRowSource, PlanReadsCountStoredTablesOnly) {
  // In the semi-join case "o" counts one, "<subquery2>" is skipped for its "materialized" member,
  // and the recursion into that member finds "c", giving 2 with "c" last. In the union case the
  // name "<union1,2>" sits under "union_result", not "table", so only the two branches count.
  const struct {
    const char* what;
    const char* plan;
    int reads;
    const char* last;
  } cases[] = {
      {"one table", R"({"query_block":{"select_id":1,"nested_loop":[{"table":{"table_name":"o","access_type":"ALL"}}]}})", 1, "o"},
      {"materialized derived table",
       R"({"query_block":{"nested_loop":[{"table":{"table_name":"<derived2>","materialized":{"query_block":
          {"nested_loop":[{"table":{"table_name":"orders"}}]}}}}]}})", 1, "orders"},
      {"join buffer", R"({"query_block":{"nested_loop":[{"table":{"table_name":"orders"}},
          {"block-nl-join":{"table":{"table_name":"o"},"join_type":"BNL"}}]}})", 2, "o"},
      {"union", R"({"query_block":{"union_result":{"table_name":"<union1,2>","query_specifications":[
          {"query_block":{"nested_loop":[{"table":{"table_name":"orders"}}]}},
          {"query_block":{"operation":"UNION","nested_loop":[{"table":{"table_name":"orders"}}]}}]}}})", 2, "orders"},
      {"semi-join materialization", R"({"query_block":{"nested_loop":[{"table":{"table_name":"o"}},
          {"table":{"table_name":"<subquery2>","materialized":{"unique":1,"query_block":
          {"nested_loop":[{"table":{"table_name":"c"}}]}}}}]}})", 2, "c"},
      {"no table", R"({"query_block":{"select_id":1,"table":{"message":"No tables used"}}})", 0, ""},
      {"impossible where", R"({"query_block":{"table":{"message":"Impossible WHERE noticed after reading const tables"}}})",
       0, ""},
      {"not a plan", "[]", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh string for each case: count_reads leaves the name untouched when it finds no read,
    // which is why those cases expect an empty one.
    std::string last;
    EXPECT_EQ(row_source::count_reads(domain::JsonValue::parse(c.plan), last), c.reads);
    EXPECT_EQ(last, c.last);
  }
}

}  // namespace
}  // namespace quorvelin::providers::mysql
