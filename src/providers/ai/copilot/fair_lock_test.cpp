#include <gtest/gtest.h>

#include <atomic>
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
  std::atomic<int> queued{0};
  for (int i = 0; i < 4; ++i) {
    // Start each waiter only once the previous one is queued, so arrival order is known.
    waiters.emplace_back([&, i] {
      const auto& token = i == 1 ? give_up : none;
      ++queued;
      try {
        auto g = lock.acquire(token);
        std::lock_guard l(order_mutex);
        order.push_back(i);
      } catch (const TransportError&) {
        std::lock_guard l(order_mutex);
        order.push_back(-i);
      }
    });
    while (queued.load() < i + 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  give_up.cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  first.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 2, 3}));
}

}  // namespace
}  // namespace quorvelin::providers::ai::copilot
