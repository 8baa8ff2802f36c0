// A PostgreSQL connection driven exactly as the page drives it, through the
// headless driver, against the real server started by the tests.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

// Runs queries, streams, tab sessions and failing statements through the headless driver against a
// table of 1500 rows. create() saves and opens a connection, with extra settings where a test
// needs them. A stream takes three steps: send() starts the call without waiting for its end,
// wait_channel() collects messages up to "done" or "error", and wait_answer() takes the answer of
// the call itself. rows() reads outside the driver and so sees committed data only. The TLS test
// at the end uses no fixture and starts a server of its own.
class PgThroughDriver : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE items (id int PRIMARY KEY, name text NOT NULL)");
    // Ids run from 1 to 1500 without a gap, so a test can check order and completeness by
    // counting. The number is three times the 500 rows expected of a page and of the auto-limit
    // from the settings.
    exec("INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 1500) g");
    driver_ = std::make_unique<HeadlessClient>(home_.path());
  }

  // The extra keys are copied last and so replace a default of the same name. Each call makes a
  // further connection in the same driver, which lets one test hold a writable and a read-only
  // one.
  std::string create(const std::string& name, Json data_extra = Json::object()) {
    Json data = {{"name", name}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}};
    for (auto& [key, value] : data_extra.items()) data[key] = value;
    return save_and_connect(*driver_, data);
  }

  // Must stay ahead of driver_: members are destroyed in reverse order, so the directory goes
  // after the driver that was given its path.
  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
};

