/*
 * Exercises one watch channel: version tracking on a single thread, waits ended by another
 * thread's send or cancel, and what receivers get once the sender is gone. The threaded cases pass
 * whichever side runs first, because a receiver compares versions and so notices a send made
 * before it began to wait.
 */
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReceiverSeesLatestValueAndSkipsIntermediateOnes) {
  auto [tx, rx] = watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 0);
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  auto got = rx.changed();
  ASSERT_EQ(got.status(), RecvStatus::kValue);
  EXPECT_EQ(*got, 2);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.changed({}, 1ms).status(), RecvStatus::kTimedOut);
}

TEST(Watch, ChangedWakesOnSendFromAnotherThread) {
  auto [tx, rx] = watch<std::string>("idle");
  auto late = tx.subscribe();
  std::thread sender([&] { tx.send("busy"); });
  EXPECT_EQ(*rx.changed(), "busy");
  EXPECT_EQ(late.borrow_and_update(), "busy");
  EXPECT_FALSE(late.has_changed());
  sender.join();
}

TEST(Watch, WaitForValueChecksCurrentValueFirst) {
  auto [tx, rx] = watch<int>(5);
  EXPECT_EQ(*rx.wait_for_value([](int v) { return v == 5; }), 5) << "already true: no wait";
  // 9 is the last value sent, so this wait ends even if the loop finishes first. Waiting for 7
  // could miss it and block forever.
  std::thread sender([&tx = tx] {
    for (int v = 6; v <= 9; ++v) tx.send(v);
  });
  EXPECT_EQ(*rx.wait_for_value([](int v) { return v == 9; }), 9);
  sender.join();
}

TEST(Watch, ClosedAfterUnseenChangeWhenSenderGone) {
  auto [tx, rx] = watch<int>(0);
  auto copy = rx;
  tx.modify([](int& v) { v += 10; });
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.changed(), 10) << "the last change is still delivered";
  EXPECT_EQ(rx.changed().status(), RecvStatus::kClosed);
  // copy still has the change to 10 unseen, but 10 fails the predicate, so the departed sender
  // ends the wait.
  EXPECT_EQ(copy.wait_for_value([](int v) { return v > 100; }).status(), RecvStatus::kClosed);
  EXPECT_EQ(copy.borrow(), 10);
}

TEST(Watch, CancelEndsWait) {
  auto [tx, rx] = watch<int>(0);
  CancellationToken cancel;
  std::thread canceller([&] { cancel.cancel(); });
  EXPECT_EQ(rx.changed(cancel).status(), RecvStatus::kCancelled);
  canceller.join();
  EXPECT_EQ(tx.receiver_count(), 1u);
}

}  // namespace
}  // namespace quorvelin::runtime
