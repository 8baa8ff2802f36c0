/*
 * Runs throwaway PostgreSQL clusters for tests: initdb fills a temporary directory, a server
 * process starts on a loopback port, and libpq helpers turn failures into exceptions. Tests using
 * the fixture share one lazily started server and each get a database of their own, created in
 * SetUp and dropped in TearDown. Callers that need a server to themselves, with or without TLS,
 * own the one they start.
 */
#include "support/postgres_server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "providers/database/utils/sql/sql_quoting.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

// Stays empty until shared() fails to start its server.
std::string& failure_reason() {
  static std::string reason;
  return reason;
}

// QV_PG_BINDIR is taken as given, ahead of the search. Otherwise the paths are sorted as text and
// the last one wins: with 14 and 16 installed, 16. A missing directory only sets `ec`, so the
// result is an empty path, which the constructor turns into an exception.
fs::path find_bin_dir() {
  if (const char* env = std::getenv("QV_PG_BINDIR")) return env;
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(entry.path() / "bin" / "postgres")) found.push_back(entry.path() / "bin");
  }
  if (found.empty()) return {};
  std::sort(found.begin(), found.end());
  return found.back();
}

std::string quote_ident(std::string_view name) {
  return providers::sql_quoting::quote_identifier(providers::SqlFlavor::Postgresql, name);
}

}  // namespace

PostgresServer* PostgresServer::shared() {
  static std::once_flag once;
  static std::unique_ptr<PostgresServer> server;
  // The exception is caught inside the callback because one that escaped would leave the flag
  // unset, and each later call would attempt a full start again. Caught here, the first failure is
  // final: later calls return null.
  std::call_once(once, [] {
    try {
      server.reset(new PostgresServer());
    } catch (const std::exception& e) {
      failure_reason() = e.what();
    }
  });
  return server.get();
}

std::string PostgresServer::unavailable_reason() { return failure_reason(); }

// Unlike shared(), a failed start reaches the caller as an exception.
std::unique_ptr<PostgresServer> PostgresServer::start_new() { return std::unique_ptr<PostgresServer>(new PostgresServer()); }

std::unique_ptr<PostgresServer> PostgresServer::start_tls() {
  return std::unique_ptr<PostgresServer>(new PostgresServer(true));
}

PostgresServer::PostgresServer(bool tls) : bin_dir_(find_bin_dir()), run_as_(unprivileged_user()), tls_(tls) {
  if (bin_dir_.empty()) throw std::runtime_error("PostgreSQL server binaries not found under /usr/lib/postgresql");
  // initdb and the server run as `run_as_` and write here, so the directory changes hands before
  // either starts.
  hand_over(dir_.path(), run_as_);
  init_cluster();
  // Needs the data directory initdb made, and must precede the start so that the server reads the
  // changed configuration.
  if (tls_) init_tls();
  // Another process can take the free port before postgres binds it, so an early exit is retried
  // on a new port, five times at most. A server that hangs is not retried, since try_start()
  // throws then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (try_start(free_loopback_port())) {
      if (tls_) {
        PgConn admin = connect("postgres");
        pg_exec(admin.get(), "CREATE ROLE certuser LOGIN SUPERUSER");
      }
      return;
    }
  }
  throw std::runtime_error("postgres did not start:\n" + log_tail(dir_ / "postgres.log"));
}

// Runs as the current user and logs into `tls`, so that directory must exist before the first
// call.
void PostgresServer::openssl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  fs::path log = dir_ / "tls" / "openssl.log";
  if (run_to_completion(argv, std::nullopt, log) != 0) {
    throw std::runtime_error("openssl failed:\n" + log_tail(log));
  }
}

