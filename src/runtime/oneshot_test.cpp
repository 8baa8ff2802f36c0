/*
 * Follows a one-shot channel through its endings: value delivered, sender dropped, receiver
 * dropped, time-out and cancel. Moving an end into a short-lived local or a thread's closure is
 * how the tests drop it at a chosen moment.
 */
#include "runtime/oneshot.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversValueOnceThenClosed) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kEmpty);
  EXPECT_TRUE(tx.send(std::make_unique<int>(9)));
  // The first send() moved the shared state out of tx, so this one returns false without touching
  // the 9.
  EXPECT_FALSE(tx.send(std::make_unique<int>(10))) << "a sender sends once";
  auto got = rx.try_recv();
  ASSERT_EQ(got.status(), RecvStatus::kValue);
  EXPECT_EQ(**got, 9);
  EXPECT_EQ(rx.try_recv().status(), RecvStatus::kClosed);
}

TEST(Oneshot, DroppedSenderTellsWaitingReceiver) {
  auto [tx, rx] = oneshot<int>();
  std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(rx.recv(), std::nullopt);
  dropper.join();
  // The sender is already gone, so the answer comes without waiting out the second.
  EXPECT_EQ(rx.recv(CancellationToken{}, 1s).status(), RecvStatus::kClosed);
}

TEST(Oneshot, DroppedReceiverClosesSender) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("late"));
}

TEST(Oneshot, ReceiveTimesOutOrIsCancelled) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.recv_for(1ms).status(), RecvStatus::kTimedOut);
  CancellationToken cancel;
  std::thread canceller([&] { cancel.cancel(); });
  EXPECT_EQ(rx.recv(cancel).status(), RecvStatus::kCancelled);
  canceller.join();
  // Neither the time-out nor the cancel used up the channel, so it still carries a value.
  tx.send(4);
  EXPECT_EQ(rx.recv(cancel).status(), RecvStatus::kValue) << "a value present wins over the cancel";
}

TEST(Oneshot, ValueSentFromAnotherThreadArrives) {
  // Many rounds, so that the send can fall before the receive as well as during it.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = oneshot<int>();
    std::thread sender([tx = std::move(tx), round]() mutable { tx.send(round); });
    EXPECT_EQ(rx.recv(), round);
    sender.join();
  }
}

}  // namespace
}  // namespace quorvelin::runtime
