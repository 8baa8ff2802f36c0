// Streaming every row of sysbench's sbtest1 through the MySQL provider against the
// mariadb command (--batch --quick to /dev/null), alternating rounds in one run,
// with the process's peak memory. Run by hand on a Release build against a server
// you started, after `sysbench oltp_read_only --tables=1 --table-size=1000000
// --mysql-host=127.0.0.1 --mysql-port=PORT --mysql-user=U --mysql-password=P
// --mysql-db=DB prepare`:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON
//         -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF
//   ninja -C build/bench mysql_stream_bench
//   MYSQL_PWD=P ./build/bench/bench/mysql_stream_bench HOST PORT USER DB [rows] [rounds]
// Run once per row count: the peak memory is the process's. Measured here
// (MariaDB 10.11, 3 rounds): 100,000 rows 146 ms vs 218 ms (0.67), 9.4 MB;
// 1,000,000 rows 1097 ms vs 1933 ms (0.57), 9.5 MB.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "providers/database/mysql/provider/mysql_provider.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quorvelin;

double time_ms(const std::function<void()>& once) {
  auto start = Clock::now();
  once();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: MYSQL_PWD=... %s HOST PORT USER DB [rows] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], port = argv[2], user = argv[3], db = argv[4];
  const long rows = argc > 5 ? std::atol(argv[5]) : 1000000;
  const int rounds = argc > 6 ? std::atoi(argv[6]) : 5;
  const char* password = std::getenv("MYSQL_PWD");
  const std::string select = "SELECT * FROM sbtest1 LIMIT " + std::to_string(rows);

  runtime::Runtime rt;
  providers::mysql::MySqlProvider provider(domain::ProviderSettings{}, providers::mysql::Flavour::MariaDb, rt);
  provider.connect("mysql://" + user + ":" + (password ? password : "") + "@" + host + ":" + port + "/" + db);
  // The command reads the password from MYSQL_PWD, never from its arguments.
  const std::string command = "mariadb --batch --quick -h " + host + " -P " + port + " -u " + user + " " + db +
                              " -e '" + select + "' > /dev/null";

  std::vector<double> ours, theirs;
  std::size_t seen = 0;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(time_ms([&] {
      seen = 0;
      provider.execute_read_streaming(select, {}, 1000, [&](const domain::QueryResult& batch) {
        for (const auto& row : batch.rows) seen += row.size();
      }, std::nullopt);
    }));
    theirs.push_back(time_ms([&] {
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "the mariadb command failed\n");
    }));
  }
  provider.disconnect();
  double a = median(ours), b = median(theirs);
  std::printf("rows=%ld cells=%zu provider_ms=%.0f mariadb_ms=%.0f ratio=%.2f peak_kib=%ld\n", rows, seen, a, b,
              a / b, peak_kib());
  return 0;
}
