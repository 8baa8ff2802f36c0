// A MariaDB connection driven exactly as the page drives it, through the headless
// driver: create, connect, list, read and write, stream and cancel, a session
// transaction and a plan.
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/connruntime/sshd_fixture.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"

namespace quorvelin::testing {
namespace {

// Two paths lead to the same server: the inherited exec() and rows(), and driver_, which holds its
// own connection. Tests act through one and check through the other, so a driver that misreports
// its own work is still caught.
class MariadbThroughDriver : public MariadbTest {
 protected:
  // Runs before each test: fills the table by exec(), then registers and opens the connection
  // through the driver. An ASSERT that fails here stops the test body from running, so the tests
  // can take id_ as a live connection.
  void SetUp() override {
    MariadbTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here. Without this the exec() calls below would run with no server prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20))");
    // seq_1_to_3000 is a virtual table of MariaDB's Sequence engine, with one row per number: id 1
    // becomes 'item 1', id 3000 becomes 'item 3000'. The stream and session tests count on exactly
    // 3000 rows.
    exec("INSERT INTO items SELECT seq, CONCAT('item ', seq) FROM seq_1_to_3000");
    Json config{{"type", "mariadb"},
                {"host", "127.0.0.1"},
                {"port", server().port()},
                {"database", database()},
                {"auth", {{"type", "password"}, {"username", server().user()}, {"password", server().password()}}}};
    auto created = driver_.call("connections_create",
                                Json{{"data", {{"name", "maria"}, {"type", "mariadb"}, {"config", config}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    // Creating only stores the connection and answers its id; connections_connect below needs that
    // id to open it.
    id_ = created.value["id"].get<std::string>();
    auto connected = driver_.call("connections_connect", Json{{"id", id_}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
  }

  // Must stay declared before driver_, whose initializer reads its path. Members are destroyed in
  // reverse order, so the driver also goes away before its home directory does.
  TempDir home_;
  HeadlessClient driver_{home_.path()};
  // Set by SetUp from the create answer; the tests pass it as connectionId.
  std::string id_;
};

TEST_F(MariadbThroughDriver, ListReadWriteAndExplain) {
  auto tables = driver_.call("tables_list", Json{{"connectionId", id_}, {"database", database()}});
  ASSERT_TRUE(tables.ok) << tables.value.dump();
  // The quotes are part of the search, so only a whole JSON string "items" matches and not a
  // longer name that contains it.
  EXPECT_NE(tables.value.dump().find("\"items\""), std::string::npos) << tables.value.dump();

  auto wrote = driver_.call("db_queries_execute",
                            Json{{"connectionId", id_}, {"query", "UPDATE items SET name = 'first' WHERE id = 1"}});
  ASSERT_TRUE(wrote.ok) << wrote.value.dump();
  auto read = driver_.call("db_queries_execute",
                           Json{{"connectionId", id_}, {"query", "SELECT id, name FROM items WHERE id <= 2 ORDER BY id"}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  // The filter id <= 2 leaves ids 1 and 2, and the ORDER BY fixes their places: row 0 is id 1, the
  // one just updated, and its cell 1 is the name.
  ASSERT_EQ(read.value["rows"].size(), 2u) << read.value.dump();
  EXPECT_EQ(read.value["rows"][0][1], "first");
  // The id column must carry the key mark even in a query typed by hand, not just in a table
  // listing.
  EXPECT_EQ(read.value["columns"][0]["primaryKey"], true);

  auto plan = driver_.call("db_queries_explain", Json{{"connectionId", id_}, {"query", "SELECT * FROM items WHERE id = 5"}});
  ASSERT_TRUE(plan.ok) << plan.value.dump();
  // query_block is the top-level key of the server's JSON plan, so finding it shows that a real
  // plan came back and not the rows of the statement.
  EXPECT_NE(plan.value.dump().find("query_block"), std::string::npos) << plan.value.dump();
}

TEST_F(MariadbThroughDriver, StreamIsCancelledOnItsChannel) {
  // send() returns without waiting for the answer, which leaves this thread free to cancel. At 2
  // ms of sleep a row, 3000 rows take at least 6 seconds, so the statement is still running when
  // the cancel arrives. The queryId is the handle for the cancel, and the text after
  // "__CHANNEL__:" is the name given to wait_channel.
  int stream_call = driver_.send("db_queries_execute_stream",
                             Json{{"connectionId", id_},
                                  {"query", "SELECT a.id, SLEEP(0.002) FROM items a LIMIT 3000"},
                                  {"options", {{"queryId", "q-maria"}, {"autoLimit", {{"mode", "disabled"}}}}},
                                  {"onEvent", "__CHANNEL__:m1"}});
  // Cancel once the server runs it: the rows may only reach the channel at the end.
  for (int i = 0; i < 500; ++i) {
    // This polling query contains the text SLEEP(0.002) as well and would find itself in the
    // process list. The second condition drops it, so a count other than 0 means the stream's
    // statement is running.
    auto r = rows("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%SLEEP(0.002)%' "
                  "AND info NOT LIKE '%processlist%'");
    if (r[0][0] != "0") break;
    // Up to 500 rounds of 10 ms give the statement about 5 seconds to show up; after that the test
    // goes on to the cancel anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto cancelled = driver_.call("db_queries_cancel", Json{{"queryId", "q-maria"}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  // "requested" says only that the cancel was passed on. Whether the stream really stopped is
  // judged from the channel messages below.
  EXPECT_EQ(cancelled.value["outcome"], "requested") << cancelled.value.dump();
  driver_.wait_answer(stream_call);
  // All three closing types end the wait, "done" included, so a cancel that had no effect fails on
  // the checks below instead of waiting for a message that never comes.
  auto messages = driver_.wait_channel("m1", [](const Json& m) {
    std::string type = m.value("type", "");
    return type == "done" || type == "error" || type == "cancelled";
  });
  // From here on this local hides the inherited rows() helper, which the polling loop above still
  // used.
  std::size_t rows = 0;
  for (const auto& m : messages) {
    // Rows travel in batches, so the sizes are added up; counting the messages would give too
    // small a number.
    if (m.value("type", "") == "rows") rows += m["data"]["rows"].size();
  }
  EXPECT_LT(rows, 3000u) << "the cancel must stop the stream early";
  // The row count alone does not tell how the stream ended: the last message must be an error or a
  // cancel, not a normal finish.
  EXPECT_NE(messages.back().value("type", ""), "done") << messages.back().dump();
  // The connection still answers.
  auto after = driver_.call("db_queries_execute", Json{{"connectionId", id_}, {"query", "SELECT COUNT(*) FROM items"}});
  // The cancel may end the statement but not the connection, so an ordinary query on the same id
  // has to work afterwards.
  ASSERT_TRUE(after.ok) << after.value.dump();
}

// Checks isolation from outside: the edits go through the driver's session, while rows() reads
// over a connection that is not part of that transaction and so sees committed data only.
TEST_F(MariadbThroughDriver, SessionEditIsSeenOnlyAfterCommit) {
  ASSERT_TRUE(driver_.call("sessions_create", Json{{"sessionId", "tab-m"}}).ok);
  // The session has to be tied to a connection before it can begin a transaction, since the
  // transaction lives on that connection.
  ASSERT_TRUE(driver_.call("sessions_set_connection", Json{{"sessionId", "tab-m"}, {"connectionId", id_}}).ok);
  auto begun = driver_.call("sessions_begin_transaction", Json{{"sessionId", "tab-m"}});
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  auto wrote = driver_.call("sessions_execute_query",
                            Json{{"sessionId", "tab-m"}, {"query", "DELETE FROM items WHERE id > 10"}});
  ASSERT_TRUE(wrote.ok) << wrote.value.dump();
  // The delete has already run in the session, yet an outside reader must still count all 3000
  // rows. A count of 10 here would mean the statement ran outside the transaction.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM items")[0][0], "3000") << "not visible before commit";
  ASSERT_TRUE(driver_.call("sessions_commit_transaction", Json{{"sessionId", "tab-m"}}).ok);
  // The delete spared ids 1 to 10, so 10 rows remain once it is committed.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM items")[0][0], "10");

  // The same session starts a second transaction, which also shows that the commit left it usable.
  // This one deletes everything and is rolled back, so the count has to stay at 10.
  ASSERT_TRUE(driver_.call("sessions_begin_transaction", Json{{"sessionId", "tab-m"}}).ok);
  ASSERT_TRUE(driver_.call("sessions_execute_query", Json{{"sessionId", "tab-m"}, {"query", "DELETE FROM items"}}).ok);
  ASSERT_TRUE(driver_.call("sessions_rollback_transaction", Json{{"sessionId", "tab-m"}}).ok);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM items")[0][0], "10");
  EXPECT_TRUE(driver_.call("sessions_close", Json{{"sessionId", "tab-m"}}).ok);
}

// A result marks a key only where its rows are one table's rows, each named by
// that table's primary key, as the server resolves the statement: never through a
// join, a view, a derived table or a second read of the table, nor on a computed
// column. Such a result names each plain column's stored column (database, table,
// column) as the server's result metadata gives it, aliases and any order of
// columns included, so its cells are edited as the table's are. The same marks
// whole, paged, tracked, with parameters, in a tab's session and streamed.
TEST_F(MariadbThroughDriver, ResultsMarkTheKeyOfASingleTableOnly) {
  // The second database gets its own "orders" table, so a result that names only the table would
  // be ambiguous. Its total is an INT where the first one is a DECIMAL(8,2), so values read back
  // as "42" and "5.00" also tell the two apart.
  const std::string other = server().create_database();
  exec("CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(20))");
  exec("CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT, total DECIMAL(8,2))");
  exec("CREATE TABLE order_lines (order_id INT, n INT, qty INT, PRIMARY KEY (order_id, n))");
  exec("CREATE TABLE notes (body TEXT)");
  exec("CREATE TABLE codes (code INT NOT NULL UNIQUE, label VARCHAR(9))");
  // A stored table with the name and columns of a derived table below.
  exec("CREATE TABLE shadow (id INT PRIMARY KEY, total DECIMAL(8,2))");
  exec("CREATE VIEW order_view AS SELECT id, total FROM orders");
  exec("CREATE TABLE `" + other + "`.orders (id INT PRIMARY KEY, total INT)");
  exec("INSERT INTO `" + other + "`.orders VALUES (1, 2)");
  exec("INSERT INTO customers VALUES (1, 'Ada')");
  // The ids 10 and 11 are neighbours on purpose: the self join on b.id = a.id + 1 below then
  // returns one row, id 10 with total 7.00, whose cells come from two different rows of orders.
  exec("INSERT INTO orders VALUES (10, 1, 5), (11, 1, 7)");
  exec("INSERT INTO order_lines VALUES (10, 1, 2), (10, 2, 3)");
  exec("INSERT INTO notes VALUES ('a note')");
  exec("INSERT INTO codes VALUES (1, 'one')");
  exec("INSERT INTO shadow VALUES (10, 1)");
  ASSERT_TRUE(driver_.call("sessions_create", Json{{"sessionId", "tab-k"}}).ok);
  ASSERT_TRUE(driver_.call("sessions_set_connection", Json{{"sessionId", "tab-k"}, {"connectionId", id_}}).ok);
  const std::string db = database();
  // keys and sources are matched to the result's columns by position, so both lists need one entry
  // per column of the statement.
  struct Case {
    std::string sql;
    std::vector<bool> keys;
    std::vector<std::string> sources;  // "database.table.column" per column, "" for none
  };
  // For example, "SELECT total AS amount, ID AS k, id * 2 AS twice" expects keys {false, true,
  // false} and the sources total, id and none: the alias and the capital letters do not hide the
  // stored column, while the computed one has no source. Where the rows cannot be named by a whole
  // primary key, plain columns lose their source too, as with qty and order_id of order_lines.
  const std::vector<Case> cases = {
      {"SELECT * FROM orders ORDER BY id", {true, false, false},
       {db + ".orders.id", db + ".orders.customer_id", db + ".orders.total"}},
      {"SELECT total, id FROM orders o WHERE o.total > 0", {false, true}, {db + ".orders.total", db + ".orders.id"}},
      {"SELECT total AS amount, ID AS k, id * 2 AS twice FROM orders", {false, true, false},
       {db + ".orders.total", db + ".orders.id", ""}},
      {"SELECT id, total FROM `" + other + "`.orders", {true, false}, {other + ".orders.id", other + ".orders.total"}},
      {"SELECT * FROM order_lines", {true, true, false},
       {db + ".order_lines.order_id", db + ".order_lines.n", db + ".order_lines.qty"}},
      {"SELECT qty, order_id FROM order_lines", {false, false}, {"", ""}},  // half a key names no row
      {"SELECT * FROM notes", {false}, {""}},
      {"SELECT * FROM codes", {false, false}, {"", ""}},  // a unique key is no primary key
      {"SELECT * FROM order_view", {false, false}, {"", ""}},
      {"SELECT o.id FROM orders o JOIN customers c ON c.id = o.customer_id", {false}, {""}},
      {"SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id", {false, false, false},
       {"", "", ""}},
      // The join the server drops leaves each row one row of orders.
      {"SELECT o.* FROM orders o LEFT JOIN customers c ON c.id = o.customer_id", {true, false, false},
       {db + ".orders.id", db + ".orders.customer_id", db + ".orders.total"}},
      // Each column of one table, but from two of its rows.
      {"SELECT a.id, b.total FROM orders a JOIN orders b ON b.id = a.id + 1", {false, false}, {"", ""}},
      {"SELECT a.id, a.total FROM orders a JOIN orders b ON b.id = a.id", {false, false}, {"", ""}},
      {"SELECT o.id FROM orders o, customers c", {false}, {""}},
      {"SELECT id + 0 AS id, total FROM orders", {false, false}, {"", ""}},
      {"SELECT o.* FROM orders o WHERE o.id IN (SELECT id FROM orders)", {false, false, false}, {"", "", ""}},
      {"SELECT id FROM orders UNION ALL SELECT id FROM orders", {false}, {""}},
      {"SELECT id, total FROM (SELECT * FROM orders) d", {false, false}, {"", ""}},
      {"SELECT id, total FROM (SELECT * FROM orders LIMIT 5) d", {false, false}, {"", ""}},
      {"SELECT id, total FROM (SELECT id, total FROM orders) shadow", {false, false}, {"", ""}},
      {"WITH c AS (SELECT * FROM orders) SELECT id, total FROM c", {false, false}, {"", ""}},
  };
  const Json tab = {{"sessionId", "tab-k"}, {"tabId", "tab-k"}};
  // Counts across all cases so that no query id or channel name repeats. Each case uses four
  // numbers: the first takes t1 and t2 for its tracked runs, then k3 and k4 for its streams.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    struct Run {
      const char* how;
      Json options;
    };
    // The same statement goes through each combination that matters: with and without a page, a
    // query id and a tab's session. The marks must not depend on the way a query is run.
    const std::vector<Run> runs = {
        {"one call, paged", Json::object()},
        {"one call, whole", {{"autoLimit", {{"mode", "disabled"}}}}},
        {"tracked, paged", {{"queryId", "t" + std::to_string(++n)}}},
        {"in a tab's session", tab},
        {"tracked, in a tab's session", {{"queryId", "t" + std::to_string(++n)}, {"sessionId", "tab-k"}, {"tabId", "tab-k"}}},
        {"in a tab's session, whole", {{"sessionId", "tab-k"}, {"tabId", "tab-k"}, {"autoLimit", {{"mode", "disabled"}}}}},
    };
    for (const auto& run : runs) {
      auto read = driver_.call("db_queries_execute", Json{{"connectionId", id_}, {"query", c.sql}, {"options", run.options}});
      ASSERT_TRUE(read.ok) << run.how << ": " << read.value.dump();
      // Whole lists are compared, so a missing or an extra column fails as well as a wrong mark.
      EXPECT_EQ(key_marks(read.value["columns"]), c.keys) << run.how;
      EXPECT_EQ(column_sources(read.value["columns"]), c.sources) << run.how;
    }
    // In a tab's session the stream runs as one call; without one and without a
    // row limit it streams row by row from the server.
    for (const bool session : {true, false}) {
      // The name serves as both query id and channel, and it is new for each run, so the wait
      // below cannot be satisfied by messages of an earlier stream.
      const std::string channel = "k" + std::to_string(++n);
      Json options{{"queryId", channel}, {"autoLimit", {{"mode", "disabled"}}}};
      if (session) options["sessionId"] = "tab-k";
      const int call = driver_.send("db_queries_execute_stream", Json{{"connectionId", id_}, {"query", c.sql},
                                                                      {"options", options},
                                                                      {"onEvent", "__CHANNEL__:" + channel}});
      // Nothing cancels these streams, so "done" and "error" are the only endings waited for.
      auto messages = driver_.wait_channel(channel, [](const Json& m) {
        auto type = m.value("type", "");
        return type == "done" || type == "error";
      });
      ASSERT_TRUE(driver_.wait_answer(call).ok);
      ASSERT_FALSE(messages.empty());
      // The columns arrive in the "meta" message, which has to come before any rows, since the
      // receiver needs them to read the rows.
      ASSERT_EQ(messages.front()["type"], "meta") << messages.front().dump();
      EXPECT_EQ(key_marks(messages.front()["data"]["columns"]), c.keys) << "streamed, session " << session;
      EXPECT_EQ(column_sources(messages.front()["data"]["columns"]), c.sources) << "streamed, session " << session;
    }
  }

  // Bound parameters reach the plan as they reach the statement, pooled and in a tab's session.
  for (const bool session : {false, true}) {
    SCOPED_TRACE(session ? "bound, in a tab's session" : "bound");
    // The braces build a list with one object, {"name": "id", "value": 10}, which fills the single
    // ? of the statement.
    Json options{{"params", {{{"name", "id"}, {"value", 10}}}}};
    // Adds the tab's sessionId and tabId to the options and keeps the params, so both rounds bind
    // the same value.
    if (session) options.update(tab);
    auto bound = driver_.call("db_queries_execute", Json{{"connectionId", id_}, {"query", "SELECT id, total FROM orders WHERE id = ?"},
                                                         {"options", options}});
    ASSERT_TRUE(bound.ok) << bound.value.dump();
    // The INT arrives as a JSON number, while the DECIMAL arrives as the text "5.00", which keeps
    // its two decimals.
    EXPECT_EQ(bound.value["rows"], Json::parse(R"([[10,"5.00"]])")) << bound.value.dump();
    EXPECT_EQ(column_sources(bound.value["columns"]), (std::vector<std::string>{db + ".orders.id", db + ".orders.total"}));
    EXPECT_EQ(key_marks(bound.value["columns"]), (std::vector<bool>{true, false}));
  }

  // Inside the tab's open transaction the lookups leave it as it was: its own change
  // is seen, nothing is committed, and what the statement left (FOUND_ROWS) is its own.
  const auto in_tab = [&](const std::string& sql) {
    return driver_.call("db_queries_execute", Json{{"connectionId", id_}, {"query", sql},
                                                   {"options", {{"sessionId", "tab-k"}, {"tabId", "tab-k"},
                                                                {"autoLimit", {{"mode", "disabled"}}}}}});
  };
  ASSERT_TRUE(driver_.call("sessions_begin_transaction", Json{{"sessionId", "tab-k"}}).ok);
  ASSERT_TRUE(in_tab("UPDATE orders SET total = 99 WHERE id = 10").ok);
  // Two orders match but LIMIT 1 returns one, and SQL_CALC_FOUND_ROWS makes the server remember
  // the 2. The total of 99.00 is the tab's own uncommitted change.
  auto held = in_tab("SELECT SQL_CALC_FOUND_ROWS id, total FROM orders ORDER BY id LIMIT 1");
  ASSERT_TRUE(held.ok) << held.value.dump();
  EXPECT_EQ(held.value["rows"], Json::parse(R"([[10,"99.00"]])")) << held.value.dump();
  EXPECT_EQ(column_sources(held.value["columns"]), (std::vector<std::string>{db + ".orders.id", db + ".orders.total"}));
  // FOUND_ROWS() speaks of the last SELECT on the same server connection. A lookup for the key
  // marks that ran there after the statement would replace the 2 with its own count.
  auto found = in_tab("SELECT FOUND_ROWS()");
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value["rows"], Json::parse("[[2]]")) << found.value.dump();
  // Read from outside the transaction, the total must still be 5.00; seeing 99.00 here would mean
  // that something had committed the tab's change.
  EXPECT_EQ(rows("SELECT total FROM orders WHERE id = 10")[0][0], "5.00") << "the transaction stays open";

  // The tab's temporary table hides the stored one of that name: its rows are no
  // rows of orders.
  ASSERT_TRUE(in_tab("CREATE TEMPORARY TABLE orders (id INT PRIMARY KEY, total INT)").ok);
  ASSERT_TRUE(in_tab("INSERT INTO orders VALUES (10, 1)").ok);
  auto hidden = in_tab("SELECT id, total FROM orders");
  ASSERT_TRUE(hidden.ok) << hidden.value.dump();
  EXPECT_EQ(hidden.value["rows"], Json::parse("[[10,1]]")) << hidden.value.dump();
  EXPECT_EQ(column_sources(hidden.value["columns"]), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(key_marks(hidden.value["columns"]), (std::vector<bool>{false, false}));
  // A rollback does not remove a temporary table, so it is dropped by hand. The word TEMPORARY
  // keeps the statement from ever touching the stored orders.
  ASSERT_TRUE(in_tab("DROP TEMPORARY TABLE orders").ok);
  ASSERT_TRUE(driver_.call("sessions_rollback_transaction", Json{{"sessionId", "tab-k"}}).ok);
  // The rollback undoes the update to 99, which also shows that neither the lookups nor the
  // temporary table had ended the transaction.
  EXPECT_EQ(rows("SELECT total FROM orders WHERE id = 10")[0][0], "5.00");

  // A cell of an aliased result saved as the page saves it: its stored column, the
  // row named by the stored key value, and no other row.
  auto shown = driver_.call("db_queries_execute", Json{{"connectionId", id_},
                                                       {"query", "SELECT total AS amount, id AS k FROM `" + other + "`.orders"}});
  ASSERT_TRUE(shown.ok) << shown.value.dump();
  const Json& columns = shown.value["columns"];
  ASSERT_EQ(column_sources(columns), (std::vector<std::string>{other + ".orders.total", other + ".orders.id"}));
  // Built from the answer alone: columns[1] gives the database, the table and the key column, row
  // 0 gives the key value, and columns[0] gives the column to change. It comes to: in the other
  // database's orders, set total to 42 where id is 1.
  auto saved = driver_.call("rows_update", Json{{"connectionId", id_}, {"databaseName", columns[1]["source"]["schema"]},
                                                {"table", columns[1]["source"]["table"]},
                                                {"primaryKey", {{columns[1]["source"]["column"], shown.value["rows"][0][1]}}},
                                                {"data", {{columns[0]["source"]["column"], 42}}}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(rows("SELECT id, total FROM `" + other + "`.orders"),
            (std::vector<std::vector<std::optional<std::string>>>{{"1", "42"}}));
  // The first database's orders must be unchanged, which shows that the save followed the database
  // in the source and not the connection's default.
  EXPECT_EQ(rows("SELECT id, total FROM orders ORDER BY id"),
            (std::vector<std::vector<std::optional<std::string>>>{{"10", "5.00"}, {"11", "7.00"}}));
  server().drop_database(other);
}

// A page wraps the statement in a derived table, which the server refuses when two
// columns share a name: each way the page runs a query answers the statement's
// own rows under its own names, and a fault inside the statement stays its own.
TEST_F(MariadbThroughDriver, ColumnsOfOneNameReadAsTheStatementAnswers) {
  exec("CREATE TABLE tags (id INT PRIMARY KEY, item_id INT, label TEXT)");
  exec("INSERT INTO tags VALUES (7, 1, 'red'), (8, 2, 'blue'), (9, 3, 'gray')");
  ASSERT_TRUE(driver_.call("sessions_create", Json{{"sessionId", "tab-d"}}).ok);
  ASSERT_TRUE(driver_.call("sessions_set_connection", Json{{"sessionId", "tab-d"}, {"connectionId", id_}}).ok);
  // Three of the four names clash: "id" appears twice, and "ID" equals it for the server, which
  // compares column names without regard to case. Each tag belongs to the item with the same
  // position, so tag 7 joins item 1, 8 joins 2 and 9 joins 3.
  const char* sql = "SELECT i.id, t.ID, t.label, i.id FROM items i JOIN tags t ON t.item_id = i.id ORDER BY t.id";
  // In tag order, offset 1 skips tag 7 and the limit of 2 keeps tags 8 and 9, which gives the rows
  // [2, 8, "blue", 2] and [3, 9, "gray", 3] expected below.
  const Json page = {{"autoLimit", {{"mode", "explicit"}, {"value", 2}}}, {"offset", 1}};
  struct Case {
    const char* name;
    Json options;
    bool in_transaction;
  };
  // Both variants start as copies of the page options, so the three cases differ only in how the
  // query is run and must give the same rows.
  Json tracked = page;
  tracked["queryId"] = "dup-1";
  Json session = page;
  session["sessionId"] = "tab-d";
  session["tabId"] = "tab-d";
  const std::vector<Case> cases = {
      {"page", page, false}, {"tracked page", tracked, false}, {"page in a transaction", session, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the session case needs a transaction. It is opened before the first read and rolled
    // back after the failing statement, so both queries run inside it.
    if (c.in_transaction) { ASSERT_TRUE(driver_.call("sessions_begin_transaction", Json{{"sessionId", "tab-d"}}).ok); }
    auto read = driver_.call("db_queries_execute", Json{{"connectionId", id_}, {"query", sql}, {"options", c.options}});
    ASSERT_TRUE(read.ok) << read.value.dump();
    std::vector<std::string> names;
    for (const auto& column : read.value["columns"]) names.push_back(column["name"]);
    // The names are compared with their case and their repeats: a renamed column such as a
    // numbered "id" would fail here.
    EXPECT_EQ(names, (std::vector<std::string>{"id", "ID", "label", "id"})) << read.value.dump();
    EXPECT_EQ(read.value["rows"], Json::parse(R"([[2,8,"blue",2],[3,9,"gray",3]])")) << read.value.dump();
    // This statement has both faults at once, two columns named id and one that does not exist.
    // The error must be about t.nope, which the user wrote, and not about the duplicate name,
    // which matters only to the page's wrapping.
    auto broken = driver_.call("db_queries_execute",
                               Json{{"connectionId", id_}, {"query", "SELECT i.id, t.id, t.nope FROM items i JOIN tags t"},
                                    {"options", c.options}});
    ASSERT_FALSE(broken.ok);
    EXPECT_NE(broken.value.dump().find("Unknown column 't.nope'"), std::string::npos) << broken.value.dump();
    if (c.in_transaction) { ASSERT_TRUE(driver_.call("sessions_rollback_transaction", Json{{"sessionId", "tab-d"}}).ok); }
  }
}

// Both databases hold a table "events"; only the other one has "amount". The
// column check of an edit or a filter reads the grid's database, also after the
// connection switched its default.
TEST_F(MariadbThroughDriver, ColumnChecksReadTheGridsOwnDatabase) {
  const std::string other = server().create_database();
  exec("CREATE TABLE events (id INT PRIMARY KEY, name VARCHAR(20))");
  exec("INSERT INTO events VALUES (1, 'home')");
  exec("CREATE TABLE `" + other + "`.events (id INT PRIMARY KEY, name VARCHAR(20), amount INT)");
  exec("INSERT INTO `" + other + "`.events VALUES (1, 'there', 10), (2, 'second', 20)");
  // Changes the amount of row 1 in the given database's events; only the database name varies, so
  // the column check has nothing else to tell the two tables apart.
  const auto update = [&](const std::string& db, int amount) {
    return driver_.call("rows_update", Json{{"connectionId", id_}, {"databaseName", db}, {"table", "events"},
                                            {"primaryKey", {{"id", 1}}}, {"data", {{"amount", amount}}}});
  };
  // Asks for rows with an amount of at least 20. In the other database that is just row 2, because
  // row 1 holds 11 at that moment.
  const auto filtered = [&](const std::string& db) {
    return driver_.call("rows_list", Json{{"connectionId", id_}, {"databaseName", db}, {"table", "events"},
                                          {"filters", Json::parse(R"([["amount", ">=", 20]])")}});
  };
  // The first round runs with the test's own database as the connection's default, the second with
  // the other one. The answers must be the same, as each call names its database.
  for (const char* when : {"before a switch", "after switching to the other database"}) {
    SCOPED_TRACE(when);
    auto saved = update(other, 11);
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    auto listed = filtered(other);
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value["rows"].size(), 1u) << listed.value.dump();
    // Both calls are made before the first check, one edit and one filter on the table that has no
    // amount. database() still names the first database after the switch, which happens in the
    // driver only.
    for (auto refused : {update(database(), 1), filtered(database())}) {
      ASSERT_FALSE(refused.ok) << refused.value.dump();
      EXPECT_EQ(refused.value["message"], R"(Unknown column "amount" in table "events")") << refused.value.dump();
    }
    // Still 11 after the refused edit, which carried the value 1, so that edit did not land in the
    // other database's table of the same name.
    EXPECT_EQ(rows("SELECT amount FROM `" + other + "`.events WHERE id = 1")[0][0], "11");
    // Puts the starting value back, so that in the second round the 11 can only come from that
    // round's own update.
    exec("UPDATE `" + other + "`.events SET amount = 10 WHERE id = 1");
    // The switch comes at the end of the first round, so the second repeats the same calls with
    // the default changed.
    if (std::string(when) == "before a switch") {
      auto switched = driver_.call("connections_switch_database", Json{{"connectionId", id_}, {"databaseName", other}});
      ASSERT_TRUE(switched.ok) << switched.value.dump();
    }
  }
  EXPECT_EQ(rows("SELECT id, name FROM events"), (std::vector<std::vector<std::optional<std::string>>>{{"1", "home"}}));
  server().drop_database(other);
}


// The same connection through a real OpenSSH server's port forwarding.
struct TunnelWorld {
  TempDir dir;
  std::unique_ptr<SshdServer> sshd;
  std::filesystem::path key;
};
// Shared by the suite's tests and left null when the machine has no OpenSSH server; a test has to
// check it before use.
TunnelWorld* tunnel_world = nullptr;

class MariadbThroughTunnel : public MariadbTest {
 protected:
  // Runs once for the suite, as one key pair and one SSH server are enough for it. Without the
  // programs it fails in CI, so the tunnel cannot go untested there unnoticed; elsewhere it
  // returns and the test skips itself.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/sbin/sshd") || find_program("ssh-keygen").empty()) {
      if (running_in_ci()) FAIL() << "openssh-server is required in CI";
      return;
    }
    tunnel_world = new TunnelWorld();
    // Comes before the key and the server are made, since both put their files in this directory.
    hand_over(tunnel_world->dir.path(), unprivileged_user());
    tunnel_world->key = tunnel_world->dir / "id";
    keygen(tunnel_world->key, "ed25519", "", tunnel_world->dir / "keygen.log");
    // ssh-keygen writes the public half beside the private key with ".pub" added. The server is
    // given that half, while the connection's config names the private file.
    tunnel_world->sshd =
        std::make_unique<SshdServer>(tunnel_world->dir / "sshd", read_text(tunnel_world->key.string() + ".pub"), true);
  }
  static void TearDownTestSuite() {
    delete tunnel_world;
    // Cleared so that no later code can take the deleted world for a live one.
    tunnel_world = nullptr;
  }
};

TEST_F(MariadbThroughTunnel, ConnectsListsAndWritesThroughTheTunnel) {
  if (tunnel_world == nullptr) GTEST_SKIP() << "no openssh-server here";
  exec("CREATE TABLE via_ssh (id INT PRIMARY KEY)");
  TempDir home;
  std::filesystem::create_directories(home.path() / ".ssh");
  std::ofstream(home.path() / ".ssh" / "known_hosts")
      << "[127.0.0.1]:" << tunnel_world->sshd->port() << " " << tunnel_world->sshd->host_public_key() << "\n";
  // HOME is set to the directory just prepared, so that the driver finds this known_hosts and not
  // that of the user running the tests.
  HeadlessClient driver(home.path(), {"HOME=" + home.path().string()});
  // The outer host and port are the database as the SSH server reaches it; those inside sshTunnel
  // are the SSH server itself. Each side has its own login: a password for the database, a private
  // key for SSH.
  Json config{{"type", "mariadb"},
              {"host", "127.0.0.1"},
              {"port", server().port()},
              {"database", database()},
              {"auth", {{"type", "password"}, {"username", server().user()}, {"password", server().password()}}},
              {"sshTunnel",
               {{"enabled", true},
                {"host", "127.0.0.1"},
                {"port", tunnel_world->sshd->port()},
                {"username", tunnel_world->sshd->login()},
                {"authMethod", "privateKey"},
                {"privateKeyPath", tunnel_world->key.string()}}}};
  auto created =
      driver.call("connections_create", Json{{"data", {{"name", "tunnelled"}, {"type", "mariadb"}, {"config", config}}}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  std::string id = created.value["id"].get<std::string>();
  auto connected = driver.call("connections_connect", Json{{"id", id}});
  ASSERT_TRUE(connected.ok) << connected.value.dump();
  // The database is on this same machine, so a direct connection would succeed too. The server's
  // log line about the accepted key is what shows that the driver logged in over SSH.
  EXPECT_TRUE(tunnel_world->sshd->logged("Accepted publickey")) << tunnel_world->sshd->log();

  auto tables = driver.call("tables_list", Json{{"connectionId", id}, {"database", database()}});
  ASSERT_TRUE(tables.ok) << tables.value.dump();
  EXPECT_NE(tables.value.dump().find("\"via_ssh\""), std::string::npos) << tables.value.dump();
  auto wrote = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", "INSERT INTO via_ssh VALUES (7)"}});
  ASSERT_TRUE(wrote.ok) << wrote.value.dump();
  // The row went in through the tunnel and is read back without it, so it really reached the
  // server.
  EXPECT_EQ(rows("SELECT id FROM via_ssh")[0][0], "7");
  ASSERT_TRUE(driver.call("connections_disconnect", Json{{"id", id}}).ok);
}

// Connector/C starts at the first MariaDB connection, not at start-up: several
// connections racing to be that first one, on the driver's worker threads, all
// connect and read.
TEST_F(MariadbTest, ConnectionsRacingToBeTheFirstAllWork) {
  exec("CREATE TABLE firsts (id INT PRIMARY KEY)");
  exec("INSERT INTO firsts VALUES (1), (2)");
  TempDir home;
  HeadlessClient driver(home.path());
  Json config{{"type", "mariadb"},
              {"host", "127.0.0.1"},
              {"port", server().port()},
              {"database", database()},
              {"auth", {{"type", "password"}, {"username", server().user()}, {"password", server().password()}}}};
  std::vector<std::string> ids;
  // Only registers the four connections; none is opened here, so the first connect is still to
  // come.
  for (int i = 0; i < 4; ++i) {
    auto created = driver.call("connections_create",
                               Json{{"data", {{"name", "maria-" + std::to_string(i)}, {"type", "mariadb"}, {"config", config}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    ids.push_back(created.value["id"].get<std::string>());
  }
  std::vector<int> calls;
  // All four connects are sent before any answer is awaited. Using call() here would finish one
  // before the next began, and there would be no race.
  for (const auto& id : ids) calls.push_back(driver.send("connections_connect", Json{{"id", id}}));
  for (int call : calls) {
    auto connected = driver.wait_answer(call);
    // EXPECT and not ASSERT, so the answers of all four are collected and a failure shows how many
    // of the connections were hit.
    EXPECT_TRUE(connected.ok) << connected.value.dump();
  }
  for (const auto& id : ids) {
    auto read = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT id FROM firsts ORDER BY id"}});
    ASSERT_TRUE(read.ok) << read.value.dump();
    ASSERT_EQ(read.value["rows"].size(), 2u) << read.value.dump();
    // Row 1 is the second row in id order, so it holds 2; each connection has to read real data,
    // not just report that it is open.
    EXPECT_EQ(read.value["rows"][1][0], 2) << read.value.dump();
  }
  // The driver must also end normally after the race: an exit code other than 0 fails the test and
  // prints its error output.
  EXPECT_EQ(driver.close_and_wait(), 0) << driver.stderr_text();
}

// A server connection that names no database: it connects, lists the server's
// databases, runs statements with no default database, and reads a table once it
// names the database.
TEST_F(MariadbTest, ConnectsWithoutADatabaseAndListsTheServersDatabases) {
  exec("CREATE TABLE placed (id INT PRIMARY KEY)");
  exec("INSERT INTO placed VALUES (41)");
  TempDir home;
  HeadlessClient driver(home.path());
  // Both connection types talk to the same MariaDB server and have to behave alike when no
  // database is given.
  for (const char* type : {"mariadb", "mysql"}) {
    SCOPED_TRACE(type);
    // There is no "database" entry at all, which is the case under test; the other configs in
    // these tests name one.
    Json config{{"type", type},
                {"host", "127.0.0.1"},
                {"port", server().port()},
                {"auth", {{"type", "password"}, {"username", server().user()}, {"password", server().password()}}}};
    auto created = driver.call("connections_create",
                               Json{{"data", {{"name", std::string("server-") + type}, {"type", type}, {"config", config}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const auto id = created.value["id"].get<std::string>();
    auto connected = driver.call("connections_connect", Json{{"id", id}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
    auto listed = driver.call("databases_list", Json{{"connectionId", id}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    std::vector<std::string> names = listed.value.get<std::vector<std::string>>();
    EXPECT_NE(std::find(names.begin(), names.end(), database()), names.end()) << listed.value.dump();
    auto current = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT DATABASE() AS d, 1 AS one"}});
    ASSERT_TRUE(current.ok) << current.value.dump();
    // DATABASE() is NULL when a connection has no default database. The constant 1 beside it shows
    // that the row itself was read properly.
    EXPECT_TRUE(current.value["rows"][0][0].is_null()) << current.value.dump();
    EXPECT_EQ(current.value["rows"][0][1], 1) << current.value.dump();
    auto unqualified = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT id FROM placed"}});
    // With no default database the server cannot resolve the bare name "placed" and must refuse; a
    // success would mean that the driver had quietly picked a database.
    EXPECT_FALSE(unqualified.ok) << unqualified.value.dump();
    auto qualified = driver.call("db_queries_execute",
                                 Json{{"connectionId", id}, {"query", "SELECT id FROM `" + database() + "`.placed"}});
    ASSERT_TRUE(qualified.ok) << qualified.value.dump();
    EXPECT_EQ(qualified.value["rows"][0][0], 41) << qualified.value.dump();
    // A run for one database (a tab opened on it) resolves unqualified names there,
    // and leaves the connection itself without a default database.
    auto picked = driver.call("db_queries_execute", Json{{"connectionId", id},
                                                         {"query", "SELECT DATABASE(), id FROM placed"},
                                                         {"options", {{"database", database()}}}});
    ASSERT_TRUE(picked.ok) << picked.value.dump();
    // The database option applies to this run: DATABASE() reports it, and the bare name that was
    // refused above now finds the row 41.
    EXPECT_EQ(picked.value["rows"][0][0], database()) << picked.value.dump();
    EXPECT_EQ(picked.value["rows"][0][1], 41) << picked.value.dump();
    auto still = driver.call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT DATABASE()"}});
    ASSERT_TRUE(still.ok) << still.value.dump();
    // Asked again without the option, the answer must be NULL, so the run before did not leave its
    // database behind on a connection that later queries use.
    EXPECT_TRUE(still.value["rows"][0][0].is_null()) << still.value.dump();
  }
  EXPECT_EQ(driver.close_and_wait(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace quorvelin::testing
