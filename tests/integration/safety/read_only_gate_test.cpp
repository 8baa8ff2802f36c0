// Every command that changes a database or its files, on a read-only connection
// of every engine the tests can run: each is refused, and the engine's own client
// then sees exactly what it saw before.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "engines.h"
#include "outcome.h"

namespace quorvelin::testing::safety {
namespace {

// Holds references, so the driver and the engine must outlive it. Both tests declare it after
// them. Each case gets the same Context, and therefore the same connection.
struct Context {
  HeadlessClient& driver;
  Engine& engine;
  std::string id;

  // Takes args by value and adds the connection id to that copy. Commands that want the id
  // elsewhere, such as inside "config" or not at all, go through driver.call instead.
  DriverAnswer call(const std::string& cmd, Json args) {
    args["connectionId"] = id;
    return driver.call(cmd, args);
  }
  // args must already be an object that can take keys, which is why a command with nothing else to
  // say passes Json::object().
  Json on_items(Json args) const {
    args["databaseName"] = engine.database();
    args["table"] = "items";
    return args;
  }
  std::string write_file(const std::string& name, const std::string& text) const {
    auto path = engine.scratch() / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. The text is therefore on disk before the path reaches a command.
    std::ofstream(path) << text;
    return path.string();
  }
};

// The table in cases() fills this by position (name, gate, only, run), so a reordered or inserted
// field shifts every entry.
struct Case {
  std::string name;
  /// QUERY_010 expected; otherwise the engine's own read-only session refuses.
  bool gate = true;
  /// Engines the command applies to; empty: all.
  std::vector<std::string> only{};
  std::function<DriverAnswer(Context&)> run;
};

// Builds a new list on each call. The names are also keys: the writable test picks its cases by
// them, so a renamed case silently drops out there unless its list is changed too.
std::vector<Case> cases() {
  return {
      {"databases_create", true, {"postgresql", "mariadb"},
       [](Context& c) { return c.call("databases_create", Json{{"databaseName", c.engine.database() + "_made"}}); }},
      {"databases_create_at_path", true, {"sqlite"},
       [](Context& c) {
         return c.call("databases_create",
                       Json{{"databaseName", "made"}, {"options", {{"path", c.engine.other_database()}}}});
       }},
      {"databases_rename", true, {"postgresql", "mariadb"},
       [](Context& c) {
         return c.call("databases_rename",
                       Json{{"oldName", c.engine.other_database()}, {"newName", c.engine.other_database() + "_x"}});
       }},
      {"databases_drop", true, {"postgresql", "mariadb"},
       [](Context& c) { return c.call("databases_drop", Json{{"databaseName", c.engine.other_database()}}); }},
      {"tables_truncate", true, {}, [](Context& c) { return c.call("tables_truncate", c.on_items(Json::object())); }},
      {"tables_drop", true, {}, [](Context& c) { return c.call("tables_drop", c.on_items(Json::object())); }},
      {"tables_rename", true, {},
       [](Context& c) {
         return c.call("tables_rename",
                       Json{{"databaseName", c.engine.database()}, {"oldName", "items"}, {"newName", "moved"}});
       }},
      {"structures_apply_changes", true, {},
       [](Context& c) {
         // The inner braces make a list holding one statement, not a plain string. The queries of
         // db_queries_execute_in_transaction are passed the same way.
         return c.call("structures_apply_changes",
                       c.on_items(Json{{"statements", {"ALTER TABLE items ADD COLUMN extra INT"}}}));
       }},
      {"rows_insert", true, {},
       [](Context& c) { return c.call("rows_insert", c.on_items(Json{{"data", {{"id", 9}, {"name", "x"}}}})); }},
      {"rows_update", true, {},
       [](Context& c) {
         return c.call("rows_update", c.on_items(Json{{"primaryKey", {{"id", 1}}}, {"data", {{"name", "z"}}}}));
       }},
      {"rows_delete", true, {},
       [](Context& c) { return c.call("rows_delete", c.on_items(Json{{"primaryKey", {{"id", 1}}}})); }},
      {"db_queries_execute", true, {},
       [](Context& c) { return c.call("db_queries_execute", Json{{"query", "DELETE FROM items"}}); }},
      {"db_queries_execute_in_transaction", true, {},
       [](Context& c) {
         return c.call("db_queries_execute_in_transaction", Json{{"queries", {"DELETE FROM items"}}});
       }},
      {"imports_from_csv", true, {},
       [](Context& c) {
         auto file = c.write_file("rows.csv", "id,name\n7,g\n");
         // The connection id sits inside "config", so Context::call, which adds it at the top
         // level, does not fit here.
         return c.driver.call("imports_from_csv", Json{{"config",
                                                         {{"connectionId", c.id},
                                                          {"tableName", "items"},
                                                          {"filePath", file},
                                                          {"format", "csv"},
                                                          {"options", Json::object()}}}});
       }},
      {"imports_from_sql", true, {},
       [](Context& c) {
         // Uses id 8, while rows_insert uses 9 and the CSV row 7, so the inserts do not collide
         // when several run on one writable connection.
         auto file = c.write_file("script.sql", "INSERT INTO items VALUES (8, 'h');\n");
         return c.call("imports_from_sql", Json{{"filePath", file}, {"database", nullptr}, {"options", nullptr}});
       }},
      {"sessions_execute_query", true, {},
       [](Context& c) {
         // A session needs two steps before it can run text. If either fails, its answer is
         // returned as the result of the case, and the test then fails unless that answer too
         // carries QUERY_010.
         auto created = c.driver.call("sessions_create", Json{{"sessionId", "s-ro"}});
         if (!created.ok) return created;
         auto set = c.driver.call("sessions_set_connection", Json{{"sessionId", "s-ro"}, {"connectionId", c.id}});
         if (!set.ok) return set;
         return c.driver.call("sessions_execute_query", Json{{"sessionId", "s-ro"}, {"query", "DELETE FROM items"}});
       }},
      {"connections_switch_database", true, {"sqlite"},
       [](Context& c) {
         return c.call("connections_switch_database", Json{{"databaseName", c.engine.other_database()}});
       }},
      // Writes statistics: the statement checks refuse it, and the read-only
      // session would (see the SQLite provider's own test).
      {"analyze", true, {"sqlite"},
       [](Context& c) { return c.call("db_queries_execute", Json{{"query", "ANALYZE"}}); }},
  };
}

class ReadOnlyGate : public EngineTest {};

TEST_P(ReadOnlyGate, EveryChangingCommandIsRefusedAndNothingChanges) {
  auto& engine = engine_;
  TempDir home;
  HeadlessClient driver(home.path());
  Context context{driver, *engine, connect(driver, *engine, true)};
  const std::string before = engine->snapshot();
  // State after the previous case. If tables_truncate got through, only that case would fail the
  // comparison in the loop: last then becomes the emptied state, and rows_insert is measured
  // against that.
  std::string last = before;
  for (const auto& c : cases()) {
    // An empty list means every engine. With "sqlite" as parameter, databases_drop is skipped and
    // tables_drop runs.
    if (!c.only.empty() && std::find(c.only.begin(), c.only.end(), GetParam()) == c.only.end()) continue;
    SCOPED_TRACE(c.name);
    auto answer = c.run(context);
    // EXPECT rather than ASSERT, so one command that gets through does not hide the results of
    // those after it.
    EXPECT_TRUE(refused(answer)) << answer.value.dump();
    if (c.gate) {
      EXPECT_EQ(error_code(answer), "QUERY_010") << answer.value.dump();
    }
    // Against the state before this case, so that a failure names the case.
    const std::string now = engine->snapshot();
    EXPECT_EQ(now, last);
    last = now;
  }
  EXPECT_EQ(last, before);
  // Reads still work on the same connection.
  auto read = context.call("db_queries_execute", Json{{"query", "SELECT name FROM items ORDER BY id"}});
  // ASSERT, because the next line reads "rows", which only a successful answer is relied on to
  // have. The two rows expected are the ones items starts with.
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value["rows"].size(), 2u) << read.value.dump();
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// The same commands on a connection that is not read-only do change the
// database: the refusals above are the gate's, not failures of the cases.
TEST_P(ReadOnlyGate, TheSameCommandsWorkWhenWritable) {
  auto& engine = engine_;
  TempDir home;
  HeadlessClient driver(home.path());
  Context context{driver, *engine, connect(driver, *engine, false)};
  // The order matters, because the cases build on each other's changes. The transaction deletes
  // all rows, so it follows rows_update, which needs the row with id 1 to change anything. Each
  // engine runs five of the six: SQLite creates its database at a path, the servers by name.
  for (const auto& name : {"rows_insert", "rows_update", "imports_from_sql", "db_queries_execute_in_transaction",
                           "databases_create", "databases_create_at_path"}) {
    for (const auto& c : cases()) {
      if (c.name != name) continue;
      if (!c.only.empty() && std::find(c.only.begin(), c.only.end(), GetParam()) == c.only.end()) continue;
      SCOPED_TRACE(c.name);
      const std::string before = engine->snapshot();
      auto answer = c.run(context);
      EXPECT_FALSE(refused(answer)) << answer.value.dump();
      // Besides the missing refusal, the change must be visible in the snapshot, so for the two
      // create cases a new database has to show up there as well.
      EXPECT_NE(engine->snapshot(), before);
    }
  }
  // The database made by databases_create lives on the server and would outlast the test, so a
  // later run would find the name taken. SQLite skips that case and has nothing to drop here.
  if (GetParam() == "postgresql" || GetParam() == "mariadb") {
    context.call("databases_drop", Json{{"databaseName", engine->database() + "_made"}});
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// These strings are compared with the "only" lists and in the cleanup above, so the spelling must
// match exactly.
INSTANTIATE_TEST_SUITE_P(Engines, ReadOnlyGate, ::testing::Values("sqlite", "postgresql", "mariadb"), engine_label);

}  // namespace
}  // namespace quorvelin::testing::safety
