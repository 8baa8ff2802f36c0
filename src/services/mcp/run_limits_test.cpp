// The time bound of one agent call on the manual clock: a tool that answers
// inside the query time-out plus its grace is heard, one that does not is
// abandoned, and its slot goes back at once; a client that hangs up stops its run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/first_of.h"
#include "runtime/runtime.h"
#include "services/mcp/limits.h"
#include "services/mcp/mcp_server.h"

namespace quorvelin::services::mcp {
namespace {

namespace tools = assistant::tools;
using namespace std::chrono_literals;

// A schema read that takes `takes` on the manual clock, stopped by the call's
// drop unless it is `deaf` to it.
class SlowTool final : public tools::AssistantTool {
 public:
  SlowTool(runtime::ManualClock& clock, std::chrono::seconds takes, bool deaf = false)
      : clock_(clock), takes_(takes), deaf_(deaf) {}
  std::string_view name() const override { return "list_tables"; }
  tools::ToolDefinition definition() const override { return {}; }
  tools::ToolOutput execute(tools::Json, const tools::ToolContext& context) const override {
    const auto until = clock_.steady_now() + takes_;
    clock_.sleep_until(until, context.dropped && !deaf_ ? *context.dropped : runtime::CancellationToken());
    finished = true;
    return tools::ToolOutput::json(tools::Json{{"tables", tools::Json::array()}, {"count", 0}});
  }
  mutable std::atomic<bool> finished{false};

 private:
  runtime::ManualClock& clock_;
  std::chrono::seconds takes_;
  bool deaf_;
};

// Waits, bounded generously for a loaded machine, until the tool's background run ends.
bool finishes(const SlowTool& tool) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!tool.finished && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return tool.finished;
}

server::LimitedRun run(CallLimiter& limiter, runtime::ManualClock& clock, std::chrono::seconds takes,
                       std::shared_ptr<SlowTool>* keep = nullptr) {
  auto tool = std::make_shared<SlowTool>(clock, takes);
  if (keep) *keep = tool;
  domain::Connection connection;
  connection.id = "c1";
  PreparedCall call{*limiter.try_admit(connection.id), std::nullopt, {}, connection, 60s};
  auto done = runtime::Runtime::global().spawn([&, tool, call = std::move(call)]() mutable {
    return server::run_with_limits(std::move(call), tool, tools::Json::object(), 200, tools::ToolContext{},
                                   runtime::Runtime::global(), clock);
  });
  clock.wait_for_sleepers(2);  // the tool and the call's deadline
  // Never both due at once: the deadline (75 s) and the tool's end lie apart.
  clock.advance(std::min<std::chrono::seconds>(takes, 75s));
  auto out = done.get();
  if (takes > 75s) clock.advance(takes - 75s);  // lets the abandoned run end
  return out;
}

TEST(McpRunLimits, QueryTimeoutPlusGraceBoundsTheWait) {
  runtime::ManualClock clock;
  CallLimiter limiter;
  const auto heard = run(limiter, clock, 74s);
  ASSERT_TRUE(std::holds_alternative<CallToolResult>(heard.result));
  EXPECT_EQ(std::get<CallToolResult>(heard.result)["content"][0]["text"], R"({"tables":[],"count":0})");
  EXPECT_EQ(heard.count, 0);
  EXPECT_EQ(limiter.available(), 4u);

  std::shared_ptr<SlowTool> tool;
  const auto abandoned = run(limiter, clock, 76s, &tool);
  ASSERT_TRUE(std::holds_alternative<McpToolError>(abandoned.result));
  EXPECT_EQ(std::get<McpToolError>(abandoned.result).display(),
            "Error [TIMEOUT]: the call ran past the connection's query timeout and was abandoned");
  // The run heard the stop and ended before its slot went back.
  EXPECT_TRUE(tool->finished);
  EXPECT_EQ(limiter.available(), 4u);
  EXPECT_FALSE(limiter.busy("c1"));
}

TEST(McpRunLimits, AHangUpStopsTheRunAtOnceAndFreesItsSlot) {
  runtime::ManualClock clock;
  CallLimiter limiter;
  auto tool = std::make_shared<SlowTool>(clock, 60s);
  domain::Connection connection;
  connection.id = "c1";
  PreparedCall call{*limiter.try_admit(connection.id), std::nullopt, {}, connection, 60s};
  runtime::CancellationToken hung_up;
  auto done = runtime::Runtime::global().spawn([&, tool, call = std::move(call)]() mutable {
    return server::run_with_limits(std::move(call), tool, tools::Json::object(), 200, tools::ToolContext{},
                                   runtime::Runtime::global(), clock, hung_up);
  });
  clock.wait_for_sleepers(2);  // the tool and the call's deadline
  hung_up.cancel();
  // No time passes on the clock: the hang-up alone ends the call and the tool's run.
  const auto out = done.get();
  ASSERT_TRUE(std::holds_alternative<McpToolError>(out.result));
  EXPECT_EQ(std::get<McpToolError>(out.result).code(), ToolErrorCode::Abandoned);
  EXPECT_TRUE(tool->finished) << "the run ended before the call answered";
  EXPECT_EQ(limiter.available(), 4u);
}

TEST(McpRunLimits, ARunThatIgnoresTheStopKeepsItsSlotOnlyForTheStopWait) {
  runtime::ManualClock clock;
  CallLimiter limiter;
  auto tool = std::make_shared<SlowTool>(clock, 60s, true);
  domain::Connection connection;
  connection.id = "c1";
  PreparedCall call{*limiter.try_admit(connection.id), std::nullopt, {}, connection, 60s};
  runtime::CancellationToken hung_up;
  auto done = runtime::Runtime::global().spawn([&, tool, call = std::move(call)]() mutable {
    return server::run_with_limits(std::move(call), tool, tools::Json::object(), 200, tools::ToolContext{},
                                   runtime::Runtime::global(), clock, hung_up);
  });
  clock.wait_for_sleepers(2);
  hung_up.cancel();
  EXPECT_TRUE(limiter.busy("c1")) << "no next read beside a run still going";
  // The stop wait ends on the manual clock, long before the tool's own minute.
  for (int i = 0; i < 30 && runtime::first_of({done, runtime::Waitable::timeout(20ms)}) != 0; ++i) clock.advance(1s);
  const auto out = done.get();
  EXPECT_EQ(std::get<McpToolError>(out.result).code(), ToolErrorCode::Abandoned);
  EXPECT_FALSE(tool->finished);
  EXPECT_FALSE(limiter.busy("c1"));
  EXPECT_EQ(limiter.available(), 4u);
  clock.advance(60s);
  EXPECT_TRUE(finishes(*tool));
}

}  // namespace
}  // namespace quorvelin::services::mcp
