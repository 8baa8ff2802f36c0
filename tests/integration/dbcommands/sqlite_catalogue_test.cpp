// The databases_ and tables_ commands through the headless driver on real SQLite
// files with foreign keys, a view, an index and a trigger: listings, facts,
// estimates, column lists, truncate/drop/rename read back, and a read-only
// connection that refuses every change.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// Works through its own SQLite connection, apart from the driver's, and creates the file when it
// is missing. A failed open ends only this helper, since ASSERT_EQ returns from the enclosing void
// function; the caller carries on.
void run_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  // One call runs the whole semicolon-separated script and stops at the first statement that
  // fails. EXPECT rather than ASSERT lets the message be freed and the handle closed after a
  // failure; on success the message stays null, which sqlite3_free accepts.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// Each test gets a fresh object, hence its own directory, database files and driver, so drops and
// renames in one test cannot reach another.
class SqliteCatalogue : public ::testing::Test {
 protected:
  // The tests count on this data: two users, three orders, and a sqlite_sequence table that SQLite
  // adds because of AUTOINCREMENT. The trigger exists before the orders go in, so audit gets three
  // rows as well.
  void SetUp() override {
    run_sql(file_,
            "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE);"
            "CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), "
            "  total REAL DEFAULT 0);"
            "CREATE INDEX idx_orders_user ON orders(user_id);"
            "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;"
            "CREATE TABLE audit (at TEXT, what TEXT);"
            "CREATE TRIGGER orders_audit AFTER INSERT ON orders BEGIN INSERT INTO audit VALUES ('now', 'order'); END;"
            "INSERT INTO users (email) VALUES ('a@x'), ('b@x');"
            "INSERT INTO orders (user_id, total) VALUES (1, 50), (1, 150), (2, 250);");
    // Holds one table, so that a reported table count of 0 for the attached file can be told from
    // a real count.
    run_sql(archive_, "CREATE TABLE old_orders (id INTEGER PRIMARY KEY);");
    id_ = create("shop", false);
    ASSERT_TRUE(driver_.call("connections_connect", Json{{"id", id_}}).ok);
  }

