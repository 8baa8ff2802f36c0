/*
 * Checks that views from Guarded and RwGuarded hold their lock for as long as they live, and that
 * updates made through with() from several threads all count.
 */
#include "runtime/guarded.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Guarded, ViewsHoldTheLock) {
  Guarded<std::map<int, int>> guarded;
  {
    auto map = guarded.lock();
    map->emplace(1, 10);
    EXPECT_FALSE(guarded.try_lock_for(1ms)) << "held by the view";
  }
  // with() locks again, which works only because the view above ended with its block.
  EXPECT_EQ(guarded.with([](auto& map) { return map.at(1); }), 10);

  RwGuarded<std::vector<int>> rw(3, 7);
  {
    auto reader = rw.read();
    auto second = rw.try_read_for(1ms);
    ASSERT_TRUE(second) << "readers share";
    EXPECT_EQ((**second).size(), 3u);
    EXPECT_FALSE(rw.try_write_for(1ms));
  }
  // The temporary view unlocks at the end of this statement, so the read below can proceed.
  rw.write()->push_back(8);
  EXPECT_EQ(rw.read()->back(), 8);
}

TEST(Guarded, ConcurrentUpdatesAreNotLost) {
  Guarded<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.with([](long& v) { ++v; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.lock(), 4000);
}

}  // namespace
}  // namespace quorvelin::runtime
