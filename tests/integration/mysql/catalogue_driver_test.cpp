// The catalogue of a MariaDB connection driven as the page drives it, through the
// headless driver, for both connection types: databases, tables, structures and
// their changes, and the schema snapshot.
#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/mariadb_server.h"

namespace quorvelin::testing {
namespace {

// Each test runs once per connection type, and GetParam() is that type's name. The tests act
// through the driver and then check the outcome with rows(), so an answer of the driver is
// compared with what the server itself holds.
class CatalogueThroughDriver : public MariadbTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // test the lines below would go on with a server that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    Json config{{"type", GetParam()},
                {"host", "127.0.0.1"},
                {"port", server().port()},
                {"database", database()},
                {"auth", {{"type", "password"}, {"username", server().user()}, {"password", server().password()}}}};
    auto created = driver_.call("connections_create",
                                Json{{"data", {{"name", "cat"}, {"type", GetParam()}, {"config", config}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    // The id exists only once the connection has been created; connecting here and every later
    // call of the tests refer to it.
    id_ = created.value["id"].get<std::string>();
    auto connected = driver_.call("connections_connect", Json{{"id", id_}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
  }
  /// The call's result; a failed call fails the test with its error.
  Json ok(const std::string& cmd, Json args) {
    // The arguments are taken by value, so the connection id is added to a copy and callers leave
    // it out. Calls made directly on driver_ have to pass connectionId themselves.
    args["connectionId"] = id_;
    auto answer = driver_.call(cmd, args);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After
    // a failure the caller therefore receives the error's JSON and goes on.
    EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value.dump();
    return answer.value;
  }
  bool has_database(const std::string& name) {
    // The name is pasted into the SQL text unescaped, so it must not hold a quote.
    return !rows("SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'").empty();
  }

  // Must stay declared before driver_, which is built from its path. Members are destroyed in
  // reverse order, so the directory also outlives the client.
  TempDir home_;
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

TEST_P(CatalogueThroughDriver, DatabasesCreateRenameDrop) {
  const std::string made = database() + "_made";
  const std::string moved = database() + "_moved";
  ok("databases_create", Json{{"databaseName", made}, {"options", {{"charset", "latin1"}}}});
  EXPECT_EQ(rows("SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + made + "'")[0][0],
            "latin1");
  // Gives the rename something to carry: the count of 1 in the new database further down is this
  // table.
  exec("CREATE TABLE `" + made + "`.t (id INT)");
  Json listed = ok("databases_list", Json::object());
  EXPECT_NE(listed.dump().find("\"" + made + "\""), std::string::npos) << listed.dump();
  ok("databases_rename", Json{{"oldName", made}, {"newName", moved}});
  EXPECT_FALSE(has_database(made));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + moved + "'")[0][0], "1");
  // The old name is free again after the rename, so this create can only be turned down for its
  // collation value; the message is checked to make sure of that.
  auto refused = driver_.call("databases_create", Json{{"connectionId", id_}, {"databaseName", made},
                                                       {"options", {{"collation", "x; DROP DATABASE y"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.dump().find("Invalid charset/collation value"), std::string::npos) << refused.value.dump();
  ok("databases_drop", Json{{"databaseName", moved}});
  EXPECT_FALSE(has_database(moved));
}

TEST_P(CatalogueThroughDriver, TablesStructuresAndSnapshot) {
  exec("CREATE TABLE parent (id INT PRIMARY KEY)");
  exec("CREATE TABLE items (id INT PRIMARY KEY, pid INT, name VARCHAR(20), CONSTRAINT fk_items FOREIGN KEY (pid) "
       "REFERENCES parent (id))");
  // seq_1_to_10 is a virtual table of MariaDB's sequence engine that yields 1 to 10. The parent
  // rows go in first, because each items.pid must find its parent.
  exec("INSERT INTO parent SELECT seq FROM seq_1_to_10");
  exec("INSERT INTO items SELECT seq, seq, CONCAT('n', seq) FROM seq_1_to_10");
  exec("ANALYZE TABLE items");
  exec("CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN 2 * x");

  Json tables = ok("tables_list", Json{{"database", database()}});
  EXPECT_NE(tables.dump().find("\"items\""), std::string::npos) << tables.dump();
  Json info = ok("tables_get_info", Json{{"table", "items"}, {"schema", database()}});
  EXPECT_TRUE(info.dump().find("items") != std::string::npos) << info.dump();
  Json count = ok("tables_get_estimated_count", Json{{"table", "items"}, {"schema", database()}});
  // The row count InnoDB keeps is an estimate, so the answer is compared with the server's own
  // figure and not with the 10 rows inserted. dump() turns the JSON number into the same text that
  // rows() returns.
  EXPECT_EQ(count.dump(), rows("SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'items'")[0][0]);

  Json structure = ok("structures_get_table", Json{{"databaseName", database()}, {"table", "items"}});
  EXPECT_NE(structure.dump().find("\"fk_items\""), std::string::npos) << structure.dump();
  Json ddl = ok("structures_get_ddl", Json{{"databaseName", database()}, {"table", "items"}});
  ASSERT_TRUE(ddl.is_string()) << ddl.dump();
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(ddl.get<std::string>().rfind("CREATE TABLE `items`", 0), 0u);
  Json routine = ok("structures_get_routine_ddl", Json{{"databaseName", database()}, {"routineName", "twice"},
                                                         {"routineType", "FUNCTION"}, {"signature", nullptr}});
  EXPECT_NE(routine.get<std::string>().find("FUNCTION `twice`"), std::string::npos) << routine.dump();

  // The second statement indexes the column the first one adds, so the list succeeds only if it
  // runs in the given order.
  Json applied = ok("structures_apply_changes",
                    Json{{"databaseName", database()}, {"table", "items"},
                         {"statements", {"ALTER TABLE items ADD COLUMN added INT", "ALTER TABLE items ADD INDEX i_added (added)"}}});
  EXPECT_EQ(applied["success"], true) << applied.dump();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND INDEX_NAME = 'i_added'")[0][0], "1");
  // DDL is not transactional: the first change stays and is reported.
  Json half = ok("structures_apply_changes",
                 Json{{"databaseName", database()}, {"table", "items"},
                      {"statements", {"ALTER TABLE items ADD COLUMN second INT", "ALTER TABLE items ADD COLUMN second INT"}}});
  EXPECT_EQ(half["success"], false) << half.dump();
  EXPECT_EQ(half["statementsExecuted"], 1) << half.dump();
  // The index counts from zero: statement 0 added the column and statement 1 failed on the
  // duplicate name, so one executed and failed index 1 describe the same stop.
  EXPECT_EQ(half["failedStatementIndex"], 1) << half.dump();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'items' AND COLUMN_NAME = 'second'")[0][0], "1");

  Json snapshot = ok("schemas_get", Json{{"database", database()}});
  EXPECT_NE(snapshot.dump().find("\"fk_items\""), std::string::npos) << snapshot.dump();
  EXPECT_EQ(snapshot.dump().find("\"twice\""), std::string::npos) << "routines are not tables";
  // Created behind the driver's back, after the first snapshot was taken, so the refresh has to
  // read the server again to list it.
  exec("CREATE TABLE later (id INT)");
  Json refreshed = ok("schemas_refresh", Json{{"database", database()}});
  EXPECT_NE(refreshed.dump().find("\"later\""), std::string::npos) << refreshed.dump();

  // The referenced table truncates only with foreign-key checks off.
  auto refused = driver_.call("tables_truncate", Json{{"connectionId", id_}, {"databaseName", database()}, {"table", "parent"}});
  EXPECT_FALSE(refused.ok);
  ok("tables_truncate", Json{{"databaseName", database()}, {"table", "parent"}, {"options", {{"disableFkChecks", true}}}});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM parent")[0][0], "0");
  // foreign_key_checks belongs to a session, so the question goes through the driver's connection;
  // rows() would not tell what state the truncate left there.
  Json after = ok("db_queries_execute", Json{{"query", "SELECT @@foreign_key_checks"}});
  EXPECT_EQ(after["rows"][0][0], 1) << "checks are back on: " << after.dump();

  ok("tables_rename", Json{{"databaseName", database()}, {"oldName", "later"}, {"newName", "renamed"}});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'renamed'")[0][0], "1");
  ok("tables_drop", Json{{"databaseName", database()}, {"table", "renamed"}});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'renamed'")[0][0], "0");
}

// A truncate with checks off is three statements. Streamed reads run on forked
// sessions without the provider's lock and borrow pooled connections between
// them, so all three must run on one connection, and no connection may be lent
// with checks off, also when the truncate fails.
TEST_P(CatalogueThroughDriver, TruncateWithChecksOffKeepsToOneConnection) {
  exec("CREATE TABLE parent (id INT PRIMARY KEY)");
  exec("CREATE TABLE child (pid INT, CONSTRAINT fk_child FOREIGN KEY (pid) REFERENCES parent (id))");
  const Json off{{"disableFkChecks", true}};
  // truncates and missing keep the ids that send() returns, for wait_answer(); streams keeps the
  // numbers from which the channel names are built again.
  std::vector<int> truncates, missing, streams;
  int n = 0;
  auto read_checks = [&] {
    // Each read gets a channel of its own, c1, c2 and so on, so the messages of overlapping reads
    // stay apart.
    const std::string channel = "c" + std::to_string(++n);
    driver_.send("db_queries_execute_stream",
                 Json{{"connectionId", id_},
                      {"query", "SELECT @@foreign_key_checks, SLEEP(0.002) LIMIT 1"},
                      {"options", {{"queryId", channel}}},
                      {"onEvent", "__CHANNEL__:" + channel}});
    streams.push_back(n);
  };
  // Nothing is awaited inside the loop, so requests pile up and interleave. The 30 rounds send 120
  // reads and 30 truncates, of which 6 fail: rounds 4, 9, 14, 19, 24 and 29 name a table that does
  // not exist.
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 3; ++i) read_checks();
    const bool fails = round % 5 == 4;
    (fails ? missing : truncates)
        .push_back(driver_.send("tables_truncate", Json{{"connectionId", id_},
                                                        {"databaseName", database()},
                                                        {"table", fails ? "no_such_table" : "parent"},
                                                        {"options", off}}));
    read_checks();
  }
  for (int id : truncates) {
    auto answer = driver_.wait_answer(id);
    EXPECT_TRUE(answer.ok) << answer.value.dump();
  }
  for (int id : missing) EXPECT_FALSE(driver_.wait_answer(id).ok);
  int lent_with_checks_off = 0;
  for (int stream : streams) {
    auto messages = driver_.wait_channel("c" + std::to_string(stream), [](const Json& m) {
      // An error ends the wait as well as done does, so a failed read is reported by the assertion
      // below instead of being waited for in vain. A message without a type counts as neither.
      auto type = m.value("type", "");
      return type == "done" || type == "error";
    });
    ASSERT_EQ(messages.back()["type"], "done") << messages.back().dump();
    for (const auto& m : messages) {
      // The query returns a single row, so the first cell of a rows message is the setting;
      // anything but 1 means the session was lent with checks off.
      if (m["type"] == "rows" && m["data"]["rows"][0][0] != 1) ++lent_with_checks_off;
    }
  }
  EXPECT_EQ(lent_with_checks_off, 0);
}

// The parameter becomes the suffix of the test name, which googletest restricts to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Both, CatalogueThroughDriver, ::testing::Values("mysql", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quorvelin::testing
