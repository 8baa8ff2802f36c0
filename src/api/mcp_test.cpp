/*
 * Runs the approval commands through a command harness and checks the answer, the state left in
 * the store and the events sent to the page. The fixture gives the lifecycle behind the commands
 * the same store the tests hold, so a request made directly on the store can be listed or answered
 * by a command. Time comes from a manual clock, which lets request times and expiry be exact
 * without waiting. Tests that count events take the count just before the call, because making a
 * request sends one too.
 */
#include <gtest/gtest.h>

#include "base/dispatcher/command_table.h"
#include "runtime/clock.h"
#include "services/mcp/mcp_lifecycle.h"
#include "state/services.h"
#include "support/command_harness.h"

namespace quorvelin::api {
// Declared by hand, so the signature and namespace have to match the definition in mcp.cpp or the
// test does not link.
void register_mcp_commands(lib::CommandTable& table);

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using services::mcp::ApprovalState;
using testing::CommandAnswer;

// Builds a request that differs between tests only in name, database and reason; "alpha" gives the
// connection id "id-alpha", which the expected records rely on.
services::mcp::WriteRequest write(std::string name, std::optional<std::string> database,
                                  std::optional<std::string> reason) {
  services::mcp::WriteRequest r;
  // The id is built before the next line moves `name` away; in the other order it would be made
  // from a moved-from string.
  r.connection.id = "id-" + name;
  r.connection.name = std::move(name);
  r.connection.type = domain::DatabaseType::Mysql;
  r.connection.config.type = r.connection.type;
  r.database = std::move(database);
  r.statement = "UPDATE t SET a = 1 WHERE b = '<b>'";
  // The literal '<b>' opens at offset 29 and its closing quote is at 33, so the end, 34, is
  // exclusive and equals the length of the statement.
  r.marks = {sqlparse::Mark{sqlparse::MarkKind::String, sqlparse::Span{29, 34}}};
  r.reason = std::move(reason);
  r.client = "claude-code";
  r.call.tool = "execute_statement";
  return r;
}

// Members are initialised in declaration order, and that order matters: the store is built from
// the clock, and the harness from the services, the store and the events.
struct ApprovalCommands : ::testing::Test {
  runtime::ManualClock clock;
  std::shared_ptr<services::mcp::ApprovalStore> store =
      std::make_shared<services::mcp::ApprovalStore>(services::mcp::ApprovalDurations{}, clock);
  std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
  std::shared_ptr<lib::Services> services = std::make_shared<lib::Services>();
  testing::CommandHarness harness{
      services,
      {&register_mcp_commands},
      {std::make_shared<services::mcp::McpLifecycle>(services::mcp::McpDeps::of(*services, nullptr, store)), events}};

  // Connects the store to the recorder before each test body; without it sent() would stay empty
  // and the event counts would fail.
  void SetUp() override { services::mcp::install_approval_listener(*store, events); }
  std::vector<Json> sent() { return events->payloads("mcp://approvals"); }
};

TEST_F(ApprovalCommands, ListIsExactJsonInRequestOrder) {
  // With nothing pending the answer is an empty array, not null.
  EXPECT_EQ(harness.call("mcp_approvals_list", Json::object()).body, Json::array());
  auto a = store->request(write("alpha", "shop", "fix prices")).value();
  auto b = store->request(write("beta", std::nullopt, std::nullopt)).value();
  // Moves only the third request to a later millisecond, so the list holds both a tie and a strict
  // time order.
  clock.advance(1ms);
  auto c = store->request(write("gamma", "x", std::nullopt)).value();
  // a and b share their requestedAt and keep the store's order.
  std::vector<std::string> tied = {a, b};
  // The ids are not known beforehand, so the order of the tied pair is worked out here: equal
  // times are listed by ascending id.
  std::sort(tied.begin(), tied.end());
  // The clock now stands 1 ms after the first two requests, so subtracting 1 gives their
  // requestedAt; the third has t + 1.
  auto t = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count() - 1;
  // Keys are written in the order the answer must have, since ordered_json keeps insertion order
  // and the comparison is on dumped text. A request expires 300000 ms, or five minutes, after it
  // was made.
  auto record = [&](const std::string& id, const std::string& name, Json database, Json reason, std::int64_t at) {
    return Json{{"id", id},
                {"connectionId", "id-" + name},
                {"connectionName", name},
                {"engine", "mysql"},
                {"database", database},
                {"searchPath", nullptr},
                {"statement", "UPDATE t SET a = 1 WHERE b = '<b>'"},
                {"marks", Json::array({Json{{"kind", "string"}, {"from", 29}, {"to", 34}}})},
                {"reason", reason},
                {"client", "claude-code"},
                {"requestedAt", at},
                {"expiresAt", at + 300000}};
  };
  auto row = [&](const std::string& id) {
    return id == a ? record(a, "alpha", "shop", "fix prices", t) : record(b, "beta", nullptr, nullptr, t);
  };
  Json expected = Json::array({row(tied[0]), row(tied[1]), record(c, "gamma", "x", nullptr, t + 1)});
  auto listed = harness.call("mcp_approvals_list", Json::object());
  ASSERT_EQ(listed.kind, CommandAnswer::Ok) << listed.text;
  EXPECT_EQ(listed.text, expected.dump()) << "member order and nulls are part of the answer";
  // Each request sent the whole list as it stood.
  auto payloads = sent();
  // Three requests give three events; the two list commands add none. Index 2 is therefore the
  // list sent after the third request.
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[2].dump(), expected.dump());
}

TEST_F(ApprovalCommands, AnswerFromMainChangesTheRequestAndSendsTheList) {
  auto a = store->request(write("alpha", "shop", std::nullopt)).value();
  auto b = store->request(write("beta", "shop", std::nullopt)).value();
  auto before = sent().size();
  // No window is named here, and the handler accepts only "main", so this passes only while the
  // harness defaults to that label.
  auto answer = harness.call("mcp_approvals_answer", Json{{"id", a}, {"decision", "approve"}});
  ASSERT_EQ(answer.kind, CommandAnswer::Ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(store->state(a)->kind, ApprovalState::Approved);
  auto payloads = sent();
  // One event is expected for the whole call, the handler's own notify(); a second one sent by
  // answer() would break this count.
  ASSERT_EQ(payloads.size(), before + 1);
  // An answered request leaves the pending list at once, so only b is still sent.
  ASSERT_EQ(payloads.back().size(), 1u);
  EXPECT_EQ(payloads.back()[0]["id"], b);

  EXPECT_EQ(harness.call("mcp_approvals_answer", Json{{"id", b}, {"decision", "deny"}}).kind, CommandAnswer::Ok);
  EXPECT_EQ(store->state(b)->kind, ApprovalState::Denied);
  EXPECT_EQ(sent().back(), Json::array());
}

TEST_F(ApprovalCommands, AnswerFromAnotherWindowChangesNothing) {
  auto a = store->request(write("alpha", "shop", std::nullopt)).value();
  auto before = sent().size();
  // The last argument is the label of the calling window. Both command arguments are valid, so the
  // label alone causes the refusal.
  auto refused = harness.call("mcp_approvals_answer", Json{{"id", a}, {"decision", "approve"}}, "settings");
  ASSERT_EQ(refused.kind, CommandAnswer::Err) << refused.text;
  EXPECT_EQ(refused.body, (Json{{"code", "MCP_005"},
                                {"message", "Agent requests can only be answered from the main window"},
                                {"category", "SYSTEM"}}));
  EXPECT_EQ(store->state(a)->kind, ApprovalState::Pending);
  // The handler throws before it reaches answer() and notify(), so neither the state nor the event
  // count may move.
  EXPECT_EQ(sent().size(), before);
}

TEST_F(ApprovalCommands, LateOrRepeatedAnswersFailWithMcp004AndStillRefreshTheList) {
  const Json mcp004 = {{"code", "MCP_004"},
                       {"message", "This agent request was already answered, expired or withdrawn"},
                       {"category", "SYSTEM"}};
  auto expired = store->request(write("alpha", "shop", std::nullopt)).value();
  // Together with the later 150 s this makes 300 s, exactly the lifetime of `expired`, so the
  // limit itself already counts as expired. The second request is then only halfway through its
  // own lifetime and fails because it was answered.
  clock.advance(150s);
  auto answered = store->request(write("beta", "shop", std::nullopt)).value();
  ASSERT_TRUE(store->answer(answered, services::mcp::ApprovalDecision::Deny));
  clock.advance(150s);  // `expired` is past its expiresAt; nothing has pruned it yet
  // Expired, answered, empty, unknown and 1048576-character ids must all give the same error, so
  // the caller cannot tell the cases apart.
  for (const std::string& id : {expired, answered, std::string(), std::string("no-such-id"),
                                std::string(1 << 20, 'f')}) {
    // Counted anew for each id, because every pass adds an event of its own.
    auto before = sent().size();
    auto late = harness.call("mcp_approvals_answer", Json{{"id", id}, {"decision", "approve"}});
    ASSERT_EQ(late.kind, CommandAnswer::Err) << late.text;
    EXPECT_EQ(late.body, mcp004);
    auto payloads = sent();
    ASSERT_EQ(payloads.size(), before + 1) << "the page gets a fresh list even then";
    EXPECT_EQ(payloads.back(), Json::array());
  }
  EXPECT_EQ(store->state(expired)->kind, ApprovalState::Expired);
  // The late "approve" must not overwrite the earlier denial.
  EXPECT_EQ(store->state(answered)->kind, ApprovalState::Denied);
}

TEST_F(ApprovalCommands, BadArgumentsNeverReachTheStore) {
  auto a = store->request(write("alpha", "shop", std::nullopt)).value();
  auto before = sent().size();
  struct Case {
    Json args;
    std::string text;
  };
  // Each case has a single fault, as the handler reads `id` before `decision` and the first
  // failure ends the call.
  const std::vector<Case> cases = {
      {Json{{"id", a}, {"decision", "yes"}},
       "invalid args `decision` for command `mcp_approvals_answer`: unknown variant `yes`, expected `approve` or "
       "`deny`"},
      {Json{{"id", a}}, "invalid args `decision` for command `mcp_approvals_answer`: command mcp_approvals_answer "
                        "missing required key decision"},
      {Json{{"id", 7}, {"decision", "deny"}},
       "invalid args `id` for command `mcp_approvals_answer`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = harness.call("mcp_approvals_answer", c.args);
    // Argument failures arrive as plain text, unlike the object with code, message and category
    // that an application error gives.
    EXPECT_EQ(answer.kind, CommandAnswer::Text);
    EXPECT_EQ(answer.text, c.text);
  }
  EXPECT_EQ(store->state(a)->kind, ApprovalState::Pending);
  EXPECT_EQ(sent().size(), before);
}

}  // namespace
}  // namespace quorvelin::api
