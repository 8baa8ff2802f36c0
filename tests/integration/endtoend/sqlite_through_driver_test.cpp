// A SQLite file driven exactly as the page drives it: the headless driver's
// commands, events and channel messages.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// Checks plain queries, a streamed result and a session transaction against a SQLite file whose
// contents are known in advance. The table is written directly with the SQLite library, then SetUp
// registers the file as a connection without opening it. Each test therefore connects for itself,
// which lets the first one also try a query too early. The expected counts all rest on the 1500
// rows inserted here.
void make_table(const std::filesystem::path& file, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The recursive part counts from 1 up to rows, so 1500 gives 'item 1' to 'item 1500', and in the
  // new table the ids match those numbers. The starting row is produced regardless, so rows = 0
  // would still insert one.
  std::string sql =
      "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") INSERT INTO items(name) SELECT 'item ' || i FROM n;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the driver is asked to open the same file.
  sqlite3_close(db);
}

class SqliteThroughDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT inside make_table leaves only that function; SetUp would carry on, with the
    // failure recorded.
    make_table(home_ / "shop.db", 1500);
    auto created = driver_.call("connections_create",
                                Json{{"data",
                                      {{"name", "shop"},
                                       {"type", "sqlite"},
                                       {"config", {{"type", "sqlite"}, {"filePath", (home_ / "shop.db").string()}}}}}});
    // Fatal on purpose: without a created connection there is no id to read, and a fatal failure
    // in SetUp keeps the test body from running.
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value["id"].get<std::string>();
  }

  // Must stay above driver_, since members are initialised in declaration order and the client
  // needs this path.
  TempDir home_;
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

TEST_F(SqliteThroughDriver, ConnectExecuteAndStatusEventsInOrder) {
  auto before = driver_.call("db_queries_execute", Json{{"connectionId", id_}, {"query", "SELECT 1"}});
  EXPECT_FALSE(before.ok) << "a query before connecting must not succeed";

  auto connected = driver_.call("connections_connect", Json{{"id", id_}});
  ASSERT_TRUE(connected.ok) << connected.value.dump();
  // Both events are awaited together, so their order can be checked by index.
  auto status = driver_.wait_events("conn://status", 2);
  EXPECT_EQ(status[0]["state"], "connecting");
  EXPECT_EQ(status[1]["state"], "connected");
  EXPECT_EQ(status[1]["connectionId"], id_);

  auto result = driver_.call("db_queries_execute",
                             Json{{"connectionId", id_}, {"query", "SELECT id, name FROM items WHERE id <= 3 ORDER BY id"}});
  ASSERT_TRUE(result.ok) << result.value.dump();
  // Integer cells arrive as strings too, hence "1" and not 1.
  EXPECT_EQ(result.value["rows"], Json::parse(R"([["1","item 1"],["2","item 2"],["3","item 3"]])"));
  EXPECT_EQ(result.value["columns"][0]["primaryKey"], true);
  auto log = driver_.wait_events("execution-log", 1);
  EXPECT_EQ(log.back()["connectionId"], id_);

  // A value that looks like SQL comes back as data.
  auto hostile = driver_.call("db_queries_execute",
                              Json{{"connectionId", id_}, {"query", "SELECT 'x''); DROP TABLE items; --' AS v"}});
  ASSERT_TRUE(hostile.ok) << hostile.value.dump();
  // The doubled quote keeps the whole text inside one literal, so the DROP is never run as a
  // statement. The full count confirms that the table is still there.
  auto count = driver_.call("db_queries_execute", Json{{"connectionId", id_}, {"query", "SELECT count(*) FROM items"}});
  ASSERT_TRUE(count.ok);
  EXPECT_EQ(count.value["rows"][0][0], "1500");

  EXPECT_TRUE(driver_.call("connections_disconnect", Json{{"id", id_}}).ok);
  EXPECT_EQ(driver_.close_and_wait(), 0);
}

