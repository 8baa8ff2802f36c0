// A large result streamed through the SQL Server provider (execute_read_streaming,
// pages of 1,000 rows written out as the page's JSON) against FreeTDS tsql writing
// the same stream to /dev/null, both reading from the scripted TDS server.
// Run by hand: build with -DQV_BUILD_BENCH=ON, then
//   build/<tree>/bench/mssql_stream_bench [rows=1000000] [rounds=3]
// Peak RSS is reported after 100,000 rows and after the full run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "providers/database/mssql/provider/mssql_provider.h"

using quorvelin::providers::mssql::MssqlProvider;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string peer_dir() {
  fs::path here = fs::canonical("/proc/self/exe").parent_path();
  for (fs::path p = here; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (fs::exists(p / "tests/peers/tds/server.js")) return (p / "tests/peers/tds").string();
  }
  return std::string(QV_SOURCE_ROOT) + "/tests/peers/tds";
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Server {
  pid_t pid = -1;
  int port = 0;
  fs::path dir;
  explicit Server(const nlohmann::json& scenario) {
    dir = fs::temp_directory_path() / ("mssql-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(dir);
    std::ofstream(dir / "s.json") << scenario.dump();
    const std::string server = peer_dir() + "/server.js";
    pid = fork();
    if (pid == 0) {
      execlp("node", "node", server.c_str(), "--scenario", (dir / "s.json").c_str(), "--port-file",
             (dir / "port").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400 && !fs::exists(dir / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(dir / "port") >> port;
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

nlohmann::json scenario(int rows) {
  nlohmann::json cols = nlohmann::json::parse(R"([{"name":"id","type":"int","nullable":false},
    {"name":"name","type":"nvarchar","length":10},{"name":"amount","type":"decimal","precision":18,"scale":2},
    {"name":"at","type":"datetime2","scale":7},{"name":"maybe","type":"int"}])");
  nlohmann::json rowset = nlohmann::json::array({{123456, "abcdefghij", "12345.67", "2024-02-29T12:34:56.1234567", nullptr},
                                                 {7, "klmnopqrst", "-0.01", "2001-01-01T00:00:00.0000000", 42}});
  nlohmann::json one = {{"columns", nlohmann::json::array({{{"name", ""}, {"type", "int"}}})}};
  return {{"responses",
           nlohmann::json::array(
               {{{"match", "big"},
                 {"items", nlohmann::json::array({{{"columns", cols}},
                                                  {{"repeat", {{"rows", rowset}, {"times", rows / 2}, {"nbc", true}}}},
                                                  {{"done", {{"status", 16}, {"count", rows}}}}})}},
                {{"match", "SELECT 1"},
                 {"items", nlohmann::json::array({one, {{"row", {1}}}, {{"done", {{"status", 16}, {"count", 1}}}}})}}})}};
}

double ours(int port, std::size_t& rows) {
  MssqlProvider p(quorvelin::domain::ProviderSettings::defaults());
  p.connect("sqlserver://sa:pw@127.0.0.1:" + std::to_string(port) + "?encrypt=off");
  FILE* sink = std::fopen("/dev/null", "w");
  rows = 0;
  const auto t0 = Clock::now();
  p.execute_read_streaming("select big", {}, 1000,
                           [&](const quorvelin::domain::QueryResult& page) {
                             rows += page.rows.size();
                             std::string text = page.to_json_text();
                             std::fwrite(text.data(), 1, text.size(), sink);
                           },
                           std::nullopt);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::fclose(sink);
  return s;
}

double run_child(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  {
    Server small(scenario(100000));
    std::size_t n = 0;
    double s = ours(small.port, n);
    std::printf("100000 rows: ours %.3f s (%zu rows), peak RSS %ld kB\n", s, n, peak_rss_kb());
  }
  Server server(scenario(rows));
  const std::string tsql = "printf 'select big\\ngo\\nexit\\n' | TDSVER=7.4 FREETDSCONF=/dev/null tsql -H 127.0.0.1 -p " +
                           std::to_string(server.port) + " -U sa -P pw -o q >/dev/null 2>&1";
  std::size_t n = 0;
  ours(server.port, n);  // warm
  for (int round = 0; round < rounds; ++round) {
    const double o = ours(server.port, n);
    const double t = run_child(tsql);
    std::printf("round %d: ours %.3f s (%zu rows, %.0f rows/s), tsql %.3f s, ours/tsql %.2f\n", round, o, n, n / o, t,
                o / t);
  }
  std::printf("%d rows: peak RSS %ld kB\n", rows, peak_rss_kb());
  return 0;
}
