// Approved writes that answer rows (RETURNING) on SQLite, PostgreSQL 15 and
// MariaDB 10.11: the rows come back with the engine's count, cut to the limit,
// and the engine's own command-line client sees each write applied once (a row
// trigger logs every row the statement touched).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/assistant/tools/approved_writer.h"
#include "support/child_process.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/test_env.h"
#include "tool_rig.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;
using domain::DatabaseType;
using tools::ApprovedWriter;

struct WriteCase {
  std::string statement;
  std::uint32_t limit;
  std::uint64_t affected;
  std::string rows;   // what the writer answers, as JSON text; empty: the error
  std::string table;  // id:v pairs after the write, through the engine's client
  std::string touched;  // rows the trigger logged, in total so far
};

class ReturningWrites : public ::testing::Test {
 protected:
  // Runs SQL through the engine's own command-line client; its output.
  virtual std::string client(const std::string& sql) = 0;
  virtual ToolRig& rig() = 0;

  void run_cases(const std::vector<WriteCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.statement);
      ApprovedWriter writer(c.statement, 30s, rig().services());
      if (c.rows.empty()) {
        EXPECT_THROW(writer.execute("c1", c.statement, c.limit), lib::AppError);
      } else {
        const auto done = writer.execute("c1", c.statement, c.limit);
        EXPECT_EQ(done.rows_affected, c.affected);
        EXPECT_EQ(tools::Json(done.rows.rows).dump(), c.rows);
        EXPECT_FALSE(done.rows.effective_limit);
      }
      EXPECT_EQ(client("SELECT id, v FROM t ORDER BY id"), c.table);
      EXPECT_EQ(client("SELECT count(*) FROM touched"), c.touched);
    }
  }
  std::string scratch() const { return dir_.path().string(); }
  std::string tool(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                   const std::string& input = {}) {
    ChildOptions options;
    options.argv = std::move(argv);
    options.env = std::move(env);
    options.stdin_text = input;
    auto result = run_child(options, dir_.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }
  TempDir dir_;
};

// ---- SQLite

class SqliteReturning : public ReturningWrites {
 protected:
  void SetUp() override {
    file_ = (dir_.path() / "w.db").string();
    client("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);"
           "CREATE TABLE touched (id INTEGER);"
           "CREATE TRIGGER ti AFTER INSERT ON t BEGIN INSERT INTO touched VALUES (new.id); END;"
           "CREATE TRIGGER tu AFTER UPDATE ON t BEGIN INSERT INTO touched VALUES (new.id); END;"
           "CREATE TRIGGER td AFTER DELETE ON t BEGIN INSERT INTO touched VALUES (old.id); END;"
           "INSERT INTO t VALUES (1, 0), (2, 0), (3, 0); DELETE FROM touched;");
    rig_ = std::make_unique<ToolRig>(DatabaseType::Sqlite, "sqlite://" + file_, std::nullopt);
  }
  std::string client(const std::string& sql) override {
    return tool({find_program("sqlite3"), "-batch", "-separator", ":", "-cmd", ".timeout 5000", file_}, {}, sql);
  }
  ToolRig& rig() override { return *rig_; }
  std::string file_;
  std::unique_ptr<ToolRig> rig_;
};

TEST_F(SqliteReturning, RowsOfTheWriteComeBackAndItAppliesOnce) {
  run_cases({
      {"INSERT INTO t (v) VALUES (7) RETURNING id, v", 10, 1, R"([["4","7"]])", "1:0\n2:0\n3:0\n4:7\n", "1\n"},
      {"UPDATE t SET v = v + 1 WHERE id <= 3 RETURNING id, v", 2, 3, R"([["1","1"],["2","1"]])",
       "1:1\n2:1\n3:1\n4:7\n", "4\n"},
      {"DELETE FROM t WHERE id = 4 RETURNING id", 10, 1, R"([["4"]])", "1:1\n2:1\n3:1\n", "5\n"},
      {"UPDATE t SET v = v + 10 WHERE id = 3", 10, 1, "[]", "1:1\n2:1\n3:11\n", "6\n"},
  });
}

// ---- PostgreSQL

class PostgresReturning : public ReturningWrites {
 protected:
  void SetUp() override {
    server_ = PostgresServer::shared();
    if (server_ == nullptr) {
      if (running_in_ci()) FAIL() << "PostgreSQL is required under CI";
      GTEST_SKIP() << "PostgreSQL unavailable";
    }
    database_ = server_->create_database();
    client("CREATE TABLE t (id serial PRIMARY KEY, v int);"
           "CREATE TABLE touched (id int);"
           "CREATE FUNCTION log_touch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "INSERT INTO touched VALUES (CASE WHEN TG_OP = 'DELETE' THEN OLD.id ELSE NEW.id END); RETURN NULL; END $$;"
           "CREATE TRIGGER tl AFTER INSERT OR UPDATE OR DELETE ON t FOR EACH ROW EXECUTE FUNCTION log_touch();"
           "INSERT INTO t (v) VALUES (0), (0), (0); DELETE FROM touched;");
    rig_ = std::make_unique<ToolRig>(DatabaseType::Postgresql,
                                     fmt::format("postgresql://{}:{}@{}:{}/{}", server_->user(), server_->password(),
                                                 server_->host(), server_->port(), database_),
                                     database_);
  }
  void TearDown() override {
    rig_.reset();
    if (server_ != nullptr && !database_.empty()) server_->drop_database(database_);
  }
  std::string client(const std::string& sql) override {
    std::string out = tool({(server_->bin_dir() / "psql").string(), "-X", "-A", "-t", "-F", ":", "-v",
                            "ON_ERROR_STOP=1", "-h", server_->host(), "-p", std::to_string(server_->port()), "-U",
                            server_->user(), "-d", database_, "-c", sql},
                           {{"PGPASSWORD", server_->password()}});
    return out;
  }
  ToolRig& rig() override { return *rig_; }
  PostgresServer* server_ = nullptr;
  std::string database_;
  std::unique_ptr<ToolRig> rig_;
};

