/*
 * Checks how a statement is classed, how a duration is cut to milliseconds, and what a new log
 * entry holds as an object and as JSON.
 */
#include "services/database/execution_log.h"

#include <gtest/gtest.h>

namespace quorvelin::services::execution_log {
namespace {

using domain::ExecutionStatementType;

// Only the leading word counts: WITH makes the second case a Query although it deletes, and
// "SELECT(1)" is Other because no space ends the word SELECT.
TEST(ExecutionLog, StatementTypeFromTheFirstWordOnly) {
  struct Case {
    std::string statement;
    ExecutionStatementType type;
  };
  const std::vector<Case> cases = {
      {"  \n select * from t", ExecutionStatementType::Query},
      {"WITH x AS (SELECT 1) DELETE FROM t", ExecutionStatementType::Query},
      {"pragma table_info(t)", ExecutionStatementType::Query},
      {"REPLACE INTO t VALUES (1)", ExecutionStatementType::Update},
      {"truncate t", ExecutionStatementType::Ddl},
      {"SAVEPOINT a", ExecutionStatementType::Transaction},
      {"VACUUM", ExecutionStatementType::Other},
      {"-- LIST DATABASES", ExecutionStatementType::Other},
      {"", ExecutionStatementType::Other},
      {"SELECT(1)", ExecutionStatementType::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(statement_type_of(c.statement), c.type);
  }
}

TEST(ExecutionLog, WholeMillisecondsDropTheFraction) {
  // 1,999,900,000 ns is 1999.9 ms, which rounding would turn into 2000; 999,999 ns is one short of
  // a millisecond.
  EXPECT_EQ(whole_millis(std::chrono::nanoseconds(1'999'900'000)), 1999u);
  EXPECT_EQ(whole_millis(std::chrono::nanoseconds(999'999)), 0u);
}

TEST(ExecutionLog, NewEntryHasAFreshIdAndEveryKey) {
  auto a = new_entry("c1", "SELECT 1");
  auto b = new_entry("c1", "SELECT 1");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 36u);
  const auto json = a.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // Comparing vectors checks the order as well as the names, so a JSON type that sorts its keys
  // would fail here with "connectionId" first.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "connectionId", "tabId", "statement", "statementType", "database",
                                            "isError", "executionTimeMs", "rowCount", "rowsAffected", "errorMessage",
                                            "timestamp"}));
  EXPECT_EQ(json["isError"], false);
  EXPECT_TRUE(json["tabId"].is_null());
}

}  // namespace
}  // namespace quorvelin::services::execution_log
