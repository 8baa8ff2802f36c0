// Tables and schemas whose names hold a dot, on the real PostgreSQL through the
// headless driver, named as the page names them: a table "x.y" beside a schema x
// holding y, and a schema "x.y" holding z beside a schema x holding "y.z". Each
// command must reach only the table it names; psql judges what changed.
#include <gtest/gtest.h>

#include "integration/safety/engines.h"

namespace quorvelin::testing {
namespace {

using safety::Engine;

struct Target {
  const char* label;
  std::string text;   // the table argument, as the page sends it
  std::string table;  // the same table for psql
};

class DottedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = safety::make_engine("postgresql");
    if (!engine_) {
      if (running_in_ci()) FAIL() << "PostgreSQL is required under CI";
      GTEST_SKIP() << "PostgreSQL unavailable";
    }
    engine_->client(
        "CREATE SCHEMA x; CREATE SCHEMA \"x.y\";"
        "CREATE TABLE x.y (id int PRIMARY KEY, name text);"
        "CREATE TABLE public.\"x.y\" (id int PRIMARY KEY, name text, only_dotted text);"
        "CREATE TABLE \"x.y\".z (id int PRIMARY KEY, name text, only_schema_xy text);"
        "CREATE TABLE x.\"y.z\" (id int PRIMARY KEY, name text);"
        "INSERT INTO x.y VALUES (1, 'one'), (2, 'two');"
        "INSERT INTO public.\"x.y\" VALUES (1, 'one', 'd'), (2, 'two', 'd');"
        "INSERT INTO \"x.y\".z VALUES (1, 'one', 's'), (2, 'two', 's');"
        "INSERT INTO x.\"y.z\" VALUES (1, 'one'), (2, 'two');");
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = safety::connect(*driver_, *engine_, false);
  }
  DriverAnswer call(const std::string& cmd, Json args) {
    args["connectionId"] = id_;
    args["databaseName"] = engine_->database();
    return driver_->call(cmd, args);
  }
  std::string contents() {
    std::string out;
    for (const char* t : {"x.y", "public.\"x.y\"", "\"x.y\".z", "x.\"y.z\""}) {
      out += std::string(t) + ": " + engine_->client(std::string("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM ") + t);
    }
    return out;
  }

  std::unique_ptr<Engine> engine_;
  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(DottedNames, EveryCommandReachesOnlyTheNamedTable) {
  // The page's texts: plain "schema.table" unless a name holds a dot.
  const Target targets[] = {
      {"schema x, table y", "x.y", "x.y"},
      {"schema public, table x.y", R"("public"."x.y")", "public.\"x.y\""},
      {"schema x.y, table z", R"("x.y"."z")", "\"x.y\".z"},
      {"schema x, table y.z", R"("x"."y.z")", "x.\"y.z\""},
      // A three-part name in quotes: the connected database, then schema and table.
      {"database, schema x.y, table z", "\"" + engine_->database() + R"("."x.y"."z")", "\"x.y\".z"},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.label);
    const std::string before = contents();
    const std::string own_before = engine_->client("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM " + t.table);

    // Page and filter.
    auto page = call("rows_list", Json{{"table", t.text}, {"page", 1}, {"pageSize", 10},
                                       {"filters", Json::array({{{"column", "name"}, {"operator", "LIKE"}, {"value", "tw"}}})}});
    ASSERT_TRUE(page.ok) << page.value.dump();
    EXPECT_EQ(page.value["rows"].dump(), R"([[2,"two")" + std::string(t.table == "public.\"x.y\"" ? R"(,"d"]])"
                                                         : t.table == "\"x.y\".z" ? R"(,"s"]])" : "]]"));

    // Edit, insert, delete.
    auto updated = call("rows_update", Json{{"table", t.text}, {"primaryKey", {{"id", 1}}}, {"data", {{"name", "edited"}}}});
    ASSERT_TRUE(updated.ok) << updated.value.dump();
    auto inserted = call("rows_insert", Json{{"table", t.text}, {"data", {{"id", 3}, {"name", "new"}}}});
    ASSERT_TRUE(inserted.ok) << inserted.value.dump();
    auto deleted = call("rows_delete", Json{{"table", t.text}, {"primaryKey", {{"id", 2}}}});
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_EQ(engine_->client("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM " + t.table), "1=edited,3=new\n");