TEST_F(SqliteThroughDriver, StreamSendsMetaRowsDoneOnTheChannel) {
  ASSERT_TRUE(driver_.call("connections_connect", Json{{"id", id_}}).ok);
  // The automatic limit is turned off and the query's own LIMIT of 5000 lies above the 1500 rows,
  // so nothing cuts the result short. The name after the prefix in onEvent, s1, is the channel
  // read below.
  auto answer = driver_.call("db_queries_execute_stream",
                             Json{{"connectionId", id_},
                                  {"query", "SELECT id, name FROM items ORDER BY id LIMIT 5000"},
                                  {"options", {{"queryId", "q-1"}, {"autoLimit", {{"mode", "disabled"}}}}},
                                  {"onEvent", "__CHANNEL__:s1"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // Collects messages until done arrives; the default value lets a message without a type pass
  // through the check.
  auto messages = driver_.wait_channel("s1", [](const Json& m) { return m.value("type", "") == "done"; });
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front()["type"], "meta");
  std::size_t rows = 0;
  std::size_t pages = 0;
  for (const auto& m : messages) {
    // Stops at the first error message, so its text is reported instead of a wrong row total.
    ASSERT_NE(m["type"], "error") << m.dump();
    if (m["type"] == "rows") {
      rows += m["data"]["rows"].size();
      ++pages;
    }
  }
  EXPECT_EQ(rows, 1500u);
  // Only more than one page is required, so the test does not depend on a page size.
  EXPECT_GT(pages, 1u) << "rows arrive page by page, not as one message";
  EXPECT_EQ(messages.back()["type"], "done");
}

// Deletes rows inside a session's transaction, reads the change back through that session, then
// rolls back and counts again outside it. The session has to be created and given its connection
// before the transaction can begin.
TEST_F(SqliteThroughDriver, SessionTransactionIsHeldAcrossCallsAndRolledBack) {
  ASSERT_TRUE(driver_.call("connections_connect", Json{{"id", id_}}).ok);
  ASSERT_TRUE(driver_.call("sessions_create", Json{{"sessionId", "tab-1"}}).ok);
  ASSERT_TRUE(driver_.call("sessions_set_connection", Json{{"sessionId", "tab-1"}, {"connectionId", id_}}).ok);
  auto begun = driver_.call("sessions_begin_transaction", Json{{"sessionId", "tab-1"}});
  ASSERT_TRUE(begun.ok) << begun.value.dump();

  auto wrote = driver_.call("sessions_execute_query",
                            Json{{"sessionId", "tab-1"}, {"query", "DELETE FROM items WHERE id > 10"}});
  ASSERT_TRUE(wrote.ok) << wrote.value.dump();
  auto inside = driver_.call("sessions_execute_query", Json{{"sessionId", "tab-1"}, {"query", "SELECT count(*) FROM items"}});
  ASSERT_TRUE(inside.ok) << inside.value.dump();
  // Ids run from 1 to 1500, so deleting those above 10 leaves ten rows, visible here only if the
  // session kept its transaction open between calls.
  EXPECT_EQ(inside.value["rows"][0][0], "10");
  auto flag = driver_.call("sessions_is_in_transaction", Json{{"sessionId", "tab-1"}});
  EXPECT_EQ(flag.value, true);

  ASSERT_TRUE(driver_.call("sessions_rollback_transaction", Json{{"sessionId", "tab-1"}}).ok);
  // This count goes through the connection and not the session, so it shows what the file holds
  // after the rollback.
  auto after = driver_.call("db_queries_execute", Json{{"connectionId", id_}, {"query", "SELECT count(*) FROM items"}});
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(after.value["rows"][0][0], "1500") << "the rolled-back delete must leave every row";
  EXPECT_TRUE(driver_.call("sessions_close", Json{{"sessionId", "tab-1"}}).ok);
}

}  // namespace
}  // namespace quorvelin::testing
