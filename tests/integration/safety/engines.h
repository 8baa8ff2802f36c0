// The engines these tests drive through the headless driver: a SQLite file, a
// database on the real PostgreSQL and one on the real MariaDB. Each is seeded
// with the same small table and read back through the engine's own command-line
// client, so that what the driver did is judged by something that shares no code
// with it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing::safety {

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string type() const = 0;
  /// The connection config of the connection form.
  virtual Json config() const = 0;
  /// The databaseName argument of the table and row commands.
  virtual std::string database() const = 0;
  /// Another database the database commands may name, or the path it lives at.
  virtual std::string other_database() const = 0;
  /// Runs SQL through the engine's own client; its output as text.
  virtual std::string client(const std::string& sql) const = 0;
  /// The same in `other_database()`.
  virtual std::string other_client(const std::string& sql) const = 0;
  /// Everything a command could change, as the engine's own tools see it.
  virtual std::string snapshot() const = 0;
  const std::filesystem::path& scratch() const { return scratch_.path(); }

 protected:
  TempDir scratch_;
};

inline std::string engine_label(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

namespace detail {

inline std::string run_tool(std::vector<std::string> argv, std::map<std::string, std::string> env,
                     const std::filesystem::path& scratch, const std::string& input = {}) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.stdin_text = input;
  auto result = run_child(options, scratch);
  if (result.status != 0) throw std::runtime_error(options.argv[0] + " failed: " + result.err);
  return result.out;
}

class SqliteEngine : public Engine {
 public:
  SqliteEngine() {
    file_ = scratch() / "data" / "shop.db";
    std::filesystem::create_directories(file_.parent_path());
    client("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'a'), (2, 'b');");
  }
  std::string type() const override { return "sqlite"; }
  Json config() const override { return Json{{"type", "sqlite"}, {"filePath", file_.string()}}; }
  std::string database() const override { return "main"; }
  std::string other_database() const override { return (file_.parent_path() / "other.db").string(); }
  std::string client(const std::string& sql) const override {
    return run_tool({find_program("sqlite3"), "-batch", "-cmd", ".timeout 5000", file_.string()}, {}, scratch(), sql);
  }
  std::string other_client(const std::string& sql) const override {
    return run_tool({find_program("sqlite3"), "-batch", "-cmd", ".timeout 5000", other_database()}, {}, scratch(), sql);
  }
  std::string snapshot() const override {
    // The folder's files too: an attach or a create leaves a new one behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out + client(".dump");
  }

 private:
  std::filesystem::path file_;
};

class PostgresEngine : public Engine {
 public:
  explicit PostgresEngine(PostgresServer& server) : server_(server) {
    database_ = server_.create_database();
    other_ = server_.create_database();
    client("CREATE TABLE items (id int PRIMARY KEY, name text); INSERT INTO items VALUES (1, 'a'), (2, 'b');");
  }
  ~PostgresEngine() override {
    for (const auto& name : {database_, other_}) {
      try {
        server_.drop_database(name);
      } catch (const std::exception&) {
        // A database a failing case renamed is gone under its old name.
      }
    }
  }
  std::string type() const override { return "postgresql"; }
  Json config() const override { return postgres_config(server_, database_); }
  std::string database() const override { return database_; }
  std::string other_database() const override { return other_; }
  std::string client(const std::string& sql) const override { return psql(database_, sql); }
  std::string other_client(const std::string& sql) const override { return psql(other_, sql); }
  std::string snapshot() const override {
    const std::string dump = run_tool({(server_.bin_dir() / "pg_dump").string(), "-h", server_.host(), "-p",
                                       std::to_string(server_.port()), "-U", server_.user(), "--no-owner", database_},
                                      {{"PGPASSWORD", server_.password()}}, scratch());
    // Each dump carries a fresh random \restrict key; the rest is the state.
    std::string out = psql("postgres", "SELECT datname FROM pg_database ORDER BY 1");
    std::size_t at = 0;
    while (at < dump.size()) {
      std::size_t end = dump.find('\n', at);
      if (end == std::string::npos) end = dump.size();
      const std::string line = dump.substr(at, end - at);
      if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict ")) out += line + "\n";
      at = end + 1;
    }
    return out;
  }

 private:
  std::string psql(const std::string& database, const std::string& sql) const {
    return run_tool({(server_.bin_dir() / "psql").string(), "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                     server_.host(), "-p", std::to_string(server_.port()), "-U", server_.user(), "-d", database, "-c",
                     sql},
                    {{"PGPASSWORD", server_.password()}}, scratch());
  }
  PostgresServer& server_;
  std::string database_;
  std::string other_;
};

class MariadbEngine : public Engine {
 public:
  explicit MariadbEngine(MariadbServer& server) : server_(server) {
    database_ = server_.create_database();
    other_ = server_.create_database();
    client("CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20)); INSERT INTO items VALUES (1, 'a'), (2, 'b');");
  }
  ~MariadbEngine() override {
    for (const auto& name : {database_, other_}) {
      try {
        server_.drop_database(name);
      } catch (const std::exception&) {
      }
    }
  }
  std::string type() const override { return "mariadb"; }
  Json config() const override {
    return Json{{"type", "mariadb"},
                {"host", server_.host()},
                {"port", server_.port()},
                {"database", database_},
                {"auth", {{"type", "password"}, {"username", server_.user()}, {"password", server_.password()}}}};
  }
  std::string database() const override { return database_; }
  std::string other_database() const override { return other_; }
  std::string client(const std::string& sql) const override { return mariadb({"-D", database_, "-e", sql}); }
  std::string other_client(const std::string& sql) const override { return mariadb({"-D", other_, "-e", sql}); }
  std::string snapshot() const override {
    return mariadb({"-e", "SHOW DATABASES"}) +
           run_tool({find_program("mariadb-dump"), "--no-defaults", "-h", server_.host(), "-P",
                     std::to_string(server_.port()), "-u", server_.user(), "--skip-dump-date", "--skip-comments",
                     database_},
                    {{"MYSQL_PWD", server_.password()}}, scratch());
  }

 private:
  std::string mariadb(std::vector<std::string> args) const {
    std::vector<std::string> argv{find_program("mariadb"), "--no-defaults", "-h", server_.host(), "-P",
                                  std::to_string(server_.port()), "-u", server_.user(), "-N", "-B"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, {{"MYSQL_PWD", server_.password()}}, scratch());
  }
  MariadbServer& server_;
  std::string database_;
  std::string other_;
};

}  // namespace detail