    // Nothing else changed: put this table back and compare with before.
    // The extra column too: a later target may name the same table.
    const std::string extra = t.table == "public.\"x.y\"" ? ", only_dotted) VALUES (2, 'two', 'd')"
                              : t.table == "\"x.y\".z"    ? ", only_schema_xy) VALUES (2, 'two', 's')"
                                                           : ") VALUES (2, 'two')";
    engine_->client("DELETE FROM " + t.table + " WHERE id = 3; UPDATE " + t.table +
                    " SET name = 'one' WHERE id = 1; INSERT INTO " + t.table + " (id, name" + extra);
    EXPECT_EQ(engine_->client("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM " + t.table), own_before);
    EXPECT_EQ(contents(), before);

    // Structure and DDL name this table's own columns.
    auto structure = call("structures_get_table", Json{{"table", t.text}});
    ASSERT_TRUE(structure.ok) << structure.value.dump();
    const std::string columns = structure.value.dump();
    EXPECT_EQ(columns.find("only_dotted") != std::string::npos, t.table == "public.\"x.y\"") << columns;
    EXPECT_EQ(columns.find("only_schema_xy") != std::string::npos, t.table == "\"x.y\".z") << columns;
    auto ddl = call("structures_get_ddl", Json{{"table", t.text}});
    ASSERT_TRUE(ddl.ok) << ddl.value.dump();
    const std::string text = ddl.value.get<std::string>();
    EXPECT_EQ(text.find("only_dotted") != std::string::npos, t.table == "public.\"x.y\"") << text;
    EXPECT_EQ(text.find("only_schema_xy") != std::string::npos, t.table == "\"x.y\".z") << text;

    // Opening the table: the grid's keys come from this table.
    auto open = driver_->call("db_queries_execute",
                              Json{{"connectionId", id_},
                                   {"query", "SELECT * FROM " + t.table},
                                   {"options", {{"tableContext", {{"database", engine_->database()}, {"table", t.text}}}}}});
    ASSERT_TRUE(open.ok) << open.value.dump();
    EXPECT_EQ(open.value["columns"][0]["primaryKey"], true) << open.value["columns"].dump();
  }
  EXPECT_EQ(contents(),
            "x.y: 1=one,2=two\npublic.\"x.y\": 1=one,2=two\n\"x.y\".z: 1=one,2=two\nx.\"y.z\": 1=one,2=two\n");
}

// A three-part name naming another database reaches nothing: PostgreSQL refuses it
// rather than the schema and table being read in the connected database.
TEST_F(DottedNames, AnotherDatabasesThreePartNameIsRefused) {
  const std::string before = contents();
  const std::string other = R"("elsewhere"."x.y"."z")";
  EXPECT_FALSE(call("rows_list", Json{{"table", other}, {"page", 1}, {"pageSize", 10}}).ok);
  auto updated = call("rows_update", Json{{"table", other}, {"primaryKey", {{"id", 1}}}, {"data", {{"name", "edited"}}}});
  EXPECT_FALSE(updated.ok) << updated.value.dump();
  EXPECT_FALSE(call("rows_delete", Json{{"table", other}, {"primaryKey", {{"id", 2}}}}).ok);
  EXPECT_EQ(contents(), before);
}

