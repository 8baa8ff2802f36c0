// The statement tool's read path by hand: execute_statement with limit 1000 on
// a 100,000-row SQLite table (the read-only runner and the size cap included)
// against `sqlite3 -json` reading the same 1000 rows, and the size cap on a
// 10,000-row answer against one compact serialisation of it.
// With a PostgreSQL URL it also runs the same read on a 100,000-row table there
// through the engine's read-only mode, against `psql -At -c` (the table is made
// and dropped by the bench).
// Run by hand on a Release build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON
//         -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF
//   ninja -C build/bench assistant_tools_bench
//   ./build/bench/bench/assistant_tools_bench [runs] [postgresql://...]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/store/migrations.h"
#include "base/store/storage.h"
#include "domain/events/app_event.h"
#include "providers/database/factory/builtin_engines.h"
#include "providers/database/utils/column_registry.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/query_tracker.h"
#include "services/assistant/tools/registry.h"
#include "services/assistant/tools/sql_ports.h"
#include "services/assistant/validators/byte_cap.h"
#include "services/database/database_service.h"

namespace {

using namespace quorvelin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace tools = services::assistant::tools;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The kernel keeps this as a high-water mark for the whole process. It does not go down, so the
// place of each call decides which work the figure includes.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // The count must be positive, because every average below divides by it.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const fs::path dir = fs::temp_directory_path() / ("qv-tools-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "data.db").string();
  // The recursive query counts from 1 to 100000, so row 3 is (3, 'name 3', 1.5). The sqlite3
  // command finishes before the pool opens the file, so the whole table is there for the first
  // read.
  const std::string fill = "sqlite3 " + file +
                           " \"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL);"
                           " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
                           " INSERT INTO t SELECT i, 'name ' || i, i * 0.5 FROM n;\"";
  if (std::system(fill.c_str()) != 0) return 1;

