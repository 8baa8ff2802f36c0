#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "providers/ai/copilot/copilot_oauth.h"

namespace quorvelin::providers::ai::copilot {
namespace {

// Waiters get the lock in the order they asked for it; one that is cancelled while
// waiting steps out of the line without holding up those behind it.
TEST(FairLock, ServesWaitersInArrivalOrderAndSkipsCancelledOnes) {
  FairLock lock;
  runtime::CancellationToken none;
  std::mutex order_mutex;
  std::vector<int> order;
  auto first = std::make_unique<FairLock::Guard>(lock.acquire(none));

  runtime::CancellationToken give_up;
  std::vector<std::thread> waiters;
  // Waits, bounded, until `done` holds; the line's own counts, never a pause.
  auto wait_for = [](auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return done();
  };
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      const auto& token = i == 1 ? give_up : none;
      try {
        auto g = lock.acquire(token);
        std::lock_guard l(order_mutex);
        order.push_back(i);
      } catch (const TransportError&) {
        std::lock_guard l(order_mutex);
        order.push_back(-i);
      }
    });
    // The next waiter starts only once this one holds its place, so arrival order is known.
    EXPECT_TRUE(wait_for([&] { return lock.arrivals() == static_cast<std::uint64_t>(i) + 2; })) << i;
  }
  give_up.cancel();
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard l(order_mutex);
    return !order.empty();
  }));
  first.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 2, 3}));
}

}  // namespace
}  // namespace quorvelin::providers::ai::copilot