// A CA, a server certificate for 127.0.0.1 and a client certificate for
// "certuser"; the server trusts the CA for client certificates.
void PostgresServer::init_tls() {
  fs::path tls = dir_ / "tls";
  fs::create_directories(tls);
  auto at = [&](const char* name) { return (tls / name).string(); };
  // The address is added at signing through -extfile, because `x509 -req` does not by default copy
  // extensions from the request.
  std::ofstream(tls / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=qv-test-ca", "-keyout",
           at("ca.key"), "-out", at("ca.crt")});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", at("server.key"), "-out",
           at("server.csr")});
  openssl({"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.crt"), "-CAkey", at("ca.key"), "-CAcreateserial",
           "-days", "2", "-extfile", at("server.ext"), "-out", at("server.crt")});
  // Certificate authentication compares the common name with the role, so this must match the role
  // the constructor creates.
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=certuser", "-keyout", at("client.key"), "-out",
           at("client.csr")});
  openssl({"x509", "-req", "-in", at("client.csr"), "-CA", at("ca.crt"), "-CAkey", at("ca.key"), "-CAcreateserial",
           "-days", "2", "-out", at("client.crt")});
  // libpq refuses a client key that group or others can read.
  fs::permissions(tls / "client.key", fs::perms::owner_read | fs::perms::owner_write);
  fs::path data = dir_ / "data";
  for (const char* name : {"server.crt", "server.key", "ca.crt"}) {
    fs::copy_file(tls / name, data / name, fs::copy_options::overwrite_existing);
    // The server reads its copies as `run_as_`, and postgres refuses a private key with loose
    // permissions, so both owner and mode are set.
    hand_over(data / name, run_as_);
    fs::permissions(data / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::ofstream(data / "postgresql.conf", std::ios::app)
      << "ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\nssl_ca_file = 'ca.crt'\n";
  std::string hba;
  {
    std::ifstream in(data / "pg_hba.conf");
    hba.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The first matching line decides, so these go ahead of initdb's rules. Over TLS, certuser needs
  // a certificate; without TLS it falls to the second line and is rejected instead of reaching the
  // password rule. Other roles still get initdb's rules.
  std::ofstream(data / "pg_hba.conf", std::ios::trunc)
      << "hostssl all certuser 127.0.0.1/32 cert clientcert=verify-full\n"
      << "host all certuser 127.0.0.1/32 reject\n"
      << hba;
}

PostgresServer::~PostgresServer() { stop(); }

// Fast shutdown: open test connections are closed rather than waited for.
void PostgresServer::stop() { process_.stop(SIGINT, std::chrono::seconds(30)); }

// Keeps port and data directory, so connection strings handed out earlier stay valid, though open
// connections do not survive. There is one attempt, as the port must not change.
void PostgresServer::restart() {
  stop();
  if (!try_start(port_)) throw std::runtime_error("postgres did not restart:\n" + log_tail(dir_ / "postgres.log"));
}

void PostgresServer::init_cluster() {
  fs::path pwfile = dir_ / "pwfile";
  std::ofstream(pwfile) << password_ << "\n";
  hand_over(pwfile, run_as_);
  std::vector<std::string> argv{(bin_dir_ / "initdb").string(), "-D", (dir_ / "data").string(),
                                "-U", user_, "--pwfile=" + pwfile.string(), "--auth-local=trust",
                                "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "-N"};
  int rc = run_to_completion(argv, run_as_, dir_ / "initdb.log");
  // Removed before the exit code is checked, so the password file goes on failure too.
  fs::remove(pwfile);
  if (rc != 0) {
    throw std::runtime_error("initdb failed (exit " + std::to_string(rc) + "):\n" + log_tail(dir_ / "initdb.log"));
  }
}

// Returns false if the process exits before it accepts connections, and throws if it is still
// running but not ready after 60 s. The durability settings are off for speed, as the data is
// disposable.
bool PostgresServer::try_start(int port) {
  std::vector<std::string> argv{(bin_dir_ / "postgres").string(),
                                "-D", (dir_ / "data").string(),
                                "-p", std::to_string(port),
                                "-c", "listen_addresses=127.0.0.1",
                                "-c", "unix_socket_directories=" + dir_.path().string(),
                                "-c", "fsync=off",
                                "-c", "synchronous_commit=off",
                                "-c", "full_page_writes=off",
                                "-c", "max_connections=60"};
  process_ = ServerProcess(argv, run_as_, dir_ / "postgres.log");
  // Must be set before conninfo(), which builds the string from it.
  port_ = port;
  std::string info = conninfo("postgres");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_.running()) return false;  // most likely the port was taken meanwhile
    // A server still starting up answers with another status, so the loop goes on until
    // connections are accepted.
    if (PQping(info.c_str()) == PQPING_OK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("postgres did not accept connections within 60 s:\n" + log_tail(dir_ / "postgres.log"));
}

std::string PostgresServer::conninfo(std::string_view database) const {
  return "host=" + host_ + " port=" + std::to_string(port_) + " user=" + user_ + " password=" + password_ +
         " dbname='" + std::string(database) + "' connect_timeout=10";
}

PgConn PostgresServer::connect(std::string_view database) const {
  PgConn conn(PQconnectdb(conninfo(database).c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to PostgreSQL: " + std::string(PQerrorMessage(conn.get())));
  }
  // libpq prints notices to stderr by default; this drops them.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

std::string PostgresServer::create_database() {
  // The process id separates concurrent test processes and the counter separates calls: process
  // 4321 gets qv_4321_1, then qv_4321_2.
  std::string name = "qv_" + std::to_string(::getpid()) + "_" + std::to_string(++next_database_);
  PgConn admin = connect("postgres");
  pg_exec(admin.get(), "CREATE DATABASE " + quote_ident(name));
  return name;
}

void PostgresServer::drop_database(const std::string& name) {
  PgConn admin = connect("postgres");
  // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
  pg_exec(admin.get(), "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
}

// Any status other than these two throws, including the fatal error libpq reports for a null
// result.
PgResult pg_exec(PGconn* conn, const std::string& sql) {
  PgResult r(PQexec(conn, sql.c_str()));
  auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("PostgreSQL: " + std::string(PQerrorMessage(conn)) + "statement: " + sql);
  }
  return r;
}

std::vector<std::vector<std::optional<std::string>>> pg_rows(PGconn* conn, const std::string& sql) {
  PgResult r = pg_exec(conn, sql);
  std::vector<std::vector<std::optional<std::string>>> out;
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    auto& cells = out.emplace_back();
    for (int col = 0; col < PQnfields(r.get()); ++col) {
      // PQgetvalue returns an empty string for NULL as well, so NULL is tested first: `SELECT
      // NULL, ''` gives nullopt and then "".
      if (PQgetisnull(r.get(), row, col)) {
        cells.emplace_back(std::nullopt);
      } else {
        cells.emplace_back(PQgetvalue(r.get(), row, col));
      }
    }
  }
  return out;
}

void PostgresTest::SetUp() {
  server_ = PostgresServer::shared();
  if (server_ == nullptr) {
    // FAIL and GTEST_SKIP both return from SetUp, so the lines below run only with a server.
    if (running_in_ci()) FAIL() << "PostgreSQL is required under CI: " << PostgresServer::unavailable_reason();
    GTEST_SKIP() << "PostgreSQL unavailable: " << PostgresServer::unavailable_reason();
  }
  database_ = server_->create_database();
  conn_ = server_->connect(database_);
}

void PostgresTest::TearDown() {
  conn_.reset();
  // GoogleTest calls TearDown even after SetUp skipped or failed, when there may be no server or
  // database to drop.
  if (server_ != nullptr && !database_.empty()) server_->drop_database(database_);
}

}  // namespace quorvelin::testing
