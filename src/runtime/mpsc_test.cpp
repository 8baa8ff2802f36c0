/*
 * Exercises the channels from both ends: blocking and refusal when full, draining after the last
 * sender leaves, closing by the receiver, and cancellation. Threads get their own sender copy,
 * because the channel counts live senders and reports kClosed to the receiver only when that count
 * is zero or the receiver was closed, and the queue is empty.
 */
#include "runtime/mpsc.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>
#include <vector>

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Mpsc, BoundedChannelBlocksFullSenderUntilReceive) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_EQ(tx.try_send(1), SendStatus::kSent);
  EXPECT_EQ(tx.try_send(2), SendStatus::kFull);
  // The value 1 still fills the single slot, so this wait and the cancelled one below both end
  // without queuing their 2.
  EXPECT_EQ(tx.send(2, CancellationToken{}, 1ms), SendStatus::kTimedOut);
  CancellationToken cancel;
  cancel.cancel();
  EXPECT_EQ(tx.send(2, cancel), SendStatus::kCancelled);

  std::thread sender([tx = tx] { EXPECT_TRUE(tx.send(2)) ; });
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  sender.join();
}

TEST(Mpsc, UnboundedSenderNeverBlocks) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::kSent);
  EXPECT_EQ(rx.size(), 1000u);
  EXPECT_EQ(rx.try_recv().value(), 0);
}

TEST(Mpsc, LastSenderGoneDrainsThenCloses) {
  auto [tx, rx] = unbounded_channel<int>();
  {
    auto copy = tx;
    copy.send(1);
    // A move leaves the sender count alone: tx and copy make 2, gone takes over tx's share, and
    // the two destructors at the end of the block bring it to 0.
    auto gone = std::move(tx);
    gone.send(2);
  }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kClosed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Mpsc, ReceiverCloseWakesBlockedSenderAndKeepsQueuedValues) {
  auto [tx, rx] = channel<int>(1);
  tx.send(1);
  std::latch sending(1);
  std::thread blocked([&, tx = tx] {
    // This shows only that the send is about to start. Whether close() comes before or during it,
    // the send returns false.
    sending.count_down();
    EXPECT_FALSE(tx.send(2));
  });
  sending.wait();
  rx.close();
  blocked.join();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3), SendStatus::kClosed);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kClosed);
}

TEST(Mpsc, DroppedReceiverFailsSenders) {
  auto [tx, rx] = channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Mpsc, ReceiveTimesOutOrIsCancelled) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.recv_for(1ms).status(), RecvStatus::kTimedOut);
  CancellationToken cancel;
  std::thread canceller([&] { cancel.cancel(); });
  EXPECT_EQ(rx.recv(cancel).status(), RecvStatus::kCancelled);
  canceller.join();
  // tx is still alive, so an empty queue means kEmpty here and not kClosed.
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kEmpty);
}

TEST(Mpsc, ManyProducersKeepPerSenderOrderThroughSmallBuffer) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto [tx, rx] = channel<std::pair<int, int>>(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto drop = std::move(tx); }
  std::map<int, int> next;
  int total = 0;
  // The loop ends when no sender is left. Had the test kept its own tx, recv() would block forever
  // after the 2000th value.
  while (auto item = rx.recv()) {
    // A producer's first lookup creates a 0, which matches the first number it sends.
    ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
    ++next[item->first];
    ++total;
  }
  for (auto& thread : producers) thread.join();
  EXPECT_EQ(total, kProducers * kEach);
}

// A receive that ends by cancellation while a value arrives must not lose it.
TEST(Mpsc, CancelRacingSendLosesNothing) {
  for (int round = 0; round < 300; ++round) {
    auto [tx, rx] = channel<int>(1);
    CancellationToken cancel;
    std::latch start(3);
    std::thread sender([&, tx = tx] {
      start.arrive_and_wait();
      tx.send(round);
    });
    std::thread canceller([&] {
      start.arrive_and_wait();
      cancel.cancel();
    });
    start.arrive_and_wait();
    auto got = rx.recv(cancel);
    sender.join();
    canceller.join();
    if (got.status() == RecvStatus::kValue) {
      EXPECT_EQ(*got, round);
      EXPECT_EQ(rx.try_recv().status(), RecvStatus::kEmpty);
    } else {
      ASSERT_EQ(got.status(), RecvStatus::kCancelled);
      // The sender has been joined and the one slot was free, so its value must be in the queue by
      // now.
      EXPECT_EQ(rx.try_recv().value(), round) << "the value stays queued";
    }
  }
}

TEST(Mpsc, ZeroCapacityIsRefused) {
  EXPECT_THROW(channel<int>(0), std::invalid_argument);
}

}  // namespace
}  // namespace quorvelin::runtime
