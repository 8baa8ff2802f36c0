// Streaming a large result through our TDS client against the scripted server,
// with FreeTDS tsql (to /dev/null) and tedious as references, in alternating rounds.
// Run by hand: build with -DQV_BUILD_BENCH=ON, then
//   build/<tree>/bench/tds_stream_bench [rows=1000000] [rounds=3]
// The server renders the result once and replays it, so the rounds measure clients.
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

#include "tds/client.h"

using namespace quorvelin::tds;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Climbs from the executable's directory until the server script is found: /a/build/bench,
// /a/build, /a. The root is its own parent, which ends the loop. QV_SOURCE_DIR comes next, and
// last a path relative to the working directory.
std::string peer_dir() {
  fs::path here = fs::canonical("/proc/self/exe").parent_path();
  for (fs::path p = here; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (fs::exists(p / "tests/peers/tds/server.js")) return (p / "tests/peers/tds").string();
  }
  if (const char* src = std::getenv("QV_SOURCE_DIR")) return std::string(src) + "/tests/peers/tds";
  return "tests/peers/tds";
}

// Covers this process only, not the node or tsql children. The value is a high-water mark that
// can't fall, so the order of the reads in main matters.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Owns a node process and its scratch directory: the constructor returns once the port is known or
// the wait runs out, and the destructor stops the process. A copy would signal the same pid and
// delete the same directory, so keep it as a scoped object.
struct Server {
  pid_t pid = -1;
  int port = 0;
  fs::path dir;
  Server(const nlohmann::json& scenario) {
    dir = fs::temp_directory_path() / ("tds-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the scenario is complete on
    // disk before the child starts.
    std::ofstream(dir / "s.json") << scenario.dump();
    const std::string server = peer_dir() + "/server.js";
    pid = fork();
    if (pid == 0) {
      execlp("node", "node", server.c_str(), "--scenario", (dir / "s.json").c_str(), "--port-file", (dir / "port").c_str(),
             static_cast<char*>(nullptr));
      // Reached only if node could not be started. _exit leaves without running the exit handlers
      // or flushing the output buffers copied from the parent.
      _exit(127);
    }
    // The port file is the sign that the server is up. 400 polls of 25 ms wait about 10 s at most;
    // if the file never appears, port stays 0.
    for (int i = 0; i < 400 && !fs::exists(dir / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(dir / "port") >> port;
  }
  // Waiting for the process before deleting means the server no longer uses the directory, and
  // leaves no zombie. The pid check matters because kill with -1 would signal every process the
  // user may signal.
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

// Seconds for the whole command, including the start of the shell and the client, its login and
// its exit.
double run_child(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Read {
  double seconds = 0;
  std::size_t rows = 0;
};

Read ours(int port, bool tls, const std::string& cert_dir) {
  Config c;
  c.host("127.0.0.1");
  c.port(static_cast<std::uint16_t>(port));
  c.authentication(AuthSqlServer{"sa", SecretString("pw")});
  c.encryption(tls ? EncryptionLevel::Required : EncryptionLevel::NotSupported);
  // The certificate made in main is self-signed, so no authority vouches for it and the client has
  // to be told to accept it.
  if (tls) c.trust_cert();
  (void)cert_dir;
  // Connecting comes before the clock starts, so login and the TLS handshake are left out. The
  // reference clients are timed with theirs included, which counts most when there are few rows.
  auto client = TdsClient::connect(std::move(c));
  const auto t0 = Clock::now();
  auto s = client.send_batch("select big");
  Read r;
  // The stream is read until next() returns nothing. Items that are not rows are passed over
  // without being counted.
  while (auto item = s.next()) {
    if (std::holds_alternative<TdsRow>(*item)) ++r.rows;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path certs = fs::temp_directory_path() / ("tds-bench-certs-" + std::to_string(::getpid()));
  fs::create_directories(certs);
  // system() returns only when openssl has finished, so the key and certificate are in place
  // before a server is pointed at them.
  std::system(("cd " + certs.string() + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 "
               "-subj /CN=localhost >/dev/null 2>&1").c_str());
  // Builds the server's answer to a batch matching "big": columns, repeated rows, then a closing
  // item with the count. The rowset holds two rows, so n = 1000000 repeats it 500000 times. n
  // should be even: 5 would give 4 rows but announce 5.
  auto scenario = [&](int n, bool tls) {
    nlohmann::json cols = nlohmann::json::parse(R"([{"name":"id","type":"int","nullable":false},
      {"name":"name","type":"nvarchar","length":10},{"name":"amount","type":"decimal","precision":18,"scale":2},
      {"name":"at","type":"datetime2","scale":7},{"name":"maybe","type":"int"}])");
    nlohmann::json rowset = nlohmann::json::array({{123456, "abcdefghij", "12345.67", "2024-02-29T12:34:56.1234567", nullptr},
                                                   {7, "klmnopqrst", "-0.01", "2001-01-01T00:00:00.0000000", 42}});
    nlohmann::json s = {{"responses", nlohmann::json::array({{{"match", "big"},
                                                              {"items", nlohmann::json::array({{{"columns", cols}},
                                                                                               {{"repeat", {{"rows", rowset}, {"times", n / 2}, {"nbc", true}}}},
                                                                                               {{"done", {{"status", 16}, {"count", n}}}}})}}})}};
    if (tls) {
      s["tls"] = {{"key", (certs / "k.pem").string()}, {"cert", (certs / "c.pem").string()}};
      s["prelogin"] = {{"encryption", 1}};
    }
    return s;
  };

  {
    // Runs before the large result because peak memory can't fall. This figure for 100000 rows can
    // then be held against the later one for the full count, which shows whether memory grows with
    // the result. The block ends this server before the next one starts.
    Server warm(scenario(100000, false));
    const Read r = ours(warm.port, false, certs);
    std::printf("100000 rows: ours %.3f s, peak RSS %ld kB\n", r.seconds, peak_rss_kb());
  }
  Server server(scenario(rows, false));
  // Used only for the MB/s column: 1000000 rows count as 45.9 MB.
  const double bytes = static_cast<double>(rows) * 45.9;  // wire bytes per row of this shape, roughly
  // printf receives \n as two characters and turns it into line breaks, so tsql reads the batch,
  // go and exit from its input. FREETDSCONF=/dev/null keeps a local FreeTDS configuration from
  // changing the run.
  const std::string tsql = "printf 'select big\\ngo\\nexit\\n' | TDSVER=7.4 FREETDSCONF=/dev/null tsql -H 127.0.0.1 -p " +
                           std::to_string(server.port) + " -U sa -P pw -o q >/dev/null 2>&1";
  // The script stands in double quotes for the shell, so its JavaScript uses single quotes only. A
  // failed connection exits with 1, which run_child reports; closing the connection after the
  // request lets node end.
  const std::string tedious =
      "node -e \"const {Connection,Request}=require('" + peer_dir() + "/node_modules/tedious');"
      "const c=new Connection({server:'127.0.0.1',authentication:{type:'default',options:{userName:'sa',password:'pw'}},"
      "options:{port:" + std::to_string(server.port) + ",encrypt:false}});c.on('connect',e=>{if(e)process.exit(1);"
      "let n=0;const r=new Request('select big',()=>{c.close();});r.on('row',()=>n++);c.execSqlBatch(r);});c.connect();\"";
  // Its result is dropped, so the first measured round doesn't pay for the server's rendering.
  ours(server.port, false, certs);  // warm
  for (int round = 0; round < rounds; ++round) {
    const Read r = ours(server.port, false, certs);
    const double t = run_child(tsql);
    const double n = run_child(tedious);
    // Below 1 in the last column means our client took less time than tsql.
    std::printf("round %d: ours %.3f s (%.0f rows/s, %.1f MB/s), tsql %.3f s, tedious %.3f s, ours/tsql %.2f\n", round,
                r.seconds, r.rows / r.seconds, bytes / r.seconds / 1e6, t, n, r.seconds / t);
  }
  std::printf("%d rows: peak RSS %ld kB\n", rows, peak_rss_kb());
  {
    // Needs a server of its own, because encryption is part of the scenario. This is its first
    // read, with no warm-up as in the rounds above.
    Server tls(scenario(rows, true));
    const Read r = ours(tls.port, true, certs);
    std::printf("over TLS: ours %.3f s (%.0f rows/s)\n", r.seconds, r.rows / r.seconds);
  }
  // Removed only after the TLS server's block has ended, since that scenario refers to the files
  // in this directory.
  fs::remove_all(certs);
  return 0;
}
