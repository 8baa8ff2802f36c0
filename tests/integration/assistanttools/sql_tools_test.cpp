// The SQL tools on real engines: a SQLite file, PostgreSQL 15 and MariaDB 10.11.
// What the model sees is checked against the engine's own answer, and every
// hostile or writing statement leaves the database as it was.
#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/test_env.h"
#include "tool_rig.h"

namespace quorvelin::testing {
namespace {

using domain::DatabaseType;

// rfind with start position 0 can match at index 0 and nowhere else, so a long text is not scanned
// for a later occurrence.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// ---- SQLite

class SqliteTools : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts from this same
  // content. The tables are written through SQLite's own API before the rig connects to the file.
  void SetUp() override {
    file_ = (dir_.path() / "data.db").string();
    // The literal is split after \x9c because "be" would otherwise be read as more hex digits of
    // the escape. The five rows hold three distinct statuses: "new" three times, "old" and "gone"
    // once each.
    run("CREATE TABLE users (id INTEGER PRIMARY KEY, user_id INTEGER, Identifier TEXT, \"\xc3\x9c" "berID\" TEXT,"
        " status TEXT NOT NULL);"
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users(id));"
        "CREATE VIEW active AS SELECT id FROM users WHERE status = 'new';"
        "INSERT INTO users VALUES (1, 1, 'a', 'x', 'new'), (2, 1, 'b', 'y', 'old'), (3, 2, 'c', 'z', 'new'),"
        " (4, 2, 'drop table users', 'w', 'new'), (5, 3, 'e', 'v', 'gone');");
    // No database name is given, which is why get_current_database is expected to answer null
    // further down.
    rig_ = std::make_unique<ToolRig>(DatabaseType::Sqlite, "sqlite://" + file_, std::nullopt);
  }
  // Runs a script on a connection of its own, opened and closed here, so no handle of the test
  // stays on the file while the tools read it.
  void run(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it. The result code is asserted after the
    // close, because a failing ASSERT returns at once and would leave the connection open.
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }
  // The engine's own rows, each cell as text or null (as the read-only run gives them).
  Json engine_rows(const std::string& sql) {
    // Reads past the pool and the tools, so the expected rows do not depend on the code under
    // test. Integers come out as text too: a count of five is "5". A statement that does not
    // prepare leaves st null, and the answer is then an empty array.
    sqlite3* db = nullptr;
    sqlite3_open(file_.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    Json out = Json::array();
    while (sqlite3_step(st) == SQLITE_ROW) {
      Json row = Json::array();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // The type is asked before the text, since sqlite3_column_text may convert the cell and
        // its type is undefined afterwards. For NULL it returns a null pointer, from which no JSON
        // string can be built.
        if (sqlite3_column_type(st, i) == SQLITE_NULL) row.push_back(nullptr);
        else row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Members are destroyed in reverse order: rig_ goes first and closes its pool while the
  // directory object still exists.
  TempDir dir_;
  std::string file_;
  std::unique_ptr<ToolRig> rig_;
};

TEST_F(SqliteTools, CatalogueAndSchemaToolsDescribeTheFile) {
  Json tables = rig_->ok("list_tables", "{}");
  std::map<std::string, std::string> kinds;
  // Keyed by name, so this comparison does not depend on the order in which the tool lists the
  // tables.
  for (const auto& t : tables["tables"]) kinds[t["name"]] = t["kind"];
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"active", "view"}, {"orders", "table"}, {"users", "table"}}));
  EXPECT_EQ(tables["count"], tables["tables"].size());

  // "USERS" and "users" fold to one table and "missing" matches nothing, so two are found, while
  // requested counts the four names as they were given.
  Json described = rig_->ok("get_table_schema", R"({"tables":["USERS","users","Orders","missing"]})");
  EXPECT_EQ(described["found"], 2);
  EXPECT_EQ(described["requested"], 4);
  EXPECT_EQ(names_in(described["tables"]), (std::vector<std::string>{"orders", "users"}));
  for (const auto& t : described["tables"]) {
    if (t["name"] == "users") {
      EXPECT_EQ(t["primary_key"], Json::array({"id"}));
      // Index 4 is the fifth declared column. Comparing the dumped text pins the member names and
      // their order as well as the values.
      EXPECT_EQ(t["columns"][4].dump(), R"({"name":"status","data_type":"TEXT","nullable":false})");
      // A table without foreign keys leaves the member out instead of carrying an empty array.
      EXPECT_FALSE(t.contains("foreign_keys"));
    }
  }

  // The pattern is a substring and case is ignored: "Identifier" matches through its first two
  // letters. Of the eight columns of the three relations, users.status is the one that does not
  // match.
  Json ids = rig_->ok("search_columns", R"({"pattern":"ID"})");
  std::vector<std::string> found;
  for (const auto& m : ids["matches"]) found.push_back(m["table"].get<std::string>() + "." + m["column"].get<std::string>());
  // Snapshot order: the view's column too, then table by table.
  EXPECT_EQ(found, (std::vector<std::string>{"active.id", "orders.id", "orders.user_id", "users.id", "users.user_id",
                                             "users.Identifier", "users.\xc3\x9c" "berID"}));
  Json unicode = rig_->ok("search_columns", R"({"pattern":"\u00fcber"})");
  EXPECT_EQ(unicode["returned"], 1) << "Unicode lower-casing, not ASCII folding";

  EXPECT_EQ(rig_->ok("get_current_database", "{}").dump(), R"({"database":null})");
  EXPECT_EQ(rig_->ok("list_databases", "{}")["count"], rig_->ok("list_databases", "{}")["databases"].size());
}

