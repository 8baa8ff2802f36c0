// A real PostgreSQL server for tests: initdb and postgres in a temporary directory,
// listening on 127.0.0.1 at a free port (and on a Unix socket in the same
// directory). One server per test process, started on first use and stopped at
// exit; each test gets a fresh database through PostgresTest.
//
// The superuser "postgres" logs in with a password over TCP (scram-sha-256) and
// without one over the socket. As root the server runs as "nobody".
//
// Thread ownership: shared() may be called from any thread; create_database,
// drop_database, stop and restart are for one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;
struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;

class PostgresServer {
 public:
  /// The process's server, or nullptr when PostgreSQL is missing or failed to
  /// start (see unavailable_reason()). Never throws.
  static PostgresServer* shared();
  static std::string unavailable_reason();
  /// A server of the caller's own, apart from the shared one (for tests that stop
  /// and restart a server). Throws std::runtime_error when it cannot start.
  static std::unique_ptr<PostgresServer> start_new();
  /// A server of the caller's own with TLS on: a CA, a server certificate and a
  /// client certificate for the role "certuser" are made with the openssl command.
  /// That role logs in over TLS with its certificate only (cert clientcert=verify-full).
  /// Throws std::runtime_error when it cannot start.
  static std::unique_ptr<PostgresServer> start_tls();

  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& socket_dir() const { return dir_.path(); }
  const std::filesystem::path& bin_dir() const { return bin_dir_; }
  /// The server process (its own process group).
  pid_t pid() const { return process_.pid(); }
  /// The temporary directory holding data, socket and logs.
  const std::filesystem::path& directory() const { return dir_.path(); }
  /// TLS mode: the CA certificate, and the client certificate and plain PKCS#8 key of "certuser".
  std::filesystem::path ca_file() const { return dir_.path() / "tls" / "ca.crt"; }
  std::filesystem::path client_cert_file() const { return dir_.path() / "tls" / "client.crt"; }
  std::filesystem::path client_key_file() const { return dir_.path() / "tls" / "client.key"; }
  /// Runs the openssl command with these arguments in the TLS folder; throws on failure.
  void openssl(const std::vector<std::string>& args) const;

  /// libpq key/value form for TCP with password.
  std::string conninfo(std::string_view database) const;
  /// Connects over TCP; throws std::runtime_error with libpq's message.
  PgConn connect(std::string_view database) const;

  /// A new empty database with a unique name.
  std::string create_database();
  void drop_database(const std::string& name);

  /// Fast shutdown; clients lose their connections. Data is kept.
  void stop();
  /// Starts the stopped server again on the same port. Throws std::runtime_error.
  void restart();

 private:
  explicit PostgresServer(bool tls = false);
  void init_cluster();
  void init_tls();
  bool try_start(int port);

  TempDir dir_;
  std::filesystem::path bin_dir_;
  std::optional<RunAs> run_as_;
  ServerProcess process_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_ = "postgres";
  std::string password_ = "qv-pg-secret";
  int next_database_ = 0;
  bool tls_ = false;
};

/// Runs one statement; throws std::runtime_error with the server's message.
PgResult pg_exec(PGconn* conn, const std::string& sql);
/// Every cell of every row as text (absent for NULL).
std::vector<std::vector<std::optional<std::string>>> pg_rows(PGconn* conn, const std::string& sql);

/// Base fixture: a fresh database per test and a connection to it. Skips when
/// PostgreSQL is unavailable, but fails under CI=true.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  PostgresServer& server() { return *server_; }
  PGconn* conn() { return conn_.get(); }
  const std::string& database() const { return database_; }
  PgResult exec(const std::string& sql) { return pg_exec(conn(), sql); }
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql) { return pg_rows(conn(), sql); }

 private:
  PostgresServer* server_ = nullptr;
  std::string database_;
  PgConn conn_;
};

}  // namespace quorvelin::testing
