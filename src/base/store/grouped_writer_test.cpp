#include "base/store/grouped_writer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/error/app_error.h"
#include "support/test_env.h"

namespace quorvelin::lib {
namespace {

using testing::TempDir;

// A store file with a parent table and a child whose key is only checked at
// commit, so one piece of work can make the whole commit fail.
std::shared_ptr<StoreConnection> open_fixture(const TempDir& dir) {
  auto store = open_store((dir / "store.db").string());
  auto guard = store->lock();
  std::string error;
  EXPECT_EQ(exec_batch(guard.db(),
                       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE rows (id INTEGER PRIMARY KEY AUTOINCREMENT, who TEXT NOT NULL, seq INTEGER,"
                       " UNIQUE (who, seq));"
                       "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER"
                       " REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);",
                       error),
            SQLITE_OK)
      << error;
  return store;
}

std::int64_t insert(const StoreConnection::Guard& guard, const std::string& who, std::int64_t seq) {
  Statement st(guard.db(), "INSERT INTO rows (who, seq) VALUES (?1, ?2) RETURNING id");
  st.bind(1, who).bind(2, seq);
  if (!st.step()) throw AppError(ErrorCode::SYS_004, "no id");
  const auto id = st.column_int64(0);
  st.run();
  return id;
}

std::int64_t count(StoreConnection& store, const std::string& where = "1") {
  auto guard = store.lock();
  Statement st(guard.db(), "SELECT COUNT(*) FROM rows WHERE " + where);
  st.step();
  return st.column_int64(0);
}

void wait_until(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the writer never got there";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(GroupedWriter, ConcurrentWritersAllLandInTheirOwnOrderAndShareCommits) {
  TempDir dir;
  auto store = open_fixture(dir);
  GroupedWriter writer(store);
  constexpr int kThreads = 16;
  constexpr int kRows = 40;
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        ids[t].push_back(writer.write([&](const StoreConnection::Guard& g) { return insert(g, std::to_string(t), i); }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count(*store), kThreads * kRows);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ids[t].size(), static_cast<std::size_t>(kRows));
    for (int i = 1; i < kRows; ++i) EXPECT_LT(ids[t][i - 1], ids[t][i]) << "thread " << t << " row " << i;
    // The id each caller was answered is the row it wrote.
    auto guard = store->lock();
    Statement st(guard.db(), "SELECT who, seq FROM rows WHERE id = ?1");
    st.bind(1, ids[t][kRows - 1]);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), std::to_string(t));
    EXPECT_EQ(st.column_int64(1), kRows - 1);
  }
  EXPECT_LT(writer.batches_committed(), static_cast<std::uint64_t>(kThreads * kRows))
      << "callers waiting together should have shared commits";
}

// One batch held open by its first piece of work while the rest queue behind it,
// so the second batch's make-up is known.
struct HeldBatch {
  GroupedWriter& writer;
  std::latch entered{1};
  std::latch release{1};
  std::future<int> first;

  explicit HeldBatch(GroupedWriter& w) : writer(w) {
    first = std::async(std::launch::async, [this] {
      return writer.write([this](const StoreConnection::Guard& g) {
        insert(g, "first", 0);
        entered.count_down();
        release.wait();
        return 1;
      });
    });
    entered.wait();
  }
};

struct BatchCase {
  const char* name;
  // The statement the odd one of five queued writes runs.
  const char* odd_statement;
  std::int64_t rows_landed;  // of the five
  std::optional<ErrorCode> others_error;
  ErrorCode odd_error;
};

class GroupedWriterBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(GroupedWriterBatch, AFailingPieceFailsAloneAFailingCommitFailsItsBatch) {
  const auto& c = GetParam();
  TempDir dir;
  auto store = open_fixture(dir);
  GroupedWriter writer(store);
  HeldBatch held(writer);
  std::vector<std::future<void>> writes;
  for (int i = 0; i < 5; ++i) {
    writes.push_back(std::async(std::launch::async, [&, i] {
      writer.write([&, i](const StoreConnection::Guard& g) {
        if (i == 2) {
          std::string error;
          if (exec_batch(g.db(), c.odd_statement, error) != SQLITE_OK) throw AppError(ErrorCode::SYS_004, error);
        } else {
          insert(g, "queued", i);
        }
      });
    }));
    wait_until([&] { return writer.queued() == static_cast<std::size_t>(i + 1); });
  }
  held.release.count_down();
  EXPECT_EQ(held.first.get(), 1);
  for (int i = 0; i < 5; ++i) {
    std::optional<ErrorCode> got;
    try {
      writes[i].get();
    } catch (const AppError& e) {
      got = error_code_from_str(e.code());
    }
    if (i == 2) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.odd_error) << c.name;
    } else {
      EXPECT_EQ(got, c.others_error) << c.name << " write " << i;
    }
  }
  EXPECT_EQ(count(*store, "who = 'queued'"), c.rows_landed) << c.name;
  EXPECT_EQ(count(*store, "who = 'first'"), 1) << "the earlier batch stays committed";
  // The writer carries on after a failed batch.
  EXPECT_GT(writer.write([](const StoreConnection::Guard& g) { return insert(g, "after", 0); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupedWriterBatch,
    ::testing::Values(
        // A duplicate key is refused at once: only that write is rolled back.
        BatchCase{"own error", "INSERT INTO rows (who, seq) VALUES ('queued', 1)", 4, std::nullopt, ErrorCode::SYS_004},
        // A dangling deferred key passes the statement and fails the COMMIT.
        BatchCase{"failed commit", "INSERT INTO child (id, parent_id) VALUES (1, 99)", 0, ErrorCode::TX_003,
                  ErrorCode::TX_003}),
    [](const auto& info) { return info.index == 0 ? std::string("OwnError") : std::string("FailedCommit"); });

// A write handed in for later returns while the store is held by another batch,
// and hears how its own work ended only once its batch settled.
TEST(GroupedWriter, WriteLaterReturnsAtOnceAndReportsItsBatchOnceSettled) {
  TempDir dir;
  auto store = open_fixture(dir);
  GroupedWriter writer(store);
  HeldBatch held(writer);
  struct Report {
    std::promise<std::string> heard;  // "" when committed, else the error's code
    std::future<std::string> told = heard.get_future();
    std::int64_t rows_seen = -1;
  };
  std::vector<std::unique_ptr<Report>> reports;
  const auto later = [&](const char* statement) {
    auto report = std::make_unique<Report>();
    Report* r = report.get();
    reports.push_back(std::move(report));
    auto handing_in = std::async(std::launch::async, [&, r, statement] {
      writer.write_later(
          [statement](const StoreConnection::Guard& g) {
            std::string error;
            if (exec_batch(g.db(), statement, error) != SQLITE_OK) throw AppError(ErrorCode::SYS_004, error);
          },
          [&, r](std::exception_ptr error) {
            r->rows_seen = count(*store, "who = 'later'");  // outside the store's lock, after the commit
            std::string code;
            if (error) {
              try {
                std::rethrow_exception(error);
              } catch (const AppError& e) {
                code = e.code();
              }
            }
            r->heard.set_value(code);
          });
    });
    ASSERT_EQ(handing_in.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "write_later waited for the held batch";
  };
  later("INSERT INTO rows (who, seq) VALUES ('later', 1)");
  later("INSERT INTO rows (who, seq) VALUES ('later', 1)");  // the same key: refused alone
  later("INSERT INTO rows (who, seq) VALUES ('later', 2)");
  ASSERT_EQ(reports.size(), 3u);
  for (auto& r : reports) {
    EXPECT_EQ(r->told.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "reported before its batch ran";
  }
  held.release.count_down();
  EXPECT_EQ(held.first.get(), 1);
  const std::vector<std::string> codes = {reports[0]->told.get(), reports[1]->told.get(), reports[2]->told.get()};
  EXPECT_EQ(codes, (std::vector<std::string>{"", "SYS_004", ""}));
  for (auto& r : reports) EXPECT_EQ(r->rows_seen, 2) << "the report came before the commit";
}

int cache_bytes(StoreConnection& store) {
  auto guard = store.lock();
  int used = 0, high = 0;
  sqlite3_db_status(guard.db(), SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0);
  return used;
}

// A burst fills the connection's page cache; once the writer has had nothing to
// do for its quiet time the cache is handed back, once per burst, and the next
// writes work as before.
TEST(GroupedWriter, TheQuietAfterABurstGivesTheCacheBackOnce) {
  TempDir dir;
  auto store = open_fixture(dir);
  GroupedWriter writer(store, std::chrono::milliseconds(100));
  const std::string wide(2000, 'w');
  auto burst = [&](int from) {
    for (int i = from; i < from + 400; ++i) {
      writer.write_later([&, i](const StoreConnection::Guard& g) { insert(g, wide + std::to_string(i), i); }, {});
    }
    writer.write([](const StoreConnection::Guard&) {});
  };
  burst(0);
  // 400 rows of 2 KB: far more than SQLite keeps in a fresh connection's cache.
  const int filled = cache_bytes(*store);
  EXPECT_GT(filled, 400 * 1024);
  wait_until([&] { return writer.releases() == 1; });
  EXPECT_LT(cache_bytes(*store), filled / 4);
  // Nothing more written: no more releases.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(writer.releases(), 1u);
  burst(400);
  EXPECT_EQ(count(*store), 800);
  wait_until([&] { return writer.releases() == 2; });
}

TEST(GroupedWriter, StopCommitsWhatIsQueuedAndLaterWritesStillLand) {
  TempDir dir;
  auto store = open_fixture(dir);
  auto writer = std::make_unique<GroupedWriter>(store);
  std::vector<std::future<std::int64_t>> writes;
  {
    HeldBatch held(*writer);
    for (int i = 0; i < 8; ++i) {
      writes.push_back(std::async(std::launch::async, [&, i] {
        return writer->write([i](const StoreConnection::Guard& g) { return insert(g, "queued", i); });
      }));
    }
    wait_until([&] { return writer->queued() == 8; });
    auto stopping = std::async(std::launch::async, [&] { writer->stop(); });
    held.release.count_down();
    stopping.get();
    held.first.get();
  }
  for (auto& w : writes) EXPECT_GT(w.get(), 0);
  EXPECT_EQ(count(*store, "who = 'queued'"), 8);
  EXPECT_GT(writer->write([](const StoreConnection::Guard& g) { return insert(g, "late", 0); }), 0);
  EXPECT_EQ(count(*store, "who = 'late'"), 1);
  writer.reset();
}

}  // namespace
}  // namespace quorvelin::lib
