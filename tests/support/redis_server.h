// A redis-server of its own for one test executable: free loopback port, fresh
// directory, extra config lines, and optionally TLS with a CA, server and client
// certificates made by the openssl command (plus a second, unrelated CA and client
// certificate for refusal cases). Also runs redis-cli against it as an
// independent client, and a redis-cli MONITOR whose output tests can read.
//
// Errors: std::runtime_error naming the command and the server log's tail.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {

struct RedisTlsFiles {
  std::filesystem::path ca_cert, server_cert, server_key, client_cert, client_key;
  std::filesystem::path other_ca_cert, other_client_cert, other_client_key;
};

struct RedisServerOptions {
  std::vector<std::string> config_lines;  // redis.conf lines, e.g. "requirepass s3cret"
  bool tls = false;                       // TLS only (no plain port), client certificates required
  std::optional<std::string> cli_password;  // what redis-cli authenticates with
};

/// Empty when redis-server is missing and the test may skip; fails under CI.
bool redis_available();

/// In a TEST body or SetUp: skip (or fail under CI) when redis-server is missing.
#define QV_REQUIRE_REDIS()                                                      \
  do {                                                                          \
    if (!::quorvelin::testing::redis_available()) {                             \
      if (::quorvelin::testing::running_in_ci()) FAIL() << "redis-server is required"; \
      GTEST_SKIP() << "redis-server not installed";                             \
    }                                                                           \
  } while (0)

class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();

  int port() const { return port_; }
  /// "redis://127.0.0.1:PORT" or "rediss://127.0.0.1:PORT".
  std::string url() const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  const RedisTlsFiles& tls() const { return tls_; }
  const std::optional<std::string>& password() const { return options_.cli_password; }

  /// Runs redis-cli with the given arguments and answers its standard output
  /// (with --no-raw off: raw replies, one per line). `input` goes to its stdin.
  std::string cli(const std::vector<std::string>& args, const std::string& input = {}) const;
  void stop();
  void start();

 private:
  void make_certificates();
  std::vector<std::string> cli_base() const;

  RedisServerOptions options_;
  TempDir dir_;
  int port_ = 0;
  RedisTlsFiles tls_;
  ServerProcess server_;
};

/// redis-cli MONITOR on a server: every command the server runs, as text lines.
class RedisMonitor {
 public:
  explicit RedisMonitor(const RedisServer& server);
  ~RedisMonitor();
  /// The commands seen so far, one per line, without the time stamp and client
  /// ("\"SELECT\" \"0\"").
  std::vector<std::string> commands() const;
  /// Waits until a line equal to `command` appears (or the deadline passes).
  bool wait_for(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  std::filesystem::path log_;
  std::size_t skip_ = 0;
  ServerProcess process_;
};

}  // namespace quorvelin::testing
