// The catalogue commands on a PostgreSQL connection, driven exactly as the page
// drives them through the headless driver, against the real server started by the
// tests; the effects are checked through a separate libpq connection.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// Sends catalogue commands through a headless driver and compares the answers, and the state they
// leave on the server, with plain SQL. SetUp saves and opens one connection, and call() puts its
// id into the arguments of a request, so the tests pass only what belongs to the command. Objects
// are made with exec() and read back with rows() or one(), outside the driver, so a command cannot
// vouch for its own effect. Steps within a test build on each other: a rename needs the database
// created before it.
class PgCatalogueThroughDriver : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_,
                           {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  }

  // The arguments are taken by value, so the id goes into a copy. A connectionId passed by the
  // caller would be overwritten.
  DriverAnswer call(const std::string& cmd, Json args) {
    args["connectionId"] = id_;
    return driver_->call(cmd, args);
  }

  // Gives the first cell of the first row. No rows and an SQL NULL both become "<null>", so a
  // failed comparison prints something readable instead of reading an empty optional.
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || !r[0][0] ? std::string("<null>") : *r[0][0];
  }

  // Declared before driver_, so it is destroyed after it: the directory outlives the driver that
  // was given its path.
  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(PgCatalogueThroughDriver, DatabasesCreateRenameDrop) {
  auto listed = call("databases_list", Json::object());
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  // Searched with its JSON quotes, so a longer name that merely contains this one does not count.
  EXPECT_NE(listed.value.dump().find("\"" + database() + "\""), std::string::npos) << listed.value.dump();
  EXPECT_EQ(listed.value.dump().find("template0"), std::string::npos);

  const std::string made = database() + "_made";
  auto created = call("databases_create",
                      Json{{"databaseName", made}, {"options", {{"encoding", "UTF8"}, {"connection_limit", "3"}}}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  // The limit was sent as the text "3". Without the option the server stores -1, so a 3 here shows
  // that it arrived.
  EXPECT_EQ(one(fmt::format("SELECT datconnlimit FROM pg_database WHERE datname = '{}'", made)), "3");
  // PostgreSQL itself reads UTF-8 as another spelling of UTF8, so this refusal comes from the
  // application's own check and not from the server.
  auto refused = call("databases_create", Json{{"databaseName", made + "2"}, {"options", {{"encoding", "UTF-8"}}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "VALID_001");
  EXPECT_EQ(refused.value["message"], "Unsupported PostgreSQL encoding: 'UTF-8'");

  auto renamed = call("databases_rename", Json{{"oldName", made}, {"newName", made + "_r"}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  auto info = call("databases_get_info", Json{{"databaseName", made + "_r"}});
  ASSERT_TRUE(info.ok) << info.value.dump();
  EXPECT_EQ(info.value["charset"], "UTF8");
  // PostgreSQL will not drop a database that still has sessions unless it is forced to, so the
  // lookup just before must not stand in the way of this drop.
  auto dropped = call("databases_drop", Json{{"databaseName", made + "_r"}});
  ASSERT_TRUE(dropped.ok) << dropped.value.dump();
  // The prefix covers the first name, the refused one ending in 2 and the renamed one, so zero
  // rules out a leftover from each step. The underscore is a LIKE wildcard, which can only widen
  // the match.
  EXPECT_EQ(one(fmt::format("SELECT count(*) FROM pg_database WHERE datname LIKE '{}%'", made)), "0");
  auto missing = call("databases_get_info", Json{{"databaseName", made + "_r"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["code"], "SCHEMA_002");
}

TEST_F(PgCatalogueThroughDriver, TablesSchemasAndOverloadedDrops) {
  exec("CREATE TABLE items (id int PRIMARY KEY, name text UNIQUE)");
  exec("CREATE VIEW item_names AS SELECT name FROM items");
  exec("CREATE FUNCTION twice(a int) RETURNS int LANGUAGE sql AS 'SELECT a * 2'");
  exec("CREATE FUNCTION twice(a text) RETURNS text LANGUAGE sql AS 'SELECT a || a'");

  auto listed = call("tables_list", Json{{"queryId", "list-1"}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  std::vector<std::string> kinds;
  for (const auto& t : listed.value) kinds.push_back(t["name"].get<std::string>() + ":" + t["type"].get<std::string>());
  // The expected list fixes the order too. The indexes behind PRIMARY KEY and UNIQUE are not
  // listed, and an overloaded function appears once per overload.
  EXPECT_EQ(kinds, (std::vector<std::string>{"item_names:view", "items:table", "twice:function", "twice:function"}));

  auto info = call("tables_get_info", Json{{"table", "items"}, {"schema", "public"}});
  ASSERT_TRUE(info.ok) << info.value.dump();
  // The total counts indexes as well. The table is empty, so its rows take no space while its two
  // indexes already do, and a size taken from the rows alone would differ.
  EXPECT_EQ(info.value["size"].dump(), one("SELECT pg_total_relation_size('items')"));

  auto snapshot = call("schemas_get", Json{{"database", database()}});
  ASSERT_TRUE(snapshot.ok) << snapshot.value.dump();
  // The view and the table; the two functions are not counted. The view's name sorts first, which
  // puts items at index 1.
  ASSERT_EQ(snapshot.value["tables"].size(), 2u) << snapshot.value.dump();
  EXPECT_EQ(snapshot.value["tables"][1]["name"], "items");
  EXPECT_EQ(snapshot.value["tables"][1]["columns"][0]["isPrimaryKey"], true);
  exec("CREATE TABLE later (x int)");
  auto refreshed = call("schemas_refresh", Json{{"database", database()}});
  ASSERT_TRUE(refreshed.ok) << refreshed.value.dump();
  EXPECT_EQ(refreshed.value["tables"].size(), 3u) << refreshed.value.dump();

  // The bare name fits both overloads, so the drop must refuse and leave both in place instead of
  // picking one.
  auto ambiguous = call("tables_drop", Json{{"databaseName", database()}, {"table", "twice"}, {"tableType", "function"}});
  ASSERT_FALSE(ambiguous.ok);
  EXPECT_EQ(ambiguous.value["code"], "QUERY_001");
  EXPECT_NE(ambiguous.value["message"].get<std::string>().find("has 2 overloads"), std::string::npos);
  EXPECT_EQ(one("SELECT count(*) FROM pg_proc WHERE proname = 'twice'"), "2");
  auto one_dropped = call("tables_drop", Json{{"databaseName", database()},
                                              {"table", "twice"},
                                              {"tableType", "function"},
                                              {"signature", "a text"}});
  ASSERT_TRUE(one_dropped.ok) << one_dropped.value.dump();
  // The signature "a text" removed that overload only. The survivor reads "a integer" because the
  // server prints int under its full name.
  EXPECT_EQ(one("SELECT pg_get_function_identity_arguments(oid) FROM pg_proc WHERE proname = 'twice'"), "a integer");
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

TEST_F(PgCatalogueThroughDriver, StructuresDdlChangesAndAnOpenedTable) {
  // The labels are not in alphabetical order, so the enumValues check below also proves that
  // declaration order is kept.
  exec("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')");
  exec("CREATE TABLE people (id int PRIMARY KEY, m mood, seen inet, name text)");
  exec("INSERT INTO people VALUES (1, 'ok', '10.0.0.1', 'ann')");
  exec("CREATE FUNCTION greet(n text) RETURNS text LANGUAGE sql AS 'SELECT n'");

  // The schema is part of the table name here, while the DDL request below passes the bare name
  // and still gets both parts back, quoted.
  auto structure = call("structures_get_table", Json{{"databaseName", database()}, {"table", "public.people"}});
  ASSERT_TRUE(structure.ok) << structure.value.dump();
  ASSERT_TRUE(structure.value.is_object() && structure.value.contains("data")) << structure.value.dump();
  EXPECT_EQ(structure.value["type"], "Relational");
  EXPECT_EQ(structure.value["data"]["isEditable"], true);
  EXPECT_EQ(structure.value["data"]["columns"].size(), 4u);
  auto ddl = call("structures_get_ddl", Json{{"databaseName", database()}, {"table", "people"}});
  ASSERT_TRUE(ddl.ok) << ddl.value.dump();
  EXPECT_NE(ddl.value.get<std::string>().find("CREATE TABLE \"public\".\"people\" ("), std::string::npos)
      << ddl.value.dump();
  auto routine = call("structures_get_routine_ddl",
                      Json{{"databaseName", database()}, {"routineName", "greet"}, {"routineType", "function"}});
  ASSERT_TRUE(routine.ok) << routine.value.dump();
  EXPECT_NE(routine.value.get<std::string>().find("CREATE OR REPLACE FUNCTION public.greet(n text)"), std::string::npos);

  // One transaction: all statements, or none when one fails.
  auto applied = call("structures_apply_changes",
                      Json{{"databaseName", database()},
                           {"table", "people"},
                           {"statements", {"ALTER TABLE people ADD COLUMN a int", "ALTER TABLE people ADD COLUMN b int"}}});
  ASSERT_TRUE(applied.ok) << applied.value.dump();
  EXPECT_EQ(applied.value["success"], true);
  EXPECT_EQ(one("SELECT count(*) FROM information_schema.columns WHERE table_name = 'people'"), "6");
  // The first statement is valid and the second adds column a again. The call itself succeeds; the
  // failure is told in its value, with a zero-based index, and the count staying at 6 shows that c
  // was undone.
  auto rolled = call("structures_apply_changes",
                     Json{{"databaseName", database()},
                          {"table", "people"},
                          {"statements", {"ALTER TABLE people ADD COLUMN c int", "ALTER TABLE people ADD COLUMN a int"}}});
  ASSERT_TRUE(rolled.ok) << rolled.value.dump();
  EXPECT_EQ(rolled.value["success"], false);
  EXPECT_EQ(rolled.value["failedStatementIndex"], 1);
  EXPECT_EQ(one("SELECT count(*) FROM information_schema.columns WHERE table_name = 'people'"), "6");

  // An opened table: columns carry their enum labels and editability.
  auto opened = call("db_queries_execute",
                     Json{{"query", "SELECT id, m, seen, name FROM people"},
                          {"options", {{"tableContext", {{"database", database()}, {"table", "people"}}}}}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  Json columns = opened.value["columns"];
  ASSERT_EQ(columns.size(), 4u) << opened.value.dump();
  EXPECT_EQ(columns[0]["primaryKey"], true);
  EXPECT_EQ(columns[1]["enumValues"], Json::parse(R"(["sad", "ok", "happy"])")) << columns[1].dump();
  EXPECT_EQ(columns[1]["nativeTypeName"], "mood");
  EXPECT_EQ(columns[2]["editability"], "native") << "an inet writes back as its text; " << columns[2].dump();
  EXPECT_EQ(columns[3]["editability"], "native");
}

}  // namespace
}  // namespace quorvelin::testing
