// The driver killed with SIGKILL in the middle of a job, on each engine's real
// server. A backup must leave the previous backup byte for byte and nothing under
// the target's name but its staged file of our own naming, which the next start
// removes; a restore must leave what the engine's own transaction promises.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "services/backup_restore/backup_service.h"
#include "support/backup_files.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/held_relay.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/redis_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOldBackup = "the previous backup, kept byte for byte\n";

struct SqliteHandle {
  sqlite3* db = nullptr;
  ~SqliteHandle() { sqlite3_close_v2(db); }
};

void sqlite_exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error != nullptr ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

std::string sqlite_value(const fs::path& file, const std::string& sql) {
  SqliteHandle h;
  if (sqlite3_open_v2(file.c_str(), &h.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return "cannot open";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(h.db);
  std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  sqlite3_finalize(st);
  return out;
}

class KilledJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = PostgresServer::shared();
    maria_ = MariadbServer::shared();
    if (pg_ == nullptr || maria_ == nullptr || !redis_available()) {
      if (running_in_ci()) FAIL() << "PostgreSQL, MariaDB and Redis are needed";
      GTEST_SKIP() << "PostgreSQL, MariaDB and Redis are needed";
    }
  }

  std::string create(HeadlessClient& driver, const std::string& type, const Json& config) {
    auto created = driver.call("connections_create",
                               Json{{"data", {{"name", type}, {"type", type}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }

  // The one history entry of the connection, read by a new start of the driver.
  static Json only_history(HeadlessClient& driver, const std::string& id) {
    const auto history = driver.call("backups_history_list", {{"connectionId", id}});
    EXPECT_TRUE(history.ok) << history.value.dump();
    EXPECT_EQ(history.value.size(), 1u) << history.value.dump();
    return history.value.empty() ? Json::object() : history.value[0];
  }

  PostgresServer* pg_ = nullptr;
  MariadbServer* maria_ = nullptr;
};

// What holds one engine's backup in the middle of its run, and how to let go.
struct Hold {
  std::function<bool()> holding;  // the job is waiting on it
  std::function<void()> release;
};

TEST_F(KilledJobs, ABackupKilledMidRunKeepsThePreviousBackupAndItsStagedFileGoesAtTheNextStart) {
  RedisServer redis;
  struct Engine {
    const char* name;
    const char* target;
    // Makes the source and its hold; answers the connection's config.
    std::function<Json(const fs::path& home, Hold& hold)> prepare;
  };
  std::string pg_source;
  std::string maria_source;
  std::shared_ptr<PgConn> pg_holder;
  std::shared_ptr<MysqlConn> maria_holder;
  std::shared_ptr<SqliteHandle> sqlite_holder;
  std::shared_ptr<HeldRelay> redis_relay;
  const Engine engines[] = {
      {"postgresql", "kept.dump",
       [&](const fs::path&, Hold& hold) {
         pg_source = pg_->create_database();
         pg_holder = std::make_shared<PgConn>(pg_->connect(pg_source));
         pg_exec(pg_holder->get(), "CREATE TABLE t (a int); INSERT INTO t VALUES (1)");
         // pg_dump takes its share lock on every table it dumps: this lock holds it there.
         pg_exec(pg_holder->get(), "BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
         hold.holding = [&] {
           auto c = pg_->connect("postgres");
           return pg_rows(c.get(), "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + pg_source +
                                       "' AND application_name = 'pg_dump' AND wait_event_type = 'Lock'")[0][0] == "1";
         };
         hold.release = [&] { pg_holder.reset(); };
         return postgres_config(*pg_, pg_source);
       }},
      {"mariadb", "kept.sql",
       [&](const fs::path&, Hold& hold) {
         maria_source = maria_->create_database();
         maria_holder = std::make_shared<MysqlConn>(maria_->connect(maria_source));
         mysql_exec(maria_holder->get(), "CREATE TABLE t (a INT)");
         mysql_exec(maria_holder->get(), "INSERT INTO t VALUES (1)");
         mysql_exec(maria_holder->get(), "LOCK TABLES t WRITE");
         hold.holding = [&] {
           auto c = maria_->connect("");
           return mysql_rows(c.get(), "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                                          maria_source + "' AND STATE LIKE 'Waiting for table%'")[0][0] == "1";
         };
         hold.release = [&] { maria_holder.reset(); };
         return mariadb_config(*maria_, maria_source);
       }},
      {"sqlite", "kept.db",
       [&](const fs::path& home, Hold& hold) {
         const auto file = home / "source.db";
         sqlite_holder = std::make_shared<SqliteHandle>();
         sqlite3_open(file.c_str(), &sqlite_holder->db);
         sqlite_exec(sqlite_holder->db, "CREATE TABLE t (a); INSERT INTO t VALUES (1)");
         // A writer's exclusive lock: the copy waits for it, in pauses.
         sqlite_exec(sqlite_holder->db, "BEGIN EXCLUSIVE");
         hold.holding = [] { return true; };
         hold.release = [&] { sqlite_holder.reset(); };
         return Json{{"type", "sqlite"}, {"filePath", file.string()}};
       }},
      {"redis", "kept.json",
       [&](const fs::path&, Hold& hold) {
         // The walk reaches the server through a relay that passes the first
         // 256 KiB of its answers (a few thousand keys, written into the staged
         // file) and keeps the rest: the walk then waits on its socket until it
         // is killed, however fast it runs. The answers for all the keys come
         // to about 1.4 MB, so the walk always meets the hold.
         redis.cli({"FLUSHALL"});
         redis.cli({"DEBUG", "POPULATE", "20000", "key", "32"});
         redis_relay = std::make_shared<HeldRelay>(redis.port(), 256 * 1024);
         hold.holding = [&] { return redis_relay->holding(); };
         hold.release = [&] { redis_relay->release(); };
         return Json{{"type", "redis"}, {"host", "127.0.0.1"}, {"port", redis_relay->port()}};
       }},
  };
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine.name);
    TempDir home;
    const auto out_dir = home / "out";
    fs::create_directories(out_dir);
    const auto target = out_dir / engine.target;
    std::ofstream(target, std::ios::binary) << kOldBackup;
    Hold hold;
    std::string id;
    {
      HeadlessClient driver(home / "xdg");
      id = create(driver, engine.name, engine.prepare(home.path(), hold));
      // Told to replace the previous backup, which the kill must still keep.
      Json config = {{"connectionId", id}, {"outputPath", target.string()}, {"overwrite", true}};
      if (std::string(engine.name) == "redis") config["redis"] = {{"databaseNumber", 0}};
      driver.send("backups_start", {{"config", config}});
      // Killed while the staged file exists beside the target and the engine holds the job
      // (for Redis: once keys are being written into it).
      const std::regex staged("\\." + std::string(engine.target) + "\\.qv-[A-Za-z0-9]{10}\\.part");
      const auto staged_file = [&]() -> std::optional<fs::path> {
        for (const auto& name : names_in(out_dir)) {
          if (std::regex_match(name, staged)) return out_dir / name;
        }
        return std::nullopt;
      };
      ASSERT_TRUE(wait_for([&] {
        const auto f = staged_file();
        if (!f || !hold.holding()) return false;
        std::error_code ec;
        return std::string(engine.name) != "redis" || fs::file_size(*f, ec) > 0;
      })) << driver.stderr_text();
      ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
      EXPECT_EQ(driver.close_and_wait(), 128 + SIGKILL);
      EXPECT_EQ(file_bytes(target), kOldBackup);
      // Nothing but the old backup and our own staged file (a SQLite copy's journals beside it).
      for (const auto& name : names_in(out_dir)) {
        if (name == engine.target) continue;
        EXPECT_TRUE(std::regex_match(name, std::regex("\\." + std::string(engine.target) +
                                                      "\\.qv-[A-Za-z0-9]{10}\\.part(-journal|-wal|-shm)?")))
            << name;
      }
      EXPECT_TRUE(staged_file().has_value());
    }
    hold.release();

    HeadlessClient next(home / "xdg");
    const auto entry = only_history(next, id);
    EXPECT_EQ(entry.value("operation", ""), "backup");
    EXPECT_EQ(entry.value("errorMessage", ""), services::backup_restore::kInterruptedMessage);
    EXPECT_EQ(names_in(out_dir), (std::set<std::string>{engine.target}));
    EXPECT_EQ(file_bytes(target), kOldBackup);
    // Nothing of the killed job stands in the way of the next one.
    Json config = {{"connectionId", id}, {"outputPath", target.string()}, {"overwrite", true}};
    if (std::string(engine.name) == "redis") config["redis"] = {{"databaseNumber", 0}};
    const auto again = next.call("backups_start", {{"config", config}}, 120s);
    EXPECT_TRUE(again.ok && again.value.value("success", false)) << again.value.dump();
    EXPECT_NE(file_bytes(target), kOldBackup);
    EXPECT_EQ(next.close_and_wait(), 0);
  }
  pg_->drop_database(pg_source);
  maria_->drop_database(maria_source);
}

TEST_F(KilledJobs, ARestoreKilledMidRunLeavesWhatTheEnginesTransactionPromises) {
  // PostgreSQL, in one transaction: the server notices the client gone and rolls back whole.
  {
    TempDir home;
    const auto target = pg_->create_database();
    {
      auto c = pg_->connect("postgres");
      pg_exec(c.get(), "ALTER DATABASE " + target + " SET client_connection_check_interval = '100ms'");
    }
    const auto dump = home / "slow.sql";
    std::ofstream(dump) << "--\n-- PostgreSQL database dump\n--\n\nCREATE TABLE landed (a int);\n"
                           "INSERT INTO landed VALUES (1);\nSELECT pg_sleep(600);\n\n"
                           "--\n-- PostgreSQL database dump complete\n--\n";
    HeadlessClient driver(home / "xdg");
    const auto id = create(driver, "postgresql", postgres_config(*pg_, target));
    driver.send("restores_start", {{"config", {{"connectionId", id}, {"inputPath", dump.string()}, {"database", target}}}});
    auto watch = pg_->connect("postgres");
    const std::string sleeping = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + target +
                                 "' AND query LIKE 'SELECT pg_sleep%'";
    ASSERT_TRUE(wait_for([&] { return pg_rows(watch.get(), sleeping)[0][0] == "1"; })) << driver.stderr_text();
    ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
    EXPECT_EQ(driver.close_and_wait(), 128 + SIGKILL);
    EXPECT_TRUE(wait_for([&] { return pg_rows(watch.get(), sleeping)[0][0] == "0"; }, 30s));
    auto c = pg_->connect(target);
    EXPECT_EQ(pg_rows(c.get(), "SELECT count(*) FROM pg_tables WHERE tablename = 'landed'")[0][0], "0");
    c.reset();
    watch.reset();
    pg_->drop_database(target);
  }
  // MariaDB runs a dump statement by statement: what ran before the kill stays, whole,
  // and nothing after it runs.
  {
    TempDir home;
    const auto target = maria_->create_database();
    const auto dump = home / "slow.sql";
    std::ofstream(dump) << "CREATE TABLE landed (a INT);\nINSERT INTO landed VALUES (1), (2);\n"
                           "SELECT SLEEP(600);\nCREATE TABLE never (a INT);\n-- Dump completed\n";
    HeadlessClient driver(home / "xdg");
    const auto id = create(driver, "mariadb", mariadb_config(*maria_, target));
    driver.send("restores_start", {{"config", {{"connectionId", id}, {"inputPath", dump.string()}, {"database", target}}}});
    auto watch = maria_->connect("");
    const std::string sleeping = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + target +
                                 "' AND INFO LIKE 'SELECT SLEEP%'";
    ASSERT_TRUE(wait_for([&] { return mysql_rows(watch.get(), sleeping)[0][0] == "1"; })) << driver.stderr_text();
    ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
    EXPECT_EQ(driver.close_and_wait(), 128 + SIGKILL);
    // The server may sleep on for a client that is gone; end that statement ourselves.
    for (const auto& row : mysql_rows(watch.get(), "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                                                       target + "' AND INFO LIKE 'SELECT SLEEP%'")) {
      mysql_exec(watch.get(), "KILL " + row[0].value_or("0"));
    }
    EXPECT_TRUE(wait_for([&] { return mysql_rows(watch.get(), sleeping)[0][0] == "0"; }, 30s));
    auto c = maria_->connect(target);
    EXPECT_EQ(mysql_rows(c.get(), "SELECT GROUP_CONCAT(a ORDER BY a) FROM landed")[0][0], "1,2");
    EXPECT_EQ(mysql_rows(c.get(), "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                  "AND TABLE_NAME = 'never'")[0][0],
              "0");
    c.reset();
    watch.reset();
    maria_->drop_database(target);
  }
  // SQLite replace-restore waiting for a writer's lock: the file keeps its old pages,
  // and the staged copy goes at the next start.
  {
    TempDir home;
    const auto file = home / "live.db";
    const auto copy = home / "copy.db";
    {
      SqliteHandle h;
      sqlite3_open(copy.c_str(), &h.db);
      sqlite_exec(h.db, "CREATE TABLE t (a); INSERT INTO t VALUES ('from the backup')");
    }
    SqliteHandle writer;
    sqlite3_open(file.c_str(), &writer.db);
    sqlite_exec(writer.db, "CREATE TABLE t (a); INSERT INTO t VALUES ('live')");
    std::string id;
    {
      HeadlessClient driver(home / "xdg");
      id = create(driver, "sqlite", Json{{"type", "sqlite"}, {"filePath", file.string()}});
      sqlite_exec(writer.db, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('pending')");
      driver.send("restores_start", {{"config", {{"connectionId", id}, {"inputPath", copy.string()}}}});
      const auto staged = [&] {
        for (const auto& name : names_in(home.path())) {
          if (name.starts_with(".restore-") && name.ends_with(".tmp")) return true;
        }
        return false;
      };
      ASSERT_TRUE(wait_for(staged)) << driver.stderr_text();
      ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
      EXPECT_EQ(driver.close_and_wait(), 128 + SIGKILL);
    }
    sqlite_exec(writer.db, "COMMIT");
    EXPECT_EQ(sqlite_value(file, "SELECT group_concat(a, ',') FROM t"), "live,pending");
    HeadlessClient next(home / "xdg");
    EXPECT_EQ(only_history(next, id).value("errorMessage", ""),
              services::backup_restore::interrupted_message("restore", "sqlite"));
    for (const auto& name : names_in(home.path())) EXPECT_FALSE(name.starts_with(".restore-")) << name;
    EXPECT_EQ(next.close_and_wait(), 0);
  }
}

}  // namespace
}  // namespace quorvelin::testing
