/*
 * Checks the tracker against a fake pool whose script decides what the engine step answers and
 * counts the calls made to it. The first group runs on one thread with a hand-moved clock and
 * covers outcomes, joining, expiry, sessions and the current-operation slot. The last group parks
 * a slow read inside the provider to hold its lock, then checks what a cancel can still do
 * meanwhile. Tokens are compared and polled to tell the requested step from the abort step.
 */
#include "providers/database/utils/query_tracker.h"

#include <gtest/gtest.h>

#include "support/fake_pool.h"

namespace quorvelin::providers {
namespace {

using domain::CancelOutcome;
using domain::CancelOutcomeKind;
using lib::AppError;
using lib::ErrorCode;

class Tracker : public ::testing::Test {
 protected:
  Tracker() {
    fake_.connect("c1");
    tracker_.set_pool(fake_.pool);
  }
  testing::FakePool fake_;
  // Declared after fake_, whose runtime and clock it refers to; the order also destroys the
  // tracker first.
  QueryTracker tracker_{*fake_.rt, fake_.clock};
};

TEST_F(Tracker, UnknownIdIsNotTracked) {
  EXPECT_EQ(tracker_.cancel("nope").to_json().dump(),
            R"({"outcome":"not_tracked","partialExecutionPossible":false,"transactionRolledBack":false})");
  EXPECT_FALSE(tracker_.cancel_handle("nope").has_value());
}

TEST_F(Tracker, CancelOutcomeFollowsTheEngineStep) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeScript&)> script;
    CancelOutcome want;
    // Name of the script call expected exactly once, which shows whether the detached path or the
    // locked provider path was taken.
    const char* counted;
  } cases[] = {
      {"provider default (Redis, MongoDB)", [](testing::FakeScript&) {}, CancelOutcome::requested(), "cancel_query"},
      {"provider confirms",
       [](testing::FakeScript& s) { s.cancel_outcome = CancelOutcome{CancelOutcomeKind::Confirmed, false, true}; },
       CancelOutcome{CancelOutcomeKind::Confirmed, false, true}, "cancel_query"},
      {"provider says too late",
       [](testing::FakeScript& s) { s.cancel_outcome = CancelOutcome{CancelOutcomeKind::TooLate, false, false}; },
       CancelOutcome{CancelOutcomeKind::TooLate, false, false}, "cancel_query"},
      {"provider not tracked becomes requested",
       [](testing::FakeScript& s) { s.cancel_outcome = CancelOutcome::not_tracked(); }, CancelOutcome::requested(),
       "cancel_query"},
      {"provider fails", [](testing::FakeScript& s) { s.cancel_error = AppError(ErrorCode::QUERY_001, "x"); },
       CancelOutcome::unconfirmed(), "cancel_query"},
      {"detached canceller confirms",
       [](testing::FakeScript& s) {
         s.has_detached_canceller = true;
         s.detached_outcome = CancelOutcome{CancelOutcomeKind::Confirmed, true, false};
       },
       CancelOutcome{CancelOutcomeKind::Confirmed, true, false}, "detached_cancel"},
      {"detached canceller fails",
       [](testing::FakeScript& s) {
         s.has_detached_canceller = true;
         s.detached_error = AppError(ErrorCode::CONN_011, "gone");
       },
       CancelOutcome::unconfirmed(), "detached_cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool per case, so call counts and scripted answers do not carry over.
    testing::FakePool fake;
    c.script(*fake.script);
    fake.connect("c1");  // the canceller is taken when the provider is installed
    QueryTracker tracker(*fake.rt, fake.clock);
    tracker.set_pool(fake.pool);
    auto requested = tracker.register_query("q1", "c1");
    // Taken before the cancel; the copy shares its state with the entry's token and so sees the
    // later cancellation.
    auto abort = *tracker.cancel_handle("q1");
    EXPECT_EQ(tracker.cancel("q1"), c.want);
    EXPECT_EQ(fake.script->calls(c.counted), 1);
    EXPECT_TRUE(requested.is_cancelled());
    EXPECT_TRUE(abort.is_cancelled());
    EXPECT_TRUE(tracker.entry("q1")->cancel_requested);  // removed only by its owner
  }
}

