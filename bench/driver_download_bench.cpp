// The driver archive download (streamed to a file and a SHA-256 as it arrives)
// against curl writing the same file followed by sha256sum, both from the same
// loopback server in the same run; and the process's peak memory for two archive
// sizes, which must not grow with the archive.
//
// usage: driver_download_bench [small-MiB] [large-MiB]   (defaults 64 and 512)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "providers/support/artifact_download.h"

extern char** environ;

namespace fs = std::filesystem;
namespace ad = quorvelin::providers::artifact_download;

namespace {

// No shell is involved, so arguments reach the program exactly as given. The pointers refer to
// strings owned by argv, which outlives the call. A program that cannot be started ends the bench.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the argument list by this null pointer.
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  return pid;
}

// Gives the exit code, or -1 when the process did not exit normally, for example when a signal
// ended it.
int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The label is six characters long, and atol skips the blanks after it: "VmHWM:   20480 kB"
    // gives 20480. The value is a peak and does not fall again during the run.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The block is 2^17 words of 8 bytes, exactly 1 MiB, and is written once per MiB. Memory use here
// does not depend on the file size, so making the file does not distort the peak read later. The
// fixed seed gives the same bytes on each run.
void write_random(const fs::path& p, std::size_t mib) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t sizes[2] = {argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64,
                          argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512};
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/qv-dl-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  fs::path dir = pattern;
  int port = 0;
  {
    // Any free port: bind port 0 through Python and read it back.
    auto port_file = dir / "port";
    // The script writes the port to a temporary name and then renames it, so the loop waiting for
    // the file cannot read a half-written number.
    std::string script =
        "import http.server,functools,socketserver,sys,os\n"
        "class Q(http.server.SimpleHTTPRequestHandler):\n"
        "    def log_message(self,*a): pass\n"
        "h=functools.partial(Q,directory=sys.argv[2])\n"
        "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
        "open(sys.argv[1]+'.tmp','w').write(str(s.server_address[1]));os.rename(sys.argv[1]+'.tmp',sys.argv[1])\n"
        "s.serve_forever()\n";
    std::ofstream(dir / "serve.py") << script;
    fs::create_directories(dir / "www");
    pid_t server = spawn({"python3", (dir / "serve.py").string(), port_file.string(), (dir / "www").string()});
    // Waits at most about 5 seconds (500 checks of 10 ms). If the file does not appear, port stays
    // 0 and the bench stops.
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(port_file) >> port;
    if (port <= 0) return 1;
    std::printf("%-8s %12s %12s %22s %14s\n", "MiB", "ours MiB/s", "curl MiB/s", "curl+sha256sum MiB/s", "peak RSS KiB");
    for (auto mib : sizes) {
      auto name = "a-" + std::to_string(mib);
      write_random(dir / "www" / name, mib);
      auto url = "http://127.0.0.1:" + std::to_string(port) + "/" + name;
      // Warm the page cache for both.
      wait_exit(spawn({"curl", "-s", "-o", "/dev/null", url}));

      auto t = std::chrono::steady_clock::now();
      auto result = ad::download_to_file(url, dir / "ours", {}, [](const ad::Progress&) {}, [] { return false; },
                                         quorvelin::lib::ErrorCode::DRIVER_002);
      double ours = seconds_since(t);
      // Taken right after our download. curl and sha256sum run as separate processes, so their
      // memory is not in it. As the peak carries over from size to size, give the smaller size
      // first.
      long rss = peak_rss_kib();

      t = std::chrono::steady_clock::now();
      int rc = wait_exit(spawn({"curl", "-s", "-o", (dir / "theirs").string(), url}));
      // Read before the checksum starts, while theirs below uses the same start and covers both
      // steps. For 64 MiB, 0.1 s of curl and 0.3 s of hashing give 640 and 160 MiB/s.
      double curl_only = seconds_since(t);
      pid_t sum = spawn({"sh", "-c", "sha256sum '" + (dir / "theirs").string() + "' > '" + (dir / "sum").string() + "'"});
      rc |= wait_exit(sum);
      double theirs = seconds_since(t);
      std::string expected;
      // sha256sum prints the digest and then the file name. Reading one word takes the digest
      // alone.
      std::ifstream(dir / "sum") >> expected;
      // A row is printed only when both digests agree and the byte count is exact: 64 MiB is 64 <<
      // 20, or 67108864 bytes.
      if (rc != 0 || expected != result.sha256 || result.downloaded != mib << 20) {
        std::fprintf(stderr, "mismatch: %s vs %s\n", expected.c_str(), result.sha256.c_str());
        return 1;
      }
      std::printf("%-8zu %12.1f %12.1f %22.1f %14ld\n", mib, mib / ours, mib / curl_only, mib / theirs, rss);
      fs::remove(dir / "ours");
      fs::remove(dir / "theirs");
      fs::remove(dir / "www" / name);
    }
    // The server loops until it is ended from outside. Waiting for it reaps the process before its
    // directory is removed.
    kill(server, SIGKILL);
    wait_exit(server);
  }
  fs::remove_all(dir);
  return 0;
}
