/*
 * Follows a broadcast channel from subscription to close: which values a receiver gets, how lag is
 * counted and which status ends a wait. The value, lag and close cases run on one thread and call
 * recv only once its answer is settled, so it returns without waiting. The concurrent case checks
 * a sum that holds under any interleaving.
 */
#include "runtime/broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, EveryReceiverGetsValuesSentAfterItSubscribed) {
  BroadcastSender<std::string> tx(8);
  EXPECT_EQ(tx.send("nobody"), 0u) << "dropped without subscribers";
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send("one"), 1u);
  // b starts at sequence 1, after "one", because a new receiver takes its position from the end of
  // the ring.
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send("two"), 2u);
  EXPECT_EQ(*a.recv(), "one");
  EXPECT_EQ(*a.recv(), "two");
  EXPECT_EQ(*b.recv(), "two");
  EXPECT_EQ(b.try_recv().status(), RecvStatus::kEmpty);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedThenContinues) {
  BroadcastSender<int> tx(3);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 1; i <= 5; ++i) {
    tx.send(i);
    EXPECT_EQ(*fast.recv(), i);
  }
  // Five sends into three slots leave 3, 4 and 5 with the front at sequence 2; slow still stands
  // at 0, so it missed 2 - 0 = 2.
  auto lag = slow.recv();
  ASSERT_EQ(lag.status(), RecvStatus::kLagged);
  EXPECT_EQ(lag.lagged_by(), 2u);
  EXPECT_FALSE(lag.has_value());
  EXPECT_EQ(*slow.recv(), 3) << "continues with the oldest value still held";
  EXPECT_EQ(*slow.recv(), 4);
  EXPECT_EQ(*slow.try_recv(), 5);
  EXPECT_EQ(slow.try_recv().status(), RecvStatus::kEmpty);
}

TEST(Broadcast, ClosedAfterLastSenderLeavesAndBufferDrained) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  // Copying raises the sender count to 2, so after tx.reset() the drained channel is empty, not
  // closed.
  auto copy = *tx;
  tx->send(1);
  tx.reset();
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kValue);
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kEmpty) << "a copy of the sender remains";
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.recv().status(), RecvStatus::kClosed);
}

TEST(Broadcast, RecvTimesOutOrIsCancelled) {
  BroadcastSender<int> tx(2);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.recv_for(1ms).status(), RecvStatus::kTimedOut);
  CancellationToken cancel;
  std::thread canceller([&] { cancel.cancel(); });
  EXPECT_EQ(rx.recv(cancel).status(), RecvStatus::kCancelled);
  canceller.join();
}

TEST(Broadcast, ConcurrentSendersReachEveryReceiverCountedWithLag) {
  constexpr int kSenders = 3;
  constexpr int kEach = 400;
  BroadcastSender<int> tx(16);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int r = 0; r < 2; ++r) receivers.push_back(tx.subscribe());
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // The captured copy of tx counts as a sender until the thread ends, so the readers see kClosed
    // only after all three are done and the original is gone too.
    threads.emplace_back([tx] {
      for (int i = 0; i < kEach; ++i) tx.send(i);
    });
  }
  std::vector<std::thread> readers;
  std::vector<std::uint64_t> accounted(receivers.size(), 0);
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    readers.emplace_back([&, r] {
      for (;;) {
        auto got = receivers[r].recv();
        if (got.status() == RecvStatus::kClosed) break;
        // A lag adds the values skipped and a value adds 1, so each receiver reaches 3 * 400 =
        // 1200 however often the ring overran it.
        accounted[r] += got.status() == RecvStatus::kLagged ? got.lagged_by() : 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  { auto last = std::move(tx); }
  for (auto& reader : readers) reader.join();
  for (auto count : accounted) EXPECT_EQ(count, std::uint64_t{kSenders * kEach});
}

TEST(Broadcast, ZeroCapacityIsRefused) {
  EXPECT_THROW(BroadcastSender<int>(0), std::invalid_argument);
}

}  // namespace
}  // namespace quorvelin::runtime
