// The statement commands end to end on real SQLite files: the dispatcher, the
// database service, the pool and the SQLite provider as start-up wires them.
#include <sqlite3.h>

#include <sstream>

#include <gtest/gtest.h>

#include "api/database_queries.h"
#include "state/background_tasks.h"
#include "state/services.h"
#include "base/store/migrations.h"
#include "base/store/sqlite_statement.h"
#include "providers/database/factory/builtin_engines.h"
#include "providers/database/utils/column_registry.h"
#include "services/database/database_service.h"
#include "services/settings/settings_service.h"
#include "support/command_harness.h"
#include "support/fake_pool.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using Json = nlohmann::ordered_json;

// Each test gets a new data file, a new in-memory store and its own services. The file holds the
// user's table t; the store holds the application's own records, such as the connection row that
// the commands look up.
class SqliteQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (dir_.path() / "data.db").string();
    // The recursive query fills ids 1 to 1200 with names n1 to n1200. That is more than the 500
    // rows the default limit lets through, so a cut page can be told from a full result.
    run_on_file("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                "INSERT INTO t SELECT i, 'n' || i FROM n;");
    auto store = lib::open_store(":memory:");
    std::ostringstream quiet;
    lib::run_migrations(*store, quiet);
    storage_ = std::make_shared<lib::Storage>(store, nullptr);
    // The id must be the one given to the pool below, since the commands know the connection only
    // as c1. The name Local turns up again in the read-only message.
    exec_store("INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
               "VALUES ('c1', 'Local', 'sqlite', '{}', 'x', 'x')");
    services_ = std::make_shared<lib::Services>();
    services_->storage = storage_;
    services_->settings = std::make_shared<services::SettingsService>(storage_);
    services_->provider_factory = std::make_shared<providers::ProviderFactory>();
    providers::register_builtin_engines(*services_->provider_factory);
    services_->pool = std::make_shared<providers::ConnectionPool>(services_->provider_factory, providers::AppPaths{});
    services_->query_tracker = std::make_shared<providers::QueryTracker>();
    services_->query_tracker->set_pool(services_->pool);
    services::database::DatabaseServiceDeps deps{services_->pool,
                                                 std::make_shared<providers::ColumnRegistry>(),
                                                 storage_,
                                                 services_->settings,
                                                 services_->query_tracker,
                                                 std::make_shared<domain::EventHandle>(events_)};
    services_->database = std::make_shared<services::database::DatabaseService>(std::move(deps));
    // The pool gets the file's path directly here, which is why the stored config can stay an
    // empty object.
    services_->pool->connect("c1", "sqlite://" + file_, Json::object(), std::nullopt, domain::DatabaseType::Sqlite,
                             std::nullopt, nullptr);
    harness_ = std::make_unique<CommandHarness>(services_, std::vector{&api::register_database_queries_commands});
  }
  void TearDown() override { services_->pool->close_all(); }

  // Opens a connection of its own, apart from the pool. The error text is copied and the handle
  // closed before the result is asserted, because a failed ASSERT returns at once. It leaves only
  // this helper, not the test that called it.
  void run_on_file(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }
  // The guard holds the store's lock until the statement has run.
  void exec_store(const std::string& sql) {
    auto guard = storage_->lock();
    lib::Statement(guard.db(), sql).run();
  }
  // A failed command is recorded but does not stop the test, and its body is still returned. Tests
  // that expect an error call the harness themselves.
  Json execute(const std::string& sql, Json options = Json::object()) {
    auto a = harness_->call("db_queries_execute", {{"connectionId", "c1"}, {"query", sql}, {"options", options}});
    EXPECT_EQ(a.kind, CommandAnswer::Ok) << a.text;
    return a.body;
  }
  // The cell arrives as text, so callers compare with "1200" and not with a number.
  std::string count() { return execute("SELECT COUNT(*) AS c FROM t")["rows"][0][0].get<std::string>(); }

  // Declared first and so destroyed last: the directory outlives the services and the pool that
  // use the file in it.
  TempDir dir_;
  std::string file_;
  std::shared_ptr<lib::Storage> storage_;
  // Created with the fixture, because SetUp already hands it to the event handle of the database
  // service.
  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
  std::shared_ptr<lib::Services> services_;
  std::unique_ptr<CommandHarness> harness_;
};

