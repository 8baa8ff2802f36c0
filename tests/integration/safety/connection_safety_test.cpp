// Promises the command layer makes about a connection, on every engine the tests
// can run: an ended connection runs nothing more, a batch's transaction takes no
// other call's statement with it, and a key or filter naming no column matches
// nothing.
#include <gtest/gtest.h>

#include <thread>

#include "engines.h"

namespace quorvelin::testing::safety {
namespace {

class ConnectionSafety : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    driver_ = std::make_unique<HeadlessClient>(home_.path());
  }
  DriverAnswer call(const std::string& id, const std::string& cmd, Json args) {
    args["connectionId"] = id;
    return driver_->call(cmd, args);
  }
  Json on_items(Json args) const {
    args["databaseName"] = engine_->database();
    args["table"] = "items";
    return args;
  }
  std::string items() const { return engine_->client("SELECT id, name FROM items ORDER BY id"); }
  /// Waits until the execution log has shown `statement`: a batch that logged it
  /// is inside its transaction, on the statements after it.
  void wait_logged(const std::string& statement) {
    for (std::size_t count = 1;; ++count) {
      const auto logged = driver_->wait_events("execution-log", count);
      for (const auto& entry : logged) {
        if (entry.dump().find(statement) != std::string::npos) return;
      }
      count = logged.size();
    }
  }
  /// A statement that keeps the engine busy for about a second.
  std::string slow_statement() const {
    if (GetParam() == "postgresql") return "SELECT pg_sleep(1)";
    if (GetParam() == "mariadb") return "SELECT SLEEP(1)";
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) SELECT count(*) FROM c";
  }

  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
};

TEST_P(ConnectionSafety, AnEndedConnectionRunsNothingMore) {
  const std::string before = engine_->snapshot();
  struct Ending {
    const char* command;
    bool read_only;
  };
  for (const Ending ending : {Ending{"connections_disconnect", false}, Ending{"connections_delete", false},
                              Ending{"connections_delete", true}}) {
    SCOPED_TRACE(std::string(ending.command) + (ending.read_only ? " read-only" : ""));
    const std::string id = connect(*driver_, *engine_, ending.read_only);
    auto ended = driver_->call(ending.command, Json{{"id", id}});
    ASSERT_TRUE(ended.ok) << ended.value.dump();
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"db_queries_execute", Json{{"query", "DELETE FROM items"}}},
             {"db_queries_execute", Json{{"query", "SELECT * FROM items"}}},
             {"tables_drop", on_items(Json::object())},
             {"rows_delete", on_items(Json{{"primaryKey", {{"id", 1}}}})}}) {
      auto answer = call(id, cmd, args);
      ASSERT_FALSE(answer.ok) << cmd << " " << answer.value.dump();
      EXPECT_EQ(answer.value.value("code", ""), "CONN_002") << cmd << " " << answer.value.dump();
    }
    EXPECT_EQ(engine_->snapshot(), before);
  }
  // A call already running when the disconnect comes may finish; the next one
  // finds the connection ended.
  {
    const std::string running_id = connect(*driver_, *engine_, false);
    const int running = driver_->send("db_queries_execute", Json{{"connectionId", running_id}, {"query", slow_statement()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto ended = driver_->call("connections_disconnect", Json{{"id", running_id}});
    ASSERT_TRUE(ended.ok) << ended.value.dump();
    auto finished = driver_->wait_answer(running);
    EXPECT_TRUE(finished.ok) << finished.value.dump();
    auto after = call(running_id, "db_queries_execute", Json{{"query", "SELECT 1"}});
    EXPECT_EQ(after.value.value("code", ""), "CONN_002") << after.value.dump();
  }
  // A disconnected connection comes back only when connected again.
  const std::string id = connect(*driver_, *engine_, false);
  ASSERT_TRUE(driver_->call("connections_disconnect", Json{{"id", id}}).ok);
  ASSERT_TRUE(driver_->call("connections_connect", Json{{"id", id}}).ok);
  auto again = call(id, "db_queries_execute", Json{{"query", "SELECT count(*) FROM items"}});
  EXPECT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

// Two disconnects during the user's own batch: the first waits for the batch,
// the second gives up and says what it waits for (no agent is involved).
TEST_P(ConnectionSafety, ASecondDisconnectDuringABatchNamesTheUsersOwnWork) {
  const std::string id = connect(*driver_, *engine_, false);
  const int batch = driver_->send(
      "db_queries_execute_in_transaction",
      Json{{"connectionId", id},
           {"queries", {"INSERT INTO items VALUES (30, 'batch')", slow_statement(), slow_statement(), slow_statement(),
                        slow_statement()}}});
  wait_logged("INSERT INTO items VALUES (30, 'batch')");
  const int first = driver_->send("connections_disconnect", Json{{"id", id}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = driver_->call("connections_disconnect", Json{{"id", id}});
  auto batch_answer = driver_->wait_answer(batch);
  auto first_answer = driver_->wait_answer(first);
  ASSERT_FALSE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value.value("code", ""), "TX_007") << second.value.dump();
  const std::string message = second.value.value("message", "");
  EXPECT_EQ(message.find("agent"), std::string::npos) << message;
  EXPECT_EQ(message.rfind("Your own work on this connection", 0), 0u) << message;
  EXPECT_TRUE(batch_answer.ok) << batch_answer.value.dump();
  EXPECT_EQ(batch_answer.value["success"], true) << batch_answer.value.dump();
  EXPECT_TRUE(first_answer.ok) << first_answer.value.dump();
  EXPECT_NE(items().find("batch"), std::string::npos);
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

// The batch fails after another call's INSERT has answered; that INSERT was
// committed on its own and stays.
TEST_P(ConnectionSafety, AFailingBatchTakesNoOtherCallsRowWithIt) {
  const std::string id = connect(*driver_, *engine_, false);
  const int batch = driver_->send(
      "db_queries_execute_in_transaction",
      Json{{"connectionId", id},
           {"queries", {"INSERT INTO items VALUES (10, 'batch')", slow_statement(), "INSERT INTO missing VALUES (1)"}}});
  // Sent while the batch's transaction is open, so that they must wait it out.
  wait_logged("INSERT INTO items VALUES (10, 'batch')");
  const int query = driver_->send("db_queries_execute",
                                  Json{{"connectionId", id}, {"query", "INSERT INTO items VALUES (11, 'query')"}});
  const int row = driver_->send("rows_insert", on_items(Json{{"connectionId", id}, {"data", {{"id", 12}, {"name", "row"}}}}));
  auto batch_answer = driver_->wait_answer(batch);
  auto query_answer = driver_->wait_answer(query);
  auto row_answer = driver_->wait_answer(row);
  ASSERT_TRUE(batch_answer.ok) << batch_answer.value.dump();
  EXPECT_EQ(batch_answer.value["success"], false) << batch_answer.value.dump();
  EXPECT_TRUE(query_answer.ok) << query_answer.value.dump();
  EXPECT_TRUE(row_answer.ok) << row_answer.value.dump();
  const std::string rows = items();
  EXPECT_EQ(rows.find("batch"), std::string::npos) << rows;
  EXPECT_NE(rows.find("query"), std::string::npos) << rows;
  EXPECT_NE(rows.find("row"), std::string::npos) << rows;
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

// A call outside a session's open transaction waits for it to end rather than
// joining it, so the session's rollback leaves that call's row in place.
TEST_P(ConnectionSafety, ASessionRollbackTakesNoOtherCallsRowWithIt) {
  const std::string id = connect(*driver_, *engine_, false);
  ASSERT_TRUE(driver_->call("sessions_create", Json{{"sessionId", "s1"}}).ok);
  ASSERT_TRUE(driver_->call("sessions_set_connection", Json{{"sessionId", "s1"}, {"connectionId", id}}).ok);
  ASSERT_TRUE(driver_->call("sessions_begin_transaction", Json{{"sessionId", "s1"}}).ok);
  auto inside = driver_->call("sessions_execute_query",
                              Json{{"sessionId", "s1"}, {"query", "INSERT INTO items VALUES (20, 'session')"}});
  ASSERT_TRUE(inside.ok) << inside.value.dump();
  const int other = driver_->send("db_queries_execute",
                                  Json{{"connectionId", id}, {"query", "INSERT INTO items VALUES (21, 'other')"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto rolled = driver_->call("sessions_rollback_transaction", Json{{"sessionId", "s1"}});
  ASSERT_TRUE(rolled.ok) << rolled.value.dump();
  auto other_answer = driver_->wait_answer(other);
  EXPECT_TRUE(other_answer.ok) << other_answer.value.dump();
  const std::string rows = items();
  EXPECT_EQ(rows.find("session"), std::string::npos) << rows;
  EXPECT_NE(rows.find("other"), std::string::npos) << rows;

  // A transaction that outlasts the wait: the other call gives up with a clear
  // error instead of hanging or joining, and the session's commit holds only
  // the session's own row.
  ASSERT_TRUE(driver_->call("sessions_begin_transaction", Json{{"sessionId", "s1"}}).ok);
  ASSERT_TRUE(driver_->call("sessions_execute_query",
                            Json{{"sessionId", "s1"}, {"query", "INSERT INTO items VALUES (22, 'kept')"}})
                  .ok);
  auto waited = call(id, "db_queries_execute", Json{{"query", "INSERT INTO items VALUES (23, 'late')"}});
  ASSERT_FALSE(waited.ok) << waited.value.dump();
  EXPECT_EQ(waited.value.value("code", ""), "TX_001") << waited.value.dump();
  ASSERT_TRUE(driver_->call("sessions_commit_transaction", Json{{"sessionId", "s1"}}).ok);
  const std::string after = items();
  EXPECT_NE(after.find("kept"), std::string::npos) << after;
  EXPECT_EQ(after.find("late"), std::string::npos) << after;
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

TEST_P(ConnectionSafety, AKeyOrFilterNamingNoColumnIsRefused) {
  const std::string id = connect(*driver_, *engine_, false);
  const std::string before = items();
  struct Probe {
    const char* command;
    Json args;
    const char* column;
  };
  const std::vector<Probe> probes{
      {"rows_update", Json{{"primaryKey", {{"zzz", "zzz"}}}, {"data", {{"name", "lost"}}}}, "zzz"},
      {"rows_update", Json{{"primaryKey", {{"", ""}}}, {"data", {{"name", "lost"}}}}, ""},
      {"rows_update", Json{{"primaryKey", {{"id", 1}}}, {"data", {{"nope", "lost"}}}}, "nope"},
      {"rows_delete", Json{{"primaryKey", {{"zzz", "zzz"}}}}, "zzz"},
      {"rows_delete", Json{{"primaryKey", {{"", ""}}}}, ""},
      {"rows_list", Json{{"filters", {{{"column", "zzz"}, {"operator", "="}, {"value", "zzz"}}}}}, "zzz"},
      {"rows_list", Json{{"sorts", {{{"column", "zzz"}, {"direction", "ASC"}}}}}, "zzz"},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(std::string(probe.command) + " " + probe.args.dump());
    auto answer = call(id, probe.command, on_items(probe.args));
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.value("code", ""), "VALID_001") << answer.value.dump();
    EXPECT_NE(answer.value.value("message", "").find("\"" + std::string(probe.column) + "\""), std::string::npos)
        << answer.value.dump();
  }
  EXPECT_EQ(items(), before);
  // Known columns still work, and match only their row.
  auto listed = call(id, "rows_list", on_items(Json{{"filters", {{{"column", "name"}, {"operator", "="}, {"value", "a"}}}}}));
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value["rows"].size(), 1u) << listed.value.dump();
  auto deleted = call(id, "rows_delete", on_items(Json{{"primaryKey", {{"id", 2}}}}));
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, 1) << deleted.value.dump();
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

// Turning read-only on ends the live session, which was opened writable; the
// next connect opens it read-only, so even a statement that passes the checks as
// a read (ANALYZE) cannot write.
TEST(SqliteReadOnlyToggle, TheNextSessionOpensReadOnly) {
  auto engine = make_engine("sqlite");
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string id = connect(driver, *engine, false);
  auto patched = driver.call("connections_patch", Json{{"id", id}, {"data", {{"readOnly", true}}}});
  ASSERT_TRUE(patched.ok) << patched.value.dump();
  auto ended = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", "ANALYZE"}});
  EXPECT_EQ(ended.value.value("code", ""), "CONN_002") << ended.value.dump();
  ASSERT_TRUE(driver.call("connections_connect", Json{{"id", id}}).ok);
  auto refused = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", "ANALYZE"}});
  EXPECT_FALSE(refused.ok) << refused.value.dump();
  EXPECT_EQ(engine->client("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), "0\n");
  EXPECT_EQ(driver.close_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionSafety, ::testing::Values("sqlite", "postgresql", "mariadb"),
                         engine_label);

// SQLite reads an unknown double-quoted name as a string unless told not to; a
// typed statement with one must fail rather than match every row.
TEST(SqliteQuotedNames, AnUnknownQuotedNameIsAnErrorNotAString) {
  auto engine = make_engine("sqlite");
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string id = connect(driver, *engine, false);
  for (const char* statement : {R"(DELETE FROM items WHERE "zzz" = 'zzz')", R"(SELECT * FROM items WHERE "zzz" = 'zzz')",
                                R"(CREATE INDEX by_zzz ON items ("zzz"))"}) {
    SCOPED_TRACE(statement);
    auto answer = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", statement}});
    EXPECT_FALSE(answer.ok) << answer.value.dump();
  }
  EXPECT_EQ(engine->client("SELECT count(*) FROM items"), "2\n");
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing::safety
