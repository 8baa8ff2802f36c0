/*
 * Exercises the gate on a real in-memory connection, with the waiting cancels on threads of their
 * own. The tests play the part of the run themselves: they register, begin and finish a statement,
 * often without executing any SQL, and compare what the cancels report. Before ending a run they
 * wait until its cancels have subscribed, because a cancel that came later would find the id no
 * longer tracked.
 */
#include "providers/database/sqlite/provider/cancel_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/error/app_error.h"

namespace quorvelin::providers::sqlite {
namespace {

using domain::CancelOutcome;
using domain::CancelOutcomeKind;

class CancelGate : public ::testing::Test {
 protected:
  CancelGate() { sqlite3_open(":memory:", &db_); }
  ~CancelGate() override { sqlite3_close(db_); }

  /// Blocks until `n` cancels wait on the id's completion.
  void await_waiters(const std::string& id, std::size_t n) {
    // Polls without a time limit, so a cancel that never subscribes makes the test hang instead of
    // fail.
    while (true) {
      {
        std::scoped_lock lock(gate_.parts()->state_mutex);
        auto it = gate_.parts()->state.completions.find(id);
        if (it != gate_.parts()->state.completions.end() && it->second.receiver_count() >= n) return;
      }
      std::this_thread::yield();
    }
  }

  /// The outcome each of `cancels` concurrent cancels reports when the running
  /// statement ends with `outcome` (after `prepare` ran on the connection).
  std::vector<CancelOutcome> cancel_running(StatementOutcome outcome, std::size_t cancels = 1) {
    auto ticket = gate_.register_query("q");
    auto active = SqliteCancelGate::begin_statement(*ticket, db_);
    std::vector<CancelOutcome> outcomes(cancels);
    std::vector<std::thread> threads;
    // The vector already has its full size, so each thread writes to its own element without a
    // lock; `i` is captured by value because the loop goes on changing it.
    for (std::size_t i = 0; i < cancels; ++i) threads.emplace_back([&, i] { outcomes[i] = gate_.cancel("q"); });
    await_waiters("q", cancels);
    EXPECT_TRUE(gate_.parts()->cancel_flag.load());
    active->finish(outcome);
    for (auto& t : threads) t.join();
    // Destroyed before the lock is taken, because its destructor locks the same non-recursive
    // mutex. The ticket is still alive at the checks below, so it cannot be what removed the
    // channel.
    active.reset();
    std::scoped_lock lock(gate_.parts()->state_mutex);
    EXPECT_FALSE(gate_.parts()->state.completions.contains("q")) << "the last cancel removes the channel";
    EXPECT_FALSE(gate_.parts()->cancel_flag.load()) << "the flag never outlives the statement";
    return outcomes;
  }

  sqlite3* db_ = nullptr;
  SqliteCancelGate gate_;
};

TEST_F(CancelGate, OutcomeFollowsHowTheStatementEnded) {
  struct Case {
    StatementOutcome end;
    bool open_transaction;
    CancelOutcome expected;
  };
  std::vector<Case> cases = {
      {StatementOutcome::Cancelled, false, {CancelOutcomeKind::Confirmed, false, false}},
      {StatementOutcome::Completed, false, {CancelOutcomeKind::TooLate, true, false}},
      {StatementOutcome::Failed, false, {CancelOutcomeKind::Confirmed, true, false}},
      {StatementOutcome::Cancelled, true, {CancelOutcomeKind::Confirmed, false, true}},
      {StatementOutcome::Failed, true, {CancelOutcomeKind::Confirmed, false, true}},
  };
  for (const auto& c : cases) {
    // Tells the cases apart in a failure: Failed with an open transaction shows as 2 * 10 + 1 =
    // 21, Completed without one as 10.
    SCOPED_TRACE(static_cast<int>(c.end) * 10 + c.open_transaction);
    // BEGIN has to run before begin_statement, which notes whether a transaction is open.
    if (c.open_transaction) sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    // The "rollback" is observed as autocommit again at the statement's end.
    auto ticket = gate_.register_query("q");
    auto active = SqliteCancelGate::begin_statement(*ticket, db_);
    if (c.open_transaction) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    std::optional<CancelOutcome> outcome;
    std::thread cancel([&] { outcome = gate_.cancel("q"); });
    await_waiters("q", 1);
    active->finish(c.end);
    cancel.join();
    EXPECT_EQ(outcome, c.expected);
  }
}

// Both cancels wait on one channel, so a single finish must answer the two of them alike.
TEST_F(CancelGate, TwoCancelsOfOneRunShareItsEnd) {
  auto outcomes = cancel_running(StatementOutcome::Cancelled, 2);
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_EQ(outcomes[0].outcome, CancelOutcomeKind::Confirmed);
}

TEST_F(CancelGate, CancelBeforeBeginRefusesTheBegin) {
  auto ticket = gate_.register_query("q");
  // Needs no thread: the run has not begun, so cancel returns at once without waiting. The flag
  // must stay down, since it would act on whichever statement is current.
  EXPECT_EQ(gate_.cancel("q"), (CancelOutcome{CancelOutcomeKind::Confirmed, false, false}));
  EXPECT_FALSE(gate_.parts()->cancel_flag.load());
  try {
    SqliteCancelGate::begin_statement(*ticket, db_);
    ADD_FAILURE();
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::QUERY_002));
    EXPECT_EQ(e.message(), "Query cancelled");
  }
  // Destroying the ticket drops the early cancel along with the registration, so the id is unknown
  // afterwards.
  ticket.reset();
  EXPECT_EQ(gate_.cancel("q"), CancelOutcome::not_tracked());
}

TEST_F(CancelGate, ProgressHandlerAbortsAStatementOnlyOnceCancelled) {
  auto ticket = gate_.register_query("q");
  auto active = SqliteCancelGate::begin_statement(*ticket, db_);
  EXPECT_FALSE(active->arm());
  EXPECT_EQ(sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr), SQLITE_OK);
  // The flag is raised directly and not through cancel(), so no interrupt handle is involved and
  // the progress handler alone has to stop the statement.
  gate_.parts()->cancel_flag.store(true);
  // This recursion has no end of its own; if the handler failed to act, the call would not return.
  EXPECT_EQ(sqlite3_exec(db_, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c",
                         nullptr, nullptr, nullptr),
            SQLITE_INTERRUPT);
  active.reset();
  // The handler is gone with the statement.
  gate_.parts()->cancel_flag.store(true);
  EXPECT_EQ(sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST_F(CancelGate, ResetForgetsRegistrationsAndEndsWaits) {
  auto ticket = gate_.register_query("q");
  auto active = SqliteCancelGate::begin_statement(*ticket, db_);
  std::optional<CancelOutcome> outcome;
  std::thread cancel([&] { outcome = gate_.cancel("q"); });
  await_waiters("q", 1);
  gate_.reset();
  cancel.join();
  EXPECT_EQ(outcome, CancelOutcome::unconfirmed());
  // The ticket still exists, yet its id is no longer tracked: reset empties the registrations
  // without regard to living tickets.
  EXPECT_EQ(gate_.cancel("q"), CancelOutcome::not_tracked());
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
