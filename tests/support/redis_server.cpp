/*
 * Starts redis-server in a temporary directory with a generated configuration and watches it from
 * outside through redis-cli. A start writes the config file, launches the process, then polls the
 * log and a PING until the server answers. Certificates have to exist before that, as the config
 * names their paths. The monitor keeps a second redis-cli running whose output goes to a log file,
 * and its queries read that file afresh each time. Passwords reach redis-cli through an
 * environment variable of the whole test process.
 */
#include "support/redis_server.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quorvelin::testing {
namespace fs = std::filesystem;

namespace {

// Runs argv with `input` on stdin; answers stdout. Throws on a failed exec.
std::string capture(const std::vector<std::string>& argv, const std::string& input, int* status_out = nullptr) {
  int in_pipe[2], out_pipe[2];
  // dup2 clears close-on-exec on descriptors 0 and 1, so the child keeps just those two ends.
  // Without the flag it would also hold the write end of its own stdin and never see end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The writer runs beside the reader so a large input cannot deadlock them.
  std::thread writer([fd = in_pipe[1], &input] {
    // A child that exits without reading its input would otherwise kill the test process with
    // SIGPIPE. Ignored, the signal becomes a failed write, which ends the loop. The setting
    // applies to the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  // The writer holds a reference to input, so it has to finish before this function returns.
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw waitpid value, to be decoded with WIFEXITED and WEXITSTATUS.
  if (status_out) *status_out = status;
  return out;
}

void run_openssl(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv{find_program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_to_completion(argv, std::nullopt, dir / "openssl.log") != 0)
    throw std::runtime_error("openssl failed: " + log_tail(dir / "openssl.log"));
}

void make_ca(const fs::path& dir, const std::string& name) {
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               (dir / (name + ".key")).string(), "-out", (dir / (name + ".crt")).string(), "-days", "3", "-subj",
               "/CN=" + name},
              dir);
}

// Makes a key and a signing request, then has the named CA sign it, so make_ca must have run for
// that CA in the same directory. The extensions go through a file because openssl x509 reads them
// with -extfile.
void make_leaf(const fs::path& dir, const std::string& ca, const std::string& name, const std::string& ext) {
  const fs::path extfile = dir / (name + ".ext");
  std::ofstream(extfile) << ext << "\n";
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               (dir / (name + ".key")).string(), "-out", (dir / (name + ".csr")).string(), "-subj", "/CN=" + name},
              dir);
  run_openssl({"x509", "-req", "-in", (dir / (name + ".csr")).string(), "-CA", (dir / (ca + ".crt")).string(), "-CAkey",
               (dir / (ca + ".key")).string(), "-CAcreateserial", "-out", (dir / (name + ".crt")).string(), "-days", "3",
               "-extfile", extfile.string()},
              dir);
}

}  // namespace

// Both programs are needed, since start() pings the new server through redis-cli.
bool redis_available() { return !find_program("redis-server").empty() && !find_program("redis-cli").empty(); }

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  if (options_.tls) make_certificates();
  start();
}

RedisServer::~RedisServer() { stop(); }

void RedisServer::make_certificates() {
  const fs::path d = dir_.path();
  make_ca(d, "ca");
  make_ca(d, "otherca");
  make_leaf(d, "ca", "server", "subjectAltName=IP:127.0.0.1,DNS:localhost");
  make_leaf(d, "ca", "client", "extendedKeyUsage=clientAuth");
  // The server is configured to trust only ca.crt, so a certificate signed by otherca is refused.
  make_leaf(d, "otherca", "otherclient", "extendedKeyUsage=clientAuth");
  // The values follow the declaration order of RedisTlsFiles. They are all paths, so a swapped
  // pair would still compile.
  tls_ = {d / "ca.crt",     d / "server.crt",      d / "server.key",     d / "client.crt",
          d / "client.key", d / "otherca.crt", d / "otherclient.crt", d / "otherclient.key"};
}

std::string RedisServer::url() const {
  return std::string(options_.tls ? "rediss" : "redis") + "://127.0.0.1:" + std::to_string(port_);
}