  // The application's own store lives in memory, apart from the data file under test. What the
  // migrations print goes to a string stream and stays out of the results.
  auto store = lib::open_store(":memory:");
  std::ostringstream quiet;
  lib::run_migrations(*store, quiet);
  auto storage = std::make_shared<lib::Storage>(store, nullptr);
  auto factory = std::make_shared<providers::ProviderFactory>();
  providers::register_builtin_engines(*factory);
  auto pool = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{});
  auto tracker = std::make_shared<providers::QueryTracker>();
  tracker->set_pool(pool);
  auto database = std::make_shared<services::database::DatabaseService>(services::database::DatabaseServiceDeps{
      pool, std::make_shared<providers::ColumnRegistry>(), storage, nullptr, tracker,
      std::make_shared<domain::EventHandle>(nullptr)});
  // The id given here is the one the tool context names below. That is how the call is tied to
  // this file.
  pool->connect("c1", "sqlite://" + file, tools::Json::object(), std::nullopt, domain::DatabaseType::Sqlite,
                std::nullopt, nullptr);
  tools::ToolServices ports{database, nullptr, nullptr, tracker};
  tools::ToolContext context;
  context.connection_id = "c1";
  // The runner works over the same database service and tracker that were wired to the pool above.
  context.runner = std::make_shared<tools::DatabaseRunner>(ports);
  context.database_type = domain::DatabaseType::Sqlite;
  auto tool = tools::all_tools().find("execute_statement");
  const std::string statement = "SELECT id, name, score FROM t ORDER BY id";
  // The statement carries no LIMIT of its own. The tool gets the limit as a separate argument,
  // while the command-line side has LIMIT 1000 appended to the same text.
  const tools::Json arguments{{"statement", statement}, {"limit", 1000}};

  std::size_t bytes = 0;
  auto start = Clock::now();
  // The timed part includes turning the answer into JSON text, as sqlite3 -json also prints text.
  // std::get throws if the content holds anything but JSON, so such an answer ends the run and is
  // not counted.
  for (int i = 0; i < runs; ++i) bytes += std::get<tools::Json>(tool->execute(arguments, context).content).dump().size();
  const double ours = seconds_since(start) / runs;
  // Read before the other parts run, so the PostgreSQL read and the 10,000-row answer do not count
  // towards this peak.
  const long our_peak = peak_kib();

  // Each round of this command starts a shell and a sqlite3 process and opens the file again,
  // while the tool reuses a pooled connection. Keep that in mind when reading the ratio.
  const std::string cli = "sqlite3 -json " + file + " \"" + statement + " LIMIT 1000\" > /dev/null";
  start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (std::system(cli.c_str()) != 0) return 1;
  }
  const double theirs = seconds_since(start) / runs;
  // A ratio below 1 means the tool was faster: 0.002 s against 0.004 s prints 2.000 ms, 4.000 ms
  // and 0.50.
  std::printf("execute_statement limit 1000: %.3f ms per call (%zu bytes), sqlite3 -json %.3f ms, ratio %.2f, "
              "peak RSS %ld KiB\n",
              ours * 1e3, bytes / runs, theirs * 1e3, ours / theirs, our_peak);

  if (argc > 2) {
    // The same read on PostgreSQL, against psql printing the rows unaligned.
    const std::string url = argv[2];
    // -X skips the user's psql start-up file, so local settings cannot change the output or the
    // timing. The string ends in -c, and each use appends one quoted command.
    const std::string psql = "psql -X -q \"" + url + "\" -At -c ";
    // A table left by an earlier run is dropped first. CREATE TABLE AS makes no key, so the
    // primary key is added afterwards to give the ordered read an index, and ANALYZE gives the
    // planner its statistics.
    const std::string make = psql +
                             "\"DROP TABLE IF EXISTS qv_tools_bench; CREATE TABLE qv_tools_bench AS SELECT i AS id,"
                             " 'name ' || i AS name, i * 0.5 AS score FROM generate_series(1, 100000) i;"
                             " ALTER TABLE qv_tools_bench ADD PRIMARY KEY (id); ANALYZE qv_tools_bench\" > /dev/null";
    if (std::system(make.c_str()) != 0) return 1;
    pool->connect("c2", url, tools::Json::object(), std::nullopt, domain::DatabaseType::Postgresql, std::nullopt,
                  nullptr);
    // The copy shares the runner with the SQLite context. Only the connection id and the database
    // type differ.
    tools::ToolContext pg = context;
    pg.connection_id = "c2";
    pg.database_type = domain::DatabaseType::Postgresql;
    const std::string pg_statement = "SELECT id, name, score FROM qv_tools_bench ORDER BY id";
    const tools::Json pg_arguments{{"statement", pg_statement}, {"limit", 1000}};
    std::size_t pg_bytes = 0;
    start = Clock::now();
    for (int i = 0; i < runs; ++i) {
      const auto out = tool->execute(pg_arguments, pg);
      // An error answer stops the bench, so a quick failure cannot pass for a quick read.
      if (out.is_error) return 1;
      pg_bytes += std::get<tools::Json>(out.content).dump().size();
    }
    const double pg_ours = seconds_since(start) / runs;
    // This high-water mark also covers the SQLite part, so it cannot be lower than our_peak.
    const long pg_peak = peak_kib();
    const std::string pg_cli = psql + "\"" + pg_statement + " LIMIT 1000\" > /dev/null";
    start = Clock::now();
    for (int i = 0; i < runs; ++i) {
      if (std::system(pg_cli.c_str()) != 0) return 1;
    }
    const double pg_theirs = seconds_since(start) / runs;
    std::printf("PostgreSQL execute_statement limit 1000: %.3f ms per call (%zu bytes), psql -At -c %.3f ms, "
                "ratio %.2f, peak RSS %ld KiB\n",
                pg_ours * 1e3, pg_bytes / runs, pg_theirs * 1e3, pg_ours / pg_theirs, pg_peak);
    const std::string drop = psql + "\"DROP TABLE qv_tools_bench\" > /dev/null";
    if (std::system(drop.c_str()) != 0) return 1;
  }

  tools::Json rows = tools::Json::array();
  // Each row is an explicit JSON array, for example [3, "name 3", 1.5].
  for (int i = 0; i < 10000; ++i) rows.push_back(tools::Json::array({i, "name " + std::to_string(i), i * 0.5}));
  const tools::Json answer{{"columns", {"id", "name", "score"}}, {"rows", rows}, {"row_count", 10000}};
  start = Clock::now();
  std::size_t kept = 0;
  // The call returns a pair whose first part is the capped answer, and the rows left in it are
  // counted. The input is const, so every run starts from the full 10,000 rows.
  for (int i = 0; i < runs; ++i) kept += services::assistant::validators::enforce_byte_cap(answer).first["rows"].size();
  const double cap = seconds_since(start) / runs;
  start = Clock::now();
  // Adding to bytes only gives the dump a use here. The per-call size was printed earlier and is
  // not affected.
  for (int i = 0; i < runs; ++i) bytes += answer.dump().size();
  const double dump = seconds_since(start) / runs;
  // The ratio tells how many full serialisations one capping costs: 2.00 means as long as two
  // dumps.
  std::printf("enforce_byte_cap on 10,000 rows: %.3f ms (kept %zu rows), one compact dump %.3f ms, ratio %.2f\n",
              cap * 1e3, kept / runs, dump * 1e3, cap / dump);
  // Connections are closed before the directory goes, since it holds the SQLite file they have
  // open.
  pool->close_all();
  fs::remove_all(dir);
  return 0;
}