TEST_F(PostgresReturning, RowsOfTheWriteComeBackAndItAppliesOnce) {
  run_cases({
      {"INSERT INTO t (v) VALUES (7) RETURNING id, v", 10, 1, "[[4,7]]", "1:0\n2:0\n3:0\n4:7\n", "1\n"},
      {"UPDATE t SET v = v + 1 WHERE id <= 3 RETURNING id, v", 2, 3, "[[1,1],[2,1]]", "1:1\n2:1\n3:1\n4:7\n", "4\n"},
      {"DELETE FROM t WHERE id = 4 RETURNING id", 10, 1, "[[4]]", "1:1\n2:1\n3:1\n", "5\n"},
      {"WITH w AS (UPDATE t SET v = 5 WHERE id = 1 RETURNING id) SELECT id FROM w", 10, 1, "[[1]]",
       "1:5\n2:1\n3:1\n", "6\n"},
      {"UPDATE t SET v = v + 10 WHERE id = 3", 10, 1, "[]", "1:5\n2:1\n3:11\n", "7\n"},
      // A failing write leaves nothing behind and is not tried again.
      {"INSERT INTO t (id, v) VALUES (1, 0) RETURNING id", 10, 0, "", "1:5\n2:1\n3:11\n", "7\n"},
  });
  // The next id the sequence gives shows that no insert ran twice.
  EXPECT_EQ(client("SELECT last_value FROM t_id_seq"), "4\n");
}

// ---- MariaDB: RETURNING on INSERT and DELETE; UPDATE has none there.

class MariadbReturning : public ReturningWrites {
 protected:
  void SetUp() override {
    server_ = MariadbServer::shared();
    if (server_ == nullptr) {
      if (running_in_ci()) FAIL() << "MariaDB is required under CI";
      GTEST_SKIP() << "MariaDB unavailable";
    }
    database_ = server_->create_database();
    client("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT) ENGINE=InnoDB;"
           "CREATE TABLE touched (id INT);"
           "CREATE TRIGGER ti AFTER INSERT ON t FOR EACH ROW INSERT INTO touched VALUES (NEW.id);"
           "CREATE TRIGGER tu AFTER UPDATE ON t FOR EACH ROW INSERT INTO touched VALUES (NEW.id);"
           "CREATE TRIGGER td AFTER DELETE ON t FOR EACH ROW INSERT INTO touched VALUES (OLD.id);"
           "INSERT INTO t (v) VALUES (0), (0), (0); DELETE FROM touched;");
    rig_ = std::make_unique<ToolRig>(DatabaseType::Mariadb,
                                     fmt::format("mysql://{}:{}@{}:{}/{}", server_->user(), server_->password(),
                                                 server_->host(), server_->port(), database_),
                                     database_);
  }
  void TearDown() override {
    rig_.reset();
    if (server_ != nullptr && !database_.empty()) server_->drop_database(database_);
  }
  std::string client(const std::string& sql) override {
    std::string out = tool({find_program("mariadb"), "--no-defaults", "-h", server_->host(), "-P",
                            std::to_string(server_->port()), "-u", server_->user(), "-N", "-B", "-D", database_, "-e",
                            sql},
                           {{"MYSQL_PWD", server_->password()}});
    for (auto& c : out) {
      if (c == '\t') c = ':';
    }
    return out;
  }
  ToolRig& rig() override { return *rig_; }
  MariadbServer* server_ = nullptr;
  std::string database_;
  std::unique_ptr<ToolRig> rig_;
};

TEST_F(MariadbReturning, RowsOfTheWriteComeBackAndItAppliesOnce) {
  run_cases({
      {"INSERT INTO t (v) VALUES (7), (8) RETURNING id, v", 1, 2, "[[4,7]]", "1:0\n2:0\n3:0\n4:7\n5:8\n", "2\n"},
      {"DELETE FROM t WHERE id >= 4 RETURNING id", 10, 2, "[[4],[5]]", "1:0\n2:0\n3:0\n", "4\n"},
      {"UPDATE t SET v = v + 1 WHERE id <= 2", 10, 2, "[]", "1:1\n2:1\n3:0\n", "6\n"},
      {"UPDATE t SET v = 9 WHERE id = 3 RETURNING id", 10, 0, "", "1:1\n2:1\n3:0\n", "6\n"},
  });
  EXPECT_EQ(client("SELECT AUTO_INCREMENT FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                   "table_name = 't'"),
            "6\n");
}

}  // namespace
}  // namespace quorvelin::testing
