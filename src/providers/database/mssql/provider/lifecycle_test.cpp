/*
 * Checks the request registry and the replies a cancel gets, without a server. Tests call
 * cancel_query against a RequestRegistry in which the request is live, retired or not yet
 * registered, and compare the reply with the expected CancelOutcome. Tombstone ages run on a
 * manual clock, while waiting for an attempt's outcome blocks the calling thread, so the
 * running-request test plays the executing thread with a second one. The last test maps outcome
 * codes to error texts and needs no registry.
 */
#include "providers/database/mssql/provider/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvelin::providers::mssql::lifecycle {
namespace {

using K = domain::CancelOutcomeKind;
using namespace std::chrono_literals;

struct RegistryTest : ::testing::Test {
  runtime::ManualClock clock;
  // The 200 ms bound keeps the test in which nobody records an outcome short, and a cap of 3 can
  // be passed with a handful of ids. The time to live stays at its default of 600 s, which the
  // ages in the pruning tests rely on.
  RegistryLimits limits() {
    RegistryLimits l;
    l.ack_timeout = 200ms;
    l.max_tombstones = 3;
    return l;
  }
};

TEST_F(RegistryTest, CancelBeforeRegistrationMakesTheRequestBornCancelled) {
  RequestRegistry registry(limits(), clock);
  EXPECT_EQ(cancel_query(registry, "q1"), domain::CancelOutcome::not_tracked());
  // A second cancel finds the tombstone and answers the same.
  EXPECT_EQ(cancel_query(registry, "q1"), domain::CancelOutcome::not_tracked());
  // Registering uses up the tombstone: the live request takes its place in the map, so the count
  // falls from 1 to 0. The armed state moves into the request, which is why start_sending refuses.
  auto request = registry.register_request("q1");
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->start_sending(true));
  EXPECT_EQ(registry.tombstone_count(), 0u);
}

TEST_F(RegistryTest, LiveIdRunsTheSecondStatementUntracked) {
  RequestRegistry registry(limits(), clock);
  auto first = registry.register_request("q");
  ASSERT_TRUE(first);
  // The empty pointer is the signal to run untracked. The first request keeps the entry, so a
  // cancel for "q" still reaches that one.
  EXPECT_FALSE(registry.register_request("q"));
  registry.retire("q", first, TombstoneKind::Finished);
  // A finished request's tombstone does not make the next one born cancelled.
  auto next = registry.register_request("q");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->start_sending(true));
}

// Here the request has ended before the cancel arrives, so the answer comes from the kind given to
// retire and nothing waits. The ids q0, q1 and q2 keep the cases apart.
TEST_F(RegistryTest, LateCancelsAnswerFromTheTombstone) {
  RequestRegistry registry(limits(), clock);
  const std::pair<TombstoneKind, domain::CancelOutcome> cases[] = {
      {TombstoneKind::Finished, domain::CancelOutcome::not_tracked()},
      {TombstoneKind::Unconfirmed, {K::Unconfirmed, true, false}},
      {TombstoneKind::TooLate, {K::TooLate, true, false}},
  };
  int n = 0;
  for (const auto& [kind, reply] : cases) {
    std::string id = "q" + std::to_string(n++);
    auto request = registry.register_request(id);
    registry.retire(id, request, kind);
    EXPECT_EQ(cancel_query(registry, id), reply);
  }
}

TEST_F(RegistryTest, TombstonesArePrunedByAgeAndCount) {
  RequestRegistry registry(limits(), clock);
  cancel_query(registry, "a");
  clock.advance(10s);
  cancel_query(registry, "b");
  EXPECT_EQ(registry.tombstone_count(), 2u);
  // At 600 s "a" has reached the limit exactly and goes, so an age equal to the time to live
  // counts as expired; "b", made at 10 s, is 590 s old and stays.
  clock.advance(590s);  // "a" is 600 s old
  registry.prune();
  EXPECT_FALSE(registry.has_entry("a"));
  EXPECT_TRUE(registry.has_entry("b"));

  // More than the cap: the next prune removes the oldest even though it is young.
  cancel_query(registry, "c");
  cancel_query(registry, "d");
  cancel_query(registry, "e");
  // Adding may pass the cap: b, c, d and e stand at 4 until the prune brings them back to 3.
  EXPECT_EQ(registry.tombstone_count(), 4u);
  registry.prune();
  EXPECT_EQ(registry.tombstone_count(), 3u);
  EXPECT_FALSE(registry.has_entry("b"));
  EXPECT_TRUE(registry.has_entry("e"));
}