TEST_F(SqliteQueries, AutoLimitPolicies) {
  struct Case {
    const char* name;
    std::string sql;
    Json options;
    std::size_t rows;
    Json applied;
    std::string first_id;
  };
  // A null in the applied column means the limit did not shape the result: the statement had its
  // own, limits were off, or, as with the 10 rows above id 1190, the result ended before 500. The
  // grid page skips 200 rows, so it starts at id 201.
  const std::vector<Case> cases = {
      {"preference", "SELECT * FROM t", Json::object(), 500, 500, "1"},
      {"own limit", "SELECT * FROM t LIMIT 20", Json::object(), 20, nullptr, "1"},
      {"page of the grid", "SELECT * FROM t", {{"autoLimit", {{"mode", "explicit"}, {"value", 100}}}, {"offset", 200}},
       100, 100, "201"},
      {"disabled", "SELECT * FROM t", {{"autoLimit", {{"mode", "disabled"}}}}, 1200, nullptr, "1"},
      {"short result", "SELECT * FROM t WHERE id > 1190", Json::object(), 10, nullptr, "1191"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = execute(c.sql, c.options);
    ASSERT_EQ(page["rows"].size(), c.rows);
    EXPECT_EQ(page["rowsInPage"], c.rows);
    // The default lets a missing field count the same as a null one.
    EXPECT_EQ(page.value("autoLimitApplied", Json(nullptr)), c.applied);
    EXPECT_EQ(page["rows"][0][0], c.first_id);
    EXPECT_EQ(page["kind"], "read");
  }
  // The setting is changed while the service is running and must hold for the very next statement.
  // The signed text "+7" has to be read as 7.
  services_->settings->set("auto_limit.limit", "+7");
  EXPECT_EQ(execute("SELECT * FROM t")["rows"].size(), 7u);
}

// SQLite renames a subquery's second "id" to "id:1": a page answers under the
// names the statement alone has, a name that holds a colon of its own included.
TEST_F(SqliteQueries, ColumnsOfOneNameKeepTheStatementsNames) {
  // Each row pairs an id with the next one, so the second row is 2, 3, n2, 3. The third column is
  // really called "id:1", so stripping a ":1" ending from names would break it.
  const std::string sql =
      "SELECT a.id, b.id, a.name AS \"id:1\", b.ID FROM t a JOIN t b ON b.id = a.id + 1 ORDER BY a.id";
  const std::vector<std::pair<const char*, Json>> cases = {
      {"preference", Json::object()},
      {"page of the grid", {{"autoLimit", {{"mode", "explicit"}, {"value", 2}}}, {"offset", 0}}},
      {"tracked page", {{"queryId", "dup"}, {"autoLimit", {{"mode", "explicit"}, {"value", 2}}}}},
  };
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    auto page = execute(sql, options);
    std::vector<std::string> names;
    for (const auto& column : page["columns"]) names.push_back(column["name"]);
    // As the sqlite3 shell names the statement alone; wrapped, SQLite says "id:1", "id:2", "ID:3".
    EXPECT_EQ(names, (std::vector<std::string>{"id", "id", "id:1", "id"})) << page.dump();
    // Guards the index below: with fewer than two rows there would be no second row to compare.
    ASSERT_GE(page["rows"].size(), 2u);
    EXPECT_EQ(page["rows"][1], Json::parse(R"(["2","3","n2","3"])")) << page.dump();
  }
}

