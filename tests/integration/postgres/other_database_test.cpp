// A PostgreSQL connection asked about a database other than its own: every call
// must run on a session in that database (a session cannot cross databases), as
// the page makes them through the headless driver. Effects are read back with
// libpq connections to each database.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// Prepares two databases on one server, the connection's own with a single-row t and other_ with a
// seven-row t and a table only_there, then sends commands naming other_ over a connection saved
// for the first. Since t exists in both, a command run in the wrong database would often succeed
// with the wrong rows, so the tests compare contents and read both sides back. exec and rows work
// on the own database, other and other_rows on other_ through other_conn_. TearDown has to close
// the driver's sessions and the test's own before the drop, because PostgreSQL refuses a plain
// drop of a database in use.
class PgOtherDatabase : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // After this early return driver_ is null and other_ is empty, the two states TearDown checks
    // for.
    if (IsSkipped() || HasFatalFailure()) return;
    other_ = server().create_database();
    other_conn_ = server().connect(other_);
    exec("CREATE TABLE t (id int PRIMARY KEY, name text)");
    exec("INSERT INTO t VALUES (1, 'home')");
    other("CREATE TABLE t (id int PRIMARY KEY, name text)");
    // The rows are named 'other 1' to 'other 7', so a name in a result shows both the database and
    // the id it came from.
    other("INSERT INTO t SELECT g, 'other ' || g FROM generate_series(1, 7) g");
    other("CREATE TABLE only_there (id int PRIMARY KEY)");
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_,
                           {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  }
  void TearDown() override {
    // The answer is not checked, because the last test has already disconnected by the time this
    // runs. The command takes the connection under "id", hence the third argument.
    if (driver_) call("connections_disconnect", Json::object(), "id");
    driver_.reset();
    // Releases the test's own session in other_, which would otherwise still be open when the
    // database is dropped.
    other_conn_ = PgConn{};
    if (!other_.empty()) server().drop_database(other_);
    PostgresTest::TearDown();
  }

  // id_key names the field that carries the connection id: "connectionId" by default, "id" for the
  // disconnect command.
  DriverAnswer call(const std::string& cmd, Json args, const char* id_key = "connectionId") {
    args[id_key] = id_;
    return driver_->call(cmd, args);
  }
  void other(const std::string& sql) { pg_exec(other_conn_.get(), sql); }
  std::vector<std::vector<std::optional<std::string>>> other_rows(const std::string& sql) {
    return pg_rows(other_conn_.get(), sql);
  }
  // Picks one column out of rows given as arrays. A value that is not a string is dumped, so a
  // null shows up as "null" in a failed comparison instead of throwing.
  static std::vector<std::string> names(const Json& rows, std::size_t column) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[column].is_string() ? r[column].get<std::string>() : r[column].dump());
    return out;
  }

  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
  std::string other_;
  PgConn other_conn_;
};

