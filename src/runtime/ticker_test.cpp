/*
 * Drives the sleeps and the Ticker mainly with a ManualClock, so that time moves only when a test
 * advances it. The fixture runs a ticker on its own thread and sends the time of each tick through
 * a channel. A test receives a tick, waits until the thread sleeps again, and then advances the
 * clock. Without that wait, an empty channel would prove nothing, as the ticker thread might still
 * be running.
 */
#include "runtime/ticker.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "runtime/mpsc.h"

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

class TickerTest : public ::testing::Test {
 protected:
  // Runs a ticker on its own thread; every tick's time goes into `ticks_`. The
  // thread blocks on `busy_` after the first tick when asked to.
  void start(std::chrono::nanoseconds period, bool busy_after_first = false) {
    // The sender moves into the thread, so start() can be used once per test.
    thread_ = std::thread([this, period, busy_after_first, tx = std::move(channel_.first)]() mutable {
      Ticker ticker(period, clock_);
      while (ticker.tick(stop_)) {
        tx.send(clock_.steady_now());
        if (busy_after_first && ticker.ticks() == 1) busy_.wait();
      }
    });
  }
  void TearDown() override {
    busy_.count_down();
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  ManualClock clock_;
  CancellationToken stop_;
  std::latch busy_{1};
  std::pair<Sender<SteadyTime>, Receiver<SteadyTime>> channel_ = unbounded_channel<SteadyTime>();
  Receiver<SteadyTime>& ticks_ = channel_.second;
  std::thread thread_;
};

TEST_F(TickerTest, FirstTickAtOnceThenOncePerPeriod) {
  auto start_time = clock_.steady_now();
  start(60s);
  EXPECT_EQ(ticks_.recv(), start_time);
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(ticks_.try_recv().status(), RecvStatus::kEmpty);
  clock_.advance(59s);
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(ticks_.try_recv().status(), RecvStatus::kEmpty) << "no tick before the period ends";
  clock_.advance(1s);
  EXPECT_EQ(ticks_.recv(), start_time + 60s);
}

TEST_F(TickerTest, MissedTicksAreDeliveredBackToBack) {
  start(10s, /*busy_after_first=*/true);
  ASSERT_TRUE(ticks_.recv());
  clock_.advance(35s);  // three ticks fall due while the task is busy
  busy_.count_down();
  // Relative to the start, the ticks due at 10, 20 and 30 s arrive without another advance, and
  // the next sleep is until 40 s.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks_.recv()) << i;
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(ticks_.try_recv().status(), RecvStatus::kEmpty);
  clock_.advance(5s);  // the fourth is due at 40 s, on the original schedule
  ASSERT_TRUE(ticks_.recv());
}

TEST_F(TickerTest, CancelEndsTheWait) {
  start(1h);
  ASSERT_TRUE(ticks_.recv());
  clock_.wait_for_sleepers(1);
  stop_.cancel();
  thread_.join();
  // The sender went away with the thread, so recv() on the drained channel returns empty instead
  // of blocking.
  EXPECT_EQ(ticks_.recv(), std::nullopt);
}

TEST(Ticker, RejectsNonPositivePeriod) {
  EXPECT_THROW(Ticker(0s), std::invalid_argument);
  EXPECT_THROW(Ticker(-1s), std::invalid_argument);
}

TEST(Sleep, ManualClockWakesAtDeadlineNotBefore) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(sleep_for(30s, {}, clock));
    woke = true;
  });
  clock.wait_for_sleepers(1);
  clock.advance(29s);
  // At 29 s the sleeper is still counted as sleeping, one second short of its deadline.
  clock.wait_for_sleepers(1);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(Sleep, WakesEarlyOnCancelWithEitherClock) {
  ManualClock manual;
  Clock* clocks[] = {&Clock::system(), &manual};
  for (Clock* clock : clocks) {
    CancellationToken cancel;
    // Adding the largest duration to a positive clock time would overflow, so this also exercises
    // how the deadline is computed. The cancel may come before or during the sleep; the result is
    // false in both cases.
    std::thread sleeper([&] { EXPECT_FALSE(sleep_for(std::chrono::nanoseconds::max(), cancel, *clock)); });
    cancel.cancel();
    sleeper.join();
    EXPECT_FALSE(sleep_for(1ns, cancel, *clock)) << "already cancelled";
  }
}

TEST(Sleep, ZeroOrNegativeDurationReturnsAtOnce) {
  ManualClock clock;
  EXPECT_TRUE(sleep_for(0s, {}, clock));
  // The deadline lies behind the clock, so nobody has to advance it.
  EXPECT_TRUE(sleep_for(-5s, {}, clock));
  EXPECT_TRUE(sleep_for(0s));
}

TEST(ManualClock, AdvanceMovesSteadyAndSystemTime) {
  ManualClock clock;
  auto steady = clock.steady_now();
  auto system = clock.system_now();
  clock.advance(90s);
  EXPECT_EQ(clock.steady_now() - steady, 90s);
  EXPECT_EQ(clock.system_now() - system, 90s);
  // Setting the system time must not move steady time, on which the sleep deadlines rest.
  clock.set_system_now(system);
  EXPECT_EQ(clock.system_now(), system);
  EXPECT_EQ(clock.steady_now() - steady, 90s);
}

}  // namespace
}  // namespace quorvelin::runtime
