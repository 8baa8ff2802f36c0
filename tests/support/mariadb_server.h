// A real MariaDB server for tests: mariadb-install-db and mariadbd in a temporary
// directory, listening on 127.0.0.1 at a free port, with its socket in the same
// directory. One server per test process, started on first use and stopped at
// exit; each test gets a fresh database through MariadbTest.
//
// Tests log in as user() with password() (over TCP or the socket). The server runs
// with utf8mb4 and MariaDB's default SQL mode (backslash escapes on). As root it
// runs as "nobody".
//
// Thread ownership: shared() may be called from any thread; create_database,
// drop_database, stop and restart are for one thread at a time.
#pragma once

#include <mysql.h>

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

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlConn = std::unique_ptr<MYSQL, MysqlDeleter>;

class MariadbServer {
 public:
  /// The process's server, or nullptr when MariaDB is missing or failed to start
  /// (see unavailable_reason()). Never throws.
  static MariadbServer* shared();
  static std::string unavailable_reason();
  /// A server of the caller's own, apart from the shared one (for tests that stop
  /// and restart a server). Throws std::runtime_error when it cannot start.
  static std::unique_ptr<MariadbServer> start_new();
  /// The same with extra server options (TLS files, say).
  static std::unique_ptr<MariadbServer> start_new(std::vector<std::string> extra_args);

  ~MariadbServer();
  MariadbServer(const MariadbServer&) = delete;
  MariadbServer& operator=(const MariadbServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::filesystem::path socket_path() const { return dir_ / "mysqld.sock"; }
  /// The server process (its own process group).
  pid_t pid() const { return process_.pid(); }
  /// The temporary directory holding data, socket and logs.
  const std::filesystem::path& directory() const { return dir_.path(); }

  /// Connects over TCP as user(); an empty database selects none. Throws
  /// std::runtime_error with the client's message.
  MysqlConn connect(std::string_view database) const;

  /// A new empty database with a unique name.
  std::string create_database();
  void drop_database(const std::string& name);

  /// Clean shutdown; clients lose their connections. Data is kept.
  void stop();
  /// Starts the stopped server again on the same port. Throws std::runtime_error.
  void restart();

 private:
  explicit MariadbServer(std::vector<std::string> extra_args = {});
  void install();
  bool try_start(int port);
  void create_test_user();

  TempDir dir_;
  std::optional<RunAs> run_as_;
  ServerProcess process_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_ = "qv";
  std::string password_ = "qv-maria-secret";
  int next_database_ = 0;
  std::vector<std::string> extra_args_;
};

/// Runs one statement, discarding any result; throws std::runtime_error.
void mysql_exec(MYSQL* conn, const std::string& sql);
/// Every cell of every row as text (absent for NULL).
std::vector<std::vector<std::optional<std::string>>> mysql_rows(MYSQL* conn, const std::string& sql);

/// Base fixture: a fresh database per test and a connection to it. Skips when
/// MariaDB is unavailable, but fails under CI=true.
class MariadbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  MariadbServer& server() { return *server_; }
  MYSQL* conn() { return conn_.get(); }
  const std::string& database() const { return database_; }
  void exec(const std::string& sql) { mysql_exec(conn(), sql); }
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql) {
    return mysql_rows(conn(), sql);
  }

 private:
  MariadbServer* server_ = nullptr;
  std::string database_;
  MysqlConn conn_;
};

}  // namespace quorvelin::testing