// Routines: a function f in schema "x.y" beside a function "y.f" in schema x. The
// definition and the drop each reach the one named.
TEST_F(DottedNames, RoutinesWhoseNamesHoldADot) {
  engine_->client(
      "CREATE FUNCTION \"x.y\".f() RETURNS text LANGUAGE sql AS $$ SELECT 'in schema x.y' $$;"
      "CREATE FUNCTION x.\"y.f\"() RETURNS text LANGUAGE sql AS $$ SELECT 'in schema x' $$;");
  const auto routines = [&] {
    return engine_->client(
        "SELECT string_agg(n.nspname || '|' || p.proname, ',' ORDER BY n.nspname) FROM pg_proc p "
        "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname IN ('x', 'x.y')");
  };
  ASSERT_EQ(routines(), "x|y.f,x.y|f\n");
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {{R"("x.y"."f")", "in schema x.y"}, {R"("x"."y.f")", "in schema x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ddl = call("structures_get_routine_ddl", Json{{"routineName", c.name}, {"routineType", "function"}, {"signature", ""}});
    ASSERT_TRUE(ddl.ok) << ddl.value.dump();
    EXPECT_NE(ddl.value.get<std::string>().find(c.body), std::string::npos) << ddl.value.dump();
  }
  auto dropped = call("tables_drop", Json{{"table", R"("x.y"."f")"}, {"tableType", "function"}, {"signature", ""}});
  ASSERT_TRUE(dropped.ok) << dropped.value.dump();
  EXPECT_EQ(routines(), "x|y.f\n") << "only the function of schema x.y is gone";
}

// A caller that still sends the plain text keeps its old reading.
TEST_F(DottedNames, PlainTextKeepsItsOldReading) {
  auto page = call("rows_list", Json{{"table", "x.y"}, {"page", 1}, {"pageSize", 10}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  EXPECT_EQ(page.value["columns"].size(), 2u) << "schema x, table y";
  auto dotted = call("rows_list", Json{{"table", "public.x.y"}, {"page", 1}, {"pageSize", 10}});
  ASSERT_TRUE(dotted.ok) << dotted.value.dump();
  EXPECT_EQ(dotted.value["columns"].size(), 3u) << "schema public, table x.y";
}

// MariaDB names the database apart from the table, so a table "x.y" beside a
// table y travels as two parts, as the page sends it.
TEST(DottedNamesMariadb, TableHoldingADotIsTheOneTouched) {
  auto engine = safety::make_engine("mariadb");
  if (!engine) {
    if (running_in_ci()) FAIL() << "MariaDB is required under CI";
    GTEST_SKIP() << "MariaDB unavailable";
  }
  engine->client("CREATE TABLE `x.y` (id INT PRIMARY KEY, name VARCHAR(20), only_dotted INT);"
                 "CREATE TABLE y (id INT PRIMARY KEY, name VARCHAR(20));"
                 "INSERT INTO `x.y` VALUES (1, 'one', 0), (2, 'two', 0); INSERT INTO y VALUES (1, 'one'), (2, 'two');");
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string id = safety::connect(driver, *engine, false);
  auto call = [&](const std::string& cmd, Json args) {
    args["connectionId"] = id;
    args["databaseName"] = engine->database();
    args["table"] = "x.y";
    return driver.call(cmd, args);
  };
  auto page = call("rows_list", Json{{"page", 1}, {"pageSize", 10},
                                     {"filters", Json::array({{{"column", "name"}, {"operator", "LIKE"}, {"value", "tw"}}})}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  EXPECT_EQ(page.value["rows"].size(), 1u) << page.value.dump();
  ASSERT_TRUE(call("rows_update", Json{{"primaryKey", {{"id", 1}}}, {"data", {{"name", "edited"}}}}).ok);
  ASSERT_TRUE(call("rows_insert", Json{{"data", {{"id", 3}, {"name", "new"}}}}).ok);
  ASSERT_TRUE(call("rows_delete", Json{{"primaryKey", {{"id", 2}}}}).ok);
  auto structure = call("structures_get_table", Json::object());
  ASSERT_TRUE(structure.ok) << structure.value.dump();
  EXPECT_NE(structure.value.dump().find("only_dotted"), std::string::npos);
  auto ddl = call("structures_get_ddl", Json::object());
  ASSERT_TRUE(ddl.ok) << ddl.value.dump();
  EXPECT_NE(ddl.value.get<std::string>().find("only_dotted"), std::string::npos);
  EXPECT_EQ(engine->client("SELECT GROUP_CONCAT(id, '=', name ORDER BY id) FROM `x.y`"), "1=edited,3=new\n");
  EXPECT_EQ(engine->client("SELECT GROUP_CONCAT(id, '=', name ORDER BY id) FROM y"), "1=one,2=two\n");
}

}  // namespace
}  // namespace quorvelin::testing
