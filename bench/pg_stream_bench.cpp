// Reading all of pgbench_accounts: the PostgreSQL provider's streamed read (chunk
// 1000) against `psql -A -t -c 'SELECT * FROM pgbench_accounts' > /dev/null`, in
// alternating rounds, with the peak memory of each reading process.
//
// Run by hand on a Release build against a server holding pgbench data:
//   pgbench -i -s 10 "$URL"
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON
//         -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF
//   ninja -C build/bench pg_stream_bench
//   ./build/bench/bench/pg_stream_bench "$URL" [rounds]
// The provider runs in a child process of its own, so its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "providers/database/postgres/provider/postgres_provider.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorvelin;

struct Run {
  double ms = 0;
  long peak_kib = 0;
  std::size_t rows = 0;
};

// Runs `child` in a forked process; its time and peak resident memory.
template <class F>
Run in_child(F&& child) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) _exit(child());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "child failed (status %d)\n", status);
  return run;
}

int provider_read(const std::string& url) {
  runtime::Runtime rt;
  providers::postgres::PostgresProvider provider(domain::ProviderSettings::defaults(),
                                                 providers::postgres::PostgresVariant::PostgreSQL, rt);
  provider.connect(url);
  std::size_t rows = 0;
  provider.execute_read_streaming("SELECT * FROM pgbench_accounts", {}, 1000,
                                  [&](const domain::QueryResult& page) { rows += page.rows.size(); }, std::nullopt);
  provider.disconnect();
  return rows > 0 ? 0 : 1;
}

int psql_read(const std::string& url) {
  std::string command = "psql -X -A -t -c 'SELECT * FROM pgbench_accounts' '" + url + "' > /dev/null";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s postgresql://... [rounds]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> ours, theirs, ratios;
  long our_peak = 0, their_peak = 0;
  for (int i = 0; i < rounds; ++i) {
    Run a = in_child([&] { return provider_read(url); });
    Run b = in_child([&] { return psql_read(url); });
    ours.push_back(a.ms);
    theirs.push_back(b.ms);
    ratios.push_back(a.ms / b.ms);
    our_peak = std::max(our_peak, a.peak_kib);
    their_peak = std::max(their_peak, b.peak_kib);
    std::printf("round %d: provider %.0f ms, psql %.0f ms, ratio %.2f\n", i + 1, a.ms, b.ms, a.ms / b.ms);
  }
  std::printf("median: provider %.0f ms, psql %.0f ms, ratio %.2f\n", median(ours), median(theirs), median(ratios));
  // psql runs under a shell, so its figure is the largest of the shell's children.
  std::printf("peak memory: provider %.1f MiB, psql %.1f MiB\n", our_peak / 1024.0, their_peak / 1024.0);
  return 0;
}