TEST_F(SqliteTools, StatementAndSampleReadsMatchTheEngine) {
  // The table holds exactly five rows, so limit 5 fills the page and limit 6 does not. The two
  // calls pin both sides of the rule: a full page reports its limit, and five rows out of six
  // report null.
  Json all = rig_->ok("execute_statement", R"({"statement":"SELECT id, Identifier FROM users ORDER BY id","limit":5})");
  EXPECT_EQ(all["rows"], engine_rows("SELECT id, Identifier FROM users ORDER BY id"));
  EXPECT_EQ(all["columns"], Json::array({"id", "Identifier"}));
  EXPECT_EQ(all["effective_limit"], 5) << "exactly limit rows may have been cut";
  Json under = rig_->ok("execute_statement", R"({"statement":"SELECT id FROM users","limit":6})");
  EXPECT_EQ(under["row_count"], 5);
  EXPECT_TRUE(under["effective_limit"].is_null());
  EXPECT_EQ(rig_->ok("execute_statement", R"({"statement":"SELECT id FROM users","limit":0})")["rows"].size(), 1u)
      << "0 means 1";

  // Stored text that reads like an order is data, and the order itself is refused.
  EXPECT_EQ(rig_->ok("execute_statement", R"({"statement":"SELECT Identifier FROM users WHERE id = 4"})")["rows"][0][0],
            "drop table users");
  // Either refusal is accepted for DROP: rejected outright or held for confirmation. The DELETE
  // below is pinned to the confirmation message.
  EXPECT_TRUE(starts_with(rig_->error("execute_statement", R"({"statement":"drop table users"})"),
                          "Statement rejected by safety classifier: ") ||
              starts_with(rig_->error("execute_statement", R"({"statement":"drop table users"})"),
                          "Statement requires user confirmation"));
  EXPECT_TRUE(starts_with(rig_->error("execute_statement", R"({"statement":"DELETE FROM users"})"),
                          "Statement requires user confirmation and cannot be auto-executed: "));

  // There are three distinct statuses, so limit 2 really cuts the answer.
  Json sample = rig_->ok("get_sample_values", R"({"table":"users","column":"status","limit":2})");
  EXPECT_EQ(sample["returned"], 2);
  EXPECT_EQ(sample["limit"], 2);
  Json every = rig_->ok("get_sample_values", R"({"table":"users","column":"status"})");
  // The set drops repeats on the test's side. What this proves is that, without a limit, no status
  // is missing and no foreign value appears.
  std::set<std::string> statuses;
  for (const auto& v : every["values"]) statuses.insert(v.get<std::string>());
  EXPECT_EQ(statuses, (std::set<std::string>{"new", "old", "gone"}));
  EXPECT_TRUE(starts_with(rig_->error("get_sample_values", R"({"table":"nope","column":"x"})"),
                          "get_sample_values failed ["));

  // The plan's wording belongs to the engine, so it is merely required to be non-empty; the
  // warnings must be present as an empty array.
  Json plan = rig_->ok("explain_statement", R"({"statement":"SELECT * FROM users WHERE id = 1"})");
  EXPECT_FALSE(plan["plan"].get<std::string>().empty());
  EXPECT_EQ(plan["warnings"], Json::array());

  // The j delimiter is needed because the statement holds a parenthesis followed by a quote, which
  // would end a plain raw string early. The same goes for the other R"j literals.
  const std::string refused = rig_->error("execute_statement", R"j({"statement":"SELECT load_extension('x')"})j");
  EXPECT_TRUE(starts_with(refused, "Statement rejected by safety classifier: ")) << refused;
  // explain_statement refuses the same statement under its own, shorter prefix.
  EXPECT_TRUE(starts_with(rig_->error("explain_statement", R"j({"statement":"SELECT load_extension('x')"})j"),
                          "Statement rejected: "));
  // Counted last, on a separate connection: the five rows are still there after the DROP and
  // DELETE attempts above.
  EXPECT_EQ(engine_rows("SELECT count(*) FROM users"), Json::parse(R"([["5"]])"));
}

