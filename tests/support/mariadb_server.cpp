/*
 * Installs a fresh data directory, runs mariadbd on it as a child process and gives each test a
 * database of its own. The constructor runs install(), then try_start() on up to five ports, then
 * create_test_user(); connect() and the database methods log in as that user, so they depend on
 * all three steps. create_database() and drop_database() each open a short connection of their
 * own. Startup failures are thrown as std::runtime_error, except in shared(), which turns them
 * into a null pointer and a stored reason that MariadbTest reports.
 */
#include "support/mariadb_server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "providers/database/utils/sql/sql_quoting.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

// Stays empty until the one start attempt in shared() fails; start_new() throws instead and never
// writes here.
std::string& failure_reason() {
  static std::string reason;
  return reason;
}

// QV_MARIADBD wins outright and is not checked here, so a wrong path shows up only when the server
// is started. The fixed paths are tried before find_program(). An empty result means no server was
// found, which install() turns into an exception.
std::string find_server() {
  if (const char* env = std::getenv("QV_MARIADBD")) return env;
  for (const char* candidate : {"/usr/sbin/mariadbd", "/usr/libexec/mariadbd", "/usr/sbin/mysqld"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return find_program("mariadbd");
}

std::string quote_ident(std::string_view name) {
  return providers::sql_quoting::quote_identifier(providers::SqlFlavor::Mysql, name);
}

// A null database selects none, and a null error pointer drops the message. The host decides the
// transport: the client library takes "localhost" to mean the Unix socket, while a numeric address
// goes over TCP to the given port.
MysqlConn open_connection(const char* host, const char* user, const char* password, const char* database,
                          unsigned port, const char* socket, std::string* error) {
  MysqlConn conn(mysql_init(nullptr));
  unsigned timeout = 10;
  mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(conn.get(), host, user, password, database, port, socket, 0) == nullptr) {
    // The message lives in the handle, so it is copied before conn closes the handle on return.
    if (error != nullptr) *error = mysql_error(conn.get());
    return nullptr;
  }
  return conn;
}

}  // namespace

MariadbServer* MariadbServer::shared() {
  static std::once_flag once;
  static std::unique_ptr<MariadbServer> server;
  // The lambda catches the exception, so call_once counts the attempt as done: later callers get
  // the same nullptr at once instead of waiting through another failing start.
  std::call_once(once, [] {
    try {
      server.reset(new MariadbServer());
    } catch (const std::exception& e) {
      failure_reason() = e.what();
    }
  });
  return server.get();
}

std::string MariadbServer::unavailable_reason() { return failure_reason(); }

std::unique_ptr<MariadbServer> MariadbServer::start_new() { return std::unique_ptr<MariadbServer>(new MariadbServer()); }

std::unique_ptr<MariadbServer> MariadbServer::start_new(std::vector<std::string> extra_args) {
  return std::unique_ptr<MariadbServer>(new MariadbServer(std::move(extra_args)));
}

MariadbServer::MariadbServer(std::vector<std::string> extra_args)
    : run_as_(unprivileged_user()), extra_args_(std::move(extra_args)) {
  hand_over(dir_.path(), run_as_);
  install();
  // A port that was free when picked can be taken before mariadbd binds it, so each round picks a
  // new one. Only a server that exits early leads to another round; a server that stays up but
  // never answers makes try_start() throw, which ends the loop after 60 s rather than five times
  // that.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (try_start(free_loopback_port())) {
      create_test_user();
      return;
    }
  }
  throw std::runtime_error("mariadbd did not start:\n" + log_tail(dir_ / "mysqld.err"));
}

MariadbServer::~MariadbServer() { stop(); }

void MariadbServer::stop() { process_.stop(SIGTERM, std::chrono::seconds(60)); }

void MariadbServer::restart() {
  stop();
  // There is no second port to try here: clients already hold the old number, so an early exit is
  // an error at once.
  if (!try_start(port_)) throw std::runtime_error("mariadbd did not restart:\n" + log_tail(dir_ / "mysqld.err"));
}

void MariadbServer::install() {
  std::string installer = find_program("mariadb-install-db");
  if (installer.empty() || find_server().empty()) throw std::runtime_error("MariaDB server binaries not found");
  // A private temporary directory: bootstraps running side by side in the shared
  // /tmp trip over each other's temporary tables.
  fs::create_directory(dir_ / "tmp");
  hand_over(dir_ / "tmp", run_as_);
  // Going through env sets TMPDIR for the installer alone and leaves the test process's own
  // environment unchanged.
  std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + (dir_ / "tmp").string(), installer, "--no-defaults",
                                "--datadir=" + (dir_ / "data").string(),
                                "--auth-root-authentication-method=normal", "--skip-test-db",
                                "--skip-name-resolve"};
  if (run_to_completion(argv, run_as_, dir_ / "install.log") != 0) {
    throw std::runtime_error("mariadb-install-db failed:\n" + log_tail(dir_ / "install.log"));
  }
}

