// Streaming documents from the MongoDB wire fixture: the provider's streamed read
// of db.bench.find() (chunk size 1000) into a counting sink against the official
// Node driver iterating the same find with batchSize 1000, in alternating rounds
// of one run against the same fixture. Reports documents per second of both, their
// ratio, and the peak resident memory after each size (the same for 100,000 and
// 1,000,000 documents when memory is bounded by the batch).
// Run by hand on a Release build (scripts/install-node-peers.sh first):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON
//         -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF
//   ninja -C build/bench mongo_stream_bench
//   ./build/bench/bench/mongo_stream_bench [documents...]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <mongoc/mongoc.h>

#include "providers/database/mongodb/provider/mongodb_provider.h"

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

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Fixture {
  pid_t pid = -1;
  int port = 0;
};

Fixture start_fixture() {
  int out[2];
  if (pipe(out) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::string server = std::string(QV_SOURCE_ROOT) + "/tests/peers/mongo-wire/server.js";
    execlp("node", "node", "--max-old-space-size=4096", server.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  Fixture f;
  f.pid = pid;
  if (std::sscanf(line.c_str(), "listening %d", &f.port) != 1) {
    std::fprintf(stderr, "fixture did not start: %s\n", line.c_str());
    std::exit(1);
  }
  return f;
}

void seed(int port, std::size_t total) {
  const std::string url = "mongodb://127.0.0.1:" + std::to_string(port) + "/?directConnection=true";
  mongoc_client_t* client = mongoc_client_new(url.c_str());
  bson_t* cmd = BCON_NEW("qvFixture", BCON_UTF8("reset"));
  mongoc_client_command_simple(client, "admin", cmd, nullptr, nullptr, nullptr);
  bson_destroy(cmd);
  cmd = BCON_NEW("qvFixture", BCON_UTF8("seed"), "db", BCON_UTF8("b"), "collection", BCON_UTF8("bench"), "count",
                 BCON_INT64(static_cast<std::int64_t>(total)));
  bson_error_t error;
  if (!mongoc_client_command_simple(client, "admin", cmd, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "seed failed: %s\n", error.message);
    std::exit(1);
  }
  bson_destroy(cmd);
  mongoc_client_destroy(client);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  mongoc_init();
  Fixture fixture = start_fixture();
  const std::string url = "mongodb://127.0.0.1:" + std::to_string(fixture.port) + "/b?directConnection=true";
  providers::mongodb::MongodbProvider provider(domain::ProviderSettings::defaults());
  provider.connect(url);
  const std::string node = "node " + std::string(QV_SOURCE_ROOT) + "/tests/peers/mongo-wire/bench_read.js " +
                           std::to_string(fixture.port) + " b bench";
  for (std::size_t docs : sizes) {
    seed(fixture.port, docs);
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < 3; ++round) {
      std::size_t seen = 0;
      ours.push_back(time_ms([&] {
        provider.execute_read_streaming("db.bench.find()", {}, 1000,
                                        [&](const domain::QueryResult& p) { seen += p.rows.size(); }, std::nullopt);
      }));
      if (seen != docs) {
        std::fprintf(stderr, "provider read %zu documents, expected %zu\n", seen, docs);
        return 1;
      }
      FILE* pipe = popen(node.c_str(), "r");
      std::size_t n = 0;
      double ms = 0;
      if (!pipe || std::fscanf(pipe, "%zu %lf", &n, &ms) != 2 || pclose(pipe) != 0 || n != docs) {
        std::fprintf(stderr, "node driver run failed\n");
        return 1;
      }
      theirs.push_back(ms);
    }
    const double a = median(ours), b = median(theirs);
    std::printf("%zu documents: provider %.0f ms (%.0f docs/s), node driver %.0f ms (%.0f docs/s), "
                "speed ratio %.2f, peak RSS %ld kB\n",
                docs, a, docs / a * 1000, b, docs / b * 1000, b / a, peak_rss_kb());
  }
  kill(fixture.pid, SIGTERM);
  waitpid(fixture.pid, nullptr, 0);
  return 0;
}