TEST_F(Tracker, WithoutPoolOrConnectionTheOutcomeIsRequestedOrUnconfirmed) {
  QueryTracker unlinked(*fake_.rt, fake_.clock);
  unlinked.register_query("q", "c1");
  // No pool means no engine step, yet the requested token has fired, hence requested.
  EXPECT_EQ(unlinked.cancel("q"), CancelOutcome::requested());
  EXPECT_EQ(fake_.script->calls("cancel_query"), 0);

  tracker_.register_query("q", "never-connected");
  // The pool is linked but has no such connection, so the engine step fails and the outcome is
  // unconfirmed.
  EXPECT_EQ(tracker_.cancel("q"), CancelOutcome::unconfirmed());
}

TEST_F(Tracker, SecondRegistrationJoinsUntilTheFirstIsCancelled) {
  auto first = tracker_.register_query("q", "c1");
  // Equal tokens mean shared state: both callers would be stopped by one cancel.
  EXPECT_EQ(tracker_.register_query("q", "c1"), first);
  tracker_.cancel("q");
  // The entry is still present but marked, so this replaces it with new tokens and a cleared flag.
  auto fresh = tracker_.register_query("q", "c1");
  EXPECT_FALSE(fresh == first);
  EXPECT_FALSE(fresh.is_cancelled());
  EXPECT_FALSE(tracker_.entry("q")->cancel_requested);
  tracker_.unregister("q");
  EXPECT_TRUE(tracker_.active_ids().empty());
  tracker_.unregister("q");  // unknown: nothing happens
}

TEST_F(Tracker, ExpiredSkipsEntriesAtTheCutoffAndThoseAlreadyCancelled) {
  tracker_.register_query("old", "c1");
  tracker_.register_query("cancelled", "c1");
  tracker_.cancel_many({{"cancelled", "c1"}});
  fake_.clock.advance(std::chrono::seconds(300));
  tracker_.register_query("young", "c1");
  // "old" started at 0 and the cutoff is 300 s - 300 s = 0, which is not strictly earlier.
  EXPECT_TRUE(tracker_.expired(std::chrono::seconds(300)).empty());  // started exactly at the cutoff
  fake_.clock.advance(std::chrono::milliseconds(1));
  // The cutoff is now 1 ms: "old" at 0 is due, "young" at 300 s is not, and "cancelled" is as old
  // as "old" but already marked.
  auto due = tracker_.expired(std::chrono::seconds(300));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], (std::pair<std::string, std::string>{"old", "c1"}));
}

TEST_F(Tracker, CancelManyMarksOnlyLiveUnrequestedEntries) {
  tracker_.register_query("a", "c1");
  tracker_.register_query("b", "c1");
  tracker_.cancel_many({{"b", "c1"}});
  // "b" was marked by the call above and "ghost" was never registered, so only "a" is returned.
  auto marked = tracker_.cancel_many({{"a", "c1"}, {"b", "c1"}, {"ghost", "c1"}});
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].query_id, "a");
  // cancel_many stops after marking: the engine step and the abort token are left to its caller.
  EXPECT_FALSE(marked[0].abort_token.is_cancelled());
  EXPECT_EQ(fake_.script->calls("cancel_query"), 0);
}

TEST_F(Tracker, CancelSessionCancelsOnlyThatSession) {
  auto s1 = tracker_.register_query("s1", "c1", "sess");
  auto s2 = tracker_.register_query("s2", "c1", "sess");
  auto other = tracker_.register_query("o", "c1", "other");
  EXPECT_EQ(tracker_.cancel_session("sess"), 2u);
  EXPECT_TRUE(s1.is_cancelled() && s2.is_cancelled());
  // cancel_handle gives the abort token, so this shows the session cancel went past the engine
  // step.
  EXPECT_TRUE(tracker_.cancel_handle("s1")->is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  EXPECT_EQ(fake_.script->calls("cancel_query"), 2);
  // The entries are still registered, but both are marked, so none counts as newly cancelled.
  EXPECT_EQ(tracker_.cancel_session("sess"), 0u);  // already requested
  EXPECT_EQ(tracker_.cancel_session("nobody"), 0u);
}

TEST_F(Tracker, CurrentOperationSlot) {
  CurrentOperationSlot slot;
  EXPECT_FALSE(tracker_.cancel_current(slot).has_value());  // JSON null for the command
  tracker_.register_query("imp", "c1");
  tracker_.register_query("other", "c1");
  tracker_.set_current_operation(slot, "imp");
  // Clearing with an id the slot does not hold leaves the slot alone but still unregisters that
  // id.
  tracker_.clear_current_operation(slot, "other");
  EXPECT_EQ(slot.query_id, "imp");
  EXPECT_FALSE(tracker_.entry("other").has_value());
  // The slot keeps its id after a cancel; only the clear below empties it.
  EXPECT_EQ(tracker_.cancel_current(slot), CancelOutcome::requested());
  tracker_.clear_current_operation(slot, "imp");
  EXPECT_FALSE(slot.query_id.has_value());
  EXPECT_TRUE(tracker_.active_ids().empty());
}

TEST(TrackerBackground, SpawnUnregisterRemovesTheEntry) {
  auto rt = std::make_unique<runtime::Runtime>();
  // Must be a shared_ptr, because the background task holds the tracker through shared_from_this.
  auto tracker = std::make_shared<QueryTracker>(*rt);
  tracker->register_query("q", "c");
  tracker->spawn_unregister("q");
  rt.reset();  // waits for the task
  EXPECT_TRUE(tracker->active_ids().empty());
}

}  // namespace
}  // namespace quorvelin::providers

