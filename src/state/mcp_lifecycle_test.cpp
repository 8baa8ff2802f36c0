#include "services/mcp/mcp_lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "state/run_events.h"
#include "state/services.h"

namespace quorvelin::services::mcp {
namespace {

TEST(McpLifecycle, StartsWithTheFixedDurations) {
  auto state = std::make_shared<ServerState>();
  McpLifecycle lifecycle(std::make_shared<lib::Services>(), state);
  EXPECT_EQ(state->d1.count(), 45);
  EXPECT_EQ(state->d2.count(), 300);
  EXPECT_EQ(state->d3.count(), 90);
  EXPECT_EQ(state->d4.count(), 50);
  EXPECT_EQ(lifecycle.own_duration().count(), 15);
  int sent = 0;
  lifecycle.notify_approvals();  // no notifier yet: nothing happens
  lifecycle.set_approval_notifier([&] { ++sent; });
  lifecycle.notify_approvals();
  EXPECT_EQ(sent, 1);
  autostart(lifecycle);
  EXPECT_FALSE(lifecycle.running());
}

TEST(ExitHook, AbandonsOnlyRunningApprovalsAndWakesWaiters) {
  auto services = std::make_shared<lib::Services>();
  auto lifecycle = std::make_shared<McpLifecycle>(services, std::make_shared<ServerState>());
  auto& approvals = lifecycle->approvals();
  approvals.insert("waiting");
  approvals.insert("running");
  ASSERT_TRUE(approvals.mark_running("running"));

  std::optional<McpToolError> seen;
  std::thread waiter([&] { seen = approvals.wait_outcome("running", std::chrono::seconds(30)); });
  auto started = std::chrono::steady_clock::now();
  lib::on_exit_requested(services, lifecycle);
  waiter.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, ToolErrorCode::Abandoned);
  EXPECT_EQ(seen->message, "the approved write started but its call ended before it reported; check the data");
  EXPECT_EQ(seen->message.size(), 80u);
  auto running = approvals.get("running");
  EXPECT_EQ(running->state, ApprovalState::Abandoned);
  auto settled = running->settled_at;
  EXPECT_TRUE(settled);
  auto waiting = approvals.get("waiting");
  EXPECT_EQ(waiting->state, ApprovalState::Pending);
  EXPECT_FALSE(waiting->failure);

  // A second exit request leaves the abandoned approval as it was.
  lib::on_exit_requested(services, lifecycle);
  EXPECT_EQ(approvals.get("running")->settled_at, settled);
}

}  // namespace
}  // namespace quorvelin::services::mcp
