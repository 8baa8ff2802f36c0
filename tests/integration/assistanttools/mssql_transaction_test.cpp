// SQL Server has no read-only mode: a model's read while the user holds an open
// transaction would run on that session. Against the scripted TDS server (it
// records every batch it receives; it proves what reached the session, not how
// a real server would treat the read inside the transaction).
#include <gtest/gtest.h>

#include "support/tds_fixture.h"
#include "support/test_env.h"
#include "tool_rig.h"

namespace quorvelin::testing {
namespace {

using nlohmann::json;

json done_items(int count = 0) { return json::array({{{"done", {{"status", 16}, {"count", count}}}}}); }

json one_int(const char* name, int value) {
  return json::array({{{"columns", {{{"name", name}, {"type", "int"}}}}},
                      {{"row", {value}}},
                      {{"done", {{"status", 16}, {"count", 1}}}}});
}

TEST(MssqlToolReads, NeverRunInsideTheUsersTransaction) {
  QV_REQUIRE_TDS_FIXTURE();
  json rules = json::array({{{"match", "insert a"}, {"items", done_items(1)}},
                            {{"match", "SELECT b FROM t"}, {"items", one_int("b", 2)}},
                            {{"match", "BEGIN TRANSACTION"}, {"items", done_items()}},
                            {{"match", "ROLLBACK"}, {"items", done_items()}},
                            {{"match", "SELECT 1"}, {"items", one_int("", 1)}}});
  TdsFixture f(json{{"responses", rules}});
  ToolRig rig(domain::DatabaseType::Mssql,
              "sqlserver://sa:S3cret%21pw@127.0.0.1:" + std::to_string(f.port()) + ";database=shop?encrypt=off",
              std::string("shop"));
  {
    auto handle = rig.pool().get("c1");
    auto guard = handle.lock();
    guard->begin_transaction();
    guard->execute_write("insert a", {});
  }
  EXPECT_EQ(rig.error("execute_statement", R"({"statement":"SELECT b FROM t"})"),
            "Execution failed [TX_001]: Transaction is already active");
  EXPECT_EQ(rig.error("get_sample_values", R"({"table":"t","column":"b"})"),
            "get_sample_values failed [TX_001]: Transaction is already active");
  {
    auto handle = rig.pool().get("c1");
    auto guard = handle.lock();
    guard->rollback_transaction();
  }
  std::vector<std::string> batches;
  for (const auto& r : f.records("batch")) {
    const std::string sql = r.value("sql", "");
    if (sql != "SELECT 1") batches.push_back(sql);
  }
  for (const auto& r : f.records("rpc")) EXPECT_EQ(r.dump().find("SELECT b"), std::string::npos) << r.dump();
  for (const auto& b : batches) EXPECT_EQ(b.find("SELECT b"), std::string::npos) << b;
  EXPECT_FALSE(batches.empty());

  // With the transaction gone the same read runs.
  EXPECT_EQ(rig.ok("execute_statement", R"({"statement":"SELECT b FROM t"})")["rows"].dump(), "[[2]]");
}

}  // namespace
}  // namespace quorvelin::testing
