/*
 * Checks how cancellation spreads through copies, children and callbacks, and what a registration
 * guarantees once it is reset. The single-threaded cases use plain locals as flags, since
 * callbacks run inside cancel() or on_cancel() on the same thread. The racing cases use latches to
 * bring about an overlap, and join their threads before the captured locals go away.
 */
#include "runtime/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace quorvelin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CopiesShareStateAndCallbacksRunOnce) {
  CancellationToken token;
  auto copy = token;
  int calls = 0;
  // The registration has to stay in a named variable; a discarded one would unregister the
  // callback at once.
  auto registration = token.on_cancel([&] { ++calls; });
  EXPECT_FALSE(copy.is_cancelled());
  copy.cancel();
  copy.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(token, copy);
  EXPECT_FALSE(token == CancellationToken{});
}

TEST(CancellationToken, ChildrenFollowParentButNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto sibling = parent.child_token();

  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  // Reached through child: setting child's event runs grandchild's link in turn, before
  // parent.cancel() returns.
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child_token().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, ChildKeepsWorkingAfterParentCopiesAreGone) {
  std::optional<CancellationToken> parent(std::in_place);
  auto child = parent->child_token();
  // Frees the parent's event, so the child's link is left with an expired weak pointer and has
  // nothing to remove later.
  parent.reset();
  EXPECT_FALSE(child.is_cancelled());
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, CallbackOnCancelledTokenRunsAtOnce) {
  CancellationToken token;
  token.cancel();
  bool ran = false;
  auto registration = token.on_cancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CancellationToken, ResetRegistrationPreventsCallback) {
  CancellationToken token;
  bool ran = false;
  auto registration = token.on_cancel([&] { ran = true; });
  registration.reset();
  token.cancel();
  EXPECT_FALSE(ran);
}

TEST(CancellationToken, ThrowingCallbackDoesNotStopTheOthers) {
  CancellationToken token;
  bool later_ran = false;
  // Callbacks run in the order they were added, so the throwing one comes first and the second
  // runs only because the exception is swallowed.
  auto first = token.on_cancel([] { throw std::runtime_error("boom"); });
  auto second = token.on_cancel([&] { later_ran = true; });
  token.cancel();
  EXPECT_TRUE(later_ran);
}

// A registration reset while its callback runs on another thread must not return
// before the callback is done, or the callback would use freed state.
TEST(CancellationToken, ResetWaitsForCallbackRunningElsewhere) {
  for (int round = 0; round < 20; ++round) {
    CancellationToken token;
    std::latch entered(1);
    std::latch release(1);
    std::atomic<bool> callback_done{false};
    std::atomic<bool> reset_returned_early{false};
    auto registration = token.on_cancel([&] {
      entered.count_down();
      release.wait();
      callback_done = true;
    });
    std::thread canceller([&] { token.cancel(); });
    // From here the callback has left the event's map and is blocked, so reset() cannot simply
    // erase it and has to wait.
    entered.wait();
    std::latch resetting(1);
    std::thread resetter([&] {
      resetting.count_down();
      registration.reset();
      if (!callback_done) reset_returned_early = true;
    });
    resetting.wait();
    std::this_thread::yield();  // widens the window in which an early return would show
    // Must precede the joins: neither cancel() nor the waiting reset() can finish until the
    // callback gets past this latch.
    release.count_down();
    canceller.join();
    resetter.join();
    EXPECT_FALSE(reset_returned_early);
  }
}

TEST(CancellationToken, ResetFromInsideOwnCallbackReturns) {
  CancellationToken token;
  CancelRegistration registration;
  bool ran = false;
  // Assigned after its declaration so that the callback can capture it. cancel() runs the callback
  // on this thread, where a reset() that waited for it to end would never return.
  registration = token.on_cancel([&] {
    registration.reset();
    ran = true;
  });
  token.cancel();
  EXPECT_TRUE(ran);
}

TEST(CancellationToken, WaitForTimesOutOrSeesCancel) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(1ms));
  std::thread canceller([&] { token.cancel(); });
  token.wait();
  EXPECT_TRUE(token.wait_for(std::chrono::hours(24 * 365 * 100)));
  canceller.join();
}

TEST(CancellationToken, ConcurrentChildrenAndCancelStress) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken parent;
    // Three parties, the two workers and this thread, so that cancel() overlaps with children
    // being created and destroyed.
    std::latch start(3);
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    std::vector<CancellationToken> kept[2];
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 40; ++i) {
          auto child = parent.child_token();
          auto reg = child.on_cancel([&] { seen.fetch_add(1); });
          if (i % 2 == 0) kept[t].push_back(child);
        }
      });
    }
    start.arrive_and_wait();
    parent.cancel();
    for (auto& thread : threads) thread.join();
    for (auto& list : kept) {
      // A kept child is cancelled either way: its link ran during cancel(), or at once if it was
      // created afterwards.
      for (auto& child : list) EXPECT_TRUE(child.is_cancelled());
    }
  }
}

}  // namespace
}  // namespace quorvelin::runtime
