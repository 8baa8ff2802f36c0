/*
 * Checks permit counting, the limit under contention and the wake-up of a waiting thread, using
 * available() or a counter of threads inside, with guards giving permits back as they go out of
 * scope.
 */
#include "runtime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, PermitsAreCountedAndReturnedByGuards) {
  Semaphore sem(2);
  auto a = sem.acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_FALSE(sem.try_acquire_for(1ms));
  CancellationToken cancel;
  cancel.cancel();
  // Both permits are held, so the cancelled token decides; with one free, readiness would win and
  // this would succeed.
  EXPECT_FALSE(sem.acquire(cancel));
  b->release();
  EXPECT_EQ(sem.available(), 1u);
  {
    auto moved = std::move(a);
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
  sem.add_permits(3);
  EXPECT_EQ(sem.available(), 5u);
}

TEST(Semaphore, NeverAdmitsMoreThanItsPermits) {
  Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto permit = sem.acquire();
        int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once most is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, ReleaseWakesWaiter) {
  Semaphore sem(1);
  auto held = sem.acquire();
  std::latch waiting(1);
  std::thread waiter([&] {
    // Counted down before acquire(), so the release may come before or during the wait; the waiter
    // gets the permit either way.
    waiting.count_down();
    auto permit = sem.acquire(CancellationToken{}, 1h);
    EXPECT_TRUE(permit);
  });
  waiting.wait();
  held.release();
  waiter.join();
}

}  // namespace
}  // namespace quorvelin::runtime
