// structures_ commands through the headless driver against real SQLite files:
// structure changes as one transaction, DDL texts, table and view structure,
// capabilities of stored connections, and read-only mode.
#include <algorithm>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// Unwraps an answer that must have succeeded. The failure is not fatal and the value is returned
// either way, so a test goes on and may report further mismatches.
Json ok(const DriverAnswer& a) {
  EXPECT_TRUE(a.ok) << a.value;
  return a.value;
}

// The counterpart for a call that must be refused: returns the error object so that the caller can
// check its code and message.
Json err(const DriverAnswer& a) {
  EXPECT_FALSE(a.ok) << a.value;
  return a.value;
}

// Runs one or more statements over a connection of its own. A failed ASSERT leaves only this
// function, not the test that called it.
void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  // SQLite allocates the message, so it must be released with sqlite3_free, which accepts null
  // when there was no error.
  sqlite3_free(message);
  sqlite3_close(db);
}

/// Column names of a table, read by SQLite itself.
std::vector<std::string> column_names(const std::string& path, const std::string& table) {
  // A fresh connection sees only committed changes, which is what lets the tests tell a rollback
  // from a commit. If the file cannot be opened or the query fails, the result is empty and the
  // caller's comparison fails.
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return out;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT name FROM pragma_table_info('" + table + "')";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  // Finalizing a null statement does nothing, so this also covers a failed prepare.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Each feature is read back by a test: the cascading foreign key, the named check, the partial
// index, the trigger and the view. The audit table has no index, key, trigger or check, so it
// shows how empty lists are answered.
constexpr const char* kShop = R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  age INTEGER CHECK (age >= 0)
);
CREATE TABLE orders (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  total REAL DEFAULT 0,
  CONSTRAINT positive_total CHECK (total >= 0)
);
CREATE INDEX idx_orders_user ON orders(user_id);
CREATE INDEX idx_big_orders ON orders(total) WHERE total > 100;
CREATE TABLE audit (order_id INTEGER, note TEXT);
CREATE TRIGGER orders_audit AFTER INSERT ON orders BEGIN INSERT INTO audit VALUES (new.id, 'created'); END;
CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;
)sql";

// Creates the shop file, starts a driver on the same home, then stores and connects a writable
// connection to the file. Tests change the structure through driver commands and check the result
// in the file itself with column_names.
class StructureDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    file = (home.path() / "shop.db").string();
    run_sql(file, kShop);
    driver = std::make_unique<HeadlessClient>(home.path());
    id = create("Shop", {{"type", "sqlite"}, {"filePath", file}}, "sqlite", false);
    ok(driver->call("connections_connect", {{"id", id}}));
  }

  // Stores a connection without opening it and returns its id. readOnly is sent only when wanted,
  // so the other connections also exercise the default.
  std::string create(const std::string& name, const Json& config, const std::string& type, bool read_only) {
    Json data = {{"name", name}, {"type", type}, {"config", config}};
    if (read_only) data["readOnly"] = true;
    return ok(driver->call("connections_create", {{"data", data}}))["id"];
  }
  // Returns the value without checking ok, because a failing statement is reported inside the
  // answer, in its success and error fields.
  Json apply(const std::string& connection, const std::vector<std::string>& statements) {
    return driver->call("structures_apply_changes", {{"connectionId", connection},
                                                      {"databaseName", "main"},
                                                      {"table", "users"},
                                                      {"statements", statements}})
        .value;
  }
  Json structure(const std::string& table) {
    return ok(driver->call("structures_get_table",
                           {{"connectionId", id}, {"databaseName", "main"}, {"table", table}}));
  }
  // Texts in the order the events arrived. Callers first wait for the expected number of entries,
  // since the events reach the client separately from the answers.
  std::vector<std::string> logged_statements() {
    std::vector<std::string> out;
    for (const auto& e : driver->events("execution-log")) out.push_back(e["statement"]);
    return out;
  }
  // Finds a list entry by its name, so tests do not depend on the order of the list. If there is
  // none, the empty object lets the caller go on after the recorded failure.
  static Json named(const Json& list, const std::string& name) {
    for (const auto& item : list) {
      if (item["name"] == name) return item;
    }
    ADD_FAILURE() << "no " << name << " in " << list.dump();
    return Json::object();
  }

  // Declared before the driver and so destroyed after it: the client goes away before the
  // directory it works in.
  TempDir home;
  std::string file;
  std::unique_ptr<HeadlessClient> driver;
  std::string id;
};

