// Reading every row of a 1,000,000-row table: the SQLite provider's streamed read
// against the sqlite3 command writing CSV to /dev/null, on the same file in one run.
// Run by hand on a Release build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON
//         -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF
//   ninja -C build/bench sqlite_stream_bench
//   ./build/bench/bench/sqlite_stream_bench [rows]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "providers/database/sqlite/provider/sqlite_provider.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace quorvelin;

constexpr const char* kSelect = "SELECT id, name, value, created FROM items";

double time_ms(const std::function<void()>& once) {
  auto start = Clock::now();
  once();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  fs::path dir = fs::temp_directory_path() / ("qv-sqlite-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string file = (dir / "bench.db").string();

  runtime::Runtime rt;
  providers::sqlite::SqliteProvider provider(domain::ProviderSettings{}, rt);
  provider.connect("sqlite://" + file);
  provider.execute_write(
      "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, value REAL, created TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
          ") INSERT INTO items SELECT i, 'item number ' || i, i * 1.25, datetime(1700000000 + i, 'unixepoch') FROM n",
      {});

  std::size_t seen = 0;
  std::string command = "sqlite3 -csv '" + file + "' '" + kSelect + "' > /dev/null";
  int status = 0;
  // The three runs alternate round by round, so a change in machine load hits all
  // of them alike.
  std::vector<double> plain, tracked, cli;
  for (int round = 0; round < 7; ++round) {
    plain.push_back(time_ms([&] {
      seen = 0;
      provider.execute_read_streaming(kSelect, {}, 1000,
                                      [&](const domain::QueryResult& page) { seen += page.rows.size(); }, std::nullopt);
    }));
    // A tracked run (as the editor's streamed statements are) checks for a cancel
    // after every virtual-machine instruction.
    tracked.push_back(time_ms([&] {
      provider.execute_read_streaming(kSelect, {}, 1000, [](const domain::QueryResult&) {}, std::string("bench"));
    }));
    cli.push_back(time_ms([&] { status = std::system(command.c_str()); }));
  }
  double provider_ms = median(plain), tracked_ms = median(tracked), cli_ms = median(cli);

  std::printf("rows:                         %ld (provider saw %zu)\n", rows, seen);
  std::printf("provider streamed read:       %8.1f ms (median of 7, pages of 1000)\n", provider_ms);
  std::printf("the same, tracked for cancel:  %8.1f ms\n", tracked_ms);
  std::printf("sqlite3 -csv > /dev/null:     %8.1f ms (median of 7, exit status %d)\n", cli_ms, status);
  std::printf("ratio provider / sqlite3:     %8.2f\n", provider_ms / cli_ms);
  provider.disconnect();
  fs::remove_all(dir);
  return status == 0 && seen == static_cast<std::size_t>(rows) ? 0 : 1;
}
