// Parser throughput on large scripts. Run: build/bench/bench/sqlparse_bench
// (configure with -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release).
#include <benchmark/benchmark.h>

#include <string>

#include "sqlparse/sqlparse.h"

namespace {

// A script shaped like a pg_dump --inserts of a pgbench database at scale 1:
// session settings, DDL, 100000 account rows and the smaller tables.
std::string pgbench_dump() {
  std::string s =
      "SET statement_timeout = 0;\nSET lock_timeout = 0;\nSET client_encoding = 'UTF8';\n"
      "SET standard_conforming_strings = on;\n"
      "SELECT pg_catalog.set_config('search_path', '', false);\n"
      "SET default_tablespace = '';\nSET default_table_access_method = heap;\n"
      "CREATE TABLE public.pgbench_accounts (\n    aid integer NOT NULL,\n    bid integer,\n"
      "    abalance integer,\n    filler character(84)\n)\nWITH (fillfactor='100');\n"
      "ALTER TABLE public.pgbench_accounts OWNER TO postgres;\n"
      "CREATE TABLE public.pgbench_branches (\n    bid integer NOT NULL,\n    bbalance integer,\n"
      "    filler character(88)\n)\nWITH (fillfactor='100');\n"
      "CREATE TABLE public.pgbench_history (\n    tid integer,\n    bid integer,\n    aid integer,\n"
      "    delta integer,\n    mtime timestamp without time zone,\n    filler character(22)\n);\n"
      "CREATE TABLE public.pgbench_tellers (\n    tid integer NOT NULL,\n    bid integer,\n"
      "    tbalance integer,\n    filler character(84)\n)\nWITH (fillfactor='100');\n";
  // 84 spaces fill the character(84) column to its full width. An account line is 141 bytes plus
  // the digits of its id, from 142 bytes for id 1 to 147 for id 100000, so these rows make up
  // about 14.6 million bytes and dominate the measurement.
  const std::string filler(84, ' ');
  for (int i = 1; i <= 100000; ++i)
    s += "INSERT INTO public.pgbench_accounts VALUES (" + std::to_string(i) + ", 1, 0, '" + filler + "');\n";
  // One branch and ten tellers go with 100000 accounts at pgbench scale 1. The history table gets
  // no rows, as after a fresh initialisation.
  s += "INSERT INTO public.pgbench_branches VALUES (1, 0, NULL);\n";
  for (int i = 1; i <= 10; ++i)
    s += "INSERT INTO public.pgbench_tellers VALUES (" + std::to_string(i) + ", 1, 0, NULL);\n";
  // The keys follow the rows, the order pg_dump uses so that indexes are built after loading.
  s += "ALTER TABLE ONLY public.pgbench_accounts\n    ADD CONSTRAINT pgbench_accounts_pkey PRIMARY KEY (aid);\n"
       "ALTER TABLE ONLY public.pgbench_branches\n    ADD CONSTRAINT pgbench_branches_pkey PRIMARY KEY (bid);\n";
  return s;
}

// Query-heavy text: joins, CTEs, window functions, CASE, subqueries, casts.
std::string query_script(bool mysql = false) {
  // A single statement that ends in a semicolon and a newline, so that copies can be joined into
  // one valid script.
  std::string q =
      "WITH recent AS (SELECT h.aid, sum(h.delta) AS total, max(h.mtime) AS last_seen FROM pgbench_history h "
      "WHERE h.mtime > now() - INTERVAL '7 days' GROUP BY h.aid) "
      "SELECT a.aid, a.abalance, r.total, CASE WHEN r.total > 1000 THEN 'high' WHEN r.total > 0 THEN 'mid' "
      "ELSE 'low' END AS band, rank() OVER (PARTITION BY a.bid ORDER BY a.abalance DESC) AS rnk, "
      "coalesce(t.tbalance, 0)::numeric(12, 2) AS teller_balance "
      "FROM pgbench_accounts a JOIN recent r ON r.aid = a.aid LEFT JOIN pgbench_tellers t ON t.bid = a.bid "
      "WHERE a.bid IN (SELECT bid FROM pgbench_branches WHERE bbalance >= 0) AND a.filler LIKE '%x%' "
      "AND EXISTS (SELECT 1 FROM pgbench_history x WHERE x.aid = a.aid) ORDER BY rnk, a.aid LIMIT 100;\n";
  // MySQL writes an interval as a number and a bare unit, and has no :: cast. The searches look
  // for the exact PostgreSQL text, so an edit to the query must be repeated here: when find has no
  // match, replace throws std::out_of_range.
  if (mysql) {
    q.replace(q.find("INTERVAL '7 days'"), 17, "INTERVAL 7 DAY");
    q.replace(q.find("coalesce(t.tbalance, 0)::numeric(12, 2)"), 40, "CAST(coalesce(t.tbalance, 0) AS DECIMAL(12, 2))");
  }
  // Only whole copies are appended, so no statement is cut off. The result is at least 8 MiB and
  // exceeds that by less than one copy.
  std::string s;
  while (s.size() < 8u * 1024 * 1024) s += q;
  return s;
}

// Shared by the parse benchmarks. The text is parsed from the start in each iteration, and the
// result is destroyed inside the loop, so freeing it counts towards the time.
void run(benchmark::State& state, const std::string& text, sqlparse::Dialect dialect) {
  for (auto _ : state) {
    auto result = sqlparse::parse(text, dialect);
    if (!result) {
      // SkipWithError marks the run as failed but does not leave the loop, hence the break. It
      // also keeps value() from being reached on a failed result.
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    // Makes the result observable, so the optimiser can't drop the parse as unused work.
    benchmark::DoNotOptimize(result.value().data());
  }
  // Both factors are widened to 64 bits before the multiplication: 300 passes over 14.6 million
  // bytes already exceed 32 bits.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  // This counter is the size of the input in units of 1024 * 1024 bytes, not a rate.
  state.counters["MB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}

void BM_ParsePgbenchDump(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count. The text is built once, before the timed loop starts.
  static const std::string text = pgbench_dump();
  run(state, text, sqlparse::Dialect::PostgreSql);
}
BENCHMARK(BM_ParsePgbenchDump)->Unit(benchmark::kMillisecond);

void BM_ParseQueryScript(benchmark::State& state) {
  static const std::string text = query_script();
  run(state, text, sqlparse::Dialect::PostgreSql);
}
BENCHMARK(BM_ParseQueryScript)->Unit(benchmark::kMillisecond);

// The same query shape in the other dialect, so its rate can be set beside that of
// BM_ParseQueryScript. It keeps its own static text, since the two rewritten expressions differ.
void BM_ParseQueryScriptMySql(benchmark::State& state) {
  static const std::string text = query_script(true);
  run(state, text, sqlparse::Dialect::MySql);
}
BENCHMARK(BM_ParseQueryScriptMySql)->Unit(benchmark::kMillisecond);

// Takes the same text as BM_ParseQueryScript but stops at the tokens, so the two rates can be
// compared directly. Passing ok() on keeps the call from being optimised away.
void BM_TokenizeQueryScript(benchmark::State& state) {
  static const std::string text = query_script();
  for (auto _ : state) {
    auto tokens = sqlparse::tokenize(text, sqlparse::Dialect::PostgreSql);
    benchmark::DoNotOptimize(tokens.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TokenizeQueryScript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
