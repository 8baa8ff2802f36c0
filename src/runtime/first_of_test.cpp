/*
 * Checks that first_of returns the list index of an outcome that has happened, with tokens, task
 * handles, oneshot receivers and timeouts as entries, and that wait_or_abandon reports how a wait
 * ended. Latches and a ManualClock control which outcomes can happen before most assertions, so
 * the expected index does not rest on thread timing. The stress test instead lets two
 * cancellations race and accepts either answer.
 */
#include "runtime/first_of.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "runtime/runtime.h"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

RuntimeOptions small() {
  RuntimeOptions options;
  options.name = "fo";
  options.core_workers = 1;
  options.io_threads = 1;
  return options;
}

TEST(FirstOf, AlreadyHappenedOutcomesWinInListOrder) {
  CancellationToken idle;
  CancellationToken done_a;
  CancellationToken done_b;
  done_a.cancel();
  done_b.cancel();
  // done_b at index 1 beats done_a at index 2 although done_a was cancelled earlier: position
  // decides, not the time of completion.
  EXPECT_EQ(first_of({idle, done_b, done_a}), 1u);
  EXPECT_EQ(first_of({idle, Waitable::timeout(0s)}), 1u);
  EXPECT_EQ(first_of({done_a, Waitable::timeout(0s)}), 0u);
  EXPECT_THROW(first_of({}), std::invalid_argument);
}

TEST(FirstOf, WakesOnWhicheverHappensFirst) {
  Runtime rt(small());
  CancellationToken never;
  auto [tx, rx] = oneshot<int>();
  std::latch go(1);
  // The latch keeps the task unfinished through the first wait, so only rx at index 2 can win
  // there.
  auto task = rt.spawn([&go] { go.wait(); });
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(1); });
  EXPECT_EQ(first_of({never, task, rx}), 2u);
  sender.join();
  go.count_down();
  task.wait();
  EXPECT_EQ(first_of({never, task}), 1u);
}

TEST(FirstOf, TimeoutsRunOnTheGivenClock) {
  ManualClock clock;
  CancellationToken never;
  // 99 lies outside the valid indexes 0 to 2, so it shows that first_of has not returned yet.
  std::atomic<std::size_t> which{99};
  std::thread waiter([&] {
    which = first_of({never, Waitable::timeout(10s), Waitable::deadline(clock.steady_now() + 5s)},
                     clock);
  });
  // The clock may move only once the waiter sleeps, so that both limits count from the starting
  // time. After 4s neither 5s nor 10s is due; one more second reaches 5s, giving index 2.
  clock.wait_for_sleepers(1);
  clock.advance(4s);
  clock.wait_for_sleepers(1);
  EXPECT_EQ(which, 99u);
  clock.advance(1s);
  waiter.join();
  EXPECT_EQ(which, 2u) << "the earliest deadline fires";
}

TEST(FirstOf, SenderLeavingCountsAsOutcome) {
  CancellationToken never;
  auto [tx, rx] = oneshot<int>();
  // The local is destroyed when the lambda returns, so the sender ends without having sent a
  // value.
  std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(first_of({never, rx}), 1u);
  dropper.join();
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kClosed);
}

// Two outcomes completing concurrently with the wait's own registration and
// removal: the answer must name one that really happened.
TEST(FirstOf, RacingOutcomesStress) {
  for (int round = 0; round < 300; ++round) {
    CancellationToken a;
    CancellationToken b;
    std::latch start(3);
    std::thread ta([&] {
      start.arrive_and_wait();
      a.cancel();
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b.cancel();
    });
    start.arrive_and_wait();
    auto which = first_of({a, b});
    ASSERT_TRUE(which == 0 ? a.is_cancelled() : b.is_cancelled()) << round;
    ta.join();
    tb.join();
  }
}

TEST(WaitOrAbandon, ReportsEachOutcomeAndAbandonsUnfinishedRuns) {
  Runtime rt(small());
  ManualClock clock;
  struct Case {
    const char* name;
    bool cancel_first;
    bool finish_first;
    WaitOutcome expected;
  };
  const Case cases[] = {
      {"finished", false, true, WaitOutcome::kFinished},
      {"cancelled", true, false, WaitOutcome::kCancelled},
      {"timed out", false, false, WaitOutcome::kTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<bool>();
    std::latch release(1);
    auto handle = rt.spawn([&release, c, tx = std::move(tx)](const CancellationToken& token) mutable {
      if (!c.finish_first) token.wait();  // runs until its cancellation is requested
      release.wait();
      tx.send(token.is_cancelled());
      return 5;
    });
    CancellationToken cancel;
    if (c.cancel_first) cancel.cancel();
    if (c.finish_first) release.count_down();
    std::thread timer_driver([&] {
      // Only the timed-out case moves the clock, by exactly the 30s limit.
      if (c.cancel_first || c.finish_first) return;
      clock.wait_for_sleepers(1);
      clock.advance(30s);
    });
    auto outcome = wait_or_abandon(handle, cancel, 30s, clock);
    timer_driver.join();
    EXPECT_EQ(outcome, c.expected);
    // Held back until the wait has returned, so an unfinished run cannot complete before it is
    // abandoned.
    if (!c.finish_first) release.count_down();
    if (outcome == WaitOutcome::kFinished) {
      EXPECT_EQ(handle.get(), 5);
      EXPECT_EQ(rx.recv(), false);
    } else {
      EXPECT_FALSE(handle.valid());
      // Blocking here until the run has sent also means it is past release.wait() before the latch
      // is destroyed.
      EXPECT_EQ(rx.recv(), true) << "the abandoned run saw its cancellation and still finished";
    }
  }
}

}  // namespace
}  // namespace quorvelin::runtime