TEST_F(PgOtherDatabase, ListsReadsPagesAndDescribesTheNamedDatabase) {
  auto listed = call("tables_list", Json{{"database", other_}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  std::vector<std::string> tables;
  for (const auto& t : listed.value) tables.push_back(t["name"].get<std::string>());
  // The exact list, in name order, also shows that no table of another database is mixed in.
  EXPECT_EQ(tables, (std::vector<std::string>{"only_there", "t"}));
  auto home = call("tables_list", Json{{"database", database()}});
  ASSERT_TRUE(home.ok) << home.value.dump();
  // The own database has only t, so a second entry would mean only_there had leaked in from
  // other_.
  EXPECT_EQ(home.value.size(), 1u) << home.value.dump();

  // Pages of a sorted read count from 1: the third holds the one row left.
  Json page{{"databaseName", other_}, {"table", "public.t"}, {"pageSize", 3},
            {"sorts", Json::array({{{"column", "id"}, {"direction", "DESC"}}})}};
  page["page"] = 1;
  // Seven rows in descending order, three to a page, give 7 6 5, then 4 3 2, then 1. If pages
  // counted from 0, page 1 would start at 'other 4'.
  auto first = call("rows_list", page);
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(names(first.value["rows"], 1), (std::vector<std::string>{"other 7", "other 6", "other 5"}));
  page["page"] = 3;
  auto last = call("rows_list", page);
  ASSERT_TRUE(last.ok) << last.value.dump();
  EXPECT_EQ(names(last.value["rows"], 1), (std::vector<std::string>{"other 1"}));

  // The own database has no only_there, so getting its single column back already shows which
  // database was read.
  auto structure = call("structures_get_table", Json{{"databaseName", other_}, {"table", "public.only_there"}});
  ASSERT_TRUE(structure.ok) << structure.value.dump();
  EXPECT_EQ(structure.value["data"]["columns"].size(), 1u) << structure.value.dump();

  auto snapshot = call("schemas_get", Json{{"database", other_}});
  ASSERT_TRUE(snapshot.ok) << snapshot.value.dump();
  // Only the presence of the name is checked, so the test does not depend on the shape of the
  // snapshot.
  EXPECT_NE(snapshot.value.dump().find("only_there"), std::string::npos) << snapshot.value.dump();

  // For a query the database goes inside options. The server itself names the database of the
  // session, so the answer does not rest on what the driver believes.
  auto where = call("db_queries_execute",
                    Json{{"query", "SELECT current_database()"}, {"options", {{"database", other_}}}});
  ASSERT_TRUE(where.ok) << where.value.dump();
  EXPECT_EQ(where.value["rows"][0][0], other_);
}

TEST_F(PgOtherDatabase, EditsAndStructureChangesReachOnlyTheNamedDatabase) {
  // Id 1 exists in both databases, as 'other 1' and as 'home', so the count of 1 has to be backed
  // by the reads at the end.
  auto updated = call("rows_update", Json{{"databaseName", other_}, {"table", "public.t"},
                                          {"primaryKey", {{"id", 1}}}, {"data", {{"name", "edited"}}}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  EXPECT_EQ(updated.value, 1);
  auto inserted = call("rows_insert", Json{{"databaseName", other_}, {"table", "public.t"},
                                          {"data", {{"id", 100}, {"name", "added"}}}});
  ASSERT_TRUE(inserted.ok) << inserted.value.dump();
  auto deleted = call("rows_delete", Json{{"databaseName", other_}, {"table", "public.t"}, {"primaryKey", {{"id", 2}}}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  auto altered = call("structures_apply_changes",
                      Json{{"databaseName", other_}, {"table", "public.only_there"},
                           {"statements", Json::array({"ALTER TABLE public.only_there ADD COLUMN note text"})}});
  // The && keeps success from being looked up in an answer that failed.
  ASSERT_TRUE(altered.ok && altered.value["success"] == true) << altered.value.dump();

  // A write that answers rows gives them back, in the database it ran in.
  auto returned = call("db_queries_execute", Json{{"query", "UPDATE t SET name = name || '!' WHERE id = 3 RETURNING id, name"},
                                                  {"options", {{"database", other_}}}});
  ASSERT_TRUE(returned.ok) << returned.value.dump();
  // The comparison is on JSON values, so the id must come back as the number 3 and not as the text
  // "3".
  EXPECT_EQ(returned.value["rows"], Json::parse(R"([[3, "other 3!"]])")) << returned.value.dump();
  EXPECT_EQ(returned.value["columns"].size(), 2u);
  EXPECT_EQ(other_rows("SELECT name FROM t WHERE id = 1")[0][0], "edited");
  EXPECT_EQ(other_rows("SELECT name FROM t WHERE id = 3")[0][0], "other 3!");
  EXPECT_EQ(other_rows("SELECT name FROM t WHERE id = 100")[0][0], "added");
  EXPECT_TRUE(other_rows("SELECT 1 FROM t WHERE id = 2").empty());
  // information_schema covers only the database it is queried in, so the 2 is id plus the new note
  // column of other_.
  EXPECT_EQ(other_rows("SELECT count(*) FROM information_schema.columns WHERE table_name = 'only_there'")[0][0], "2");
  // The connection's own database is untouched.
  EXPECT_EQ(rows("SELECT id, name FROM t"), (std::vector<std::vector<std::optional<std::string>>>{{"1", "home"}}));
}

// A table of the same name in both databases, with a column only the other one
// has: every check of the columns an edit, a filter or a sort names reads the
// table of the database the grid belongs to, before and after the connection
// switches its own database.
TEST_F(PgOtherDatabase, ColumnChecksReadTheGridsOwnDatabase) {
  exec("CREATE TABLE events (id int PRIMARY KEY, name text)");
  exec("INSERT INTO events VALUES (1, 'home')");
  other("CREATE TABLE events (id int PRIMARY KEY, name text, amount int)");
  other("INSERT INTO events VALUES (1, 'there', 10), (2, 'second', 20)");
  const std::string home_db = database();
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  // The home rows are kept here, so that after the refused commands the table can be compared with
  // its earlier state.
  const Rows home_before = rows("SELECT id, name FROM events ORDER BY id");

  struct Case {
    const char* name;
    const char* command;
    Json args;
    bool checked = true;  // an insert meets the engine's own error
  };
  // Adds the database and the table to a case's arguments, so that the same case can be asked of
  // either database.
  const auto with_db = [](const std::string& db, Json args) {
    args["databaseName"] = db;
    args["table"] = "public.events";
    return args;
  };
  // The cases run in this order on (1, 10) and (2, 20). Both reads must come before the insert,
  // because the new amount of 30 would put id 3 first in the descending sort.
  const auto amount_cases = [&](const std::string& db) {
    return std::vector<Case>{
        {"filter", "rows_list",
         with_db(db, {{"filters", Json::array({{{"column", "amount"}, {"operator", ">="}, {"value", 20}}})}})},
        {"sort", "rows_list", with_db(db, {{"sorts", Json::array({{{"column", "amount"}, {"direction", "DESC"}}})}})},
        {"update", "rows_update", with_db(db, {{"primaryKey", {{"id", 1}}}, {"data", {{"amount", 11}}}})},
        {"insert", "rows_insert", with_db(db, {{"data", {{"id", 3}, {"name", "added"}, {"amount", 30}}}}), false},
    };
  };

  // Asked of the home database, where events has no amount: refused, nothing changed.
  for (const auto& c : amount_cases(home_db)) {
    SCOPED_TRACE(std::string("home ") + c.name);
    auto refused = call(c.command, c.args);
    ASSERT_FALSE(refused.ok) << refused.value.dump();
    const auto message = refused.value["message"].get<std::string>();
    // Filter, sort and update are refused with one exact message. For the insert it is enough that
    // the error mentions the quoted column.
    if (c.checked) {
      EXPECT_EQ(message, R"(Unknown column "amount" in table "public.events")") << refused.value.dump();
    } else {
      EXPECT_NE(message.find("\"amount\""), std::string::npos) << message;
    }
  }
  EXPECT_EQ(rows("SELECT id, name FROM events ORDER BY id"), home_before);

  // Runs the cases against other_ and then restores the rows, so it can be called both before and
  // after the switch. A fatal assertion in here leaves only the lambda, not the whole test.
  const auto run_in_other = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& c : amount_cases(other_)) {
      SCOPED_TRACE(c.name);
      auto answer = call(c.command, c.args);
      ASSERT_TRUE(answer.ok) << answer.value.dump();
      if (std::string(c.command) == "rows_list") {
        ASSERT_FALSE(answer.value["rows"].empty()) << answer.value.dump();
        // Id 2 comes first in both reads: the filter amount >= 20 leaves it alone, and the
        // descending sort puts its 20 above the 10 of id 1.
        EXPECT_EQ(answer.value["rows"][0][0], 2) << answer.value.dump();
      }
    }
    // Removes the row added by the insert case; a second run would otherwise hit the primary key
    // on id 3.
    auto deleted = call("rows_delete", with_db(other_, {{"primaryKey", {{"id", 3}}}}));
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    // The update made 10 into 11, row 2 was only read and row 3 is gone again.
    EXPECT_EQ(other_rows("SELECT string_agg(id || ':' || amount, ',' ORDER BY id) FROM events")[0][0], "1:11,2:20");
    // Sets the amount back, so that in the second run the update to 11 is again a change that can
    // be observed.
    other("UPDATE events SET amount = 10 WHERE id = 1");
  };
  run_in_other("before a switch");

  // The connection's own session now works in the other database; the home
  // database is reached through a session of its own, and keeps its refusal.
  auto switched = call("connections_switch_database", Json{{"databaseName", other_}});
  ASSERT_TRUE(switched.ok) << switched.value.dump();
  // The same cases now name the connection's current database, where before they named a different
  // one; the results must not differ.
  run_in_other("after switching to the other database");
  auto still_refused = call("rows_update", with_db(home_db, {{"primaryKey", {{"id", 1}}}, {"data", {{"amount", 1}}}}));
  ASSERT_FALSE(still_refused.ok) << still_refused.value.dump();
  EXPECT_EQ(still_refused.value["message"], R"(Unknown column "amount" in table "public.events")");
  // An edit of a column the home table does have goes through, so the refusal above concerns the
  // column and not access to the home database.
  auto home_edit = call("rows_update", with_db(home_db, {{"primaryKey", {{"id", 1}}}, {"data", {{"name", "edited"}}}}));
  ASSERT_TRUE(home_edit.ok) << home_edit.value.dump();
  EXPECT_EQ(rows("SELECT id, name FROM events ORDER BY id"), (Rows{{"1", "edited"}}));
  // Row 1 exists in both tables, so this confirms that the home edit did not also rename it here.
  EXPECT_EQ(other_rows("SELECT name FROM events WHERE id = 1")[0][0], "there");
}

// Binary mode keeps "\r\n" as written, which the CSV comparisons rely on. A file that cannot be
// opened gives an empty string, so a missing export fails the comparison.
static std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The dialogs of a table in the tree carry its database: both databases hold a
// table "t", and "only_there" exists in the other one alone.
TEST_F(PgOtherDatabase, ExportsAndImportsReachTheNamedDatabase) {
  // Gives only_there a row, so its export has more than a header and the later import has
  // something to add to.
  other("INSERT INTO only_there VALUES (7)");
  struct Export {
    const char* command;
    Json args;
    const char* expected;
  };
  // Each export below uses its own file name, so an earlier result cannot pass for a later one.
  const auto out = [&](const char* name) { return (home_.path() / name).string(); };
  const Export exports[] = {
      {"exports_table",
       {{"databaseName", other_}, {"table", "t"}, {"format", "csv"}, {"options", {{"filePath", out("t.csv")}}}},
       "id,name\r\n1,other 1\r\n2,other 2\r\n3,other 3\r\n4,other 4\r\n5,other 5\r\n6,other 6\r\n7,other 7\r\n"},
      {"exports_table",
       {{"databaseName", other_}, {"table", "only_there"}, {"format", "csv"}, {"options", {{"filePath", out("o.csv")}}}},
       "id\r\n7\r\n"},
      {"exports_query",
       {{"databaseName", other_}, {"query", "SELECT name FROM t WHERE id < 3 ORDER BY id"}, {"format", "csv"},
        {"options", {{"filePath", out("q.csv")}}}},
       "name\r\nother 1\r\nother 2\r\n"},
  };
  for (const auto& e : exports) {
    SCOPED_TRACE(e.args.dump());
    auto answer = call(e.command, e.args);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // Compared as a whole, so the header, the row order and the line end after the last row all
    // count.
    EXPECT_EQ(slurp(e.args["options"]["filePath"].get<std::string>()), e.expected);
  }
  auto dumped = call("exports_database", Json{{"databaseName", other_}, {"options", {{"filePath", out("d.sql")}}}});
  ASSERT_TRUE(dumped.ok) << dumped.value.dump();
  const auto dump = slurp(out("d.sql"));
  // The quotes are part of the search: it looks for SQL string literals, so a path or identifier
  // that contains home cannot trip the second check.
  EXPECT_NE(dump.find("'other 7'"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("'home'"), std::string::npos) << dump;

  // The file has only an id column, and 41 and 42 are in neither database yet. The stream that
  // writes it is a temporary, so the file is flushed and closed before the import reads it.
  const auto csv = home_.path() / "in.csv";
  { std::ofstream(csv) << "id\n41\n42\n"; }
  for (const char* table : {"only_there", "t"}) {
    SCOPED_TRACE(table);
    // The connection id belongs inside config here, so the client is called directly; the
    // fixture's call would put it at the top level.
    auto imported = driver_->call("imports_from_csv", Json{{"config", {{"connectionId", id_}, {"tableName", table},
                                                              {"filePath", csv.string()}, {"format", "csv"},
                                                              {"database", other_}, {"options", Json::object()}}}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    EXPECT_EQ(imported.value["rowsImported"], 2) << imported.value.dump();
  }
  // The 7 inserted at the start is still there, so the import added to the table and did not
  // replace its rows.
  EXPECT_EQ(other_rows("SELECT string_agg(id::text, ',' ORDER BY id) FROM only_there")[0][0], "7,41,42");
  EXPECT_EQ(other_rows("SELECT count(*) FROM t WHERE id IN (41, 42)")[0][0], "2");
  // A t exists here too, so imported rows sent to the wrong database would raise this count to 3.
  EXPECT_EQ(rows("SELECT count(*) FROM t"), (std::vector<std::vector<std::optional<std::string>>>{{"1"}}));

  // A script cannot run in another database on this connection's session: refused, nothing run anywhere.
  const auto script = home_.path() / "in.sql";
  { std::ofstream(script) << "INSERT INTO t VALUES (50, 'script');\n"; }
  auto ran = call("imports_from_sql", Json{{"filePath", script.string()}, {"database", other_}, {"options", nullptr}});
  ASSERT_FALSE(ran.ok) << ran.value.dump();
  // The refusal has to name the database that was asked for, not just fail.
  EXPECT_NE(ran.value["message"].get<std::string>().find(other_), std::string::npos) << ran.value.dump();
  // Both databases have a t that could have taken the row, so both are checked.
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE id = 50")[0][0], "0");
  EXPECT_EQ(other_rows("SELECT count(*) FROM t WHERE id = 50")[0][0], "0");
}

// History entries and saved queries keep the database a statement ran in, so that
// reopening one runs it there again; the connection's own database is "" / absent.
TEST_F(PgOtherDatabase, HistoryAndSavedQueriesKeepTheirDatabase) {
  // An empty second value means that no database option is sent. The name database hides the
  // fixture's method of that name inside the loop.
  for (const auto& [sql, database] : {std::pair<std::string, std::string>{"SELECT 'there'", other_},
                                      {"SELECT 'home'", ""}}) {
    Json options{{"saveToHistory", true}};
    if (!database.empty()) options["database"] = database;
    auto ran = call("db_queries_execute", Json{{"query", sql}, {"options", options}});
    ASSERT_TRUE(ran.ok) << ran.value.dump();
  }
  Json listed;
  // The entries need not be listed as soon as the query returns, so the list is polled up to 50
  // times at 100 ms, about five seconds. listed keeps the last answer for the failure message.
  for (int i = 0; i < 50; ++i) {
    listed = call("history_list", Json{{"limit", 10}, {"offset", 0}}).value;
    if (listed.is_array() && listed.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listed.is_array() && listed.size() >= 2) << listed.dump();
  std::map<std::string, std::string> ran_in;
  // The two query texts differ, so neither entry overwrites the other. get throws on a null, so
  // the entry of the own database must really hold an empty string.
  for (const auto& e : listed) ran_in[e["query"].get<std::string>()] = e["database"].get<std::string>();
  EXPECT_EQ(ran_in["SELECT 'there'"], other_);
  EXPECT_EQ(ran_in["SELECT 'home'"], "");

  // A saved query is created without a connection id, so these commands go straight to the client.
  auto saved = driver_->call("queries_create", Json{{"data", {{"name", "there"}, {"query", "SELECT 1"}, {"database", other_}}}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["database"], other_);
  // Only the query text is sent, so the read that follows checks that a partial update leaves the
  // stored database alone.
  auto changed = driver_->call("queries_update", Json{{"id", saved.value["id"]}, {"data", {{"query", "SELECT 2"}}}});
  ASSERT_TRUE(changed.ok) << changed.value.dump();
  auto read = driver_->call("queries_get", Json{{"id", saved.value["id"]}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value["database"], other_) << read.value.dump();
  EXPECT_EQ(read.value["query"], "SELECT 2");
  auto plain = driver_->call("queries_create", Json{{"data", {{"name", "home"}, {"query", "SELECT 1"}}}});
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  // contains tells an absent key from one that is present but null.
  EXPECT_FALSE(plain.value.contains("database")) << plain.value.dump();
}

// A table's count names its database: a same-named table of the connection's own
// database must not answer for it.
TEST_F(PgOtherDatabase, EstimatedCountIsOfTheNamedDatabasesTable) {
  // Estimated counts rest on planner statistics, which ANALYZE refreshes. It acts only within the
  // session's database, so each t is analyzed over its own connection, giving 1 and 7.
  exec("ANALYZE t");
  other("ANALYZE t");
  struct Case {
    const char* name;
    Json args;
    // The expected count is Json so that null can stand beside the numbers: an existing empty
    // table counts 0, while a table the database does not have counts null.
    Json count;
  };
  const std::vector<Case> cases = {
      {"the other database", Json{{"table", "t"}, {"databaseName", other_}}, 7},
      {"the other database, schema given", Json{{"table", "t"}, {"schema", "public"}, {"databaseName", other_}}, 7},
      {"the connection's own, named", Json{{"table", "t"}, {"databaseName", database()}}, 1},
      {"the connection's own, unnamed", Json{{"table", "t"}}, 1},
      {"a table only there", Json{{"table", "only_there"}, {"databaseName", other_}}, 0},
      {"a table only there, asked of the own database", Json{{"table", "only_there"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counted = call("tables_get_estimated_count", c.args);
    // Even the table that cannot be found must be answered as a success; null is a result here,
    // not an error.
    ASSERT_TRUE(counted.ok) << counted.value.dump();
    EXPECT_EQ(counted.value, c.count);
  }
  // A missing database is an error with a code, unlike a missing table, whose count above is
  // simply null.
  auto missing = call("tables_get_estimated_count", Json{{"table", "t"}, {"databaseName", other_ + "_absent"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["code"], "SCHEMA_004") << missing.value.dump();
}

// The catalogue statements match schema and table only, so a three-part name of
// the other database must not answer with the connected database's same-named table.
TEST_F(PgOtherDatabase, ThreePartNameOfAnotherDatabaseIsRefusedNotReadFromThisOne) {
  // The two pair tables have no column name in common, so the names alone show which one a
  // structure describes.
  exec("CREATE TABLE pair (home_only int)");
  other("CREATE TABLE pair (id int PRIMARY KEY, other_only text)");
  // The index exists only in other_, so the structure's indexes can be checked for their origin as
  // well as its columns.
  other("CREATE INDEX pair_other_only ON pair (other_only)");
  // Each part is quoted separately, giving database, schema and table, which is the form the
  // refusal has to recognise.
  const std::string in_other = fmt::format(R"("{}"."public"."pair")", other_);
  const std::string in_home = fmt::format(R"("{}"."public"."pair")", database());
  auto column_names = [](const Json& structure) {
    std::vector<std::string> out;
    for (const auto& c : structure["data"]["columns"]) out.push_back(c["name"].get<std::string>());
    return out;
  };

  // databaseName is the own database while the first part of the name is other_. Both commands
  // must notice the contradiction, although public.pair exists in the own database and could have
  // been described.
  for (const char* command : {"structures_get_table", "structures_get_ddl"}) {
    SCOPED_TRACE(command);
    auto refused = call(command, Json{{"databaseName", database()}, {"table", in_other}});
    ASSERT_FALSE(refused.ok) << refused.value.dump();
    // The code differs from the SCHEMA_004 of a database that does not exist, since other_ is a
    // real one.
    EXPECT_EQ(refused.value["code"], "VALID_001") << refused.value.dump();
    const auto message = refused.value["message"].get<std::string>();
    // The message must name the requested database and the connected one. The single quotes keep
    // one name from matching as a part of a longer one.
    EXPECT_NE(message.find("'" + other_ + "'"), std::string::npos) << message;
    EXPECT_NE(message.find("'" + database() + "'"), std::string::npos) << message;
    EXPECT_NE(message.find("cross-database references are not implemented"), std::string::npos) << message;
  }

  // The name of the database the session is on reads that database's table.
  auto home = call("structures_get_table", Json{{"databaseName", database()}, {"table", in_home}});
  ASSERT_TRUE(home.ok) << home.value.dump();
  EXPECT_EQ(column_names(home.value), (std::vector<std::string>{"home_only"}));
  // The very name refused above is accepted once databaseName agrees with it, so the refusal
  // depends on the mismatch and not on the three-part form.
  auto there = call("structures_get_table", Json{{"databaseName", other_}, {"table", in_other}});
  ASSERT_TRUE(there.ok) << there.value.dump();
  EXPECT_EQ(column_names(there.value), (std::vector<std::string>{"id", "other_only"}));
  EXPECT_NE(there.value["data"].dump().find("pair_other_only"), std::string::npos) << there.value.dump();
}

TEST_F(PgOtherDatabase, MissingDatabaseIsRefusedAndSessionsEndWithTheConnection) {
  // The suffix makes a name the fixture never created, and the message must repeat it in full.
  auto missing = call("tables_list", Json{{"database", other_ + "_absent"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["code"], "SCHEMA_004") << missing.value.dump();
  EXPECT_NE(missing.value["message"].get<std::string>().find(other_ + "_absent"), std::string::npos);

  // Counts client sessions in other_; the backend_type condition leaves out background processes
  // such as autovacuum workers. It is run from the own database, so the query does not count
  // itself.
  const auto sessions = fmt::format(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' AND backend_type = 'client backend'", other_);
  const auto before = rows(sessions)[0][0];  // the test's own connection there
  // Listing tables of other_ makes the driver open a session there, and the next check shows that
  // it stays open after the answer.
  ASSERT_TRUE(call("tables_list", Json{{"database", other_}}).ok);
  EXPECT_NE(rows(sessions)[0][0], before);
  auto gone = call("connections_disconnect", Json::object(), "id");
  ASSERT_TRUE(gone.ok) << gone.value.dump();
  std::optional<std::string> left;
  // A server process may linger briefly after its client has closed, so the count gets up to about
  // five seconds to fall back to its earlier value.
  for (int i = 0; i < 50; ++i) {
    left = rows(sessions)[0][0];
    if (left == before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Equality also rules out a count below the start, so only the driver's sessions may have ended
  // and not the test's own.
  EXPECT_EQ(left, before);
}

}  // namespace
}  // namespace quorvelin::testing