// A result names its stored columns and marks its key only where its rows are one
// table's rows, each named by that table's whole key, as SQLite resolves them (a
// column's database, table and origin; the plan's reads of tables): aliases and
// any order of columns included, and a view that passes a table's rows through.
// The same whether the statement runs whole or as a page of the grid.
TEST_F(SqliteQueries, ResultsOfOneTableNameTheirStoredColumns) {
  // Each table or view stands for one situation: u refers to t, n has no key, pair has a key of
  // two columns, v passes rows of t through, and g groups them so that its rows are no longer rows
  // of t.
  run_on_file("CREATE TABLE u (t_id INTEGER REFERENCES t, note TEXT); INSERT INTO u VALUES (1, 'x');"
              "CREATE TABLE n (body TEXT); INSERT INTO n VALUES ('a');"
              "CREATE TABLE pair (a INTEGER, b INTEGER, v TEXT, PRIMARY KEY (a, b)); INSERT INTO pair VALUES (1, 2, 'p');"
              "CREATE VIEW v AS SELECT id, name FROM t WHERE id > 5;"
              "CREATE VIEW g AS SELECT name, max(id) AS id FROM t GROUP BY name;");
  struct Case {
    const char* sql;
    std::vector<bool> keys;
    std::vector<std::string> sources;  // "database.table.column" per column, "" for none
  };
  // The sources are all or nothing for the key: once it is missing or computed, as in id + 0, even
  // a plain name column loses its source. An extra table that is merely read, as in the IN
  // subquery, has the same effect.
  const std::vector<Case> cases = {
      {"SELECT * FROM t ORDER BY id", {true, false}, {"main.t.id", "main.t.name"}},
      {"SELECT name AS label, id AS k FROM t", {false, true}, {"main.t.name", "main.t.id"}},
      {"SELECT id, name || '!' AS loud FROM t", {true, false}, {"main.t.id", ""}},
      {"SELECT * FROM pair", {true, true, false}, {"main.pair.a", "main.pair.b", "main.pair.v"}},
      {"SELECT b, v FROM pair", {false, false}, {"", ""}},  // half a key names no row
      {"SELECT name FROM t", {false}, {""}},
      {"SELECT * FROM n", {false}, {""}},
      {"SELECT * FROM v", {true, false}, {"main.t.id", "main.t.name"}},
      {"WITH c AS (SELECT * FROM t) SELECT name, id FROM c", {false, true}, {"main.t.name", "main.t.id"}},
      {"SELECT * FROM g", {false, false}, {"", ""}},
      {"SELECT t.id, u.note FROM t JOIN u ON u.t_id = t.id", {false, false}, {"", ""}},
      {"SELECT t.id FROM t JOIN u ON u.t_id = t.id", {false}, {""}},
      // Each column of one table, but from two of its rows.
      {"SELECT a.id, b.name FROM t a JOIN t b ON b.id = a.id + 1", {false, false}, {"", ""}},
      {"SELECT * FROM t WHERE id IN (SELECT t_id FROM u)", {false, false}, {"", ""}},
      {"SELECT id + 0 AS id, name FROM t", {false, false}, {"", ""}},
  };
  const std::vector<std::pair<const char*, Json>> runs = {
      {"whole", {{"autoLimit", {{"mode", "disabled"}}}}},
      {"page of the grid", {{"autoLimit", {{"mode", "explicit"}, {"value", 2}}}, {"offset", 0}}},
  };
  for (const auto& c : cases) {
    for (const auto& [run, options] : runs) {
      SCOPED_TRACE(std::string(c.sql) + ", " + run);
      auto page = execute(c.sql, options);
      std::vector<bool> keys;
      std::vector<std::string> sources;
      for (const auto& column : page["columns"]) {
        // Absent fields count as false and as no source. A source that lacks one of its parts
        // shows a "?" in the text, so it cannot pass for a full one.
        keys.push_back(column.value("primaryKey", false));
        const auto from = column.value("source", Json::object());
        sources.push_back(from.empty() ? "" : from.value("schema", "?") + "." + from.value("table", "?") + "." +
                                                  from.value("column", "?"));
      }
      EXPECT_EQ(keys, c.keys) << page["columns"].dump();
      EXPECT_EQ(sources, c.sources) << page["columns"].dump();
    }
  }
}

TEST_F(SqliteQueries, ParametersBindAsValues) {
  // Values fill the question marks in list order. The names are labels here, as the statement text
  // does not contain them.
  auto byId = execute("SELECT name FROM t WHERE id = ?", {{"params", {{{"name", "id"}, {"value", 5}}}}});
  EXPECT_EQ(byId["rows"], Json::array({Json::array({"n5"})}));
  // The whole text, quote and DROP included, is compared with name as one value. It matches no
  // row, and the count at the end shows that the table is still there.
  auto injected = execute("SELECT name FROM t WHERE name = ?",
                          {{"params", {{{"name", "name"}, {"value", "x'; DROP TABLE t; --"}}}}});
  EXPECT_TRUE(injected["rows"].empty());
  auto write = execute("UPDATE t SET name = ? WHERE id = ?",
                       {{"params", {{{"name", "name"}, {"value", "renamed"}}, {{"name", "id"}, {"value", 1}}}}});
  EXPECT_EQ(write["kind"], "write");
  // For a write this is the number of rows changed, here the one with id 1.
  EXPECT_EQ(write["totalRows"], 1);
  EXPECT_EQ(count(), "1200");
}

