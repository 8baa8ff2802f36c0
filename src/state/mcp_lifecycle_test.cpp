/*
 * Checks that a McpLifecycle works on the very ApprovalStore it was given, and what the exit hook
 * does to approvals in that store. The second test brings one approval to running and leaves
 * another pending, lets a thread wait on the running one, then requests exit and reads the outcome
 * back from the store. A ManualClock drives the store, so time moves only where the test advances
 * it.
 */
#include "services/mcp/mcp_lifecycle.h"

#include <gtest/gtest.h>

#include <future>

#include "runtime/clock.h"
#include "state/run_events.h"
#include "state/services.h"

namespace quorvelin::services::mcp {
namespace {

using namespace std::chrono_literals;

TEST(McpLifecycle, SharesTheStoreItWasBuiltWith) {
  auto store = std::make_shared<ApprovalStore>();
  McpLifecycle lifecycle(McpDeps::of(lib::Services{}, nullptr, store));
  EXPECT_EQ(&lifecycle.approvals(), store.get());
  EXPECT_TRUE(lifecycle.limiter());
  EXPECT_EQ(store->durations().approval_wait, 45s);
  EXPECT_EQ(store->durations().pending_ttl, 300s);
  EXPECT_EQ(store->durations().approved_ttl, 90s);
  EXPECT_EQ(store->durations().call_budget, 50s);
  EXPECT_EQ(lifecycle.supervisor_interval(), 15s);
}

TEST(ExitHook, AbandonsOnlyRunningApprovalsWakesWaitersAndSendsNothing) {
  runtime::ManualClock clock;
  auto store = std::make_shared<ApprovalStore>(ApprovalDurations{}, clock);
  // All members are null, so the exit hook passes over backups, downloads, subscriptions, the pool
  // and storage.
  auto services = std::make_shared<lib::Services>();
  auto lifecycle = std::make_shared<McpLifecycle>(McpDeps::of(*services, nullptr, store));
  int notified = 0;
  store->set_listener([&](const std::vector<PendingApproval>&) { ++notified; });

  WriteRequest r;
  r.connection.id = "c1";
  r.statement = "DELETE FROM t";
  auto waiting = store->request(r).value();
  auto running = store->request(r).value();
  ASSERT_TRUE(store->answer(running, ApprovalDecision::Approve));
  ASSERT_EQ(store->begin_run(running, approvals::connection_summary(r.connection, r.database, r.statement), 0, 80s),
            BeginRun::Started);
  auto settled = store->settled_at_for_tests(running);
  ASSERT_TRUE(settled);

  auto waiter = std::async(std::launch::async, [&] { return store->wait(running, 45s, true); });
  // The waiter must already be asleep when exit is requested, or its wake-up would not be tested.
  // Only 1 s of its 45 s then passes, so a time-out cannot be what wakes it.
  clock.wait_for_sleepers(1);
  // Taken here because the steps above may have notified the listener already.
  int before = notified;
  // Moves time on, so that a settled time rewritten at exit would differ from `settled`.
  clock.advance(1s);
  lib::on_exit_requested(services, lifecycle);
  auto seen = waiter.get();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, ApprovalState::Abandoned);
  EXPECT_EQ(notified, before) << "exit does not notify the page";
  EXPECT_EQ(store->state(waiting)->kind, ApprovalState::Pending);
  EXPECT_EQ(store->settled_at_for_tests(running), settled) << "settled when it started running";

  auto answer = server::await_approval(*store, running, *store->state(running), clock.steady_now(), nullptr);
  EXPECT_EQ(std::get<McpToolError>(answer.answer).display(),
            "Error [ABANDONED]: the approved write started but its call ended before it reported; check the data");

  // A second exit request leaves the abandoned approval as it was.
  lib::on_exit_requested(services, lifecycle);
  EXPECT_EQ(store->state(running)->kind, ApprovalState::Abandoned);
}

}  // namespace
}  // namespace quorvelin::services::mcp
