/*
 * Runs scripts through SessionService::run_script against a scripted engine and checks what was
 * applied, what was reported and that nothing stays open. The fixture prepares one ScriptRun for
 * connection "c1", wired to a cancel flag, progress cells and a list of reported counts; each test
 * fills in the statements and calls attempt. Engine behaviour is set through script->on_write,
 * which can fail, raise the flag or block in the middle of a statement. The cases are a full
 * commit, a failure, a cancel between statements and a cancel during one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "providers/database/utils/query_tracker.h"
#include "services/database/service_fixture.h"
#include "services/sessions/session_service.h"

namespace quorvelin::services::sessions {
namespace {

using lib::AppError;

class ScriptRunTest : public database::ServiceFixture {
 protected:
  // The base SetUp runs first because the session service is built from the fixture's pool,
  // tracker and runtime.
  void SetUp() override {
    ServiceFixture::SetUp();
    sessions = std::make_shared<SessionService>(pool, service, tracker, clock, *rt);
    run.connection_id = "c1";
    run.cancel = cancel;
    run.progress = cells;
    run.on_progress = [this](const ImportProgress& p) { reported.push_back(p.statements_executed); };
  }
  static std::vector<std::string> inserts(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    return out;
  }
  // Turns an AppError into a value so that tests can inspect it; any other exception escapes and
  // fails the test.
  std::optional<AppError> attempt() {
    try {
      sessions->run_script(run);
    } catch (const AppError& e) {
      return e;
    }
    return std::nullopt;
  }
  // After success and failure alike, the private session is gone, the engine has no open
  // transaction and the connection has no recorded owner.
  void expect_nothing_left_behind() {
    EXPECT_TRUE(sessions->list().empty());
    EXPECT_FALSE(script->in_transaction());
    EXPECT_FALSE(pool->transaction_owner("c1"));
  }

  std::shared_ptr<SessionService> sessions;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ScriptProgressCells> cells = std::make_shared<ScriptProgressCells>();
  std::vector<std::uint64_t> reported;
  ScriptRun run;
};

TEST_F(ScriptRunTest, AllStatementsCommitTogether) {
  EXPECT_FALSE(attempt());
  EXPECT_TRUE(reported.empty()) << "an empty script reports no progress";
  expect_nothing_left_behind();

  run.statements = inserts(3);
  run.setup = {"INSERT INTO setup VALUES (0)"};
  EXPECT_FALSE(attempt());
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(cells->statements_done, 3u);
  // Three inserts plus the setup statement. Setup is applied but does not count in the progress
  // reports, which end at 3.
  EXPECT_EQ(script->applied().size(), 4u);
  expect_nothing_left_behind();
}

// In the first case two of four statements succeed before the third fails, so 1 and 2 are
// reported, yet nothing may remain applied. In the second, setup fails and no statement runs.
TEST_F(ScriptRunTest, FailureHalfWayLeavesNothingApplied) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::vector<std::string> statements;
    std::vector<std::uint64_t> reported;
    bool setup_phase;
  } cases[] = {
      {"third statement", {}, {"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)", "INSERT INTO bad VALUES (3)",
                               "INSERT INTO t VALUES (4)"}, {1, 2}, false},
      {"setup", {"INSERT INTO bad VALUES (0)"}, inserts(2), {}, true},
  };
  // Every write that mentions "bad" fails; the others report one changed row.
  script->on_write = [](const testing::EngineCall& call) -> std::uint64_t {
    if (call.sql.find("bad") != std::string::npos) throw AppError(lib::ErrorCode::QUERY_004, "no such table: bad");
    return 1;
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list and the cells are shared by both cases, so each starts from zero.
    reported.clear();
    cells->statements_done = 0;
    run.setup = c.setup;
    run.statements = c.statements;
    auto error = attempt();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "no such table: bad");
    // Only a setup failure carries the import_phase context.
    EXPECT_EQ(error->context_value("import_phase"), c.setup_phase ? std::optional<std::string>("setup") : std::nullopt);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(cells->statements_done, c.reported.size());
    EXPECT_TRUE(script->applied().empty());
    expect_nothing_left_behind();
  }
}

// The flag goes up while statement 5 is running. That statement finishes and is counted, and the
// check before statement 6 throws.
TEST_F(ScriptRunTest, CancelFlagStopsBeforeTheNextStatement) {
  run.statements = inserts(6);
  script->on_write = [this](const testing::EngineCall& call) -> std::uint64_t {
    if (call.sql == "INSERT INTO t VALUES (5)") cancel->store(true);
    return 1;
  };
  auto error = attempt();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "QUERY_002");
  EXPECT_EQ(cells->statements_done, 5u) << "the running statement completes";
  int writes = 0;
  // rfind at position 0 is a prefix test, so calls that are not inserts add nothing to the sum.
  for (const auto& call : script->calls()) writes += call.sql.rfind("INSERT", 0) == 0;
  EXPECT_EQ(writes, 5);
  EXPECT_TRUE(script->applied().empty());
  expect_nothing_left_behind();
}

// An engine only stops a statement it has already started; a cancel that lands
// just before that is lost there and must be sent again.
TEST_F(ScriptRunTest, CancelLostBeforeTheStatementStartedIsSentAgain) {
  // Cancelling inside a statement needs both this support and a slot on the run.
  script->pinned_cancel = true;
  providers::CurrentOperationSlot slot;
  run.slot = &slot;
  run.statements = inserts(3);
  service->set_settle_limit(std::chrono::seconds(20));
  // Counts both kinds of cancel call, since either one may reach the engine.
  auto cancels = [this] {
    int n = 0;
    for (const auto& call : script->calls()) n += call.op == "detached_cancel" || call.op == "cancel_query";
    return n;
  };
  // Opened once statement 2 is running, so that the cancel cannot come earlier.
  std::latch entered(1);
  // Statement 2 ignores the first cancel and stops only when a second is recorded, like an engine
  // that lost the first one.
  script->on_write = [&](const testing::EngineCall& call) -> std::uint64_t {
    if (call.sql != "INSERT INTO t VALUES (2)") return 1;
    entered.count_down();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (cancels() < 2) {
      // The time limit makes a missing second cancel end in a failed check instead of a hang.
      if (std::chrono::steady_clock::now() > give_up) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw AppError(lib::ErrorCode::QUERY_002, "interrupted");
  };
  // Sent from another task because run_script occupies the test's own thread until it ends.
  auto canceller = rt->spawn([&] {
    entered.wait();
    tracker->cancel_current(slot);
  });
  auto error = attempt();
  // Joined before the latch and the slot, which the task uses by reference, go out of scope.
  canceller.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "QUERY_002");
  const auto calls = script->calls();
  std::vector<std::optional<std::string>> ids;
  for (const auto& call : calls) {
    if (call.op == "detached_cancel" || call.op == "cancel_query") ids.push_back(call.query_id);
  }
  ASSERT_GE(ids.size(), 2u) << "the cancel was sent only once";
  EXPECT_TRUE(ids[0].has_value());
  EXPECT_EQ(ids[0], ids[1]) << "the second cancel names the same statement";
  // The abandoned statement is settled in the background, so the test waits for that before it
  // looks at what was applied.
  EXPECT_TRUE(service->wait_settled(std::chrono::seconds(20)));
  EXPECT_TRUE(script->applied().empty());
  expect_nothing_left_behind();
}

}  // namespace
}  // namespace quorvelin::services::sessions
