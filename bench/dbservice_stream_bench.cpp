// Streaming every row of a 1,000,000-row SQLite table through the database
// service's open-table stream, each message serialised to JSON text as the
// stream command hands it to the page, against the sqlite3 command writing CSV
// to /dev/null on the same file in the same run. Reports both times, their ratio
// and the peak resident memory of both.
// Run by hand on a Release build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON
//         -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF
//   ninja -C build/bench dbservice_stream_bench
//   ./build/bench/bench/dbservice_stream_bench [rows]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "domain/queries/execute_options.h"
#include "base/store/migrations.h"
#include "providers/database/factory/builtin_engines.h"
#include "providers/database/utils/column_registry.h"
#include "services/database/database_service.h"
#include "services/settings/settings_service.h"

namespace {

using namespace quorvelin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

/// Serialises each message once, as the channel sink does, and keeps nothing.
class CountingSink final : public services::database::StreamEventSink {
 public:
  void meta(const std::vector<domain::ResultColumn>& columns, std::optional<std::int64_t> estimate,
            std::optional<std::uint64_t> applied) override {
    bytes += domain::query_stream_event::meta(columns, std::nullopt, std::nullopt, estimate, applied).dump().size();
  }
  void rows(const domain::RowPage& rows, const std::vector<std::string>& keys) override {
    bytes += domain::query_stream_event::rows(rows, keys).size();
    seen += rows.size();
  }
  void done(std::uint64_t total, std::uint64_t ms) override {
    bytes += domain::query_stream_event::done(total, ms).dump().size();
  }
  std::size_t bytes = 0;
  std::size_t seen = 0;
};

long peak_kib(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

/// Runs a command under /usr/bin/time; its exit status and peak resident memory
/// (measured after its exec, so none of this process's pages are counted).
std::pair<int, long> run_measured(const std::string& command, const fs::path& dir) {
  const auto report = dir / "time.txt";
  const int status =
      std::system(("/usr/bin/time -f %M -o '" + report.string() + "' sh -c \"" + command + "\"").c_str());
  long kib = -1;
  if (FILE* f = std::fopen(report.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &kib) != 1) kib = -1;
    std::fclose(f);
  }
  return {status, kib};
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const fs::path dir = fs::temp_directory_path() / ("qv-dbservice-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "bench.db").string();
  const std::string create =
      "sqlite3 '" + file + "' \"CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, value REAL, created TEXT); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
      ") INSERT INTO items SELECT i, 'item number ' || i, i * 1.25, datetime(1700000000 + i, 'unixepoch') FROM n;\"";
  if (std::system(create.c_str()) != 0) return 1;

  auto store = lib::open_store(":memory:");
  std::ostringstream quiet;
  lib::run_migrations(*store, quiet);
  auto storage = std::make_shared<lib::Storage>(store, nullptr);
  auto factory = std::make_shared<providers::ProviderFactory>();
  providers::register_builtin_engines(*factory);
  auto pool = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{});
  auto tracker = std::make_shared<providers::QueryTracker>();
  tracker->set_pool(pool);
  auto service = std::make_shared<services::database::DatabaseService>(services::database::DatabaseServiceDeps{
      pool, std::make_shared<providers::ColumnRegistry>(), storage, std::make_shared<services::SettingsService>(storage),
      tracker, nullptr});
  pool->connect("bench", "sqlite://" + file, nlohmann::ordered_json::object(), std::nullopt,
                domain::DatabaseType::Sqlite, std::nullopt, nullptr);

  const std::string select = "SELECT id, name, value, created FROM items LIMIT " + std::to_string(rows);
  domain::ExecuteOptions options;
  options.query_id = std::make_shared<const std::string>("bench");
  CountingSink sink;
  const long before_kib = peak_kib(RUSAGE_SELF);
  auto start = Clock::now();
  service->open_table_stream("bench", select, options, sink);
  const double service_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long service_kib = peak_kib(RUSAGE_SELF);

  const std::string command = "sqlite3 -csv '" + file + "' '" + select + "' > /dev/null";
  start = Clock::now();
  const auto [status, cli_kib] = run_measured(command, dir);
  const double cli_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  std::printf("rows:                          %ld (stream saw %zu, %zu bytes of JSON)\n", rows, sink.seen, sink.bytes);
  std::printf("open-table stream:             %8.1f ms, peak RSS %ld KiB (%ld KiB before the stream)\n", service_ms,
              service_kib, before_kib);
  std::printf("sqlite3 -csv > /dev/null:      %8.1f ms, peak RSS %ld KiB\n", cli_ms, cli_kib);
  std::printf("ratio stream / sqlite3:        %8.2f\n", service_ms / cli_ms);
  pool->close_all();
  fs::remove_all(dir);
  return status == 0 && sink.seen == static_cast<std::size_t>(rows) ? 0 : 1;
}