TEST_F(SqliteQueries, StreamKeysRowsByThePrimaryKeyAcrossPages) {
  // The statement's own LIMIT of 1200 keeps the default of 500 from cutting the stream. The table
  // context names the table whose primary key is to key the rows.
  auto a = harness_->call("db_queries_execute_stream",
                          {{"connectionId", "c1"},
                           {"query", "SELECT * FROM t LIMIT 1200"},
                           {"options", {{"queryId", "s1"}, {"tableContext", {{"database", "main"}, {"table", "t"}}}}},
                           {"onEvent", "__CHANNEL__:s1"}});
  ASSERT_EQ(a.kind, CommandAnswer::Ok);
  auto messages = harness_->channels().messages("s1");
  // The least a stream can hold here is the meta message, one message of rows and the closing one.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["type"], "meta");
  EXPECT_EQ(messages.front()["data"]["columns"][0]["primaryKey"], true);
  EXPECT_EQ(messages.back()["type"], "done");
  EXPECT_EQ(messages.back()["data"]["totalStreamed"], 1200);
  std::vector<std::string> keys;
  std::size_t largest = 0;
  for (const auto& m : messages) {
    if (m["type"] != "rows") continue;
    largest = std::max<std::size_t>(largest, m["data"]["rows"].size());
    for (const auto& k : m["data"]["rowKeys"]) keys.push_back(k.get<std::string>());
  }
  EXPECT_LE(largest, services::database::DatabaseService::kOpenTableChunkRows);
  // Must be an ASSERT on the full count: the loop below runs over the keys received, so an empty
  // list would pass it.
  ASSERT_EQ(keys.size(), 1200u);
  // Each key is its cell's JSON text: the typed column's digits are a string.
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], Json(std::to_string(i + 1)).dump());
  // A finished stream must also leave the list of active queries.
  EXPECT_EQ(harness_->call("db_queries_list_active", Json::object()).body, Json::array());
}

TEST_F(SqliteQueries, CancelStopsALongRecursiveQuery) {
  // The recursion has no end condition and count(*) needs all its rows, so the query never
  // finishes by itself. Only a cancel can bring the answer awaited below.
  const std::string endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
  // Sends without waiting, so the test can go on calling other commands while this one runs.
  auto pending = harness_->send("db_queries_execute",
                                {{"connectionId", "c1"}, {"query", endless}, {"options", {{"queryId", "long"}}}});
  // The page cancels what it sees running; a cancel before the run is
  // registered would be "not_tracked".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (harness_->call("db_queries_list_active", Json::object()).body != Json::array({"long"})) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run never showed as active";
    std::this_thread::yield();
  }
  // Either outcome is accepted, as the real proof that the run ended is the error that the pending
  // command returns.
  auto cancel = harness_->call("db_queries_cancel", {{"queryId", "long"}}).body;
  EXPECT_TRUE(cancel["outcome"] == "confirmed" || cancel["outcome"] == "requested") << cancel.dump();
  auto answer = pending->wait();
  ASSERT_EQ(answer.kind, CommandAnswer::Err);
  EXPECT_EQ(answer.body["code"], "QUERY_002");
  // The engine stopped: the connection answers the next statement.
  EXPECT_EQ(count(), "1200");
}

