/*
 * Exercises cancellable_operation against the global runtime and a real query tracker. It covers a
 * run without an id, runs that return or throw under an id, and a run cancelled midway. Each case
 * ends by checking what the tracker still lists, and latches rather than sleeps fix the order of
 * the cancelled case.
 */
#include "services/database/cancellable_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>

namespace quorvelin::services::database {
namespace {

using lib::AppError;
using lib::ErrorCode;

class CancellableOperationTest : public ::testing::Test {
 protected:
  std::shared_ptr<providers::QueryTracker> tracker_ = std::make_shared<providers::QueryTracker>();
};

TEST_F(CancellableOperationTest, WithoutQueryIdRunsInPlaceAndTracksNothing) {
  int seen = 0;
  const int out = cancellable_operation(runtime::Runtime::global(), tracker_, "c1", std::nullopt, [&] {
    // Written from the caller's own frame, which is allowed only because no id means no worker.
    seen = static_cast<int>(tracker_->active_ids().size());
    return 7;
  });
  EXPECT_EQ(out, 7);
  EXPECT_EQ(seen, 0);
}

TEST_F(CancellableOperationTest, FinishedOperationKeepsItsOutcomeAndLeavesNoEntry) {
  auto tracker = tracker_;
  const int out = cancellable_operation(runtime::Runtime::global(), tracker_, "c1", std::string("q1"), [tracker] {
    return static_cast<int>(tracker->active_ids().size());
  });
  EXPECT_EQ(out, 1) << "the id is tracked while the operation runs";
  EXPECT_TRUE(tracker_->active_ids().empty());

  // A throw has to pass through the same unregistering as a return, so q2 must be gone afterwards
  // too.
  EXPECT_THROW(cancellable_operation(runtime::Runtime::global(), tracker_, "c1", std::string("q2"),
                                     []() -> int { throw AppError(ErrorCode::SCHEMA_001, "boom"); }),
               AppError);
  EXPECT_TRUE(tracker_->active_ids().empty());
}

TEST_F(CancellableOperationTest, CancelWhileRunningAnswersCancelledAndUnregisters) {
  auto started = std::make_shared<std::latch>(1);
  // Holds the operation open, so the cancellation is the only branch that can finish first.
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto canceller = runtime::Runtime::global().spawn([&] {
    started->wait();
    tracker_->cancel("q1");
  });
  try {
    // Copies the shared pointers, because this lambda is still running after the call has thrown.
    cancellable_operation(runtime::Runtime::global(), tracker_, "c1", std::string("q1"), [=] {
      started->count_down();
      release->wait();
      finished->store(true);
      return 1;
    });
    ADD_FAILURE() << "expected QUERY_002";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
    EXPECT_EQ(e.message(), "Query was cancelled");
  }
  canceller.get();
  EXPECT_FALSE(finished->load()) << "the answer does not wait for the abandoned operation";
  EXPECT_TRUE(tracker_->active_ids().empty());
  // Lets the abandoned worker run to its end.
  release->count_down();
}

}  // namespace
}  // namespace quorvelin::services::database
