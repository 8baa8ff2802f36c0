// The databases_ and tables_ commands through the dispatcher over a scripted
// engine: answer shapes, argument decoding, the drop kind check, and listings
// cancelled through db_queries_cancel.
#include <gtest/gtest.h>

#include "api/database_queries.h"
#include "state/services.h"
#include "services/database/schema_fixture.h"
#include "support/command_harness.h"

namespace quorvelin::api {

// Each test sends a command with JSON arguments through a harness, then checks the answer and what
// the scripted engine, the query tracker and the log recorded. The fixture puts its own database
// service behind the commands, so a test can prepare `schema` beforehand and read its trace
// afterwards. Three kinds of answer are told apart: Ok with a result, Err with a code and message,
// and Text for arguments that could not be decoded. The query commands are registered too, because
// a listing is cancelled through db_queries_cancel.
void register_databases_commands(lib::CommandTable& table);
void register_tables_commands(lib::CommandTable& table);

namespace {

using lib::Json;
using Answer = testing::CommandAnswer;

class CatalogueCommands : public services::database::SchemaFixture {
 protected:
  // The base set-up runs first because `service`, handed to the commands below, comes from the
  // fixture. Only `database` is assigned on the Services object, so testing a command that needs
  // another member means setting that one here as well.
  void SetUp() override {
    SchemaFixture::SetUp();
    auto svc = std::make_shared<lib::Services>();
    svc->database = service;
    harness = std::make_unique<testing::CommandHarness>(
        svc, std::vector{&register_databases_commands, &register_tables_commands, &register_database_queries_commands});
  }
  Answer call(const std::string& cmd, Json args) { return harness->call(cmd, std::move(args)); }