TEST_F(SqliteQueries, TimeoutSweepCancelsAQueryOverTheThreshold) {
  const std::string endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
  auto pending = harness_->send("db_queries_execute",
                                {{"connectionId", "c1"}, {"query", endless}, {"options", {{"queryId", "slow"}}}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (harness_->call("db_queries_list_active", Json::object()).body != Json::array({"slow"})) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run never showed as active";
    std::this_thread::yield();
  }
  // A zero threshold stands for the 300 s limit: the same pass the minute sweep runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The short sleep makes the query's age clearly more than zero. The pass returns how many
  // queries it cancelled, here the one called slow.
  EXPECT_EQ(lib::query_timeout_sweep_pass(*services_->query_tracker, std::chrono::seconds(0)), 1u);
  auto answer = pending->wait();
  ASSERT_EQ(answer.kind, CommandAnswer::Err);
  EXPECT_EQ(answer.body["code"], "QUERY_002");
  EXPECT_EQ(count(), "1200");
  // The cancelled query and the count that followed are both off the tracker, so a second pass
  // finds nothing even at a zero threshold.
  EXPECT_EQ(lib::query_timeout_sweep_pass(*services_->query_tracker, std::chrono::seconds(0)), 0u);
}

TEST_F(SqliteQueries, BatchThatFailsHalfWayLeavesNothingApplied) {
  // The third statement fails because id 500 exists, so two results come back and the last DELETE
  // never runs. Without a rollback the count would be 1200 + 1 - 99 = 1102. The failure is told in
  // the body, through success and error.
  auto failed = harness_->call("db_queries_execute_in_transaction",
                               {{"connectionId", "c1"},
                                {"queries", {"INSERT INTO t VALUES (5000, 'a')", "DELETE FROM t WHERE id < 100",
                                             "INSERT INTO t VALUES (500, 'duplicate')", "DELETE FROM t"}}});
  EXPECT_EQ(failed.body["success"], false);
  EXPECT_EQ(failed.body["results"].size(), 2u);
  EXPECT_TRUE(failed.body["error"].is_string());
  EXPECT_EQ(count(), "1200");
  EXPECT_TRUE(execute("SELECT * FROM t WHERE id = 5000")["rows"].empty());

  // One row in and one row out leave the count at 1200, the same as if nothing had been applied.
  // Reading the name of row 5001 is what shows the commit.
  auto ok = harness_->call("db_queries_execute_in_transaction",
                           {{"connectionId", "c1"}, {"queries", {"INSERT INTO t VALUES (5001, 'b')", "DELETE FROM t WHERE id = 1"}}});
  EXPECT_EQ(ok.body["success"], true);
  EXPECT_TRUE(ok.body["error"].is_null());
  EXPECT_EQ(count(), "1200");
  EXPECT_EQ(execute("SELECT name FROM t WHERE id = 5001")["rows"][0][0], "b");
}

TEST_F(SqliteQueries, ReadOnlyConnectionKeepsTheFileUnchanged) {
  // The flag is set after the pool has connected, so the refusal also shows that it takes effect
  // without a reconnect.
  exec_store("UPDATE connections SET read_only = 1 WHERE id = 'c1'");
  auto refused = harness_->call("db_queries_execute", {{"connectionId", "c1"}, {"query", "DELETE FROM t"}});
  ASSERT_EQ(refused.kind, CommandAnswer::Err);
  EXPECT_EQ(refused.body["code"], "QUERY_010");
  EXPECT_EQ(refused.body["message"], "Connection 'Local' is in read-only mode. Write queries are not allowed.");
  // The batch command reports the refusal in its body, whereas the single statement above answers
  // with an error.
  auto batch = harness_->call("db_queries_execute_in_transaction",
                              {{"connectionId", "c1"}, {"queries", {"DROP TABLE t"}}});
  EXPECT_EQ(batch.body["success"], false);
  EXPECT_EQ(count(), "1200");
}

TEST_F(SqliteQueries, ExplainClassifyAndTheExecutionLog) {
  auto plan = harness_->call("db_queries_explain", {{"connectionId", "c1"}, {"query", "SELECT * FROM t WHERE id = 3"}});
  ASSERT_EQ(plan.kind, CommandAnswer::Ok) << plan.text;
  EXPECT_FALSE(plan.body["raw"].get<std::string>().empty());
  auto kind = harness_->call("db_queries_classify", {{"connectionId", "c1"}, {"query", "DELETE FROM t"}});
  // Comparing the dumped text checks the order of the fields as well, and that there are no
  // others.
  EXPECT_EQ(kind.body.dump(), R"({"kind":"write","isReadOnly":false})");

  // Drops whatever earlier steps recorded, so the count of two below belongs to this one
  // statement.
  events_->clear();
  execute("SELECT * FROM t WHERE id < 4", {{"saveToHistory", true}, {"tabId", "tab"}});
  auto events = events_->events();
  // The order matters: first the history notice, which carries no data, then the log entry with
  // the row count, 3 for ids 1 to 3, and the tab that asked.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].is_null()) << "history-updated first";
  EXPECT_EQ(events[1]["statementType"], "QUERY");
  EXPECT_EQ(events[1]["rowCount"], 3);
  EXPECT_EQ(events[1]["tabId"], "tab");
}

}  // namespace
}  // namespace quorvelin::testing