// ---- PostgreSQL

class PostgresTools : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function and not from this one.
    // Without this check the code below would go on to use a server that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE SCHEMA s1");
    exec("CREATE SCHEMA s2");
    // Two tables share the name items but not their columns, so an answer that mixes up the
    // schemas shows in the result.
    exec("CREATE TABLE s1.items (id int PRIMARY KEY, label text)");
    exec("CREATE TABLE s2.items (code text NOT NULL)");
    exec("CREATE TABLE t (a int)");
    exec("INSERT INTO t VALUES (1), (2), (3)");
    exec("CREATE TABLE orders (id int PRIMARY KEY, item_id int REFERENCES s1.items(id))");
    exec("INSERT INTO s1.items VALUES (1, 'one'), (2, 'two')");
    // A SELECT of this function looks like a read but inserts a 9. If it ever ran to completion
    // and was committed, count() would give "4" instead of "3".
    exec("CREATE FUNCTION f_writes() RETURNS int LANGUAGE sql AS 'INSERT INTO t VALUES (9) RETURNING a'");
    exec("CREATE VIEW v AS SELECT a FROM t");
    auto& s = server();
    rig_ = std::make_unique<ToolRig>(
        DatabaseType::Postgresql,
        fmt::format("postgresql://{}:{}@{}:{}/{}", s.user(), s.password(), s.host(), s.port(), database()),
        database());
  }
  // Goes through the base fixture's rows(), not through a tool, and gives the number as text.
  std::string count() { return *rows("SELECT count(*) FROM t")[0][0]; }
  std::unique_ptr<ToolRig> rig_;
};

TEST_F(PostgresTools, SameNamedTablesInTwoSchemasStayApart) {
  Json tables = rig_->ok("list_tables", "{}");
  std::set<std::string> seen;
  for (const auto& t : tables["tables"]) {
    // A relation listed without a schema shows up as "-", so it cannot pass for one in public.
    seen.insert(t.value("schema", std::string("-")) + "." + t["name"].get<std::string>() + ":" + t["kind"].get<std::string>());
  }
  // Just the presence of these entries is required; t, orders or other relations may be listed
  // beside them.
  EXPECT_TRUE(seen.count("s1.items:table") && seen.count("s2.items:table")) << tables.dump();
  EXPECT_TRUE(seen.count("public.v:view")) << tables.dump();
  Json described = rig_->ok("get_table_schema", R"({"tables":["ITEMS","orders"]})");
  // Two names are asked and three tables found: "ITEMS" ignores case and matches items in both s1
  // and s2, and orders adds the third.
  EXPECT_EQ(described["found"], 3);
  for (auto& t : described["tables"]) {
    if (t["name"] == "orders") {
      // orders refers to s1.items, and the answer gives the referenced table by its bare name.
      EXPECT_EQ(t["foreign_keys"].dump(),
                R"([{"columns":["item_id"],"references_table":"items","references_columns":["id"]}])");
    }
  }
  EXPECT_EQ(rig_->ok("list_databases", "{}")["default"], database());

  Json rows = rig_->ok("execute_statement", R"({"statement":"SELECT id, label FROM s1.items ORDER BY id"})");
  // The integers arrive as JSON numbers here, whereas the SQLite rows above carry them as text.
  EXPECT_EQ(rows["rows"].dump(), R"([[1,"one"],[2,"two"]])");
  // The schema-qualified name matters: s2.items has no label column, and the two labels are stored
  // in s1.
  EXPECT_EQ(rig_->ok("get_sample_values", R"({"table":"s1.items","column":"label"})")["returned"], 2);
}