  std::unique_ptr<testing::CommandHarness> harness;
};

// A gate holds the engine inside its list call while the cancel is sent. The listing must answer
// QUERY_002 with the gate still shut, which shows that the answer does not wait for the engine to
// finish.
TEST_F(CatalogueCommands, ListingCancelledThroughItsQueryIdLeavesNoTrackerEntryAndNoLogEntry) {
  struct Case {
    const char* command;
    // The engine's own name for the operation, which is the key of the gate. It differs from the
    // command: tables_list is held at list_tables_tracked.
    const char* engine_op;
    Json args;
  };
  const std::vector<Case> cases = {
      {"databases_list", "list_databases", {{"connectionId", "m1"}, {"queryId", "q-db"}}},
      {"tables_list", "list_tables_tracked", {{"connectionId", "m1"}, {"database", "shop"}, {"queryId", "q-tb"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string query_id = c.args["queryId"];
    auto gate = std::make_shared<testing::Gate>();
    schema->gates[c.engine_op] = gate;
    auto listing = harness->send(c.command, c.args);
    // Waits until the engine call has reached the gate. Without this the cancel could arrive
    // before the listing was registered, and the test would depend on timing.
    ASSERT_TRUE(gate->await_waiters(1));
    EXPECT_TRUE(tracker->entry(query_id).has_value()) << "tracked while the engine lists";

    // The cancel itself waits for the provider the listing still holds.
    auto cancel = harness->send("db_queries_cancel", {{"queryId", query_id}});
    // The listing is awaited before the cancel and before the gate opens. Waiting for the cancel
    // first would hang, as it needs the provider that the gated call still holds.
    auto answer = listing->wait();
    ASSERT_EQ(answer.kind, Answer::Err) << answer.text;
    EXPECT_EQ(answer.body["code"], "QUERY_002");
    EXPECT_EQ(answer.body["message"], "Query was cancelled");
    EXPECT_FALSE(tracker->entry(query_id).has_value());
    gate->open();
    EXPECT_EQ(cancel->wait().kind, Answer::Ok);
    // Each case starts with only its own gate in place.
    schema->gates.clear();
  }
  rt->shutdown();  // the abandoned listings have ended
  // Checked after the shutdown, so that a log entry written late by an abandoned listing would
  // still be seen.
  EXPECT_TRUE(log_entries().empty()) << log_entries().size();
  EXPECT_TRUE(tracker->active_ids().empty());
}

// The tracker entry must go on both ways out, success and failure. Only the successful listing is
// logged: the count is 1 after the first call and still 1 after the unknown connection fails.
TEST_F(CatalogueCommands, ListingThatFinishesFirstAnswersAndUnregisters) {
  schema->databases = {"shop", "audit"};
  auto dbs = call("databases_list", {{"connectionId", "m1"}, {"queryId", "q1"}});
  ASSERT_EQ(dbs.kind, Answer::Ok) << dbs.text;
  EXPECT_EQ(dbs.body, Json::parse(R"(["shop","audit"])"));
  EXPECT_FALSE(tracker->entry("q1").has_value());
  ASSERT_EQ(log_entries().size(), 1u);
  EXPECT_EQ(log_entries()[0]["statement"], "-- LIST DATABASES");

  auto missing = call("databases_list", {{"connectionId", "nope"}, {"queryId", "q2"}});
  ASSERT_EQ(missing.kind, Answer::Err);
  EXPECT_EQ(missing.body["code"], "CONN_002");
  EXPECT_FALSE(tracker->entry("q2").has_value());
  EXPECT_EQ(log_entries().size(), 1u);
}

// The engine's kind is lowercased and its spaces become underscores, so "Materialized View" is
// answered as "materialized_view", and "VIEW" and "view" both as "view".
TEST_F(CatalogueCommands, TablesListNormalisesKindsAndWritesEveryKey) {
  schema->tables = {
      {"orders", "shop", "BASE TABLE", std::nullopt, false},
      {"recent", std::nullopt, "VIEW", std::nullopt, false},
      {"lower", std::nullopt, "view", std::nullopt, false},
      {"totals", std::nullopt, "Materialized View", std::nullopt, false},
      {"add", "shop", "FUNCTION", "a integer, b integer", false},
      {"events", std::nullopt, "collection", std::nullopt, true},
  };
  auto a = call("tables_list", {{"connectionId", "m1"}, {"includeSystemSchemas", nullptr}});
  ASSERT_EQ(a.kind, Answer::Ok) << a.text;
  const std::vector<std::string> types = {"base_table", "view", "view", "materialized_view", "function", "collection"};
  ASSERT_EQ(a.body.size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.body[i]["type"], types[i]);
    std::vector<std::string> keys;
    for (auto it = a.body[i].begin(); it != a.body[i].end(); ++it) keys.push_back(it.key());
    // Comparing vectors fixes the order of the keys as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "schema", "type", "rowCount", "size", "createdAt", "updatedAt",
                                              "comment", "isSystem", "signature"}));
    // The engine rows above carry none of these facts, and each must still be written as null and
    // not left out.
    for (const char* fact : {"rowCount", "size", "createdAt", "updatedAt", "comment"}) {
      EXPECT_TRUE(a.body[i][fact].is_null());
    }
  }
  EXPECT_EQ(a.body[0]["schema"], "shop");
  EXPECT_EQ(a.body[4]["signature"], "a integer, b integer");
  EXPECT_EQ(a.body[5]["isSystem"], true);
  // Nothing stands between the colon and the bar because the call named no database.
  EXPECT_EQ(schema->trace().back(), "list_tables:|false") << "null system flag counts as false";
}

TEST_F(CatalogueCommands, InfoCommandsWriteEveryKeyWithNulls) {
  schema->database_info.size = "16384 bytes";
  schema->database_info.table_count = 4;
  auto db = call("databases_get_info", {{"connectionId", "m1"}, {"databaseName", "shop"}});
  ASSERT_EQ(db.kind, Answer::Ok) << db.text;
  // Comparing the dumped text fixes key order and explicit nulls in one check.
  EXPECT_EQ(db.body.dump(), R"({"name":"shop","size":"16384 bytes","tableCount":4,"charset":null,)"
                            R"("collation":null,"createdAt":null,"updatedAt":null})");

  // The kind is passed through here as "BASE TABLE", unlike in tables_list, which would answer
  // "base_table".
  schema->table_info.value = {{"name", "orders"}, {"type", "BASE TABLE"}, {"rowCount", 12}, {"isSystem", false}};
  auto table = call("tables_get_info", {{"connectionId", "m1"}, {"table", "orders"}, {"schema", "shop"}});
  ASSERT_EQ(table.kind, Answer::Ok) << table.text;
  EXPECT_EQ(table.body.dump(), R"({"name":"orders","schema":null,"type":"BASE TABLE","rowCount":12,"size":null,)"
                               R"("createdAt":null,"updatedAt":null,"comment":null,"isSystem":false,)"
                               R"("signature":null})");

  auto none = call("tables_get_estimated_count", {{"connectionId", "m1"}, {"table", "orders"}, {"tabId", "t1"}});
  ASSERT_EQ(none.kind, Answer::Ok) << none.text;
  EXPECT_TRUE(none.body.is_null()) << "no estimate is null, not 0";
  // An estimate of zero has to stay a number, so that an empty table differs from one without an
  // estimate.
  schema->estimate = 0;
  EXPECT_EQ(call("tables_get_estimated_count", {{"connectionId", "m1"}, {"table", "orders"}}).body, 0);
}

TEST_F(CatalogueCommands, TruncateOptionsInEveryAcceptedFormAndRefusedOnes) {
  struct Case {
    const char* name;
    Json options;  ///< "absent" for a missing key
    bool accepted;
    std::size_t statements;
  };
  // The array form is read by position: cascade, restartIdentity, disableFkChecks. So [false,
  // null, true] counts null as false and turns the checks off, giving three statements where a
  // plain truncate gives one. An array with fewer elements is refused, not filled up.
  const std::vector<Case> cases = {
      {"absent", "absent", true, 1},
      {"null", nullptr, true, 1},
      {"empty object", Json::object(), true, 1},
      {"all false", {{"cascade", false}, {"restartIdentity", false}, {"disableFkChecks", false}}, true, 1},
      {"nulls and unknown keys", {{"cascade", nullptr}, {"force", "yes"}}, true, 1},
      {"checks off", {{"disableFkChecks", true}}, true, 3},
      {"array form", Json::parse("[false, null, true]"), true, 3},
      {"short array", Json::parse("[true]"), false, 0},
      {"text value", {{"cascade", "yes"}}, false, 0},
      {"not an object", "cascade", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine's statement list grows over the whole loop, so each case counts only what it
    // added.
    const auto before = schema->statements().size();
    Json args = {{"connectionId", "m1"}, {"databaseName", "shop"}, {"table", "orders"}};
    // For "absent" the key is left out altogether, while the "null" case really sends a null.
    if (c.options != "absent") args["options"] = c.options;
    auto a = call("tables_truncate", args);
    EXPECT_EQ(a.kind, c.accepted ? Answer::Ok : Answer::Text) << a.text;
    if (c.accepted) {
      EXPECT_TRUE(a.body.is_null());
    }
    // For refused options the difference is 0: decoding fails before any statement is run.
    EXPECT_EQ(schema->statements().size() - before, c.statements);
  }
}

// The call count taken at the start must be unchanged after the refused kinds, so the check comes
// before any engine call. The message repeats the kind as it was sent, even when empty.
TEST_F(CatalogueCommands, DropChecksTheKindBeforeTouchingTheConnection) {
  const auto engine_calls = schema->calls().size();
  for (const char* kind : {"", "index", "Trigger"}) {
    SCOPED_TRACE(kind);
    auto a = call("tables_drop", {{"connectionId", "m1"}, {"databaseName", "shop"}, {"table", "t"}, {"tableType", kind}});
    ASSERT_EQ(a.kind, Answer::Err) << a.text;
    EXPECT_EQ(a.body["code"], "VALID_001");
    EXPECT_EQ(a.body["message"], std::string("Unsupported drop object type '") + kind + "'");
  }
  EXPECT_EQ(schema->calls().size(), engine_calls);

  // Upper case is accepted for a kind, and a call without tableType drops a table.
  auto view = call("tables_drop", {{"connectionId", "m1"}, {"databaseName", "shop"}, {"table", "v"}, {"tableType", "VIEW"}});
  ASSERT_EQ(view.kind, Answer::Ok) << view.text;
  auto table = call("tables_drop", {{"connectionId", "m1"}, {"databaseName", "shop"}, {"table", "t"}});
  ASSERT_EQ(table.kind, Answer::Ok) << table.text;
  EXPECT_EQ(schema->statements(),
            (std::vector<std::string>{"DROP VIEW `shop`.`v`", "DROP TABLE `shop`.`t`"}));
}

TEST_F(CatalogueCommands, DatabaseCommandsPassArgumentsAsGivenAndStatisticsNeverSucceed) {
  auto created = call("databases_create",
                      {{"connectionId", "m1"}, {"databaseName", "new"}, {"options", {{"charset", "utf8mb4"}}}});
  ASSERT_EQ(created.kind, Answer::Ok) << created.text;
  EXPECT_TRUE(created.body.is_null());
  auto bad = call("databases_create", {{"connectionId", "m1"}, {"databaseName", "new"}, {"options", {{"size", 5}}}});
  EXPECT_EQ(bad.kind, Answer::Text);
  auto renamed = call("databases_rename", {{"connectionId", "m1"}, {"oldName", "new"}, {"newName", "old"}});
  ASSERT_EQ(renamed.kind, Answer::Ok) << renamed.text;
  // Three calls leave two entries: the create with the refused options never reached the engine.
  EXPECT_EQ(schema->trace(), (std::vector<std::string>{"create_database:new|charset=utf8mb4", "rename_database:new|old"}));

  for (const char* id : {"m1", "nope"}) {
    SCOPED_TRACE(id);
    auto stats = call("tables_get_statistics", {{"connectionId", id}, {"databaseName", "shop"}, {"table", "orders"}});
    ASSERT_EQ(stats.kind, Answer::Err);
    EXPECT_EQ(stats.body["code"], "RES_002");
    EXPECT_EQ(stats.body["message"], "get_table_statistics not yet implemented");
  }
}

}  // namespace
}  // namespace quorvelin::api
