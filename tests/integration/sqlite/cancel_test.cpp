#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sqlite_fixture.h"

namespace quorvelin::providers::sqlite {
namespace {

using domain::CancelOutcome;
using domain::CancelOutcomeKind;
using lib::ErrorCode;
using namespace std::chrono_literals;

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

// The notes a second connection sees in the file, oldest first.
std::vector<std::string> stored_notes(const std::string& path) {
  std::vector<std::string> notes;
  sqlite3* reader = nullptr;
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(reader, 5000);
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(reader, "SELECT note FROM notes ORDER BY rowid", -1, &select, nullptr) == SQLITE_OK) {
      while (sqlite3_step(select) == SQLITE_ROW) {
        notes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
      }
    }
    sqlite3_finalize(select);
  }
  sqlite3_close(reader);
  return notes;
}

// However a read-only run ends (cancelled, past its limit, refused by SQLite, or
// thrown out of mid-way), the connection it leaves takes the next write, which is
// stored in the file.
TEST_F(SqliteFileTest, AReadOnlyRunLeavesTheConnectionWritableOnEveryWayOut) {
  using Point = SqliteProvider::ReadOnlySeamPoint;
  write("CREATE TABLE notes (note TEXT)");
  auto canceller = provider_->detached_canceller();
  struct Case {
    const char* name;
    std::function<lib::AppError()> run;
    ErrorCode code;
  } cases[] = {
      {"cancelled while it runs",
       [&] {
         Canceller cancel(*canceller, provider_->cancel_gate(), "ro-cancel");
         auto e = error_of([&] { provider_->execute_read_only_tracked("ro-cancel", kLongQuery, 10, 60s); });
         EXPECT_EQ(cancel.outcome().outcome, CancelOutcomeKind::Confirmed);
         return e;
       },
       ErrorCode::QUERY_002},
      {"cancelled as it enters read-only mode",
       [&] {
         // The cancel is in (flag raised, connection interrupted: both under the
         // gate's lock) before the switch starts: SQLite makes the switch, then
         // reports the interrupt.
         std::thread cancel;
         provider_->set_read_only_seam_for_tests([&](Point point) {
           if (point != Point::Entering) return;
           auto& parts = *provider_->cancel_gate().parts();
           cancel = std::thread([&] { canceller->cancel("ro-enter"); });
           while (!parts.cancel_flag.load()) std::this_thread::yield();
           std::scoped_lock interrupted(parts.state_mutex);
         });
         auto e = error_of([&] { provider_->execute_read_only_tracked("ro-enter", "SELECT 1", 10, 60s); });
         provider_->set_read_only_seam_for_tests(nullptr);
         cancel.join();
         return e;
       },
       ErrorCode::QUERY_002},
      {"past its time limit",
       [&] { return error_of([&] { provider_->execute_read_only(kLongQuery, 10, 50ms); }); }, ErrorCode::QUERY_006},
      {"refused by SQLite",
       [&] { return error_of([&] { provider_->execute_read_only("SELECT * FROM no_such_table", 10, 60s); }); },
       ErrorCode::QUERY_001},
      {"a write refused by query_only",
       [&] { return error_of([&] { provider_->execute_read_only("INSERT INTO notes VALUES ('x')", 10, 60s); }); },
       ErrorCode::QUERY_001},
      {"thrown out of mid-way",
       [&] {
         provider_->set_read_only_seam_for_tests([](Point point) {
           if (point == Point::Running) throw std::runtime_error("stopped mid-way");
         });
         auto e = error_of([&] { provider_->execute_read_only_tracked("ro-throw", "SELECT 1", 10, 60s); });
         provider_->set_read_only_seam_for_tests(nullptr);
         return e;
       },
       ErrorCode::QUERY_001},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lib::AppError e = c.run();
    EXPECT_TRUE(e.is(c.code)) << e.to_string();
    const std::string note = std::string("after ") + c.name;
    EXPECT_NO_THROW(provider_->execute_write("INSERT INTO notes VALUES (?1)", domain::ParamList{note}));
    expected.push_back(note);
    EXPECT_EQ(stored_notes(path()), expected);
    EXPECT_EQ(read("PRAGMA query_only").rows.at(0).at(0), domain::JsonValue("0"));
  }
}

// A run whose connection could not leave read-only mode closes that connection:
// the next write is refused with the reason instead of running on it, and a new
// connect takes writes again.
TEST_F(SqliteFileTest, AConnectionThatCannotLeaveReadOnlyModeIsClosed) {
  using Point = SqliteProvider::ReadOnlySeamPoint;
  write("CREATE TABLE notes (note TEXT)");
  provider_->set_read_only_seam_for_tests([](Point point) {
    if (point == Point::Leaving) throw std::runtime_error("out of memory");
  });
  auto e = error_of([&] { provider_->execute_read_only("SELECT 1", 10, 60s); });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_001));
  EXPECT_EQ(e.message(), "Could not leave read-only mode: out of memory; the connection was closed");
  EXPECT_FALSE(provider_->is_connected());
  e = error_of([&] { provider_->execute_write("INSERT INTO notes VALUES ('lost')", {}); });
  EXPECT_TRUE(e.is(ErrorCode::CONN_008));
  EXPECT_EQ(e.message(),
            "Not connected to database: the connection was closed after it could not leave read-only mode (out of "
            "memory); connect again");
  EXPECT_TRUE(stored_notes(path()).empty());

  provider_->set_read_only_seam_for_tests(nullptr);
  provider_->connect(url());
  provider_->execute_write("INSERT INTO notes VALUES ('kept')", {});
  EXPECT_EQ(stored_notes(path()), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