  // Only stores the connection; connections_connect must follow before it can be used. Every
  // connection made here opens the same file_, so a read-only one sees the same data as the
  // writable one.
  std::string create(const std::string& name, bool read_only) {
    auto created = driver_.call(
        "connections_create",
        Json{{"data",
              {{"name", name},
               {"type", "sqlite"},
               {"readOnly", read_only},
               {"config", {{"type", "sqlite"}, {"filePath", file_.string()}}}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }

  // For commands that must succeed. A failure is recorded but does not stop the test: the error
  // value is returned and later checks run against it.
  Json ok(const std::string& cmd, const Json& args) {
    auto answer = driver_.call(cmd, args);
    EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value.dump();
    return answer.value;
  }
  // Gives just the rows, each an array of cells. The tests compare cells as text, so a count of
  // three is "3".
  Json query(const std::string& connection_id, const std::string& sql) {
    return ok("db_queries_execute", Json{{"connectionId", connection_id}, {"query", sql}})["rows"];
  }
  /// The execution-log entries that arrive after `seen` earlier ones.
  std::vector<Json> new_entries(std::size_t seen, std::size_t count) {
    // The wait is for a total, not for new entries alone: with 5 seen and 2 expected it asks for
    // 7, then returns everything from index 5 on. Callers therefore take the count just before the
    // commands they check.
    auto all = driver_.wait_events("execution-log", seen + count);
    return {all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()};
  }
  // Yields sorted "name:type" strings such as "orders:table", so comparisons do not depend on the
  // order of the listing.
  std::vector<std::string> table_names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["name"].get<std::string>() + ":" + t["type"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay the first member: the paths and the driver are initialised from it in declaration
  // order, and destruction in reverse ends the driver before the directory object.
  TempDir home_;
  std::filesystem::path file_ = home_.path() / "shop.db";
  std::filesystem::path archive_ = home_.path() / "archive.db";
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

TEST_F(SqliteCatalogue, DatabasesListInfoOverviewAndChanges) {
  query(id_, "ATTACH DATABASE '" + archive_.string() + "' AS archive");
  const auto seen = driver_.events("execution-log").size();
  // SQLite reports only the open file; attached files are not databases of it.
  EXPECT_EQ(ok("databases_list", Json{{"connectionId", id_}, {"queryId", "dbl-1"}}), Json::parse(R"(["main"])"));
  // The attached archive has one table, yet the expected count is 0. Comparing the dumped text
  // also fixes the key order and the size being a string.
  EXPECT_EQ(ok("databases_get_info", Json{{"connectionId", id_}, {"databaseName", "archive"}}).dump(),
            R"({"name":"archive","size":"0","tableCount":0,"charset":null,"collation":null,"createdAt":null,)"
            R"("updatedAt":null})");
  auto entries = new_entries(seen, 2);
  EXPECT_EQ(entries[0]["statement"], "-- LIST DATABASES");
  EXPECT_TRUE(entries[0]["database"].is_null());
  EXPECT_EQ(entries[1]["statement"], "-- DATABASE INFO: archive");
  EXPECT_EQ(entries[1]["database"], "archive");
  EXPECT_TRUE(ok("db_queries_list_active", Json::object()).empty());

  auto overview = ok("databases_get_overview", Json{{"connectionId", id_}});
  std::vector<std::string> keys;
  for (auto it = overview.begin(); it != overview.end(); ++it) keys.push_back(it.key());
  // Compared as a sequence, so the order of the keys is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"database_size", "table_count", "version", "database_name", "encoding"}));
  EXPECT_TRUE(overview["database_size"].is_null());
  // The view big_orders is not counted. Comparing dumps demands an integer: a string would print
  // with quotes and a floating value as 4.0.
  EXPECT_EQ(overview["table_count"].dump(), Json("4").dump()) << "users, sqlite_sequence, orders, audit";
  EXPECT_EQ(overview["version"], sqlite3_libversion());
  EXPECT_TRUE(overview["database_name"].is_null());
  EXPECT_EQ(overview["encoding"], "UTF-8");

  const auto extra = home_.path() / "extra.db";
  ok("databases_create", Json{{"connectionId", id_}, {"databaseName", "extra"}, {"options", {{"path", extra.string()}}}});
  EXPECT_TRUE(std::filesystem::exists(extra));
  auto drop = driver_.call("databases_drop", Json{{"connectionId", id_}, {"databaseName", "main"}});
  ASSERT_FALSE(drop.ok);
  EXPECT_EQ(drop.value["code"], "RES_003");
  auto rename = driver_.call("databases_rename", Json{{"connectionId", id_}, {"oldName", "main"}, {"newName", "b"}});
  ASSERT_FALSE(rename.ok);
  EXPECT_EQ(rename.value["code"], "RES_003");
  auto all = driver_.events("execution-log");
  std::vector<std::string> tail;
  // Needs at least three entries. The refused drop and rename are logged like the successful
  // create, and the last one carries the error flag.
  for (auto it = all.end() - 3; it != all.end(); ++it) tail.push_back((*it)["statement"].get<std::string>());
  EXPECT_EQ(tail, (std::vector<std::string>{"CREATE DATABASE extra", "DROP DATABASE main",
                                            "ALTER DATABASE main RENAME TO b"}));
  EXPECT_EQ(all.back()["isError"], true);

  auto unknown = driver_.call("databases_list", Json{{"connectionId", "nope"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["code"], "CONN_002");
}

TEST_F(SqliteCatalogue, TablesListInfoEstimateAndColumns) {
  auto plain = ok("tables_list", Json{{"connectionId", id_}, {"database", "main"}, {"queryId", "tl-1"}});
  EXPECT_EQ(table_names(plain),
            (std::vector<std::string>{"audit:table", "big_orders:view", "orders:table", "users:table"}));
  for (const auto& t : plain) {
    EXPECT_EQ(t["isSystem"], false);
    EXPECT_TRUE(t["rowCount"].is_null());
  }
  auto with_system = ok("tables_list", Json{{"connectionId", id_}, {"includeSystemSchemas", true}});
  bool sequence_seen = false;
  for (const auto& t : with_system) {
    // Stays false both when the table is missing and when it is listed without the system mark.
    if (t["name"] == "sqlite_sequence") sequence_seen = t["isSystem"] == true;
  }
  EXPECT_TRUE(sequence_seen) << with_system.dump();

  auto info = ok("tables_get_info", Json{{"connectionId", id_}, {"table", "orders"}});
  EXPECT_EQ(info.dump(), R"({"name":"orders","schema":null,"type":"TABLE","rowCount":null,"size":null,)"
                         R"("createdAt":null,"updatedAt":null,"comment":null,"isSystem":false,"signature":null})");
  const auto seen = driver_.events("execution-log").size();
  // The three orders inserted in SetUp.
  EXPECT_EQ(ok("tables_get_estimated_count", Json{{"connectionId", id_}, {"table", "orders"}}), 3);
  auto entry = new_entries(seen, 1)[0];
  EXPECT_EQ(entry["statement"], "-- ESTIMATED COUNT: orders");
  EXPECT_EQ(entry["rowCount"], 3);

  auto schema = ok("tables_get_schema", Json{{"connectionId", id_}, {"databaseName", "main"}, {"table", "orders"}});
  std::vector<std::string> columns;
  for (const auto& c : schema["columns"]) columns.push_back(c["name"]);
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "user_id", "total"}));
  // The table has both an index and a primary key, but this answer leaves them empty; only its
  // columns are filled in.
  EXPECT_EQ(schema["indexes"], Json::array());
  EXPECT_TRUE(schema["primaryKey"].is_null());
}

TEST_F(SqliteCatalogue, TruncateDropAndRenameAreReadBack) {
  const auto seen = driver_.events("execution-log").size();
  ok("tables_truncate", Json{{"connectionId", id_},
                             {"databaseName", "main"},
                             {"table", "orders"},
                             {"options", {{"cascade", true}, {"disableFkChecks", true}}}});
  EXPECT_EQ(new_entries(seen, 1)[0]["statement"], "DELETE FROM \"orders\"") << "options without meaning are ignored";
  EXPECT_EQ(query(id_, "SELECT COUNT(*) FROM orders")[0][0], "0");
  // Asking for cascade has not emptied the table that orders refers to.
  EXPECT_EQ(query(id_, "SELECT COUNT(*) FROM users")[0][0], "2");

  // A hostile new name is a name, not SQL.
  const std::string hostile = "x\"; DROP TABLE users; --";
  // The double quote inside the name would end a quoted identifier early unless doubled; users
  // still being listed below shows that the rest did not run as a statement.
  ok("tables_rename", Json{{"connectionId", id_}, {"databaseName", "main"}, {"oldName", "audit"}, {"newName", hostile}});
  ok("tables_drop", Json{{"connectionId", id_}, {"databaseName", "main"}, {"table", "big_orders"}, {"tableType", "VIEW"}});
  // Without a tableType the target is taken as a table. SQLite removes its index and trigger along
  // with it.
  ok("tables_drop", Json{{"connectionId", id_}, {"databaseName", "main"}, {"table", "orders"}});
  EXPECT_EQ(table_names(ok("tables_list", Json{{"connectionId", id_}})),
            (std::vector<std::string>{"users:table", hostile + ":table"}));

  auto function_drop = driver_.call("tables_drop", Json{{"connectionId", id_},
                                                        {"databaseName", "main"},
                                                        {"table", "users"},
                                                        {"tableType", "function"}});
  ASSERT_FALSE(function_drop.ok) << "SQLite has no functions to drop";
  EXPECT_EQ(function_drop.value["code"], "VALID_001");
  // The refused type did not fall back to dropping the table of that name.
  EXPECT_EQ(query(id_, "SELECT COUNT(*) FROM users")[0][0], "2");
}

TEST_F(SqliteCatalogue, ReadOnlyConnectionRefusesEveryChangeAndNothingChanges) {
  const auto reader = create("shop (read only)", true);
  ASSERT_TRUE(driver_.call("connections_connect", Json{{"id", reader}}).ok);
  // The arguments name an existing table, so a refusal is not due to a missing target.
  const std::vector<std::pair<std::string, Json>> changes = {
      {"tables_truncate", Json{{"connectionId", reader}, {"databaseName", "main"}, {"table", "orders"}}},
      {"tables_drop", Json{{"connectionId", reader}, {"databaseName", "main"}, {"table", "orders"}}},
      {"tables_rename",
       Json{{"connectionId", reader}, {"databaseName", "main"}, {"oldName", "orders"}, {"newName", "gone"}}},
  };
  for (const auto& [cmd, args] : changes) {
    SCOPED_TRACE(cmd);
    auto answer = driver_.call(cmd, args);
    // Ends the test at the first change that is accepted, and the trace names the command.
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "QUERY_010");
    // Searching backwards from position 0 makes this a prefix test; text after the sentence is
    // free to vary.
    EXPECT_EQ(answer.value["message"].get<std::string>().rfind("Connection 'shop (read only)' is in read-only mode.", 0),
              0u)
        << answer.value.dump();
  }
  // Reading still works on this connection, and all three orders remain.
  EXPECT_EQ(query(reader, "SELECT COUNT(*) FROM orders")[0][0], "3");
  EXPECT_EQ(table_names(ok("tables_list", Json{{"connectionId", reader}})),
            (std::vector<std::string>{"audit:table", "big_orders:view", "orders:table", "users:table"}));
}

}  // namespace
}  // namespace quorvelin::testing