TEST_F(StructureDriver, ChangesRunInOneTransaction) {
  // The comment at index 0 is not run, the first ALTER at index 1 succeeds, and its repeat at
  // index 2 fails on the duplicate column. Hence one statement executed out of three: the total
  // counts the comment, and the failed index is the zero-based position in the list as sent.
  const Json failed = apply(id, {"-- add the nickname", "ALTER TABLE users ADD COLUMN nick TEXT",
                                 "ALTER TABLE users ADD COLUMN nick TEXT"});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["statementsExecuted"], 1);
  EXPECT_EQ(failed["statementsTotal"], 3);
  EXPECT_EQ(failed["failedStatementIndex"], 2);
  EXPECT_NE(failed["error"].get<std::string>().find("duplicate column name: nick"), std::string::npos) << failed;
  EXPECT_EQ(column_names(file, "users"), (std::vector<std::string>{"id", "email", "age"})) << "rolled back";
  // Two entries, the first being the ALTER, show that the comment was not logged. The first entry
  // stays marked as no error even though its effect was rolled back.
  const auto entries = driver->wait_events("execution-log", 2);
  EXPECT_EQ(entries[0]["statement"], "ALTER TABLE users ADD COLUMN nick TEXT");
  EXPECT_EQ(entries[0]["isError"], false);
  EXPECT_EQ(entries[1]["isError"], true);

  // The same column can be added now only because the failed batch left nothing behind. The index
  // in the second statement needs the column from the first, so the statements must run in the
  // order given.
  const Json done = apply(id, {"ALTER TABLE users ADD COLUMN nick TEXT", "CREATE INDEX idx_users_nick ON users(nick)"});
  EXPECT_EQ(done, Json::parse(R"({"success":true,"statementsExecuted":2,"statementsTotal":2,)"
                              R"("failedStatementIndex":null,"error":null})"));
  EXPECT_EQ(column_names(file, "users"), (std::vector<std::string>{"id", "email", "age", "nick"}));
  EXPECT_TRUE(named(structure("users")["data"]["indexes"], "idx_users_nick")["columns"] == Json::array({"nick"}));

  // A session's transaction on the same connection keeps structure changes out.
  ok(driver->call("sessions_create", {{"sessionId", "tab-1"}}));
  // The session must be bound to the connection before it begins, so that its transaction is open
  // on the very connection the change will use.
  ok(driver->call("sessions_set_connection", {{"sessionId", "tab-1"}, {"connectionId", id}}));
  ok(driver->call("sessions_begin_transaction", {{"sessionId", "tab-1"}}));
  // The change is turned down and does not join the open transaction, where the session's rollback
  // could undo it or its own commit could end the session's work.
  const Json blocked = apply(id, {"ALTER TABLE users ADD COLUMN other TEXT"});
  EXPECT_EQ(blocked["error"],
            "A transaction is already open on this connection; commit or roll it back before applying structure "
            "changes");
  ok(driver->call("sessions_rollback_transaction", {{"sessionId", "tab-1"}}));
  // Four columns are id, email, age and nick; "other" must not have been added.
  EXPECT_EQ(column_names(file, "users").size(), 4u);
}

TEST_F(StructureDriver, DdlTextsAndTheirLogLabels) {
  const Json ddl = ok(driver->call("structures_get_ddl", {{"connectionId", id}, {"databaseName", "main"}, {"table", "orders"}}));
  ASSERT_TRUE(ddl.is_string());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ddl.get<std::string>().rfind("CREATE TABLE orders", 0), 0u) << ddl;
  EXPECT_NE(ddl.get<std::string>().find("REFERENCES users(id)"), std::string::npos);

  const Json routine = err(driver->call("structures_get_routine_ddl", {{"connectionId", id},
                                                                       {"databaseName", "main"},
                                                                       {"routineName", "f"},
                                                                       {"routineType", "function"}}));
  EXPECT_EQ(routine["message"], "SQLite: routine DDL generation not supported");
  driver->wait_events("execution-log", 2);
  // The log shows a label for each request and not the SQL run against SQLite. The routine request
  // is logged too although it was refused, with its type "function" in capitals.
  EXPECT_EQ(logged_statements(),
            (std::vector<std::string>{"SHOW CREATE TABLE `main`.`orders`", "-- Get DDL for FUNCTION `main`.`f`"}));
}

