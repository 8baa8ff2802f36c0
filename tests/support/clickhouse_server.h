// A ClickHouse HTTP front for tests: tests/peers/clickhouse-http (a real ClickHouse
// engine, chdb, behind our HTTP layer) on 127.0.0.1 at a free port, with its data in
// a temporary directory. Each object is its own server, stopped on destruction.
//
// Users: "default" (no password), "alice" / "s3cret" and the read-only "ro" / "r".
// The control path (/__control/...) injects faults and lists the requests seen.
// Errors: std::runtime_error when node or the peer is missing or does not start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {

struct ClickHouseServerOptions {
  std::vector<std::string> engine_args;
  std::optional<std::size_t> buffer_bytes;
  bool tagged_exceptions = false;
  bool tls = false;
  /// A folder holding server.crt and server.key to serve over TLS instead of a
  /// self-signed pair of the front's own; implies `tls`.
  std::optional<std::filesystem::path> tls_dir;
};

class ClickHouseServer {
 public:
  explicit ClickHouseServer(ClickHouseServerOptions options = {});
  ~ClickHouseServer();

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string url() const;
  /// http://user:password@127.0.0.1:port[?database=db], parts percent-encoded.
  std::string connection_string(const std::string& user, const std::string& password,
                                const std::optional<std::string>& database = std::nullopt) const;
  std::filesystem::path certificate() const { return dir_ / "tls" / "server.crt"; }

  /// Runs one statement as "default" through curl; the answer body. Throws on a
  /// non-2xx answer.
  std::string query(const std::string& sql, const std::string& format = "TabSeparated") const;
  /// A fault for the next answer: {"cut_at": N}, {"reset_at": N}, {"delay_ms": N},
  /// {"force_gzip": true}.
  void inject(const nlohmann::json& fault) const;
  nlohmann::json requests() const;
  nlohmann::json kills() const;
  void reset_log() const;

 private:
  std::string control(const std::string& path, const std::string& body) const;

  TempDir dir_holder_;
  std::filesystem::path dir_;
  ServerProcess process_;
  int port_ = 0;
  int tls_port_ = 0;
};

/// Whether node and the installed peer are here; the reason when not.
std::optional<std::string> clickhouse_front_missing();

}  // namespace quorvelin::testing
