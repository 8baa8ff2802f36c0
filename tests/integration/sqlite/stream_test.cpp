/*
 * Checks streamed reads: page sizes, page contents, failures, cancellation and how far SQLite may
 * run ahead of the consumer. execute_read_streaming() passes each page to a callback and returns
 * once the stream has ended; an error thrown by the callback reaches the caller. A run given an id
 * can be stopped through cancel_query() from another thread. The last test counts rows inside
 * SQLite itself and compares them with the rows received.
 */
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "sqlite_fixture.h"

namespace quorvelin::providers::sqlite {
namespace {

using domain::QueryResult;
using lib::ErrorCode;

// Records sizes in order of arrival, including an empty last page. The run has no id, so it cannot
// be cancelled by one.
std::vector<std::size_t> page_sizes(SqliteProvider& provider, const std::string& sql, std::size_t chunk) {
  std::vector<std::size_t> sizes;
  provider.execute_read_streaming(sql, {}, chunk, [&](const QueryResult& page) { sizes.push_back(page.rows.size()); },
                                  std::nullopt);
  return sizes;
}

TEST_F(SqliteFileTest, StreamedPagesGrowFromSmallFirstPagesToTheChunkSize) {
  make_numbers("t", 500);
  struct Case {
    std::string sql;
    std::size_t chunk;
    std::vector<std::size_t> sizes;
  };
  // Pages aim for 25 rows, then 100, then the chunk size, each capped by the chunk, and a page
  // below its target ends the stream. So 500 rows give 25 + 100 + 375, while 125 rows fill two
  // pages exactly and need an empty third. A chunk of 0 acts as 1, and an empty result still sends
  // one page.
  std::vector<Case> cases = {
      {"SELECT * FROM t", 1000, {25, 100, 375}},
      {"SELECT * FROM t WHERE id <= 125", 1000, {25, 100, 0}},
      {"SELECT * FROM t WHERE id <= 35", 10, {10, 10, 10, 5}},
      {"SELECT * FROM t WHERE id <= 3", 0, {1, 1, 1, 0}},
      {"SELECT * FROM t WHERE id < 0", 100, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(page_sizes(*provider_, c.sql, c.chunk), c.sizes);
  }
}

TEST_F(SqliteFileTest, StreamedPagesCarryColumnsAndLeaveTheKeysToTheService) {
  write("CREATE TABLE nokey (v TEXT)");
  write("INSERT INTO nokey VALUES ('a'), ('b'), ('c')");
  std::vector<QueryResult> pages;
  provider_->execute_read_streaming("SELECT v FROM nokey", {}, 2, [&](const QueryResult& p) { pages.push_back(p); },
                                    std::nullopt);
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& p : pages) {
    ASSERT_EQ(p.columns.size(), 1u);
    EXPECT_EQ(p.columns[0].name, "v");
    // The total is the page's own row count, not that of the stream so far.
    EXPECT_EQ(p.total_rows, p.rows.size());
  }
  EXPECT_EQ(pages[0].rows.to_json(), domain::JsonValue::parse(R"([["a"], ["b"]])"));
  EXPECT_EQ(pages[1].rows.to_json(), domain::JsonValue::parse(R"([["c"]])"));
  for (const auto& p : pages) EXPECT_TRUE(p.row_keys.empty()) << "keyed once, by the stream's reader";
}

TEST_F(SqliteFileTest, StreamFailuresEndTheStream) {
  int pages = 0;
  auto e = error_of([&] {
    provider_->execute_read_streaming("SELECT * FROM missing", {}, 10, [&](const QueryResult&) { ++pages; },
                                      std::nullopt);
  });
  // The statement fails to prepare, so the callback never runs.
  EXPECT_EQ(pages, 0);
  EXPECT_TRUE(e.is(ErrorCode::QUERY_001));
  EXPECT_EQ(e.message(), "Failed to prepare query: no such table: missing");

  make_numbers("t", 1000);
  e = error_of([&] {
    provider_->execute_read_streaming("SELECT * FROM t", {}, 10,
                                      [&](const QueryResult&) { throw lib::AppError(ErrorCode::SYS_009, "sink gone"); },
                                      std::string("q"));
  });
  // The callback's own error arrives without a query prefix.
  EXPECT_EQ(e.message(), "sink gone");
  // The abandoned run gives the connection back and leaves no registration.
  EXPECT_EQ(read("SELECT count(*) FROM t").rows.at(0).at(0), "1000");
  EXPECT_EQ(provider_->cancel_query("q"), domain::CancelOutcome::not_tracked());
}

TEST_F(SqliteFileTest, CancelStopsAStreamAfterItsFirstPages) {
  std::vector<std::size_t> pages;
  std::thread cancel;
  auto e = error_of([&] {
    // The recursion has no end condition, so the stream cannot finish by itself.
    provider_->execute_read_streaming(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", {}, 1000,
        [&](const QueryResult& page) {
          pages.push_back(page.rows.size());
          // The size equals 3 just once, so only one thread is started.
          if (pages.size() == 3) cancel = std::thread([&] { provider_->cancel_query("run"); });
        },
        std::string("run"));
  });
  // The thread must be joined before it is destroyed, or std::thread would terminate the program.
  cancel.join();
  EXPECT_TRUE(e.is(ErrorCode::QUERY_002));
  // More pages may arrive between the request and the moment it takes effect.
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(pages[0], 25u);
  EXPECT_EQ(pages[1], 100u);
}

// Counts the rows SQLite has produced for a statement that calls qv_seen(x).
std::atomic<std::int64_t> g_rows_seen{0};

// Returns its argument unchanged, so the query's ids stay as they were. Relaxed order is enough
// because only the count itself is read.
void seen(sqlite3_context* context, int, sqlite3_value** argv) {
  g_rows_seen.fetch_add(1, std::memory_order_relaxed);
  sqlite3_result_value(context, argv[0]);
}

int register_seen(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "qv_seen", 1, SQLITE_UTF8, nullptr, &seen, nullptr, nullptr);
}

TEST_F(SqliteFileTest, StreamingALargeTableHoldsAtMostAFewPagesAtOnce) {
  constexpr int kRows = 200000;
  constexpr std::size_t kChunk = 1000;
  make_numbers("big", kRows);
  // An automatic extension runs only for connections opened afterwards. The fixture's provider is
  // already connected and lacks qv_seen, hence the second one.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&register_seen));
  auto provider = make_provider();
  provider->connect(url());
  g_rows_seen = 0;
  std::size_t received = 0, pages = 0, largest_page = 0, most_ahead = 0;
  bool waited = false;
  provider->execute_read_streaming(
      "SELECT qv_seen(id), name, value FROM big", {}, kChunk,
      [&](const QueryResult& page) {
        received += page.rows.size();
        ++pages;
        largest_page = std::max(largest_page, page.rows.size());
        if (pages == 5 && !waited) {
          // Let the worker run ahead as far as it may: it must stop once the
          // channel is full, two pages beyond this one plus the batch it fills.
          auto start = std::chrono::steady_clock::now();
          // At page 5, 25 + 100 + 3 * 1000 = 3125 rows have arrived, so this waits for 5125
          // produced rows, or 30 seconds at most.
          while (g_rows_seen.load() < static_cast<std::int64_t>(received + 2 * kChunk) &&
                 std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
            std::this_thread::yield();
          }
          waited = true;
        }
        // Each received row was counted before it was sent, so the subtraction cannot wrap.
        std::size_t ahead = static_cast<std::size_t>(g_rows_seen.load()) - received;
        most_ahead = std::max(most_ahead, ahead);
      },
      std::nullopt);
  // The registration is process-wide and would otherwise reach connections opened by later tests.
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&register_seen));
  EXPECT_EQ(received, static_cast<std::size_t>(kRows));
  EXPECT_EQ(largest_page, kChunk);
  // Rounds up: the 199875 rows after the first two pages need 200 more, 202 in all.
  EXPECT_EQ(pages, 2 + (kRows - 125 + kChunk - 1) / kChunk);
  // Shows that the worker really ran ahead; without it the upper limit could hold trivially.
  EXPECT_GE(most_ahead, 2 * kChunk);
  // Two queued pages and the batch being filled, never the whole result.
  EXPECT_LE(most_ahead, 3 * kChunk);
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