TEST_F(RegistryTest, StaleQueueElementsDoNotRemoveANewerEntry) {
  RequestRegistry registry(limits(), clock);
  cancel_query(registry, "x");  // tombstone, generation 0
  auto request = registry.register_request("x");  // replaces it; the queue element stays
  clock.advance(601s);
  registry.prune();
  EXPECT_TRUE(registry.has_entry("x"));  // the live request survives the stale element
  registry.retire("x", request, TombstoneKind::Finished);
  EXPECT_TRUE(registry.has_entry("x"));
  // Retiring at 601 s starts a new age, so the second tombstone expires at 1201 s; the clock now
  // reads 1202 s.
  clock.advance(601s);
  registry.prune();
  EXPECT_FALSE(registry.has_entry("x"));
}

TEST_F(RegistryTest, RunningRequestAnswersByItsAttempt) {
  struct Case {
    bool atomic;
    AttemptOutcome outcome;
    domain::CancelOutcome reply;
  };
  // A confirmed cancel of a non-atomic statement sets the second field, since earlier work may
  // remain; for an atomic one it stays false. NothingInFlight is reported as Confirmed.
  const Case cases[] = {
      {true, AttemptOutcome::Confirmed, {K::Confirmed, false, false}},
      {false, AttemptOutcome::Confirmed, {K::Confirmed, true, false}},
      {true, AttemptOutcome::NothingInFlight, {K::Confirmed, false, false}},
      {true, AttemptOutcome::TooLate, {K::TooLate, true, false}},
      {true, AttemptOutcome::Unconfirmed, {K::Unconfirmed, true, false}},
  };
  for (const auto& c : cases) {
    RequestRegistry registry(limits(), clock);
    auto request = registry.register_request("q");
    ASSERT_TRUE(request->start_sending(c.atomic));
    // This thread stands in for the executing one: it sleeps until cancel_query arms the attempt,
    // then records the outcome that the cancel is waiting for. It borrows request and c by
    // reference, so it must be joined before the loop body ends.
    std::thread statement([&] {
      request->cancel_signal().wait();
      request->record(c.outcome);
    });
    EXPECT_EQ(cancel_query(registry, "q"), c.reply);
    statement.join();
  }
}

TEST_F(RegistryTest, NoOutcomeWithinTheBoundIsUnconfirmed) {
  RequestRegistry registry(limits(), clock);
  auto request = registry.register_request("q");
  ASSERT_TRUE(request->start_sending(true));
  // Nobody records an outcome, so the wait runs out and the cancel answers by itself. The request
  // stays armed afterwards.
  EXPECT_EQ(cancel_query(registry, "q"), (domain::CancelOutcome{K::Unconfirmed, true, false}));
  EXPECT_TRUE(request->cancel_armed());
}

TEST(CancelOutcomeError, TextsByCode) {
  struct Case {
    int code;
    bool atomic;
    const char* message;
    bool partial;
  };
  const char* partial =
      "Query cancelled; work that completed before the cancel (an earlier statement in this batch, or a procedure it "
      "called) may already be committed";
  // The atomic flag changes the text for codes 1 and 2 but not for code 0, where nothing ran. The
  // context value is "1" when effects may remain and absent otherwise, not "0".
  const Case cases[] = {
      {0, true, "Query cancelled before execution", false},
      {0, false, "Query cancelled before execution", false},
      {1, true, "Query cancelled", false},
      {1, false, partial, true},
      {2, true, "The statement completed before the cancel reached the server; its effects may be committed", true},
      {2, false, partial, true},
      {3, true, "Query cancelled; the cancel was not confirmed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto e = cancel_outcome_error(c.code, c.atomic);
    EXPECT_EQ(e.code(), "QUERY_002");
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.context_value("partial_execution_possible"), c.partial ? std::optional<std::string>("1") : std::nullopt);
  }
}

}  // namespace
}  // namespace quorvelin::providers::mssql::lifecycle
