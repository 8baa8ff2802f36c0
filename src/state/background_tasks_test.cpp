/*
 * Drives the query sweep with a manual clock, so minutes of query age pass without real waiting.
 * One test calls single passes on either side of the threshold; the other runs the loop on a
 * second thread and watches the clock's sleepers to follow its progress.
 */
#include "state/background_tasks.h"

#include <gtest/gtest.h>

#include <thread>

#include "providers/database/utils/query_tracker.h"
#include "runtime/runtime.h"

namespace quorvelin::lib {
namespace {

using namespace std::chrono_literals;

class QueryTimeoutSweepTest : public ::testing::Test {
 protected:
  // Declared before the tracker because members are built in this order and the tracker's
  // constructor is given the clock.
  runtime::ManualClock clock_;
  std::shared_ptr<providers::QueryTracker> tracker_ =
      std::make_shared<providers::QueryTracker>(runtime::Runtime::global(), clock_);
};

TEST_F(QueryTimeoutSweepTest, CancelsOnlyQueriesOlderThanTheThresholdAndNotYetCancelled) {
  auto old_token = tracker_->register_query("old", "c1");
  // Kept apart from the query's token, so the test can show that the pass fires both.
  auto old_abort = tracker_->entry("old")->abort_token;
  tracker_->register_query("user-cancelled", "c1");
  tracker_->cancel("user-cancelled");
  clock_.advance(100s);
  auto young = tracker_->register_query("young", "c2");
  clock_.advance(200s);  // "old" has run exactly 300 s

  EXPECT_EQ(query_timeout_sweep_pass(*tracker_, kQueryTimeoutThreshold), 0u);
  EXPECT_FALSE(old_token.is_cancelled());

  clock_.advance(1s);
  // Two queries are now 301 s old, but "user-cancelled" no longer counts; "young" is at 201 s.
  EXPECT_EQ(query_timeout_sweep_pass(*tracker_, kQueryTimeoutThreshold), 1u);
  EXPECT_TRUE(old_token.is_cancelled());
  EXPECT_TRUE(old_abort.is_cancelled());
  EXPECT_TRUE(tracker_->entry("old")->cancel_requested);
  EXPECT_FALSE(young.is_cancelled());
  // A query already marked is not cancelled again.
  EXPECT_EQ(query_timeout_sweep_pass(*tracker_, kQueryTimeoutThreshold), 0u);
}

TEST_F(QueryTimeoutSweepTest, LoopRunsAtOnceThenEveryPeriodUntilStopped) {
  auto first = tracker_->register_query("first", "c1");
  clock_.advance(301s);
  runtime::CancellationToken stop;
  std::thread loop([&] { query_timeout_sweep_loop(tracker_, kQueryTimeoutPeriod, kQueryTimeoutThreshold, stop, clock_); });
  clock_.wait_for_sleepers(1);  // the first pass ran before the loop waits for its next tick
  EXPECT_TRUE(first.is_cancelled());

  auto second = tracker_->register_query("second", "c1");
  // This holds five whole periods of 60 s and puts "second" one second over the threshold.
  clock_.advance(301s);  // several periods late: the missed ticks come back to back
  clock_.wait_for_sleepers(1);
  EXPECT_TRUE(second.is_cancelled());
  // Must come before the join, which would otherwise wait for ever on a loop with no other way
  // out.
  stop.cancel();
  loop.join();
}

}  // namespace
}  // namespace quorvelin::lib