void RedisServer::start() {
  // A port found free may be taken by another socket before the server binds it, on a busy
  // machine: a first start that finds it taken tries another. A restart keeps its port, which
  // the test's clients reconnect to.
  const bool choose_port = port_ == 0;
  const fs::path log = dir_.path() / "redis.log";
  for (int attempt = 1;; ++attempt) {
    if (choose_port) port_ = free_loopback_port();
    const fs::path conf = dir_.path() / "redis.conf";
    {
      // The enclosing block closes the stream, which flushes the file before the server reads it.
      std::ofstream out(conf);
      // With snapshots and the append-only file off, a restarted server comes up empty unless
      // config_lines turn persistence on.
      out << "bind 127.0.0.1\nsave \"\"\nappendonly no\ndir " << dir_.path().string() << "\n";
      out << "enable-debug-command yes\n";
      if (options_.tls) {
        out << "port 0\ntls-port " << port_ << "\ntls-cert-file " << tls_.server_cert.string() << "\ntls-key-file "
            << tls_.server_key.string() << "\ntls-ca-cert-file " << tls_.ca_cert.string() << "\ntls-auth-clients yes\n";
      } else {
        out << "port " << port_ << "\n";
      }
      // Written last, so that a caller's line overrides a single-valued setting above.
      for (const std::string& line : options_.config_lines) out << line << "\n";
    }
    // What this start wrote: the log is appended to across restarts.
    std::error_code none_yet;
    // If the log holds 4000 bytes from an earlier run, reading starts at 4000 and the old "Ready
    // to accept connections" line cannot pass for the new one. On a first start the file is
    // absent, the size call reports an error, and reading starts at 0.
    const auto size = fs::file_size(log, none_yet);
    const std::streamoff log_start = none_yet ? 0 : static_cast<std::streamoff>(size);
    const auto written = [&] {
      std::ifstream in(log, std::ios::binary);
      in.seekg(log_start);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    server_ = ServerProcess({find_program("redis-server"), conf.string()}, std::nullopt, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Its own log saying it listens first: a PONG alone could come from another server.
      if (written().find("Ready to accept connections") != std::string::npos &&
          cli({"PING"}).find("PONG") != std::string::npos)
        return;
      if (!server_.running()) {
        // The break leaves only the polling loop, and the outer loop then picks another port.
        // Attempts 1 to 4 may retry; the fifth throws.
        if (choose_port && attempt < 5 && written().find("Address already in use") != std::string::npos) break;
        throw std::runtime_error("redis-server did not start: " + log_tail(log));
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("redis-server did not start: " + log_tail(log));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
}

void RedisServer::stop() { server_.stop(SIGTERM, std::chrono::seconds(10)); }

std::vector<std::string> RedisServer::cli_base() const {
  std::vector<std::string> a{find_program("redis-cli"), "-h", "127.0.0.1", "-p", std::to_string(port_)};
  // The server demands client certificates in TLS mode, so redis-cli has to present one as well.
  if (options_.tls) {
    for (const std::string& s : {std::string("--tls"), std::string("--cacert"), tls_.ca_cert.string(),
                                 std::string("--cert"), tls_.client_cert.string(), std::string("--key"),
                                 tls_.client_key.string()})
      a.push_back(s);
  }
  return a;
}

std::string RedisServer::cli(const std::vector<std::string>& args, const std::string& input) const {
  auto argv = cli_base();
  argv.insert(argv.end(), args.begin(), args.end());
  // The password goes through the environment, never the command line.
  if (options_.cli_password) {
    ::setenv("REDISCLI_AUTH", options_.cli_password->c_str(), 1);
  } else {
    ::unsetenv("REDISCLI_AUTH");
  }
  return capture(argv, input);
}

RedisMonitor::RedisMonitor(const RedisServer& server) : log_(server.dir() / "monitor.log") {
  std::ofstream(log_, std::ios::trunc).flush();
  std::vector<std::string> argv{find_program("redis-cli"), "-h", "127.0.0.1", "-p", std::to_string(server.port())};
  // The certificate paths are filled in only in TLS mode, so a non-empty CA path tells that the
  // server speaks TLS.
  if (!server.tls().ca_cert.empty()) {
    for (const std::string& s : {std::string("--tls"), std::string("--cacert"), server.tls().ca_cert.string(),
                                 std::string("--cert"), server.tls().client_cert.string(), std::string("--key"),
                                 server.tls().client_key.string()})
      argv.push_back(s);
  }
  argv.push_back("MONITOR");
  // redis-cli reads the password from its environment, never its command line.
  if (server.password()) ::setenv("REDISCLI_AUTH", server.password()->c_str(), 1);
  process_ = ServerProcess(argv, std::nullopt, log_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log_);
    std::string first;
    if (std::getline(in, first) && first.starts_with("OK")) {
      // The "OK" line only shows that MONITOR was accepted. Seeing this ECHO arrive proves that
      // commands reach the log, and clear() then hides it from the test.
      server.cli({"ECHO", "qv-monitor-ready"});
      if (wait_for("\"ECHO\" \"qv-monitor-ready\"")) {
        clear();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis-cli MONITOR did not start: " + log_tail(log_));
}

RedisMonitor::~RedisMonitor() { process_.stop(SIGTERM, std::chrono::seconds(5)); }

std::vector<std::string> RedisMonitor::commands() const {
  std::ifstream in(log_);
  std::vector<std::string> out;
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    // skip_ counts raw lines of the log, as clear() does, so this test must come before lines
    // without a client part are dropped.
    if (n++ < skip_) continue;
    // 1700000000.123456 [0 127.0.0.1:5555] "SELECT" "0"
    const auto close = line.find("] ");
    // The leading "OK" has no such bracket and is dropped. The sample line above yields "SELECT"
    // "0" with its quotes; only the first bracket counts, so one inside an argument is kept.
    if (close == std::string::npos) continue;
    out.push_back(line.substr(close + 2));
  }
  return out;
}

bool RedisMonitor::wait_for(const std::string& command, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log is checked before the clock, so even a zero timeout looks once.
  do {
    for (const std::string& c : commands())
      if (c == command) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Moves the starting mark past the lines present now and leaves the file alone, as redis-cli is
// still writing to it.
void RedisMonitor::clear() {
  std::ifstream in(log_);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) ++n;
  skip_ = n;
}

}  // namespace quorvelin::testing