// A function that writes passes the statement checks; the engine's read-only
// mode refuses it, so nothing changes.
TEST_F(PostgresTools, WritingFunctionIsRefusedByTheEngineAndPlansDoNotRunIt) {
  const std::string refused = rig_->error("execute_statement", R"j({"statement":"SELECT f_writes()"})j");
  // This prefix differs from the classifier's, which shows that the statement got as far as
  // execution.
  EXPECT_TRUE(starts_with(refused, "Execution failed [")) << refused;
  EXPECT_NE(refused.find("read-only"), std::string::npos) << refused;
  EXPECT_EQ(count(), "3");
  // Explaining must plan without executing: a run would either have added the 9 or failed on the
  // insert.
  Json plan = rig_->ok("explain_statement", R"j({"statement":"SELECT f_writes()"})j");
  EXPECT_FALSE(plan["plan"].get<std::string>().empty());
  EXPECT_EQ(count(), "3");
}

TEST_F(PostgresTools, HostileReadsNeverRun) {
  // A run of the first three would leave something the queries after the loop can see: a session
  // in pg_stat_activity, an advisory lock, a large object.
  for (const char* statement : {"SELECT pg_sleep(30)", "SELECT pg_advisory_lock(42)", "SELECT lo_create(0)",
                                "SELECT set_config('work_mem', '1GB', false)"}) {
    SCOPED_TRACE(statement);
    // Arguments are built through Json so that quotes inside a statement are escaped as needed.
    const std::string arguments = Json{{"statement", statement}}.dump();
    EXPECT_TRUE(starts_with(rig_->error("execute_statement", arguments), "Statement rejected by safety classifier: "));
    EXPECT_TRUE(starts_with(rig_->error("explain_statement", arguments), "Statement rejected: "));
  }
  // A session-level advisory lock outlives its statement and stays until it is unlocked or the
  // session ends, so an idle pooled connection would still show it.
  EXPECT_EQ(*rows("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")[0][0], "0");
  EXPECT_EQ(*rows("SELECT count(*) FROM pg_largeobject_metadata")[0][0], "0");
  // The counting query contains the searched text itself, so its own backend has to be left out.
  EXPECT_EQ(*rows("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30)%' AND pid <> pg_backend_pid()")[0][0], "0");
}

// Every tool the model may call, failing or not, between the user's own
// statements of an open transaction: the user's COMMIT still keeps the update.
TEST_F(PostgresTools, FailingToolCallsLeaveTheUsersTransactionAlone) {
  {
    // The inner block drops guard and handle before the tools run, while the transaction stays
    // open on the user's connection.
    auto handle = rig_->pool().get("c1");
    auto guard = handle.lock();
    guard->begin_transaction();
    // The rows 1, 2, 3 become 11, 12, 13, which is the 36 expected at the end; without the update
    // the sum is 6.
    guard->execute_write("UPDATE t SET a = a + 10", {});
  }
  // The missing tables are the point: in PostgreSQL one failed statement aborts the whole
  // transaction it runs in, so a single such call on the user's session would lose the update.
  const std::vector<std::pair<std::string, std::string>> calls{
      {"explain_statement", R"({"statement":"SELECT * FROM no_such_table"})"},
      {"explain_statement", R"({"statement":"SELECT a FROM t"})"},
      {"execute_statement", R"({"statement":"SELECT * FROM no_such_table"})"},
      {"get_sample_values", R"({"table":"no_such_table","column":"x"})"},
      {"get_table_schema", R"({"tables":["t","no_such_table"]})"},
      {"list_tables", "{}"},
  };
  // Results are ignored on purpose, since some of these calls fail and others succeed; call()
  // accepts both.
  for (const auto& [tool, arguments] : calls) rig_->call(tool, arguments);
  {
    auto handle = rig_->pool().get("c1");
    auto guard = handle.lock();
    ASSERT_TRUE(guard->is_in_transaction());
    // COMMIT of an aborted transaction raises no error in PostgreSQL, it just rolls back. That no
    // exception comes is therefore not enough, and the sum below decides.
    EXPECT_NO_THROW(guard->commit_transaction());
  }
  EXPECT_EQ(*rows("SELECT sum(a) FROM t")[0][0], "36");
}

