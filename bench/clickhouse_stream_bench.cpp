// Streaming 1,000,000 rows (four typed columns of numbers()) from the ClickHouse
// HTTP front: the provider's streamed read into a counting sink against curl
// reading the same query, format and settings into /dev/null, in alternating rounds
// of one run. Also reports the peak resident memory after each provider size.
// Run by hand on a Release build (the front must be installed:
// scripts/install-node-peers.sh):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON
//         -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF
//   ninja -C build/bench clickhouse_stream_bench
//   ./build/bench/bench/clickhouse_stream_bench [rows...]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "providers/database/clickhouse/provider/clickhouse_provider.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace quorvelin;

std::string query_for(std::size_t rows) {
  return "SELECT number AS id, toString(number) AS name, number * 0.5 AS value, toDateTime(number) AS created FROM "
         "numbers(" + std::to_string(rows) + ")";
}

double time_ms(const std::function<void()>& once) {
  auto start = Clock::now();
  once();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Front {
  pid_t pid = -1;
  int port = 0;
};

Front start_front(const fs::path& data) {
  int out[2];
  if (pipe(out) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::string server = std::string(QV_SOURCE_ROOT) + "/tests/peers/clickhouse-http/server.js";
    execlp("node", "node", server.c_str(), "--data", data.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  Front f;
  f.pid = pid;
  if (std::sscanf(line.c_str(), "listening %d", &f.port) != 1) {
    std::fprintf(stderr, "front did not start: %s\n", line.c_str());
    std::exit(1);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {1000000, 4000000};
  fs::path dir = fs::temp_directory_path() / ("ch-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Front front = start_front(dir / "data");
  std::string url = "http://127.0.0.1:" + std::to_string(front.port);

  providers::clickhouse::ClickHouseProvider provider(domain::ProviderSettings::defaults());
  provider.connect(url);
  for (std::size_t rows : sizes) {
    std::string sql = query_for(rows);
    std::string curl = "curl -s -o /dev/null '" + url +
                       "/?default_format=JSONCompactEachRowWithNamesAndTypes&http_write_exception_in_output_format=0&"
                       "readonly=2&cancel_http_readonly_queries_on_client_close=1' --data-binary '" + sql + "'";
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < 5; ++round) {
      std::size_t seen = 0;
      ours.push_back(time_ms([&] {
        provider.execute_read_streaming(sql, {}, 1000, [&](const domain::QueryResult& p) { seen += p.rows.size(); },
                                        std::nullopt);
      }));
      if (seen != rows) {
        std::fprintf(stderr, "provider read %zu rows, expected %zu\n", seen, rows);
        return 1;
      }
      theirs.push_back(time_ms([&] {
        if (std::system(curl.c_str()) != 0) std::exit(1);
      }));
    }
    std::printf("%zu rows: provider %.0f ms, curl %.0f ms, ratio %.2f, peak RSS %ld kB\n", rows, median(ours),
                median(theirs), median(ours) / median(theirs), peak_rss_kb());
  }
  kill(front.pid, SIGTERM);
  waitpid(front.pid, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
