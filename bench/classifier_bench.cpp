// Statement checks: classify typical statements and one 64 KiB statement per
// dialect, and in the same run parse the PostgreSQL texts with libpg_query and
// the SQLite texts with sqlite3_prepare_v2, as the engines' own yardsticks.
// Compare BM_Classify/<dialect> with BM_PgQueryParse and BM_SqlitePrepare.
// Run: build/bench/bench/classifier_bench (configure with -DQV_BUILD_BENCH=ON
// -DCMAKE_BUILD_TYPE=Release).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "services/assistant/dialects/statement_classifier.h"

#ifdef QV_HAVE_PG_QUERY
#include <pg_query.h>
#endif

namespace {

namespace dialects = quorvelin::services::assistant::dialects;
using quorvelin::domain::DatabaseType;

// The list is built on the first call and returned by reference, so later calls in the timed loops
// copy no strings. The pointers that pg_query takes into it stay valid for the same reason.
const std::vector<std::string>& typical() {
  static const std::vector<std::string> texts{
      "SELECT a, b FROM t WHERE a > 10 ORDER BY b LIMIT 100",
      "SELECT c.name, count(*) AS n FROM customers c JOIN orders o ON o.customer_id = c.id "
      "WHERE o.created_at > '2026-01-01' GROUP BY c.name HAVING count(*) > 5 ORDER BY n DESC LIMIT 20",
      "WITH recent AS (SELECT customer_id, max(created_at) AS last FROM orders GROUP BY customer_id) "
      "SELECT c.id, r.last FROM customers c LEFT JOIN recent r ON r.customer_id = c.id WHERE c.id IN "
      "(SELECT customer_id FROM orders WHERE total > 100)",
      "SELECT id, CASE WHEN total > 100 THEN 'big' ELSE 'small' END AS size, coalesce(note, '') FROM orders "
      "WHERE status IN ('open', 'paid') AND total BETWEEN 1 AND 1000",
      "INSERT INTO t (a, b) VALUES (1, 'x')",
  };
  return texts;
}

// One statement of 64 KiB: a wide projection over a long IN list.
std::string big_statement() {
  std::string s = "SELECT a, b FROM t WHERE a IN (";
  // The loop stops by length, not by count: it adds "0, ", "1, ", "2, " until the text reaches
  // 65536 bytes. The finished statement is therefore slightly longer than 64 KiB.
  for (int i = 0; s.size() < 64 * 1024; ++i) s += std::to_string(i) + ", ";
  // The last 0 follows the trailing comma and completes the list, so the statement stays well
  // formed.
  s += "0) AND b <> 'x' ORDER BY a";
  return s;
}

// One iteration covers either the large statement or all five typical ones, so the small figures
// are times for the set and not for one statement. The large text is built once, before the timed
// loop, and shared by the dialects.
void classify(benchmark::State& state, DatabaseType type, bool big) {
  static const std::string large = big_statement();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // The classifier is fetched inside the loop, so its cost is part of every iteration.
    auto classifier = dialects::classifier_for(type);
    if (big) {
      auto v = classifier->classify(large);
      // Marks the result as used, so the compiler cannot drop the call.
      benchmark::DoNotOptimize(v.kind);
      bytes += static_cast<std::int64_t>(large.size());
    } else {
      for (const auto& text : typical()) {
        auto v = classifier->classify(text);
        benchmark::DoNotOptimize(v.kind);
        bytes += static_cast<std::int64_t>(text.size());
      }
    }
  }
  // The library expects the total over all iterations and divides by the time itself to give a
  // byte rate.
  state.SetBytesProcessed(bytes);
}

// The first argument only names the benchmarks and the second is the enum member.
// QV_CLASSIFY(Postgres, Postgresql) registers BM_Classify_Postgres and BM_Classify64K_Postgres.
#define QV_CLASSIFY(name, type)                                                                  \
  void BM_Classify_##name(benchmark::State& s) { classify(s, DatabaseType::type, false); }       \
  BENCHMARK(BM_Classify_##name);                                                                  \
  void BM_Classify64K_##name(benchmark::State& s) { classify(s, DatabaseType::type, true); }     \
  BENCHMARK(BM_Classify64K_##name)->Unit(benchmark::kMicrosecond);

QV_CLASSIFY(Postgres, Postgresql)
QV_CLASSIFY(Mysql, Mysql)
QV_CLASSIFY(Sqlite, Sqlite)
QV_CLASSIFY(Mssql, Mssql)
QV_CLASSIFY(Clickhouse, Clickhouse)
QV_CLASSIFY(Oracle, Oracle)

#ifdef QV_HAVE_PG_QUERY
void pg_query(benchmark::State& state, bool big) {
  static const std::string large = big_statement();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // Both branches yield a temporary vector that lives until the loop ends. It holds pointers to
    // static strings, so the texts are not copied, though building the vector is part of the
    // timing.
    for (const std::string* text : big ? std::vector<const std::string*>{&large} : [] {
           std::vector<const std::string*> v;
           for (const auto& t : typical()) v.push_back(&t);
           return v;
         }()) {
      PgQueryParseResult r = pg_query_parse(text->c_str());
      benchmark::DoNotOptimize(r.parse_tree);
      // The parse result is owned by the caller and must be freed for each text. Its cost is
      // inside the measurement.
      pg_query_free_parse_result(r);
      bytes += static_cast<std::int64_t>(text->size());
    }
  }
  state.SetBytesProcessed(bytes);
}
void BM_PgQueryParse(benchmark::State& s) { pg_query(s, false); }
BENCHMARK(BM_PgQueryParse);
void BM_PgQueryParse64K(benchmark::State& s) { pg_query(s, true); }
BENCHMARK(BM_PgQueryParse64K)->Unit(benchmark::kMicrosecond);
#endif

void sqlite_prepare(benchmark::State& state, bool big) {
  static const std::string large = big_statement();
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // Preparing a statement resolves table and column names, so every name used in the texts must
  // exist here. A new text with another table or column needs it added, or the prepare would stop
  // early with an error.
  sqlite3_exec(db,
               "CREATE TABLE t (a, b); CREATE TABLE customers (id, name); "
               "CREATE TABLE orders (id, customer_id, created_at, total, status, note)",
               nullptr, nullptr, nullptr);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto run = [&](const std::string& text) {
      sqlite3_stmt* stmt = nullptr;
      // The statement is compiled but not stepped, so the INSERT adds no row and each iteration
      // meets the same empty tables.
      sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
      benchmark::DoNotOptimize(stmt);
      sqlite3_finalize(stmt);
      bytes += static_cast<std::int64_t>(text.size());
    };
    if (big) {
      run(large);
    } else {
      for (const auto& t : typical()) run(t);
    }
  }
  state.SetBytesProcessed(bytes);
  // sqlite3_close refuses while statements are open. Each one was finalised in run, so the handle
  // can close here.
  sqlite3_close(db);
}
void BM_SqlitePrepare(benchmark::State& s) { sqlite_prepare(s, false); }
BENCHMARK(BM_SqlitePrepare);
void BM_SqlitePrepare64K(benchmark::State& s) { sqlite_prepare(s, true); }
BENCHMARK(BM_SqlitePrepare64K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
