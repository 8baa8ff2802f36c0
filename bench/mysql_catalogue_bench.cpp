// The schema snapshot of a many-table database through the MySQL provider
// (get_database_schema) against `mariadb-dump --no-data --skip-triggers` of it, and
// one table's structure (get_table_structure of sbtest1) against `mariadb -e 'SHOW
// CREATE TABLE sbtest1'`, alternating rounds in one run. Run by hand on a Release
// build (bench/mysql_stream.sh does it all) after
// `sysbench oltp_read_only --tables=500 --table-size=1 ... prepare`:
//   MYSQL_PWD=P ./build/bench/bench/mysql_catalogue_bench HOST PORT USER DB [rounds]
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: MYSQL_PWD=... %s HOST PORT USER DB [rounds]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], port = argv[2], user = argv[3], db = argv[4];
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
  const char* password = std::getenv("MYSQL_PWD");

  runtime::Runtime rt;
  providers::mysql::MySqlProvider provider(domain::ProviderSettings{}, providers::mysql::Flavour::MariaDb, rt);
  provider.connect("mysql://" + user + ":" + (password ? password : "") + "@" + host + ":" + port + "/" + db);
  // Both commands read the password from MYSQL_PWD, never from their arguments.
  const std::string dump = "mariadb-dump --no-data --skip-triggers -h " + host + " -P " + port + " -u " + user + " " +
                           db + " > /dev/null";
  const std::string show = "mariadb -h " + host + " -P " + port + " -u " + user + " " + db +
                           " -e 'SHOW CREATE TABLE sbtest1' > /dev/null";

  std::vector<double> snapshot, dumped, structure, shown;
  std::size_t tables = 0, columns = 0;
  for (int round = 0; round < rounds; ++round) {
    snapshot.push_back(time_ms([&] {
      auto schema = provider.get_database_schema(db).value;
      tables = schema.size();
      columns = 0;
      for (const auto& t : schema) columns += t["columns"].size();
    }));
    dumped.push_back(time_ms([&] {
      if (std::system(dump.c_str()) != 0) std::fprintf(stderr, "mariadb-dump failed\n");
    }));
    structure.push_back(time_ms([&] { provider.get_table_structure(db, "sbtest1"); }));
    shown.push_back(time_ms([&] {
      if (std::system(show.c_str()) != 0) std::fprintf(stderr, "the mariadb command failed\n");
    }));
  }
  provider.disconnect();
  std::printf("snapshot tables=%zu columns=%zu provider_ms=%.0f mariadb_dump_ms=%.0f ratio=%.2f\n", tables, columns,
              median(snapshot), median(dumped), median(snapshot) / median(dumped));
  std::printf("structure sbtest1 provider_ms=%.1f show_create_ms=%.1f ratio=%.2f\n", median(structure), median(shown),
              median(structure) / median(shown));
  return 0;
}