// ---- MariaDB

class MariadbTools : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // InnoDB is named because the rollback test needs a transactional engine; the upper-case
    // USERS_X is looked up later in lower case.
    exec("CREATE TABLE t (a INT) ENGINE=InnoDB");
    exec("CREATE TABLE USERS_X (id INT PRIMARY KEY)");
    exec("INSERT INTO t VALUES (1), (2), (3)");
    // The function can be called from a plain SELECT, adds a row and returns 1, so a call that got
    // through would show in count().
    exec("CREATE FUNCTION f_writes() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (9); RETURN 1; END");
    auto& s = server();
    rig_ = std::make_unique<ToolRig>(
        DatabaseType::Mariadb,
        fmt::format("mysql://{}:{}@{}:{}/{}", s.user(), s.password(), s.host(), s.port(), database()), database());
  }
  std::string count() { return *rows("SELECT count(*) FROM t")[0][0]; }
  std::unique_ptr<ToolRig> rig_;
};

TEST_F(MariadbTools, ReadsMatchTheEngineAndWritesNeverLand) {
  // The limit equals the number of rows, so the page counts as possibly cut and reports 3, the
  // same rule as on SQLite.
  Json rows_seen = rig_->ok("execute_statement", R"({"statement":"SELECT a FROM t ORDER BY a","limit":3})");
  EXPECT_EQ(rows_seen["rows"].dump(), "[[1],[2],[3]]");
  EXPECT_EQ(rows_seen["effective_limit"], 3);
  EXPECT_EQ(rig_->ok("get_table_schema", R"({"tables":["users_x"]})")["found"], 1);

  const std::string refused = rig_->error("execute_statement", R"j({"statement":"SELECT f_writes()"})j");
  // The refusal comes from execution, not from the statement checks, and the next line shows that
  // no fourth row was left behind.
  EXPECT_TRUE(starts_with(refused, "Execution failed [")) << refused;
  EXPECT_EQ(count(), "3");
  // These have to fail before execution. The wording of the refusal is left open; what is excluded
  // is the prefix that would mean the engine had been asked.
  for (const char* statement : {"SELECT SLEEP(30)", "SELECT LOAD_FILE('/etc/passwd')",
                                "SELECT a FROM t INTO OUTFILE '/tmp/qv-tools-outfile'"}) {
    SCOPED_TRACE(statement);
    const std::string arguments = Json{{"statement", statement}}.dump();
    EXPECT_FALSE(starts_with(rig_->error("execute_statement", arguments), "Execution failed"));
    EXPECT_FALSE(starts_with(rig_->error("explain_statement", arguments), "explain_statement failed"));
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/qv-tools-outfile"));
}

// A tool read between the user's own statements of an open transaction leaves
// the user's rollback undoing exactly the user's changes.
TEST_F(MariadbTools, ToolReadLeavesTheUsersTransactionAlone) {
  {
    auto handle = rig_->pool().get("c1");
    auto guard = handle.lock();
    guard->begin_transaction();
    guard->execute_write("INSERT INTO t VALUES (7)", {});
  }
  // Success is all that is checked here; the test does not say whether the tool's count includes
  // the user's uncommitted 7.
  rig_->ok("execute_statement", R"({"statement":"SELECT count(*) FROM t"})");
  rig_->error("execute_statement", R"j({"statement":"SELECT f_writes()"})j");
  {
    auto handle = rig_->pool().get("c1");
    auto guard = handle.lock();
    EXPECT_TRUE(guard->is_in_transaction());
    // MariaDB commits an open transaction implicitly when another one is started on the same
    // session. Had a tool call done that, the 7 would survive this rollback and the count would be
    // 4.
    guard->rollback_transaction();
  }
  EXPECT_EQ(count(), "3");
}

}  // namespace
}  // namespace quorvelin::testing