bool MariadbServer::try_start(int port) {
  fs::path err = dir_ / "mysqld.err";
  // MariaDB programs accept --no-defaults only as the first option; it keeps the machine's own
  // configuration files out of the test server.
  std::vector<std::string> argv{find_server(),
                                "--no-defaults",
                                "--datadir=" + (dir_ / "data").string(),
                                "--tmpdir=" + (dir_ / "tmp").string(),
                                "--socket=" + socket_path().string(),
                                "--pid-file=" + (dir_ / "mysqld.pid").string(),
                                "--log-error=" + err.string(),
                                "--port=" + std::to_string(port),
                                "--bind-address=127.0.0.1",
                                "--skip-name-resolve",
                                "--character-set-server=utf8mb4",
                                "--collation-server=utf8mb4_unicode_ci",
                                "--innodb-buffer-pool-size=64M",
                                "--innodb-flush-log-at-trx-commit=0",
                                "--max-connections=60"};
  // These go last because mariadbd lets the last of two equal options win: an extra
  // --max-connections=5 overrides the 60 above.
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  process_ = ServerProcess(argv, run_as_, dir_ / "mysqld.out");
  port_ = port;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_.running()) return false;  // most likely the port was taken meanwhile
    std::string error;
    // A completed login, not just an open port, counts as ready. Root keeps its empty password
    // after create_test_user(), so the same probe works for restart().
    if (open_connection(host_.c_str(), "root", "", nullptr, port_, nullptr, &error)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("mariadbd did not accept connections within 60 s:\n" + log_tail(err));
}

void MariadbServer::create_test_user() {
  std::string error;
  MysqlConn root = open_connection(host_.c_str(), "root", "", nullptr, port_, nullptr, &error);
  if (!root) throw std::runtime_error("cannot connect to MariaDB as root: " + error);
  // MariaDB matches accounts by client host. With name resolution off, a TCP client is seen by its
  // numeric address and a socket client as "localhost", so each way in needs its own account.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::string account = "'" + user_ + "'@'" + host + "'";
    mysql_exec(root.get(), "CREATE USER " + account + " IDENTIFIED BY '" + password_ + "'");
    mysql_exec(root.get(), "GRANT ALL PRIVILEGES ON *.* TO " + account + " WITH GRANT OPTION");
  }
}

MysqlConn MariadbServer::connect(std::string_view database) const {
  std::string error;
  std::string db(database);
  MysqlConn conn = open_connection(host_.c_str(), user_.c_str(), password_.c_str(), db.empty() ? nullptr : db.c_str(),
                                   port_, nullptr, &error);
  if (!conn) throw std::runtime_error("cannot connect to MariaDB: " + error);
  return conn;
}

std::string MariadbServer::create_database() {
  // The process id keeps parallel test processes apart and the counter keeps databases within one
  // server apart: process 4242 creates qv_4242_1, then qv_4242_2.
  std::string name = "qv_" + std::to_string(::getpid()) + "_" + std::to_string(++next_database_);
  MysqlConn admin = connect("");
  mysql_exec(admin.get(), "CREATE DATABASE " + quote_ident(name));
  return name;
}

void MariadbServer::drop_database(const std::string& name) {
  MysqlConn admin = connect("");
  // IF EXISTS lets a test drop its own database without making TearDown() throw.
  mysql_exec(admin.get(), "DROP DATABASE IF EXISTS " + quote_ident(name));
}

void mysql_exec(MYSQL* conn, const std::string& sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    throw std::runtime_error("MariaDB: " + std::string(mysql_error(conn)) + "; statement: " + sql);
  }
  // Drain every result so the connection is ready for the next statement.
  do {
    if (MYSQL_RES* res = mysql_store_result(conn)) mysql_free_result(res);
  } while (mysql_next_result(conn) == 0);
}

std::vector<std::vector<std::optional<std::string>>> mysql_rows(MYSQL* conn, const std::string& sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    throw std::runtime_error("MariaDB: " + std::string(mysql_error(conn)) + "; statement: " + sql);
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(conn), &mysql_free_result);
  std::vector<std::vector<std::optional<std::string>>> out;
  // A statement that yields no result set gives the same empty vector as a query that matches no
  // rows.
  if (!res) return out;
  unsigned fields = mysql_num_fields(res.get());
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    // The lengths belong to the row just fetched, so they are read again for each row. They are
    // needed because a cell may contain zero bytes, where a plain C string would end early.
    unsigned long* lengths = mysql_fetch_lengths(res.get());
    auto& cells = out.emplace_back();
    for (unsigned i = 0; i < fields; ++i) {
      if (row[i] == nullptr) {
        cells.emplace_back(std::nullopt);
      } else {
        cells.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
  return out;
}

void MariadbTest::SetUp() {
  server_ = MariadbServer::shared();
  if (server_ == nullptr) {
    if (running_in_ci()) FAIL() << "MariaDB is required under CI: " << MariadbServer::unavailable_reason();
    GTEST_SKIP() << "MariaDB unavailable: " << MariadbServer::unavailable_reason();
  }
  database_ = server_->create_database();
  conn_ = server_->connect(database_);
}

void MariadbTest::TearDown() {
  // The connection goes first: a transaction left open on it would hold metadata locks that make
  // DROP DATABASE wait. GoogleTest runs TearDown() even after a skipped or failed SetUp(), hence
  // the checks for a null server and an empty name.
  conn_.reset();
  if (server_ != nullptr && !database_.empty()) server_->drop_database(database_);
}

}  // namespace quorvelin::testing
