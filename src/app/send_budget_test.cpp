#include "app/send_budget.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quorvelin::app {
namespace {

using namespace std::chrono_literals;

// Waits (bounded generously, for a loaded machine) for a flag another thread sets.
bool becomes_true(const std::atomic<bool>& flag) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!flag.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  return flag.load();
}

TEST(SendBudget, ProducerWaitsForRoomAndGoesOnWhenThePageCatchesUp) {
  SendBudget budget(100);
  budget.acquire(60);
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    budget.acquire(60);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "a second message past the budget went out before the first was read";
  EXPECT_EQ(budget.in_flight(), 60u);
  budget.release(60);
  EXPECT_TRUE(becomes_true(sent));
  producer.join();
  EXPECT_EQ(budget.in_flight(), 60u);
}

TEST(SendBudget, OversizeMessagesAnswersAndClosingNeverDeadlock) {
  SendBudget budget(100);
  // One message larger than the budget still goes when nothing is in flight.
  budget.acquire(1000);
  EXPECT_EQ(budget.in_flight(), 1000u);
  // Answers and events are counted but never wait.
  budget.add(10);
  EXPECT_EQ(budget.in_flight(), 1010u);

  std::atomic<bool> returned{false};
  std::thread producer([&] {
    budget.acquire(1);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  // The page goes away: the waiting producer is let go and nothing is counted.
  budget.close();
  EXPECT_TRUE(becomes_true(returned));
  producer.join();
  EXPECT_EQ(budget.in_flight(), 0u);
  budget.acquire(5000);
  budget.release(7);
  EXPECT_EQ(budget.in_flight(), 0u);
}

}  // namespace
}  // namespace quorvelin::app