TEST_F(PgThroughDriver, ExecuteExplainAndStreamCancelledMidway) {
  const std::string id = create("pg");
  auto result = driver_->call("db_queries_execute",
                              Json{{"connectionId", id}, {"query", "SELECT id, name FROM items WHERE id <= 2 ORDER BY id"}});
  ASSERT_TRUE(result.ok) << result.value.dump();
  EXPECT_EQ(result.value["rows"], Json::parse(R"([[1,"item 1"],[2,"item 2"]])"));
  EXPECT_EQ(result.value["columns"][0]["type"], "INT4");
  EXPECT_EQ(result.value["columns"][0]["primaryKey"], true);

  auto plan = driver_->call("db_queries_explain", Json{{"connectionId", id}, {"query", "SELECT * FROM items"}});
  ASSERT_TRUE(plan.ok) << plan.value.dump();
  EXPECT_EQ(plan.value["format"], "json");
  EXPECT_EQ(plan.value["tree"]["label"], "Seq Scan");

  // At 10 ms a row, 100000 rows need about 1000 seconds, so the statement cannot finish before the
  // cancel. The auto-limit is off because it would cut the run short.
  const int stream = driver_->send("db_queries_execute_stream",
                                   Json{{"connectionId", id},
                                        {"query", "SELECT g, pg_sleep(0.01) FROM generate_series(1, 100000) g"},
                                        {"options", {{"queryId", "stream-1"}, {"autoLimit", {{"mode", "disabled"}}}}},
                                        {"onEvent", "__CHANNEL__:s1"}});
  // Cancel once the statement runs on the server.
  bool running = false;
  // Polls for at most 20 seconds. A cancel sent before the statement has reached the server would
  // test something else, so the test goes on only once it is seen running.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !running && std::chrono::steady_clock::now() < end;) {
    // This probe contains the searched text itself, so its own backend is left out; otherwise the
    // count would never be zero. The state filter drops idle sessions that merely ran such a
    // statement last.
    running = rows("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(0.01)%' AND state = 'active' "
                   "AND pid <> pg_backend_pid()")[0][0] != "0";
    if (!running) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(running);
  auto cancelled = driver_->call("db_queries_cancel", Json{{"queryId", "stream-1"}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  // The outcome says only that the cancel was asked for. That it took effect shows in the stream,
  // which has to end in an error.
  EXPECT_EQ(cancelled.value["outcome"], "requested") << cancelled.value.dump();
  // Stops at either ending, so a stream that wrongly completes fails the check below instead of
  // keeping the test waiting.
  auto messages = driver_->wait_channel("s1", [](const Json& m) {
    auto type = m.value("type", "");
    return type == "done" || type == "error";
  });
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error") << messages.back().dump();
  // Waits for the call to be over before the connection is used again. The answer is not judged,
  // since the error on the channel is what counts here.
  driver_->wait_answer(stream);
  // The same connection must still serve statements after a cancelled stream.
  auto after = driver_->call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT count(*) FROM items"}});
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(after.value["rows"][0][0], 1500);
}

// A read with no row limit of its own and no auto-limit streams in 500-row
// pages instead of arriving as one message built from the whole result; with
// the auto-limit on it is cut as statement execution cuts it.
TEST_F(PgThroughDriver, UnlimitedStreamArrivesInPagesAndTheAutoLimitStillCuts) {
  const std::string id = create("pg");
  struct Case {
    const char* name;
    Json options;
    std::size_t rows;
    // True where several pages are expected, false where all the rows must come in a single
    // message.
    bool streamed;
  };
  const std::vector<Case> cases = {
      {"auto-limit disabled", {{"queryId", "u1"}, {"autoLimit", {{"mode", "disabled"}}}}, 1500, true},
      {"auto-limit from the settings", {{"queryId", "u2"}}, 500, false},
      {"explicit auto-limit", {{"queryId", "u3"}, {"autoLimit", {{"mode", "explicit"}, {"value", 20}}}}, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query id doubles as the channel name, so the messages of one case cannot mix with those
    // of another.
    const std::string channel = c.options["queryId"].get<std::string>();
    const int call = driver_->send("db_queries_execute_stream", Json{{"connectionId", id},
                                                                     {"query", "SELECT id, name FROM items ORDER BY id"},
                                                                     {"options", c.options},
                                                                     {"onEvent", "__CHANNEL__:" + channel}});
    auto messages = driver_->wait_channel(channel, [](const Json& m) {
      auto type = m.value("type", "");
      return type == "done" || type == "error";
    });
    ASSERT_TRUE(driver_->wait_answer(call).ok);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front()["type"], "meta");
    ASSERT_EQ(messages.back()["type"], "done") << messages.back().dump();
    std::vector<std::size_t> pages;
    // The id expected next. The query orders by id from 1, so a lost, repeated or swapped row
    // fails at once, and after the loop next - 1 is the number of rows seen: 1501 - 1 = 1500 for
    // the uncut case.
    std::int64_t next = 1;
    for (const auto& m : messages) {
      if (m["type"] != "rows") continue;
      pages.push_back(m["data"]["rows"].size());
      for (const auto& row : m["data"]["rows"]) ASSERT_EQ(row[0], next++) << "rows lost or out of order";
    }
    EXPECT_EQ(static_cast<std::size_t>(next - 1), c.rows);
    EXPECT_EQ(messages.back()["data"]["totalStreamed"], c.rows) << messages.back().dump();
    if (c.streamed) {
      // 1500 rows in pages of at most 500 need at least three pages.
      EXPECT_GT(pages.size(), 2u);
      EXPECT_LE(*std::max_element(pages.begin(), pages.end()), 500u);
    } else {
      // The braces make a vector of one element with the value c.rows, not c.rows elements:
      // exactly one message that holds all the rows.
      EXPECT_EQ(pages, std::vector<std::size_t>{c.rows});
    }
  }
}

// The editor marks a failed statement where the server says the fault is: the
// server's 1-based character position reaches the page as the context entry
// "position", counted in the text the user wrote even when the run was paged.
// A result marks a key only where its rows are one table's rows, each named by
// that table's primary key: never through a join, a view or a second read of the
// table, nor on a computed column. Such a result names each plain column's stored
// column (schema, table, column) as the server resolved it, aliases and any order
// of columns included, so its cells are edited as the table's are. The same marks
// whether the statement runs as one call, streamed, or in a tab's session.
TEST_F(PgThroughDriver, ResultsMarkTheKeyOfASingleTableOnly) {
  exec("CREATE TABLE customers (id int PRIMARY KEY, name text)");
  exec("CREATE TABLE orders (id int PRIMARY KEY, customer_id int REFERENCES customers, total numeric)");
  // The key spans two columns, so a result names a row only if it holds both order_id and n.
  exec("CREATE TABLE lines (order_id int, n int, qty int, PRIMARY KEY (order_id, n))");
  exec("CREATE TABLE notes (body text); INSERT INTO notes VALUES ('a note')");
  // Shares its table name with public.orders, so a source with the wrong schema would show.
  exec("CREATE SCHEMA shop; CREATE TABLE shop.orders (id int PRIMARY KEY, total numeric); INSERT INTO shop.orders VALUES (1, 2)");
  exec("CREATE VIEW order_view AS SELECT id, total FROM orders");
  // Customers go first because orders refers to them. The two orders have neighbouring ids, 10 and
  // 11, so the self-join on a.id + 1 really pairs two different rows.
  exec("INSERT INTO customers VALUES (1, 'Ada'); INSERT INTO orders VALUES (10, 1, 5), (11, 1, 7)");
  exec("INSERT INTO lines VALUES (10, 1, 2), (10, 2, 3)");
  const std::string id = create("pg");
  // The session has to exist and have its connection before a statement can name it in its
  // options.
  ASSERT_TRUE(driver_->call("sessions_create", Json{{"sessionId", "tab-k"}}).ok);
  ASSERT_TRUE(driver_->call("sessions_set_connection", Json{{"sessionId", "tab-k"}, {"connectionId", id}}).ok);

  struct Case {
    const char* sql;
    // One flag per result column, in the order of the result.
    std::vector<bool> keys;
    std::vector<std::string> sources;  // "schema.table.column" per column, "" for none
  };
  // Sources depend on the whole key being present. With total, id and id * 2 the first two are
  // named and the computed one is "", because id still identifies the row. In id + 0 AS id the key
  // is only a look-alike, so total loses its source as well. The same holds for qty and order_id,
  // where n is missing.
  const std::vector<Case> cases = {
      {"SELECT * FROM orders ORDER BY id", {true, false, false},
       {"public.orders.id", "public.orders.customer_id", "public.orders.total"}},
      {"SELECT total, id FROM public.orders o WHERE o.total > 0", {false, true}, {"public.orders.total", "public.orders.id"}},
      {"SELECT total AS amount, id AS k, id * 2 AS twice FROM orders", {false, true, false},
       {"public.orders.total", "public.orders.id", ""}},
      {"SELECT id, total FROM shop.orders", {true, false}, {"shop.orders.id", "shop.orders.total"}},
      // The server resolves what a parser of ours need not read.
      {"WITH c AS (SELECT * FROM orders) SELECT id, total FROM c", {true, false},
       {"public.orders.id", "public.orders.total"}},
      {"SELECT * FROM lines", {true, true, false}, {"public.lines.order_id", "public.lines.n", "public.lines.qty"}},
      {"SELECT qty, order_id FROM lines", {false, false}, {"", ""}},  // half a key names no row
      {"SELECT * FROM notes", {false}, {""}},
      {"SELECT * FROM order_view", {false, false}, {"", ""}},
      {"SELECT o.id FROM orders o JOIN customers c ON c.id = o.customer_id", {false}, {""}},
      {"SELECT o.id, c.id, c.name FROM orders o JOIN customers c ON c.id = o.customer_id", {false, false, false},
       {"", "", ""}},
      // Each column of one table, but from two of its rows.
      {"SELECT a.id, b.total FROM orders a JOIN orders b ON b.id = a.id + 1", {false, false}, {"", ""}},
      {"SELECT o.id FROM orders o, customers c", {false}, {""}},
      {"SELECT id + 0 AS id, total FROM orders", {false, false}, {"", ""}},
      {"SELECT o.* FROM orders o WHERE o.id IN (SELECT id FROM orders)", {false, false, false}, {"", "", ""}},
      {"SELECT id FROM orders UNION ALL SELECT id FROM orders", {false}, {""}},
  };
  // Counts across all cases and both stream variants, so the 16 cases use k1 to k32 and no channel
  // or query id is used twice.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plain = driver_->call("db_queries_execute", Json{{"connectionId", id}, {"query", c.sql}});
    ASSERT_TRUE(plain.ok) << plain.value.dump();
    // Whole vectors are compared, so a column too many or too few fails as well as a wrong mark.
    EXPECT_EQ(key_marks(plain.value["columns"]), c.keys) << "one call";
    EXPECT_EQ(column_sources(plain.value["columns"]), c.sources) << "one call";

    auto in_session = driver_->call("db_queries_execute", Json{{"connectionId", id}, {"query", c.sql},
                                                               {"options", {{"sessionId", "tab-k"}, {"tabId", "tab-k"}}}});
    ASSERT_TRUE(in_session.ok) << in_session.value.dump();
    EXPECT_EQ(key_marks(in_session.value["columns"]), c.keys) << "in a tab's session";
    EXPECT_EQ(column_sources(in_session.value["columns"]), c.sources) << "in a tab's session";

    // In a tab's session the stream runs as one call; without one and without a
    // row limit it streams page by page.
    for (const bool session : {true, false}) {
      const std::string channel = "k" + std::to_string(++n);
      Json options{{"queryId", channel}, {"autoLimit", {{"mode", "disabled"}}}};
      if (session) options["sessionId"] = "tab-k";
      const int call = driver_->send("db_queries_execute_stream", Json{{"connectionId", id}, {"query", c.sql},
                                                                       {"options", options},
                                                                       {"onEvent", "__CHANNEL__:" + channel}});
      auto messages = driver_->wait_channel(channel, [](const Json& m) {
        auto type = m.value("type", "");
        return type == "done" || type == "error";
      });
      ASSERT_TRUE(driver_->wait_answer(call).ok);
      ASSERT_FALSE(messages.empty());
      // The marks travel in the first message, so they are known before the first row arrives.
      ASSERT_EQ(messages.front()["type"], "meta") << messages.front().dump();
      EXPECT_EQ(key_marks(messages.front()["data"]["columns"]), c.keys) << "streamed, session " << session;
      EXPECT_EQ(column_sources(messages.front()["data"]["columns"]), c.sources) << "streamed, session " << session;
    }
  }

  // Inside the tab's open transaction the lookup leaves the transaction usable.
  const Json tab = {{"sessionId", "tab-k"}, {"tabId", "tab-k"}};
  // BEGIN, the two reads and ROLLBACK carry the same tab options, which keeps them in one session
  // and so in one transaction.
  ASSERT_TRUE(driver_->call("db_queries_execute", Json{{"connectionId", id}, {"query", "BEGIN"}, {"options", tab}}).ok);
  auto held = driver_->call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT id, total FROM orders"}, {"options", tab}});
  ASSERT_TRUE(held.ok) << held.value.dump();
  EXPECT_EQ(column_sources(held.value["columns"]), (std::vector<std::string>{"public.orders.id", "public.orders.total"}));
  // PostgreSQL refuses further statements in a transaction after one has failed. This read would
  // therefore fail if the lookup for the marks had caused an error on the way.
  auto after = driver_->call("db_queries_execute", Json{{"connectionId", id}, {"query", "SELECT count(*) FROM orders"}, {"options", tab}});
  ASSERT_TRUE(after.ok) << after.value.dump();
  ASSERT_TRUE(driver_->call("db_queries_execute", Json{{"connectionId", id}, {"query", "ROLLBACK"}, {"options", tab}}).ok);
}

TEST_F(PgThroughDriver, ErrorsNameWhereInTheStatementTheFaultIs) {
  const std::string id = create("pg");
  const Json disabled = {{"autoLimit", {{"mode", "disabled"}}}};
  struct Case {
    const char* name;
    std::string query;
    Json options;
    std::string code;
    // Text, not a number, as it appears in the answer. No value means that the answer must carry
    // no context at all.
    std::optional<std::string> position;
  };
  // Positions count characters from 1. In "SELECT nosuch" seven characters come first, which gives
  // 8; the two leading blanks and "id, " move it to 14. The multibyte case also gives 14, where
  // counting UTF-8 bytes would give 17. An unfinished "SELECT 1 +" has 10 characters and its fault
  // lies just past them, at 11. Division by zero arises while the statement runs, so it has no
  // place in the text.
  const std::vector<Case> cases = {
      {"plain read", "SELECT nosuch FROM items", disabled, "QUERY_001", "8"},
      {"tracked read, paged by the auto-limit", "SELECT nosuch FROM items", {{"queryId", "p1"}}, "QUERY_001", "8"},
      {"paged read", "  SELECT id, nosuch FROM items;",
       {{"autoLimit", {{"mode", "explicit"}, {"value", 5}}}}, "QUERY_001", "14"},
      {"multibyte text before the fault", "SELECT '\u00fc\u20ac', nosuch FROM items", {{"queryId", "p2"}}, "QUERY_001",
       "14"},
      {"tracked write", "UPDATE items SET name = nosuch", {{"queryId", "p3"}}, "QUERY_004", "25"},
      {"plain write", "UPDATE items SET name = nosuch", disabled, "QUERY_004", "25"},
      {"end of input, run as written", "SELECT 1 +", disabled, "QUERY_001", "11"},
      {"paged, with a closing comment", "SELECT nosuch FROM items; -- note", {{"queryId", "p4"}}, "QUERY_001", "8"},
      {"a fault with no place", "SELECT 1 / 0", disabled, "QUERY_001", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = driver_->call("db_queries_execute", Json{{"connectionId", id}, {"query", c.query}, {"options", c.options}});
    ASSERT_FALSE(failed.ok) << failed.value.dump();
    // In these cases a failed read gives QUERY_001 and a failed write QUERY_004, with or without a
    // query id.
    EXPECT_EQ(failed.value["code"], c.code) << failed.value.dump();
    EXPECT_TRUE(failed.value["message"].get<std::string>().find("execution failed: ") != std::string::npos)
        << failed.value.dump();
    if (c.position) {
      // The whole context is compared, so position must be its only entry.
      EXPECT_EQ(failed.value["context"], (Json{{"position", *c.position}})) << failed.value.dump();
    } else {
      EXPECT_FALSE(failed.value.contains("context")) << failed.value.dump();
    }
  }

  // A streamed run reports the error's display text, context clause included.
  const int call = driver_->send("db_queries_execute_stream",
                                 Json{{"connectionId", id},
                                      {"query", "SELECT id, nosuch FROM items"},
                                      {"options", {{"queryId", "s-err"}, {"autoLimit", {{"mode", "disabled"}}}}},
                                      {"onEvent", "__CHANNEL__:s-err"}});
  auto messages = driver_->wait_channel("s-err", [](const Json& m) {
    auto type = m.value("type", "");
    return type == "done" || type == "error";
  });
  // The call is answered as a success although the statement failed: the error is reported on the
  // channel.
  ASSERT_TRUE(driver_->wait_answer(call).ok);
  ASSERT_FALSE(messages.empty());
  ASSERT_EQ(messages.back()["type"], "error") << messages.back().dump();
  EXPECT_EQ(messages.back()["data"]["code"], "QUERY_001");
  const std::string text = messages.back()["data"]["message"];
  // Here the position is part of the message text. "SELECT id, " is 11 characters long, so the
  // unknown name starts at 12.
  EXPECT_TRUE(text.ends_with(R"( (context: {"position": "12"}))")) << text;
}

TEST_F(PgThroughDriver, SessionTransactionAndReadOnlyConnection) {
  const std::string id = create("pg");
  ASSERT_TRUE(driver_->call("sessions_create", Json{{"sessionId", "tab-1"}}).ok);
  ASSERT_TRUE(driver_->call("sessions_set_connection", Json{{"sessionId", "tab-1"}, {"connectionId", id}}).ok);
  auto begun = driver_->call("sessions_begin_transaction", Json{{"sessionId", "tab-1"}});
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  auto wrote = driver_->call("sessions_execute_query", Json{{"sessionId", "tab-1"}, {"query", "DELETE FROM items WHERE id > 10"}});
  ASSERT_TRUE(wrote.ok) << wrote.value.dump();
  // The session sees its own delete: ids 1 to 10 are left. The check outside the driver must still
  // count all 1500 rows until a commit, which never comes.
  auto inside = driver_->call("sessions_execute_query", Json{{"sessionId", "tab-1"}, {"query", "SELECT count(*) FROM items"}});
  ASSERT_TRUE(inside.ok) << inside.value.dump();
  EXPECT_EQ(inside.value["rows"][0][0], 10);
  EXPECT_EQ(rows("SELECT count(*) FROM items")[0][0], "1500") << "uncommitted rows leaked out of the transaction";
  ASSERT_TRUE(driver_->call("sessions_rollback_transaction", Json{{"sessionId", "tab-1"}}).ok);
  EXPECT_EQ(rows("SELECT count(*) FROM items")[0][0], "1500");

  // A second connection to the same database, open beside the writable one, so the refusal below
  // depends on this connection's setting alone.
  const std::string read_only = create("pg-ro", Json{{"readOnly", true}});
  auto refused = driver_->call("db_queries_execute", Json{{"connectionId", read_only}, {"query", "DELETE FROM items"}});
  ASSERT_FALSE(refused.ok) << refused.value.dump();
  // Differs from the QUERY_004 of a write that fails on the server, so a read-only refusal can be
  // told apart. The count after it confirms that no row was deleted.
  EXPECT_EQ(refused.value["code"], "QUERY_010") << refused.value.dump();
  EXPECT_EQ(rows("SELECT count(*) FROM items")[0][0], "1500");
  EXPECT_TRUE(driver_->call("sessions_close", Json{{"sessionId", "tab-1"}}).ok);
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

TEST(PgTlsThroughDriver, EncryptedClientKeyLogsIn) {
  std::unique_ptr<PostgresServer> server;
  // Starting the TLS server may fail on a machine that lacks what it needs. That skips the test
  // locally but fails it in CI, where a skip could go unnoticed. Both macros return from the test,
  // so server is set from here on.
  try {
    server = PostgresServer::start_tls();
  } catch (const std::exception& e) {
    if (running_in_ci()) FAIL() << e.what();
    GTEST_SKIP() << e.what();
  }
  TempDir home;
  const std::string key = (home.path() / "client-enc.pem").string();
  // Writes the client key again as an encrypted PKCS#8 file. The passphrase has to match
  // clientKeyPassword in the configuration below, or the key cannot be read.
  server->openssl({"pkcs8", "-topk8", "-in", server->client_key_file().string(), "-out", key, "-v2", "aes-256-cbc",
                   "-v2prf", "hmacWithSHA256", "-passout", "pass:key-pass-1"});
  HeadlessClient driver(home.path());
  // The auth part names a user but gives no password, so the login has to rest on the client
  // certificate and its key. In verify-ca mode the server's certificate must come from the given
  // CA, while its host name is not compared.
  Json config = {{"type", "postgresql"},
                 {"host", server->host()},
                 {"port", server->port()},
                 {"database", "postgres"},
                 {"auth", {{"type", "password"}, {"username", "certuser"}}},
                 {"ssl",
                  {{"mode", "verify-ca"},
                   {"caCert", server->ca_file().string()},
                   {"clientCert", server->client_cert_file().string()},
                   {"clientKey", key},
                   {"clientKeyPassword", "key-pass-1"}}}};
  // Creating and connecting are checked one by one, so a configuration that cannot be saved is
  // told apart from a login that fails.
  auto created = driver.call("connections_create",
                             Json{{"data", {{"name", "tls"}, {"type", "postgresql"}, {"config", config}}}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"].get<std::string>();
  auto connected = driver.call("connections_connect", Json{{"id", id}});
  ASSERT_TRUE(connected.ok) << connected.value.dump();
  // pg_stat_ssl has a row per backend. Filtering by its own process id makes the query report on
  // the very connection it runs over: who is logged in and whether it is encrypted.
  auto who = driver.call("db_queries_execute",
                         Json{{"connectionId", id},
                              {"query", "SELECT current_user, ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"}});
  ASSERT_TRUE(who.ok) << who.value.dump();
  EXPECT_EQ(who.value["rows"], Json::parse(R"([["certuser", true]])"));
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing
