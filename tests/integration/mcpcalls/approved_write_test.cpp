// Agent writes over the real start-up on a SQLite file: a write runs only once
// the user approved it through the approval command, exactly once, and every
// outcome leaves its history row.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/dispatcher/command_table.h"
#include "lib/core.h"
#include "providers/database/utils/connection_pool.h"
#include "services/connections/connection_runtime.h"
#include "services/connections/connection_service.h"
#include "services/mcp/approved_write.h"
#include "services/mcp/mcp_lifecycle.h"
#include "services/mcp/mcp_server.h"
#include "state/services.h"
#include "support/command_harness.h"
#include "support/test_env.h"
#include "agent_rig.h"

namespace quorvelin::api {
// Lets the tests play both sides of an approval. The fixture registers these commands on its
// CommandHarness, so the user's decision arrives through mcp_approvals_answer, while the agent's
// calls go through McpServer. Both sides meet in the ApprovalStore owned by the running core's
// lifecycle. Whether a write ran is then read from outside, from the target file and from the
// application's history table.
void register_mcp_commands(lib::CommandTable& table);
}

namespace quorvelin::testing {
namespace {

using Value = support::mcp::Value;
using namespace std::chrono_literals;

// Starts the application on a fresh data directory with one SQLite connection named "Shop". The
// target table holds a single counter, so its value is the number of times the bump statement ran:
// 0 for never, 1 for once, 2 for a repeated run.
class McpWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (dir_.path() / "shop.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE c (n INTEGER); INSERT INTO c VALUES (0);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    rig_ = std::make_unique<AgentCore>(dir_.path() / "data");
    core_ = rig_->core.get();
    // The application's own database, which holds the history; file_ is the database the agent
    // writes to.
    store_ = (dir_.path() / "data" / "quorvelin.db").string();
    auto lifecycle = core_->lifecycle();
    harness_ = std::make_unique<CommandHarness>(core_->services(), std::vector<CommandHarness::Registrar>{&api::register_mcp_commands},
                                                HarnessState{lifecycle, nullptr});
    domain::ConnectionFormData form;
    form.name = "Shop";
    form.type = domain::DatabaseType::Sqlite;
    form.config.type = domain::DatabaseType::Sqlite;
    form.config.file_path = file_;
    form.config.mcp_exposed = true;
    shop_ = core_->services()->connections->create(form).id;
  }
  void TearDown() override {
    // The harness was given the core's services and lifecycle, so it goes before the core is shut
    // down.
    harness_.reset();
    // One test has already shut the core down by this point, so a second shutdown has to be
    // harmless.
    core_->shutdown();
  }

  services::mcp::ApprovalStore& approvals() { return core_->lifecycle()->approvals(); }

  std::string call(const std::string& tool, const std::string& arguments) {
    return rig_->call(tool, support::json::parse(arguments));
  }

  // The first pending request's id once one shows (empty after ten seconds without one).
  std::string first_pending() {
    // Returns whichever request is listed first, so it identifies the right one only while a
    // single request is pending.
    for (int i = 0; i < 1000; ++i) {
      auto pending = approvals().list_pending();
      if (!pending.empty()) return pending.front().id;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // Runs `tool` on a thread; answers the first pending request with `decision` once it shows.
  std::string call_and_answer(const std::string& arguments, const char* decision) {
    std::string answer;
    // The call blocks until the user decides, so it needs a thread of its own while this one plays
    // the user. The answer is read only after join(), when the agent thread has finished writing
    // it.
    std::thread agent([&] { answer = call("execute_statement", arguments); });
    const std::string id = first_pending();
    // Not a fatal check, so join() below is still reached; destroying a joinable std::thread would
    // end the process.
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(harness_->call("mcp_approvals_answer", Value{{"id", id}, {"decision", decision}}).kind,
              CommandAnswer::Ok);
    agent.join();
    return answer;
  }

  // The request a write call leaves behind when it stops waiting for the user.
  std::optional<std::string> left_request() {
    // Files the request directly in the store, so no agent call is waiting on it and only a later
    // get_approval can run it. The request records the state of the connection at this moment, and
    // the tests that disconnect or patch afterwards rely on that having been captured first.
    services::mcp::WriteRequest request;
    // Must come first: the database name and the provider identity below are read from the open
    // connection.
    core_->services()->connection_runtime->connect(shop_, std::nullopt);
    request.database = core_->services()->pool->current_database(shop_);
    request.provider_identity = core_->services()->pool->get(shop_).identity();
    request.connection_marker = core_->services()->connections->change_count(shop_);
    request.connection = *core_->services()->connections->get(shop_);
    request.statement = "UPDATE c SET n = n + 1";
    request.client = "agent/1.0";
    request.call = services::mcp::ApprovalCall{
        "execute_statement", Value{{"connection", "Shop"}, {"statement", "UPDATE c SET n = n + 1"}}, 200};
    return approvals().request(request);
  }

  // Read by a separate sqlite3 process, so only committed changes show. The shell ends the row
  // with a newline, hence "1\n" in the checks.
  std::string n() { return sqlite_shell(file_, "SELECT n FROM c"); }
  // One line per history row, oldest first, with empty cells for NULL. A successful run reads
  // "UPDATE c SET n = n + 1|success||1|execute_statement|approved", where the empty third cell is
  // the missing error message.
  std::string rows() {
    return sqlite_shell(store_,
                 "SELECT sql, status, coalesce(error_message,''), coalesce(rows_affected,''), origin_tool, "
                 "coalesce(origin_approval,'') FROM history ORDER BY id");
  }

  TempDir dir_;
  std::string file_, store_, shop_;
  std::unique_ptr<AgentCore> rig_;
  // Borrowed from rig_, which owns the core.
  lib::Core* core_ = nullptr;
  std::unique_ptr<CommandHarness> harness_;
};

constexpr const char* kRan = R"({"rows_affected":1,"columns":[],"rows":[]})";
constexpr const char* kBump = R"({"connection":"Shop","statement":"UPDATE c SET n = n + 1","reason":"count it"})";

// A write waits for the user with only what its tool takes: arguments the schema
// does not list, or of another type, are refused as invalid params before anything
// waits, while the longest statement the user may review, with a reason, still
// reaches the user and runs once approved.
TEST_F(McpWrites, OnlyAWritesOwnArgumentsWaitForTheUser) {
  // The extra argument is large as well as unlisted: an array of 3000 small objects that would
  // otherwise be kept with the request while it waits.
  Value padded{{"connection", "Shop"}, {"statement", "UPDATE c SET n = n + 1"}, {"pad", Value::array()}};
  for (int i = 0; i < 3000; ++i) padded["pad"].push_back(Value{{"k", i}});
  const struct {
    Value arguments;
    const char* answer;
  } refused[] = {
      {padded, "rpc -32602 'pad' is not an argument of execute_statement"},
      {Value{{"connection", "Shop"}, {"statement", "UPDATE c SET n = n + 1"}, {"nested", Value{{"deep", 1}}}},
       "rpc -32602 'nested' is not an argument of execute_statement"},
      {Value{{"connection", "Shop"}, {"statement", "UPDATE c SET n = n + 1"}, {"reason", 7}},
       "rpc -32602 'reason' must be of type string"},
      {Value{{"connection", "Shop"}, {"statement", Value::array({"UPDATE c SET n = n + 1"})}},
       "rpc -32602 'statement' must be of type string"},
  };
  // These calls run on the test's own thread, so one that waited for the user would stall here
  // instead of returning its refusal.
  for (const auto& c : refused) EXPECT_EQ(call("execute_statement", c.arguments.dump()), c.answer) << c.arguments;
  EXPECT_TRUE(approvals().list_pending().empty());
  // A long reason is a string the tool takes: it passes, as does a statement at the review limit.
  const std::string head = "UPDATE c SET n = n + 1 /* ";
  const std::string statement = head + std::string(65536 - head.size() - 3, 'x') + " */";
  ASSERT_EQ(statement.size(), 65536u);
  const Value full{{"connection", "Shop"}, {"statement", statement}, {"reason", std::string(4000, 'r')}};
  EXPECT_EQ(call_and_answer(full.dump(), "approve"), kRan);
  EXPECT_EQ(n(), "1\n");
}

TEST_F(McpWrites, ApprovedWhileTheCallWaitsRunsOnceAndAnswersItsCount) {
  EXPECT_EQ(call_and_answer(kBump, "approve"), R"({"rows_affected":1,"columns":[],"rows":[]})");
  EXPECT_EQ(n(), "1\n");
  EXPECT_EQ(rows(), "UPDATE c SET n = n + 1|success||1|execute_statement|approved\n");
}

TEST_F(McpWrites, DeniedWritesNeverRun) {
  const auto answer = call_and_answer(kBump, "deny");
  EXPECT_TRUE(answer.starts_with("!Error [DENIED]: ")) << answer;
  EXPECT_EQ(n(), "0\n");
  // substr(1) drops the "!" that AgentCore::call puts before errors; the rest is stored word for
  // word as the history's error message. The row count is empty because nothing ran.
  EXPECT_EQ(rows(), "UPDATE c SET n = n + 1|error|" + answer.substr(1) + "||execute_statement|denied\n");
}

// A pending request is kept for minutes: it holds the tool's own arguments.
TEST_F(McpWrites, AWaitingRequestKeepsOnlyTheToolsOwnArguments) {
  Value arguments = support::json::parse(kBump);
  // A listed argument that changes only how results are shown. It has to be kept too, so that the
  // stored call is complete.
  arguments["max_cell_chars"] = 50;
  std::string answer;
  std::thread agent([&] { answer = rig_->call("execute_statement", arguments); });
  const std::string id = first_pending();
  ASSERT_FALSE(id.empty());
  // Taken while the request is still pending, before the approval below lets the write run.
  const auto kept = approvals().history_snapshot(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(Value(kept->arguments), Value({{"connection", "Shop"},
                                           {"statement", "UPDATE c SET n = n + 1"},
                                           {"reason", "count it"},
                                           {"max_cell_chars", 50}}));
  EXPECT_EQ(harness_->call("mcp_approvals_answer", Value{{"id", id}, {"decision", "approve"}}).kind, CommandAnswer::Ok);
  agent.join();
  EXPECT_EQ(answer, kRan);
  EXPECT_EQ(n(), "1\n");
}

TEST_F(McpWrites, GetApprovalRunsALateApprovalExactlyOnce) {
  const auto id = left_request();
  ASSERT_TRUE(id);
  EXPECT_EQ(harness_->call("mcp_approvals_answer", Value{{"id", *id}, {"decision", "approve"}}).kind, CommandAnswer::Ok);
  std::string a, b;
  // Two agents collect the same approval at once, so both may find it approved; only one of them
  // may start the write.
  std::thread first([&] { a = call("get_approval", R"({"id":")" + *id + "\"}"); });
  std::thread second([&] { b = call("get_approval", R"({"id":")" + *id + "\"}"); });
  first.join();
  second.join();
  // Asked after both threads have ended, so it must return the stored result instead of running
  // the statement again.
  const std::string later = call("get_approval", R"({"id":")" + *id + "\"}");
  EXPECT_EQ(n(), "1\n");
  EXPECT_EQ(later, kRan);
  // The caller that did not start the write gets either the stored result or, if it asked while
  // the write was running, APPROVAL_PENDING. So ran may be 1 or 2 while the counter stays at 1.
  const int ran = (a == kRan) + (b == kRan);
  EXPECT_GE(ran, 1) << a << " / " << b;
  for (const auto& other : {a, b}) {
    if (other != kRan) {
      EXPECT_TRUE(other.starts_with("!Error [APPROVAL_PENDING]")) << other;
    }
  }
  EXPECT_EQ(rows(), "UPDATE c SET n = n + 1|success||1|execute_statement|approved\n");
}

TEST_F(McpWrites, ABusyConnectionLeavesTheApprovalToRunLater) {
  const auto id = left_request();
  ASSERT_TRUE(id);
  ASSERT_TRUE(approvals().answer(*id, services::mcp::ApprovalDecision::Approve));
  {
    // Takes the connection's only slot, as the "1 per connection" in the message says. It is given
    // back at the end of this block, which lets the call after it run.
    auto held = core_->lifecycle()->limiter()->try_admit(shop_);
    EXPECT_EQ(call("get_approval", R"({"id":")" + *id + "\"}"),
              "!Error [APPROVAL_PENDING]: the user approved, but the write could not start yet (Error [BUSY]: too many "
              "MCP calls are running (at most 4 at once, 1 per connection); retry shortly); nothing ran. Call "
              "get_approval with id '" + *id + "' to run it once that clears");
    // A write that could not start uses nothing up: the approval stays valid and no history row is
    // written, so the same id works once the slot is free.
    EXPECT_EQ(approvals().state(*id)->kind, services::mcp::ApprovalState::Approved);
    EXPECT_EQ(n(), "0\n");
    EXPECT_EQ(rows(), "");
  }
  EXPECT_EQ(call("get_approval", R"({"id":")" + *id + "\"}"), kRan);
  EXPECT_EQ(n(), "1\n");
}

TEST_F(McpWrites, AChangedConnectionWithdrawsTheApproval) {
  const auto id = left_request();
  ASSERT_TRUE(id);
  EXPECT_EQ(harness_->call("mcp_approvals_answer", Value{{"id", *id}, {"decision", "approve"}}).kind, CommandAnswer::Ok);
  domain::ConnectionPatchData patch;
  // A colour has no bearing on where the write would go, yet even this edit withdraws the
  // approval: the request holds for the connection as it was when the user was asked.
  patch.color = "#ff0000";
  core_->services()->connections->patch(shop_, patch);
  const auto answer = call("get_approval", R"({"id":")" + *id + "\"}");
  EXPECT_TRUE(answer.starts_with("!Error [REVOKED]: ")) << answer;
  EXPECT_EQ(n(), "0\n");
}

// An approval holds for the connection it was asked on: disconnected, opened
// again, or deleted before the write started, the write is withdrawn and no
// connection is opened for it.
TEST_F(McpWrites, AnApprovedWriteDiesWithItsConnection) {
  auto& runtime = *core_->services()->connection_runtime;
  auto& pool = *core_->services()->pool;
  const std::string ended = "!Error [REVOKED]: the connection was disconnected or reopened after the request; nothing "
                            "ran. Send the write again once it is connected";
  struct Ending {
    const char* name;
    std::function<void()> act;
    std::string answer;  // the agent's answer starts with this
    bool reopened;       // the ending itself leaves the connection open
  };
  const std::vector<Ending> endings{
      {"disconnected", [&] { runtime.disconnect(shop_); }, ended, false},
      {"disconnected and connected again",
       [&] {
         runtime.disconnect(shop_);
         runtime.connect(shop_, std::nullopt);
       },
       ended, true},
  };
  // Each round can start from an open connection, because left_request() connects again after the
  // previous ending.
  for (const auto& ending : endings) {
    const auto id = left_request();
    ASSERT_TRUE(id);
    ASSERT_TRUE(approvals().answer(*id, services::mcp::ApprovalDecision::Approve));
    // The ending falls between the approval and its collection, the gap in which an approved write
    // could otherwise reach a different session.
    ending.act();
    const auto answer = call("get_approval", R"({"id":")" + *id + "\"}");
    EXPECT_TRUE(answer.starts_with(ending.answer)) << ending.name << ": " << answer;
    EXPECT_EQ(approvals().state(*id)->kind, services::mcp::ApprovalState::Revoked) << ending.name;
    // After a plain disconnect the pool must still be empty, which shows that get_approval did not
    // reconnect in order to run the write. After the second ending the connection is open, but
    // only because the ending opened it.
    EXPECT_EQ(pool.try_get(shop_).has_value(), ending.reopened) << ending.name << ": the write opened a connection";
    // Asked again, the answer stays: nothing runs later either.
    EXPECT_EQ(call("get_approval", R"({"id":")" + *id + "\"}"),
              "!Error [REVOKED]: the request was withdrawn: the connection was disconnected or reopened after the "
              "request; nothing ran")
        << ending.name;
    EXPECT_EQ(n(), "0\n") << ending.name;
  }

  // Deletion comes last and outside the table, because left_request() needs the stored connection
  // and could not build another request afterwards.
  const auto id = left_request();
  ASSERT_TRUE(id);
  ASSERT_TRUE(approvals().answer(*id, services::mcp::ApprovalDecision::Approve));
  core_->services()->connections->remove(shop_);
  const auto answer = call("get_approval", R"({"id":")" + *id + "\"}");
  EXPECT_TRUE(answer.starts_with("!Error [REVOKED]: ")) << answer;
  EXPECT_FALSE(pool.try_get(shop_).has_value());
  EXPECT_EQ(n(), "0\n");
}

// A statement running on the open connection holds its provider; a write asked
// meanwhile reaches the user at once instead of waiting out the statement.
TEST_F(McpWrites, AWriteAskedWhileAStatementRunsReachesTheUserAtOnce) {
  core_->services()->connection_runtime->connect(shop_, std::nullopt);
  auto handle = core_->services()->pool->get(shop_);
  // Holds the provider's lock as a running statement would, so anything on the request path that
  // needs the provider would block until it is released.
  std::optional<providers::ProviderHandle::Guard> running(handle.lock());
  std::string answer;
  std::thread agent([&] { answer = call("execute_statement", kBump); });
  std::optional<services::mcp::PendingApproval> shown;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !shown && std::chrono::steady_clock::now() < end;) {
    auto pending = approvals().list_pending();
    if (!pending.empty()) shown = pending.front();
    else std::this_thread::sleep_for(10ms);
  }
  // Released before the result is judged, so that the agent thread can finish and be joined even
  // if the request never showed up.
  running.reset();
  EXPECT_TRUE(shown.has_value()) << "the request waited behind the running statement";
  if (shown) {
    EXPECT_EQ(shown->statement, "UPDATE c SET n = n + 1");
    // For a SQLite connection the database shown to the user is the path of the file.
    EXPECT_EQ(shown->database, file_);
    EXPECT_TRUE(approvals().answer(shown->id, services::mcp::ApprovalDecision::Deny));
    // The decision went straight into the store instead of through the command, and here an agent
    // call is waiting for it. The other tests that answer the store directly have no call waiting.
    approvals().notify();
  }
  agent.join();
  EXPECT_TRUE(answer.starts_with("!Error [DENIED]: ")) << answer;
  EXPECT_EQ(n(), "0\n");
}

// The agent's call withdraws its request when its client hangs up while it
// waits; the user's approval afterwards finds nothing to approve.
TEST_F(McpWrites, AHangUpWithdrawsTheRequestSoALaterApprovalRunsNothing) {
  runtime::CancellationToken hung_up;
  std::string answer;
  std::thread agent([&] {
    // Goes to the server directly because the rig's helper takes no cancellation token. It also
    // adds no "!" here, so the expected text starts with "Error" itself.
    auto outcome = rig_->server->call_tool("execute_statement", support::json::parse(kBump), "agent/1.0", hung_up);
    const auto& result = std::get<support::mcp::Value>(outcome);
    answer = result["content"][0]["text"].get<std::string>();
  });
  const std::string id = first_pending();
  ASSERT_FALSE(id.empty());
  // Cancelled only once the request is visible, so the hang-up meets a waiting call and not one
  // that has yet to ask.
  hung_up.cancel();
  agent.join();
  EXPECT_TRUE(answer.starts_with("Error [REVOKED]: ")) << answer;
  EXPECT_TRUE(approvals().list_pending().empty());
  EXPECT_NE(harness_->call("mcp_approvals_answer", Value{{"id", id}, {"decision", "approve"}}).kind, CommandAnswer::Ok);
  EXPECT_EQ(call("get_approval", R"({"id":")" + id + "\"}"),
            "!Error [REVOKED]: the request was withdrawn: the agent disconnected before the user answered; nothing ran");
  EXPECT_EQ(n(), "0\n");
}

TEST_F(McpWrites, ReadOnlyAndUnapprovableWritesAreRefusedBeforeAnyRequest) {
  // A write passed to a tool that only reads is refused at once and points to execute_statement,
  // instead of becoming a request the user could approve.
  EXPECT_EQ(call("explain_statement", R"({"connection":"Shop","statement":"DELETE FROM c"})"),
            "!Error [NEEDS_APPROVAL]: 'explain_statement' only reads; run a write through execute_statement");
  EXPECT_TRUE(approvals().list_pending().empty());
  EXPECT_EQ(n(), "0\n");
}

TEST_F(McpWrites, ExitMarksARunningWriteAbandonedWithItsRow) {
  // Leaves out the database, identity and marker that left_request() fills in: the statement is
  // never executed here, only the state of its request is moved along.
  services::mcp::WriteRequest request;
  request.connection = *core_->services()->connections->get(shop_);
  request.statement = "UPDATE c SET n = n + 1";
  request.client = "agent/1.0";
  request.call = services::mcp::ApprovalCall{"execute_statement", Value{{"statement", "UPDATE c SET n = n + 1"}}, 200};
  const auto id = approvals().request(request);
  ASSERT_TRUE(approvals().answer(*id, services::mcp::ApprovalDecision::Approve));
  // Marks the run as started without executing anything, which leaves the store as it would be if
  // the call had ended before it reported.
  ASSERT_EQ(approvals().begin_run(*id, services::mcp::approvals::connection_summary(request.connection, std::nullopt,
                                                                                    request.statement),
                                  0, 80s),
            services::mcp::BeginRun::Started);
  // Shutdown has to write the row for the unfinished run. The row is an error that tells the user
  // to check the data, because the store cannot know whether the statement took effect, and it
  // keeps "approved" since the user did agree.
  core_->shutdown();
  EXPECT_EQ(rows(), "UPDATE c SET n = n + 1|error|Error [ABANDONED]: the approved write started but its call ended "
                    "before it reported; check the data||execute_statement|approved\n");
}

}  // namespace
}  // namespace quorvelin::testing
