// Streams N scripted rows (NUMBER, VARCHAR2, TIMESTAMP) through the Oracle
// provider's execute_read_streaming, and in the same run through the scripted
// client's own fetch loop doing the same cell conversion with no worker, channel
// or provider (the floor). Prints rows per second of both, their ratio, and the
// process's peak resident memory. Run by hand:
//   oracle_stream_bench 1000000   # and 100000, to compare peak memory
// With --floor-script FILE SQL ROWS it runs only the floor, over the rows a script file
// of the scripted client gives for SQL, and prints "floor_rows_per_s=N" (the
// end-to-end driver benchmark, bench/oracle_driver_e2e.py, compares against it).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "providers/database/oracle/provider/oracle_provider.h"
#include "providers/database/oracle/provider/types.h"
#include "support/oracle/script_file.h"
#include "support/oracle/scripted_client.h"

namespace so = quorvelin::testsupport::oracle;
namespace oc = quorvelin::providers::oracle_client;
namespace ora = quorvelin::providers::oracle;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSql = "SELECT id, name, created FROM bench_rows";
constexpr std::size_t kChunk = 500;

so::ScriptedResult generated(std::size_t n) {
  so::ScriptedResult r;
  r.columns = {so::column("ID", oc::NativeType::Number, "NUMBER", 10, 0),
               so::column("NAME", oc::NativeType::VarChar, "VARCHAR2"),
               so::column("CREATED", oc::NativeType::Timestamp, "TIMESTAMP")};
  r.generated_rows = n;
  r.generate = [](std::size_t i, std::vector<so::ScriptValue>& row) {
    row.resize(3);
    row[0] = std::to_string(i);
    row[1] = std::string("name-") + std::to_string(i % 1000);
    row[2] = oc::DateTime{2024, 1, 1 + static_cast<std::uint32_t>(i % 28), static_cast<std::uint32_t>(i % 24), 5, 9,
                          static_cast<std::uint32_t>(i % 1000) * 1000000};
  };
  return r;
}

double floor_run(so::ScriptedServer& server, std::size_t n, const char* sql = kSql) {
  auto conn = server.session_factory()({});
  auto start = Clock::now();
  auto st = conn->prepare(sql);
  st->execute();
  auto described = ora::oracle_types::describe_columns(st->columns(), {});
  std::size_t rows = 0;
  quorvelin::domain::RowPage page;
  while (st->fetch()) {
    ora::oracle_types::row_cells(described.codes, *st, page);
    if (page.size() >= kChunk) {
      rows += page.size();
      // The page the provider would hand on, built and dropped.
      (void)ora::blocking_conn::build_page(described.columns, std::move(page));
      page = {};
    }
  }
  rows += page.size();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (rows != n) std::fprintf(stderr, "floor saw %zu rows\n", rows);
  return rows / secs;
}

double provider_run(std::size_t n, const std::filesystem::path& dir) {
  ora::OracleProvider provider(quorvelin::domain::ProviderSettings{}, dir, dir);
  provider.connect("oracle://bench:bench@127.0.0.1:1521/BENCH");
  std::size_t rows = 0;
  auto start = Clock::now();
  provider.execute_read_streaming(kSql, {}, kChunk,
                                  [&](const quorvelin::domain::QueryResult& page) { rows += page.rows.size(); },
                                  std::nullopt);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (rows != n) std::fprintf(stderr, "provider saw %zu rows\n", rows);
  return rows / secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--floor-script") {
    auto scripted = so::load_script_file(argv[2]);
    const std::size_t rows = std::strtoull(argv[4], nullptr, 10);
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, floor_run(*scripted, rows, argv[3]));
    std::printf("floor_rows_per_s=%.0f\n", best);
    return 0;
  }
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  auto server = so::ScriptedServer::create();
  so::ScopedScriptedClient client(server);
  server->on(kSql, generated(n));
  so::ScriptedResult one;
  one.columns = {so::column("1", oc::NativeType::Number)};
  one.rows = {{std::string("1")}};
  server->on("SELECT 1 FROM DUAL", one);
  auto dir = std::filesystem::temp_directory_path() / ("qv-oracle-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Warm both paths once, then measure each three times and keep the best.
  floor_run(*server, n);
  double floor = 0, prov = 0;
  for (int i = 0; i < 3; ++i) {
    floor = std::max(floor, floor_run(*server, n));
    prov = std::max(prov, provider_run(n, dir));
  }
  std::filesystem::remove_all(dir);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("rows=%zu floor=%.0f rows/s provider=%.0f rows/s ratio=%.3f peak_rss=%ld KiB\n", n, floor, prov,
              prov / floor, usage.ru_maxrss);
  return 0;
}
