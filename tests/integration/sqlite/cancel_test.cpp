#include <latch>
#include <thread>

#include "sqlite_fixture.h"

namespace quorvelin::providers::sqlite {
namespace {

using domain::CancelOutcome;
using domain::CancelOutcomeKind;
using lib::ErrorCode;

// Cancels `id` from another thread as soon as the gate reports it running.
class Canceller {
 public:
  Canceller(domain::DetachedCanceller& canceller, const SqliteCancelGate& gate, std::string id)
      : thread_([&canceller, &gate, id, this] {
          while (true) {
            {
              std::scoped_lock lock(gate.parts()->state_mutex);
              if (gate.parts()->state.current == id) break;
            }
            std::this_thread::yield();
          }
          outcome_ = canceller.cancel(id);
        }) {}
  CancelOutcome outcome() {
    thread_.join();
    return outcome_;
  }

 private:
  CancelOutcome outcome_;
  std::thread thread_;
};

TEST_F(SqliteFileTest, CancelInterruptsALongQueryFromAnotherThread) {
  auto canceller = provider_->detached_canceller();
  Canceller cancel(*canceller, provider_->cancel_gate(), "q1");
  auto e = error_of([&] { provider_->execute_read_tracked("q1", kLongQuery, {}); });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_002));
  EXPECT_EQ(e.message(), "Query cancelled");
  EXPECT_EQ(cancel.outcome(), (CancelOutcome{CancelOutcomeKind::Confirmed, false, false}));
  // The flag does not leak into the next statement, and the run is gone.
  EXPECT_EQ(provider_->execute_read_tracked("q2", "SELECT 1", {}).rows.size(), 1u);
  EXPECT_EQ(provider_->cancel_query("q1"), CancelOutcome::not_tracked());
}

TEST_F(SqliteFileTest, CancelOfALongWriteInsideATransactionReportsTheRollback) {
  make_numbers("t", 1000);
  provider_->begin_transaction();
  auto canceller = provider_->detached_canceller();
  Canceller cancel(*canceller, provider_->cancel_gate(), "w");
  auto e = error_of([&] {
    provider_->execute_write_tracked(
        "w", std::string("UPDATE t SET value = (") + kLongQuery + ") WHERE id = 1", {});
  });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_002));
  auto outcome = cancel.outcome();
  EXPECT_EQ(outcome.outcome, CancelOutcomeKind::Confirmed);
  EXPECT_FALSE(outcome.partial_execution_possible);
  // The flag tells what SQLite did with the transaction.
  EXPECT_EQ(outcome.transaction_rolled_back, !provider_->is_in_transaction());
  if (provider_->is_in_transaction()) provider_->rollback_transaction();
}

// Rows of `log` as a second connection sees them: what has been committed.
int committed_rows(const std::string& path) {
  sqlite3* reader = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(reader, 5000);
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM log", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
      rows = sqlite3_column_int(count, 0);
    }
    sqlite3_finalize(count);
  }
  sqlite3_close(reader);
  return rows;
}

// Statements of a write text that ran before a cancel are committed (autocommit), so
// the answer names how many, and the table holds exactly that many.
TEST_F(SqliteFileTest, CancelledWriteOfSeveralStatementsSaysHowManyWereApplied) {
  struct Case {
    int quick;  // short INSERTs before the long one
    const char* message;
  };
  const Case cases[] = {
      {0, "Query cancelled"},
      {1, "Query cancelled: statement 2 of the text was stopped; the 1 before it was applied"},
      {3, "Query cancelled: statement 4 of the text was stopped; the 3 before it were applied"},
  };
  write("CREATE TABLE log (n INTEGER)");
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quick);
    write("DELETE FROM log");
    std::string text;
    for (int i = 0; i < c.quick; ++i) text += "INSERT INTO log VALUES (" + std::to_string(i) + "); ";
    text += std::string("INSERT INTO log SELECT (") + kLongQuery + ")";
    const std::string id = "w" + std::to_string(++run);
    auto canceller = provider_->detached_canceller();
    // Cancels once a second connection sees the short INSERTs committed, so the
    // stop always lands on the long statement.
    // A run that never gets there must fail the case, not hang it.
    std::thread cancel([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto running = [&] {
        std::scoped_lock lock(provider_->cancel_gate().parts()->state_mutex);
        return provider_->cancel_gate().parts()->state.current == id;
      };
      while ((committed_rows(path()) != c.quick || !running()) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      canceller->cancel(id);
    });
    auto e = error_of([&] { provider_->execute_write_tracked(id, text, {}); });
    cancel.join();
    EXPECT_TRUE(e.is(ErrorCode::QUERY_002)) << e.code();
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(committed_rows(path()), c.quick);
  }
}

TEST_F(SqliteFileTest, CancelBeforeTheRunBeginsStopsItBeforeItPrepares) {
  make_numbers("t", 10);
  // A streamed read holds the connection while its sink waits, so the tracked
  // write queues behind it: registered, not yet running.
  std::latch first_page(1), release(1);
  std::thread stream([&] {
    provider_->execute_read_streaming("SELECT * FROM t", {}, 1,
                                      [&](const domain::QueryResult&) {
                                        first_page.count_down();
                                        release.wait();
                                      },
                                      std::nullopt);
  });
  first_page.wait();
  std::optional<lib::AppError> write_error;
  std::thread writer([&] {
    try {
      provider_->execute_write_tracked("late", "DELETE FROM t", {});
    } catch (const lib::AppError& e) {
      write_error = e;
    }
  });
  while (true) {
    std::scoped_lock lock(provider_->cancel_gate().parts()->state_mutex);
    if (provider_->cancel_gate().parts()->state.registered.contains("late")) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(provider_->cancel_query("late"), (CancelOutcome{CancelOutcomeKind::Confirmed, false, false}));
  release.count_down();
  stream.join();
  writer.join();
  ASSERT_TRUE(write_error);
  EXPECT_EQ(write_error->message(), "Query cancelled");
  EXPECT_EQ(read("SELECT count(*) FROM t").rows.at(0).at(0), "10");
}

TEST_F(SqliteFileTest, UntrackedAndUnknownRunsCannotBeCancelled) {
  EXPECT_EQ(provider_->cancel_query("nobody"), CancelOutcome::not_tracked());
  EXPECT_EQ(provider_->detached_canceller()->cancel("nobody"), CancelOutcome::not_tracked());
}

TEST_F(SqliteFileTest, CancelWaitingForARunEndsUnconfirmedWhenTheProviderDisconnects) {
  make_numbers("t", 100);
  std::latch in_sink(1), release(1);
  std::thread stream([&] {
    try {
      provider_->execute_read_streaming("SELECT * FROM t", {}, 1,
                                        [&](const domain::QueryResult&) {
                                          in_sink.count_down();
                                          release.wait();
                                        },
                                        std::string("s"));
    } catch (const lib::AppError&) {
    }
  });
  in_sink.wait();
  auto canceller = provider_->detached_canceller();
  std::optional<CancelOutcome> outcome;
  std::thread cancel([&] { outcome = canceller->cancel("s"); });
  // The worker is blocked on the full channel: the cancel waits for its end.
  while (true) {
    std::scoped_lock lock(provider_->cancel_gate().parts()->state_mutex);
    if (provider_->cancel_gate().parts()->state.completions.contains("s")) break;
    std::this_thread::yield();
  }
  provider_->disconnect();
  cancel.join();
  EXPECT_EQ(outcome, CancelOutcome::unconfirmed());
  release.count_down();
  stream.join();
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