/// One engine by name ("sqlite", "postgresql", "mariadb"), seeded with
/// items(id, name) holding (1,'a') and (2,'b'); nullptr when its server is not
/// there (the caller skips).
inline std::unique_ptr<Engine> make_engine(const std::string& name) {
  if (name == "sqlite") return std::make_unique<detail::SqliteEngine>();
  if (name == "postgresql") {
    auto* server = PostgresServer::shared();
    if (server == nullptr) return nullptr;
    return std::make_unique<detail::PostgresEngine>(*server);
  }
  if (name == "mariadb") {
    auto* server = MariadbServer::shared();
    if (server == nullptr) return nullptr;
    return std::make_unique<detail::MariadbEngine>(*server);
  }
  throw std::invalid_argument("unknown engine " + name);
}

/// Saves the engine's connection (read-only or not) and connects it.
inline std::string connect(HeadlessClient& driver, const Engine& engine, bool read_only) {
  return save_and_connect(driver, Json{{"name", engine.type() + (read_only ? " read-only" : "")},
                                       {"type", engine.type()},
                                       {"config", engine.config()},
                                       {"readOnly", read_only}});
}

/// A test over one engine by name: the seeded engine, skipped when its server is
/// not there (failed under CI).
class EngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    engine_ = make_engine(GetParam());
    if (!engine_) {
      if (running_in_ci()) FAIL() << GetParam() << " is required under CI";
      GTEST_SKIP() << GetParam() << " unavailable";
    }
  }
  std::unique_ptr<Engine> engine_;
};

}  // namespace quorvelin::testing::safety
