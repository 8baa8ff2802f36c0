// The structures_ commands through the dispatcher over a scripted engine:
// argument decoding, answer shapes, and the cancellable structure read.
#include <thread>

#include <gtest/gtest.h>

#include "state/services.h"
#include "services/database/structure_fixture.h"
#include "support/command_harness.h"

namespace quorvelin::api {

// Declared by hand, so the namespace and parameter type must match the definition or the test will
// not link.
void register_structures_commands(lib::CommandTable& table);

namespace {

using lib::Json;
using Answer = testing::CommandAnswer;

// Puts the command table on top of the base fixture's scripted engine. The services share the
// fixture's own database service, tracker and store, so a test can send a command and then inspect
// the same objects it worked on.
class StructureCommands : public services::database::StructureFixture {
 protected:
  void SetUp() override {
    // Comes first because the members copied into the services below belong to the base fixture.
    StructureFixture::SetUp();
    auto svc = std::make_shared<lib::Services>();
    svc->database = service;
    svc->query_tracker = tracker;
    svc->storage = storage;
    harness = std::make_unique<testing::CommandHarness>(svc, std::vector{&register_structures_commands});
  }
  Answer call(const std::string& cmd, Json args) { return harness->call(cmd, std::move(args)); }

  std::unique_ptr<testing::CommandHarness> harness;
};

TEST_F(StructureCommands, ApplyChangesAnswersTheResultObject) {
  const Json base = {{"connectionId", "c1"}, {"databaseName", "main"}, {"table", "t"}};
  Json args = base;
  args["statements"] = Json::array({"ALTER TABLE t ADD COLUMN b"});
  auto ok = call("structures_apply_changes", args);
  ASSERT_EQ(ok.kind, Answer::Ok) << ok.text;
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(ok.body.dump(),
            R"({"success":true,"statementsExecuted":1,"statementsTotal":1,"failedStatementIndex":null,"error":null})");

  // With nothing to run, the answer comes before the connection matters: the unknown id still
  // gives Ok with an error text, not CONN_002.
  Json empty = base;
  empty["connectionId"] = "unknown";
  empty["statements"] = Json::array();
  auto nothing = call("structures_apply_changes", empty);
  ASSERT_EQ(nothing.kind, Answer::Ok) << nothing.text;
  EXPECT_EQ(nothing.body["error"], "No runnable statements to apply");

  // Each required argument is removed in turn from a fresh copy, so exactly one is missing each
  // time. The table belongs here although the handler drops its value. Decoding failures are
  // answered as plain text, unlike the coded Err objects of the services.
  for (const char* missing : {"connectionId", "databaseName", "table", "statements"}) {
    SCOPED_TRACE(missing);
    Json partial = args;
    partial.erase(missing);
    EXPECT_EQ(call("structures_apply_changes", partial).kind, Answer::Text);
  }
  Json wrong = base;
  // The list itself is well formed; its element has the wrong type, which must fail decoding too.
  wrong["statements"] = Json::array({1});
  EXPECT_EQ(call("structures_apply_changes", wrong).kind, Answer::Text);
}

TEST_F(StructureCommands, DdlAnswersAreJsonTexts) {
  auto ddl = call("structures_get_ddl", {{"connectionId", "c1"}, {"databaseName", "main"}, {"table", "t"}});
  ASSERT_EQ(ddl.kind, Answer::Ok) << ddl.text;
  EXPECT_EQ(ddl.body, "CREATE TABLE t (a)");
  auto routine = call("structures_get_routine_ddl", {{"connectionId", "c1"},
                                                      {"databaseName", "main"},
                                                      {"routineName", "f"},
                                                      {"routineType", "function"},
                                                      {"signature", nullptr}});
  ASSERT_EQ(routine.kind, Answer::Ok) << routine.text;
  // Asserted rather than expected, since the next line dereferences it. The null signature sent
  // above must reach the engine as no signature, not as an empty or "null" text.
  ASSERT_TRUE(script->routine);
  EXPECT_FALSE(script->routine->signature);
  auto missing = call("structures_get_ddl", {{"connectionId", "gone"}, {"databaseName", "main"}, {"table", "t"}});
  ASSERT_EQ(missing.kind, Answer::Err);
  EXPECT_EQ(missing.body["code"], "CONN_002");
}

TEST_F(StructureCommands, CapabilitiesKeysInWireOrder) {
  auto caps = call("structures_get_capabilities", {{"connectionId", "c1"}});
  ASSERT_EQ(caps.kind, Answer::Ok) << caps.text;
  EXPECT_EQ(caps.body.dump(),
            R"({"hasStructure":true,"hasColumns":true,"hasIndexes":true,"hasForeignKeys":true,"hasTriggers":true,)"
            R"("hasCheckConstraints":true,"hasTableProperties":false,"hasInferredFields":false,)"
            R"("canEditColumns":true,"canEditIndexes":true,"canEditForeignKeys":false,"canEditTriggers":true,)"
            R"("canEditChecks":false})");
  auto none = call("structures_get_capabilities", {{"connectionId", "none"}});
  ASSERT_EQ(none.kind, Answer::Err);
  EXPECT_EQ(none.body["message"], "Connection not found");
}

// Holds a structure read at a gate inside the engine, cancels it, and checks that the caller is
// answered while the read is still stuck. A second read then shows that the provider was given
// back.
TEST_F(StructureCommands, TrackedStructureReadCanBeCancelled) {
  auto gate = std::make_shared<testing::Gate>();
  script->structure_gate = gate;
  const Json args = {{"connectionId", "c1"}, {"databaseName", "main"}, {"table", "users"}, {"queryId", "q1"}};
  auto pending = harness->send("structures_get_table", args);
  // Waits until the read stands at the gate, so the cancel meets a running read and not one still
  // to start.
  ASSERT_TRUE(gate->await_waiters(1));
  ASSERT_EQ(tracker->active_ids(), std::vector<std::string>{"q1"});
  ASSERT_TRUE(tracker->entry("q1"));
  EXPECT_EQ(tracker->entry("q1")->connection_id, "c1");
  // The tracker's own engine cancel waits for the provider the read holds; the
  // answer does not.
  std::thread canceller([&] { tracker->cancel("q1"); });
  // The gate is still closed here: an answer that waited for the engine would never come.
  const auto cancelled = pending->wait();
  ASSERT_EQ(cancelled.kind, Answer::Err);
  EXPECT_EQ(cancelled.body["code"], "QUERY_002");
  EXPECT_EQ(cancelled.body["message"], "Query was cancelled");
  EXPECT_TRUE(tracker->active_ids().empty());
  // Opened before the join, because the cancelling thread waits for the provider that the gated
  // read holds. Joining first would deadlock.
  gate->open();
  canceller.join();

  // The next read on the provider waits for the dropped one to let go of it.
  script->structure_gate.reset();
  // A null queryId takes the direct, untracked path.
  Json untracked = args;
  untracked["queryId"] = nullptr;
  auto answer = call("structures_get_table", untracked);
  ASSERT_EQ(answer.kind, Answer::Ok) << answer.text;
  EXPECT_EQ(answer.body, script->structure);
  const auto entries = log_entries();
  // The single entry is the second read's, as the log is checked after both reads.
  ASSERT_EQ(entries.size(), 1u) << "the dropped read leaves no entry";
  EXPECT_TRUE(tracker->active_ids().empty());
}

}  // namespace
}  // namespace quorvelin::api