TEST_F(StructureDriver, TableAndViewStructure) {
  const Json orders = structure("orders");
  // The structure comes wrapped with a type tag, and the fields checked below sit under "data".
  ASSERT_EQ(orders["type"], "Relational") << orders;
  const Json& data = orders["data"];
  EXPECT_EQ(data["isEditable"], true);
  EXPECT_TRUE(data["tableProperties"].is_null());
  // The default comes back as text, the way it stands in the schema, and not as a number.
  EXPECT_EQ(named(data["columns"], "total")["defaultValue"], "0");
  EXPECT_EQ(named(data["columns"], "user_id")["isForeignKey"], true);
  EXPECT_EQ(named(data["indexes"], "idx_orders_user")["columns"], Json::array({"user_id"}));
  // For a partial index the WHERE clause is given as its condition, without the keyword.
  EXPECT_EQ(named(data["indexes"], "idx_big_orders")["condition"], "total > 100");
  ASSERT_EQ(data["foreignKeys"].size(), 1u);
  EXPECT_EQ(data["foreignKeys"][0]["referencedTable"], "users");
  EXPECT_EQ(data["foreignKeys"][0]["onDelete"], "CASCADE");
  EXPECT_EQ(named(data["triggers"], "orders_audit")["timing"], "AFTER");
  // The expression is reported without the outer parentheses of the CHECK clause.
  EXPECT_EQ(named(data["checkConstraints"], "positive_total")["expression"], "total >= 0");

  const Json audit = structure("audit")["data"];
  // A table without such objects must answer an empty list for each key. A null or an absent key
  // would not compare equal to an empty array.
  for (const char* key : {"indexes", "foreignKeys", "triggers", "checkConstraints"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(audit[key], Json::array());
  }

  const Json view = structure("big_orders");
  EXPECT_EQ(view["data"]["isEditable"], false) << view;
  // The view selects everything from orders, so it has that table's three columns: id, user_id and
  // total.
  EXPECT_EQ(view["data"]["columns"].size(), 3u);

  const Json missing = err(driver->call("structures_get_table", {{"connectionId", "nope"}, {"databaseName", "main"}, {"table", "t"}}));
  EXPECT_EQ(missing["code"], "CONN_002");
  // Three structure requests on a known connection came before: orders, audit and big_orders.
  // Waiting for those three first keeps the count below from passing merely because entries were
  // still on their way.
  driver->wait_events("execution-log", 3);
  EXPECT_EQ(driver->events("execution-log").size(), 3u) << "an unknown connection is not logged";
}

TEST_F(StructureDriver, CapabilitiesOfStoredConnectionsWhileDisconnected) {
  // A stored connection and the full list of capabilities that must be true for it.
  struct Case {
    std::string type;
    Json config;
    std::vector<std::string> true_keys;
  };
  const std::vector<Case> cases = {
      {"mongodb", {{"type", "mongodb"}, {"host", "127.0.0.1"}}, {"hasStructure", "hasIndexes", "hasInferredFields", "canEditIndexes"}},
      {"redis", {{"type", "redis"}, {"host", "127.0.0.1"}}, {"hasStructure"}},
      {"cockroachdb",
       {{"type", "cockroachdb"}, {"host", "127.0.0.1"}},
       {"hasStructure", "hasColumns", "hasIndexes", "hasForeignKeys", "hasCheckConstraints", "hasTableProperties",
        "canEditColumns", "canEditIndexes", "canEditForeignKeys", "canEditChecks"}},
      {"sqlite",
       {{"type", "sqlite"}, {"filePath", (home.path() / "other.db").string()}},
       {"hasStructure", "hasColumns", "hasIndexes", "hasForeignKeys", "hasTriggers", "hasCheckConstraints",
        "canEditColumns", "canEditIndexes", "canEditTriggers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The connection is stored but not connected, so the answer has to come from what is stored
    // and not from a live server.
    const std::string stored = create("Stored " + c.type, c.config, c.type, false);
    const Json caps = ok(driver->call("structures_get_capabilities", {{"connectionId", stored}}));
    // With the number of flags fixed at 13, the list of true ones also settles the false ones: for
    // redis one is true, so the other 12 must be false.
    ASSERT_EQ(caps.size(), 13u);
    std::vector<std::string> true_keys;
    for (const auto& [key, value] : caps.items()) {
      if (value.get<bool>()) true_keys.push_back(key);
    }
    // Compares the vectors in order, so the expected names must be listed in the order the answer
    // gives its keys.
    EXPECT_EQ(true_keys, c.true_keys);
  }
  EXPECT_EQ(err(driver->call("structures_get_capabilities", {{"connectionId", "nope"}}))["message"],
            "Connection not found");
}

TEST_F(StructureDriver, ReadOnlyConnectionRefusesStructureChanges) {
  // Points at the same file as the fixture's writable connection, so the refusal can come only
  // from the flag on this connection and not from the file.
  const std::string guarded = create("Guarded", {{"type", "sqlite"}, {"filePath", file}}, "sqlite", true);
  ok(driver->call("connections_connect", {{"id", guarded}}));
  const std::string change = "ALTER TABLE users ADD COLUMN nick TEXT";
  const Json refused = err(driver->call("structures_apply_changes", {{"connectionId", guarded},
                                                                    {"databaseName", "main"},
                                                                    {"table", "users"},
                                                                    {"statements", {change}}}));
  EXPECT_EQ(refused["code"], "QUERY_010");
  EXPECT_EQ(refused["message"], "Connection 'Guarded' is in read-only mode. DDL queries are not allowed.");
  // The same statement through the ordinary query command must give the same code and message, so
  // that both ways in apply one rule.
  const Json executed = err(driver->call("db_queries_execute", {{"connectionId", guarded}, {"query", change}}));
  EXPECT_EQ(executed["code"], refused["code"]);
  EXPECT_EQ(executed["message"], refused["message"]);
  EXPECT_EQ(column_names(file, "users").size(), 3u);
  // A refused change did not reach the database, so it leaves no entry in the execution log.
  EXPECT_TRUE(driver->events("execution-log").empty());

  // An empty list contains no DDL to refuse, so even the read-only connection gives the ordinary
  // answer about having nothing to run.
  const Json empty = apply(guarded, {});
  EXPECT_EQ(empty["error"], "No runnable statements to apply");
}

}  // namespace
}  // namespace quorvelin::testing