#include <thread>

namespace quorvelin::providers {
namespace {

// A statement holds the provider while it runs.
struct BusyProvider {
  // Returns once the read is parked at the gate, so the provider lock is certainly held from then
  // until destruction. fake is used by reference on the runner thread and must outlive this
  // object.
  explicit BusyProvider(testing::FakePool& fake) : gate(std::make_shared<testing::Gate>()) {
    fake.script->read_gate = gate;
    // The guard is a temporary of this one expression, so it stays locked until execute_read
    // returns.
    runner = std::thread([&fake] { fake.pool->get("c1").lock()->execute_read("SELECT slow", {}); });
    EXPECT_TRUE(gate->await_waiters(1));
  }
  ~BusyProvider() {
    // Opened before the join; the runner waits at the gate, so joining first would never finish.
    gate->open();
    runner.join();
  }
  std::shared_ptr<testing::Gate> gate;
  std::thread runner;
};

TEST(TrackerWhileBusy, DetachedCancellerAnswersWithoutTheProviderLock) {
  testing::FakePool fake;
  fake.script->has_detached_canceller = true;
  fake.connect("c1");
  QueryTracker tracker(*fake.rt, fake.clock);
  tracker.set_pool(fake.pool);
  auto token = tracker.register_query("q", "c1");
  // Declared last and so destroyed first, while the fake pool its thread uses still exists.
  BusyProvider busy(fake);
  // Had this gone for the provider lock it would hang, since the gate opens only when busy is
  // destroyed.
  EXPECT_EQ(tracker.cancel("q").outcome, domain::CancelOutcomeKind::Confirmed);
  EXPECT_TRUE(token.is_cancelled());
}

TEST(TrackerWhileBusy, RegistryStaysAvailableWhileACancelWaitsForTheProvider) {
  testing::FakePool fake;
  fake.connect("c1");
  QueryTracker tracker(*fake.rt, fake.clock);
  tracker.set_pool(fake.pool);
  auto token = tracker.register_query("q", "c1");
  // Written by the canceller thread and read only after the join, so it needs no lock.
  std::optional<domain::CancelOutcome> outcome;
  std::thread canceller;
  {
    BusyProvider busy(fake);
    canceller = std::thread([&] { outcome = tracker.cancel("q"); });
    // The requested token fires at once, before the engine step can run.
    EXPECT_TRUE(token.wait_for(std::chrono::seconds(20)));
    // This read and the registration after it need the registry lock, so they would block if the
    // waiting cancel still held it.
    EXPECT_EQ(tracker.active_ids(), (std::vector<std::string>{"q"}));
    tracker.register_query("other", "c1");
    EXPECT_FALSE(tracker.cancel_handle("q")->is_cancelled());  // abort waits for the engine step
  }
  // Joined outside the block: leaving it opens the gate and frees the provider lock that the
  // cancel is waiting for.
  canceller.join();
  EXPECT_EQ(outcome, domain::CancelOutcome::requested());
  EXPECT_TRUE(tracker.cancel_handle("q")->is_cancelled());
}

}  // namespace
}  // namespace quorvelin::providers
