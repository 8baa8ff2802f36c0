/*
 * Checks the two ways a RunGuard ends a run: with a reported result that has to be cut, and
 * dropped with nothing reported. Both tests bring a fresh store to a started run through running
 * and then read the state back.
 */
#include "services/mcp/approved_write.h"

#include <gtest/gtest.h>

namespace quorvelin::services::mcp {
namespace {

using namespace std::chrono_literals;

// An approval whose write has started.
std::string running(ApprovalStore& store) {
  WriteRequest request;
  request.connection.id = "c1";
  request.connection.name = "Shop";
  request.statement = "UPDATE t SET a = 1";
  request.client = "agent";
  const auto id = *store.request(request);
  EXPECT_TRUE(store.answer(id, ApprovalDecision::Approve));
  // The binding has to be built from the same connection, database and statement as the request,
  // or the start would be refused.
  EXPECT_EQ(store.begin_run(id, approvals::connection_summary(request.connection, std::nullopt, request.statement), 0,
                            80s),
            BeginRun::Started);
  return id;
}

TEST(McpApprovedWrite, KeptResultsAreCutOnACharacterWithTheNotice) {
  auto store = std::make_shared<ApprovalStore>();
  const auto id = running(*store);
  {
    // The inner scope destroys the guard before the state is read, which also shows that a
    // reported run stays Done.
    RunGuard guard(store, id);
    // 8191 ASCII bytes, then a two-byte character across the 8192nd byte.
    server::report_result(guard, true, std::string(8191, 'a') + "é" + std::string(1807, 'b'));
  }
  const auto state = store->state(id);
  ASSERT_EQ(state->kind, ApprovalState::Done);
  EXPECT_EQ(state->text, std::string(8191, 'a') + "\n[result truncated: the rest was not kept]");
  // One line feed and 41 characters.
  EXPECT_EQ(server::kKeptResultNotice.size(), 42u);
  EXPECT_TRUE(state->ok);
}

TEST(McpApprovedWrite, AGuardDroppedUnreportedAbandonsTheRun) {
  auto store = std::make_shared<ApprovalStore>();
  const auto id = running(*store);
  { RunGuard guard(store, id); }
  EXPECT_EQ(store->state(id)->kind, ApprovalState::Abandoned);
}

}  // namespace
}  // namespace quorvelin::services::mcp
