// What a backup may replace, through the headless driver against real
// PostgreSQL 15, MariaDB 10.11, Redis 7 and SQLite: an existing file is replaced
// only when the request says so, and an old backup survives a failed or
// cancelled job byte for byte, links, devices, pipes and directories
// are refused without being touched, and a SQLite backup never lands on the
// live database or its journal files.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/backup_files.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/redis_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs backups through the headless client and compares the output path before and after each
// outcome: its bytes, its mode and any staging files beside it. For each test the fixture fills
// fresh PostgreSQL and MariaDB databases, a flushed Redis and two SQLite files, then registers a
// good and a failing connection per engine in engines_, which the tests index by position. A
// typical test plants something at the output path, asks for a backup and checks what is there
// afterwards. Tests that need a job in flight lock the source first, start the job without waiting
// for its answer, poll until it is blocked, and only then act.
constexpr const char* kOldBackup = "the previous good backup\n";

void write_file(const fs::path& p, const std::string& text, mode_t mode) {
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // chmod runs. The chmod sets the mode exactly, whatever the umask, which the later comparisons
  // with 0640 and 0644 depend on.
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// Uses lstat, so a link at the path reports its own mode and not its target's. The mask drops the
// file type bits. A path that cannot be examined gives 0, which matches none of the modes the
// tests expect by number.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Staging files the service left behind in `dir`.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The mark may stand anywhere in the name, and only direct entries of the folder are looked
    // at, so callers pass the folder that holds the output path. The link swap test also uses this
    // to find the temporary output while a job is still running.
    if (e.path().filename().string().find(".qv-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// Closing a null handle does nothing, so an assertion that leaves a test before the open is
// harmless. Closing also rolls back a transaction still open, which frees the lock on an early
// exit. It must not be copied, or the same handle would be closed twice.
struct SqliteHandle {
  sqlite3* db = nullptr;
  ~SqliteHandle() { sqlite3_close(db); }
};

// Polls every 50 ms on the steady clock, which changes to the wall clock do not affect. The last
// call after the deadline counts a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

struct Engine {
  std::string name;
  std::string good;   // connection id
  std::string bad;    // the same server, a backup of it fails (wrong password, not a database)
  // Merged into the top level of the request by config_of, so it carries its own engine key, as in
  // {"redis": {"databaseNumber": 0}}.
  Json options;       // the engine's own part of the backup config
};

class BackupTargets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One Redis serves the whole suite. If it is not available the pointer stays null, and SetUp
    // decides whether that means a skip or a failure.
    if (redis_available()) redis_ = new RedisServer({{"requirepass qv-redis-pw"}, false, "qv-redis-pw"});
  }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    pg_ = PostgresServer::shared();
    maria_ = MariadbServer::shared();
    // On a developer's machine a missing server skips the test, but in CI it fails, so that a
    // broken environment cannot pass as a quiet skip. Either way SetUp returns here with the
    // database names still empty, and TearDown relies on that.
    if (pg_ == nullptr || maria_ == nullptr || redis_ == nullptr) {
      if (running_in_ci()) FAIL() << "PostgreSQL, MariaDB and Redis are needed";
      GTEST_SKIP() << "PostgreSQL, MariaDB and Redis are needed";
    }
    pg_db_ = pg_->create_database();
    {
      auto c = pg_->connect(pg_db_);
      pg_exec(c.get(), "CREATE TABLE items (id int PRIMARY KEY, name text); "
                       "INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 500) g");
    }
    maria_db_ = maria_->create_database();
    maria_sql(maria_db_, "CREATE TABLE items (id INT PRIMARY KEY, name TEXT)");
    // seq_1_to_500 is a virtual table of MariaDB's Sequence engine that yields the numbers 1 to
    // 500, matching the 500 PostgreSQL rows.
    maria_sql(maria_db_, "INSERT INTO items SELECT seq, CONCAT('item ', seq) FROM seq_1_to_500");
    // The server outlives each test, so keys from the previous one have to go first.
    redis_->cli({"FLUSHALL"});
    for (int i = 0; i < 20; ++i) redis_->cli({"SET", "key" + std::to_string(i), "value"});
    sqlite_exec(home_ / "shop.db", "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); "
                                   "INSERT INTO items (name) VALUES ('tea'), ('milk');");
    // This text lacks the header of a SQLite file. The connection can still be registered, and the
    // failure comes only when a backup tries to read the file.
    std::ofstream(home_ / "notes.db") << "not a database at all, but long enough to be read as one";

    // Only the password differs from the good connection, so the failing backup reaches the same
    // server and database and is turned away at login.
    auto pg_bad = postgres_config(*pg_, pg_db_);
    pg_bad["auth"]["password"] = "wrong";
    auto maria_bad = mariadb_config(*maria_, maria_db_);
    maria_bad["auth"]["password"] = "wrong";
    Json redis_good = {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", redis_->port()},
                       {"auth", {{"type", "password"}, {"password", "qv-redis-pw"}}}};
    Json redis_bad = redis_good;
    redis_bad["auth"]["password"] = "wrong";
    // The order is fixed: tests take engines_[0] as PostgreSQL, engines_[1] as MariaDB and
    // engines_[3] as SQLite. A new engine belongs at the end.
    engines_ = {
        {"postgresql", create("postgresql", postgres_config(*pg_, pg_db_)), create("postgresql", pg_bad), Json::object()},
        {"mariadb", create("mariadb", mariadb_config(*maria_, maria_db_)), create("mariadb", maria_bad), Json::object()},
        {"redis", create("redis", redis_good), create("redis", redis_bad), {{"redis", {{"databaseNumber", 0}}}}},
        {"sqlite", create("sqlite", sqlite_config(home_ / "shop.db")), create("sqlite", sqlite_config(home_ / "notes.db")),
         Json::object()},
    };
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped or failed early, hence the checks for a null
    // server and an empty name.
    if (pg_ != nullptr && !pg_db_.empty()) pg_->drop_database(pg_db_);
    if (maria_ != nullptr && !maria_db_.empty()) maria_->drop_database(maria_db_);
  }

  static Json sqlite_config(const fs::path& file) { return {{"type", "sqlite"}, {"filePath", file.string()}}; }
  // The counter keeps connection names unique: SetUp's eight calls give postgresql1, postgresql2,
  // mariadb3 and so on up to sqlite8. A fatal assertion cannot be used in a function that returns
  // a value, so a failed creation is recorded and an empty id is returned if the answer has none.
  std::string create(const std::string& type, const Json& config) {
    auto created = driver_.call("connections_create",
                                Json{{"data", {{"name", type + std::to_string(++made_)}, {"type", type}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }
  void maria_sql(const std::string& database, const std::string& statement) {
    auto conn = maria_->connect(database);
    // A failed assertion here leaves only this helper; the calling SetUp carries on with the
    // failure recorded.
    ASSERT_EQ(mysql_query(conn.get(), statement.c_str()), 0) << mysql_error(conn.get());
  }
  Json config_of(const std::string& id, const fs::path& out, const Json& extra) {
    Json config = {{"connectionId", id}, {"outputPath", out.string()}};
    // Keys in extra win over the two set above. Nested objects are copied whole and not merged.
    for (const auto& [key, value] : extra.items()) config[key] = value;
    return config;
  }
  DriverAnswer backup(const std::string& id, const fs::path& out, const Json& extra) {
    return driver_.call("backups_start", {{"config", config_of(id, out, extra)}}, 60s);
  }

  static RedisServer* redis_;
  PostgresServer* pg_ = nullptr;
  MariadbServer* maria_ = nullptr;
  std::string pg_db_;
  std::string maria_db_;
  // Must stay declared before driver_, whose initializer uses it. Members are destroyed in reverse
  // order, so the client goes before the directory it works in.
  TempDir home_;
  HeadlessClient driver_{home_ / "xdg"};
  std::vector<Engine> engines_;
  int made_ = 0;
};

RedisServer* BackupTargets::redis_ = nullptr;

// Only the person's "Replace" lets a backup take an existing file's place, and
// then only once the job succeeded.
TEST_F(BackupTargets, AnExistingFileIsReplacedOnlyWhenAskedAndOnlyAfterSuccessOwnerOnly) {
  const Json overwrite = {{"overwrite", true}};
  for (const auto& engine : engines_) {
    SCOPED_TRACE(engine.name);
    const auto dir = home_ / ("keep-" + engine.name);
    fs::create_directories(dir);
    const auto keep = dir / "keep.backup";
    write_file(keep, kOldBackup, 0640);
    Json asked = engine.options;
    // Adds one top-level key beside the engine's own part, so for Redis the result holds both
    // "redis" and "overwrite".
    asked.update(overwrite);

    // The failing connection must get the same refusal as the good one: an occupied path is
    // reported as such and not hidden behind a login or read error.
    for (const auto& id : {engine.good, engine.bad}) {
      const auto refused = backup(id, keep, engine.options);
      ASSERT_FALSE(refused.ok) << refused.value.dump();
      EXPECT_EQ(refused.value["code"], "BACKUP_001");
      EXPECT_NE(refused.value.value("message", "").find("already at " + keep.string() + "; it was left untouched"),
                std::string::npos)
          << refused.value.dump();
      EXPECT_EQ(file_bytes(keep), kOldBackup);
      EXPECT_EQ(mode_of(keep), 0640u);
      EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    }

    // A failed backup may come back as an error or as an ok answer with success false, so both
    // forms are accepted.
    const auto failed = backup(engine.bad, keep, asked);
    EXPECT_FALSE(failed.ok && failed.value.value("success", false)) << failed.value.dump();
    EXPECT_EQ(file_bytes(keep), kOldBackup);
    // The unchanged mode matters as well as the bytes: a file written anew with the old contents
    // could carry the service's own 0600.
    EXPECT_EQ(mode_of(keep), 0640u);
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});

    const auto done = backup(engine.good, keep, asked);
    ASSERT_TRUE(done.ok) << done.value.dump();
    EXPECT_EQ(done.value["success"], true) << done.value.dump();
    EXPECT_EQ(done.value["outputPath"], keep.string());
    EXPECT_NE(file_bytes(keep), kOldBackup);
    EXPECT_FALSE(file_bytes(keep).empty());
    // The new file does not inherit the 0640 of the one it replaced; it is readable and writable
    // by its owner only.
    EXPECT_EQ(mode_of(keep), 0600u);
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});

    // A fresh name needs no answer: the file is created there.
    const auto fresh = dir / "fresh.backup";
    const auto made = backup(engine.good, fresh, engine.options);
    ASSERT_TRUE(made.ok) << made.value.dump();
    EXPECT_EQ(made.value["success"], true) << made.value.dump();
    EXPECT_FALSE(file_bytes(fresh).empty());
    EXPECT_EQ(mode_of(fresh), 0600u);
  }
}

// Each engine's backup held by a lock on the source until the test cancels it.
TEST_F(BackupTargets, ACancelledBackupKeepsThePreviousOne) {
  auto pg_lock = pg_->connect(pg_db_);
  // This lock conflicts even with the plain read lock pg_dump takes on each table, so the dump
  // blocks until the transaction ends. The three locks sit on connections of the test's own and
  // are held through the whole loop below.
  pg_exec(pg_lock.get(), "BEGIN; LOCK TABLE items IN ACCESS EXCLUSIVE MODE");
  auto maria_lock = maria_->connect(maria_db_);
  ASSERT_EQ(mysql_query(maria_lock.get(), "LOCK TABLES items WRITE"), 0) << mysql_error(maria_lock.get());
  SqliteHandle sqlite_lock;
  ASSERT_EQ(sqlite3_open((home_ / "shop.db").c_str(), &sqlite_lock.db), SQLITE_OK);
  // The database is in rollback journal mode here, where an exclusive transaction keeps other
  // connections from reading. In WAL mode readers would go on and the backup would not wait.
  ASSERT_EQ(sqlite3_exec(sqlite_lock.db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Looks from a separate connection, since the one holding the lock is in the middle of its
  // transaction. Exactly one blocked pg_dump is expected on the server, so a second one running at
  // the same time would keep this false.
  auto pg_waiting = [&] {
    auto c = pg_->connect("postgres");
    const auto rows = pg_rows(c.get(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pg_dump' "
                                       "AND wait_event_type = 'Lock'");
    return rows[0][0] == "1";
  };
  auto maria_waiting = [&] {
    auto c = maria_->connect("");
    // The dump's own read of the table, not the size estimate before it.
    if (mysql_query(c.get(), "SELECT count(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%' "
                             "AND INFO LIKE '%SQL_NO_CACHE%'") != 0) {
      // A query that fails counts as not waiting yet, and wait_until simply tries again.
      return false;
    }
    MYSQL_RES* res = mysql_store_result(c.get());
    MYSQL_ROW row = mysql_fetch_row(res);
    // The row points into the result set, so the answer has to be worked out before the result is
    // freed.
    const bool waiting = row != nullptr && std::string(row[0]) != "0";
    mysql_free_result(res);
    return waiting;
  };
  // SQLite's copy retries its busy source; its first report means it is waiting.
  std::size_t reports = 0;
  // Compares with a count captured by reference and refreshed for each engine. If 12 events came
  // from earlier jobs, only the 13th makes this true.
  auto sqlite_waiting = [&] { return driver_.events("backup://progress").size() > reports; };
  // The pointers refer into engines_, which must not grow or be reassigned while this list is in
  // use.
  const std::vector<std::pair<const Engine*, std::function<bool()>>> held = {
      {&engines_[0], pg_waiting}, {&engines_[1], maria_waiting}, {&engines_[3], sqlite_waiting}};
  for (const auto& [engine, waiting] : held) {
    SCOPED_TRACE(engine->name);
    const auto dir = home_ / ("cancel-" + engine->name);
    fs::create_directories(dir);
    const auto keep = dir / "keep.backup";
    write_file(keep, kOldBackup, 0644);
    // The count is taken before the job starts. Taken afterwards, it could already include the
    // job's first report, and the wait might miss it.
    reports = driver_.events("backup://progress").size();
    Json asked = engine->options;
    asked["overwrite"] = true;
    // Sends without waiting, because the answer cannot come while the lock is held. The returned
    // number picks out this job's answer later.
    const int call = driver_.send("backups_start", {{"config", config_of(engine->good, keep, asked)}});
    // Not fatal, so that a job which never reached the lock is still cancelled and its answer
    // collected.
    EXPECT_TRUE(wait_until(waiting)) << "the backup never waited on the lock";
    ASSERT_TRUE(driver_.call("backups_cancel").ok);
    const auto answer = driver_.wait_answer(call, 30s);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // Cancelling is not an error: the call answers ok and says so in a field of its own.
    EXPECT_EQ(answer.value["cancelled"], true) << answer.value.dump();
    EXPECT_EQ(file_bytes(keep), kOldBackup);
    EXPECT_EQ(mode_of(keep), 0644u);
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  }
  // The locks are released only after the last answer, so each job ended because of the cancel and
  // not because its source became free.
  sqlite3_exec(sqlite_lock.db, "ROLLBACK", nullptr, nullptr, nullptr);
  pg_exec(pg_lock.get(), "ROLLBACK");
  mysql_query(maria_lock.get(), "UNLOCK TABLES");
}

// The tools write through a descriptor of ours: a link put in place of the
// temporary file (or folder) while the tool waits on a lock changes nothing
// the link points to, and the old backup stays.
TEST_F(BackupTargets, ALinkSwappedForTheTemporaryOutputWhileTheToolRunsChangesNothingOutside) {
  const auto outside = home_ / "outside";
  fs::create_directories(outside / "folder");
  const auto victim = outside / "victim.txt";
  auto pg_waiting = [&] {
    auto c = pg_->connect("postgres");
    return pg_rows(c.get(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pg_dump' AND "
                            "wait_event_type = 'Lock'")[0][0] == "1";
  };
  auto maria_waiting = [&] {
    auto c = maria_->connect("");
    if (mysql_query(c.get(), "SELECT count(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%' "
                             "AND INFO LIKE '%SQL_NO_CACHE%'") != 0) {
      return false;
    }
    MYSQL_RES* res = mysql_store_result(c.get());
    MYSQL_ROW row = mysql_fetch_row(res);
    const bool waiting = row != nullptr && std::string(row[0]) != "0";
    mysql_free_result(res);
    return waiting;
  };
  struct Case {
    const char* name;
    const Engine* engine;
    Json options;
    bool directory;
  };
  const Case cases[] = {
      {"pg_dump custom", &engines_[0], Json::object(), false},
      {"pg_dump plain", &engines_[0], {{"postgres", {{"format", "plain"}}}}, false},
      {"pg_dump directory", &engines_[0], {{"postgres", {{"format", "directory"}}}}, true},
      {"mariadb-dump", &engines_[1], Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that damage done in one cannot show up as a failure in the
    // next.
    write_file(victim, "someone else's file\n", 0644);
    // Borrows the connection counter to keep folders apart. SetUp leaves it at 8, so the cases use
    // swap-file8, swap-file9, swap-dir10 and swap-file11.
    const auto dir = home_ / (std::string("swap-") + (c.directory ? "dir" : "file") + std::to_string(made_++));
    fs::create_directories(dir);
    const auto keep = dir / "keep.backup";
    // The directory case starts with nothing at the output path, which is why it later expects the
    // path to be absent still.
    if (!c.directory) write_file(keep, kOldBackup, 0640);
    const bool pg = c.engine == &engines_[0];
    auto pg_lock = pg_->connect(pg_db_);
    auto maria_lock = maria_->connect(maria_db_);
    if (pg) {
      pg_exec(pg_lock.get(), "BEGIN; LOCK TABLE items IN ACCESS EXCLUSIVE MODE");
    } else {
      ASSERT_EQ(mysql_query(maria_lock.get(), "LOCK TABLES items WRITE"), 0) << mysql_error(maria_lock.get());
    }
    Json asked = c.options;
    asked["overwrite"] = true;
    const int call = driver_.send("backups_start", {{"config", config_of(c.engine->good, keep, asked)}});
    // The two lambdas have different types, and the conditional operator needs a common one, hence
    // the explicit std::function on both sides.
    EXPECT_TRUE(wait_until(pg ? std::function<bool()>(pg_waiting) : std::function<bool()>(maria_waiting)));
    const auto parts = leftovers(dir);
    // The blocked tool must have exactly one temporary output by now. This is fatal because the
    // steps below use parts[0].
    ASSERT_EQ(parts.size(), 1u);
    if (c.directory) {
      // Renaming a link over a real folder fails, so the folder is moved aside first. Its new name
      // still contains the staging mark, so it must be removed before the final check for
      // leftovers.
      fs::rename(parts[0], parts[0] + ".moved");
      fs::create_directory_symlink(outside / "folder", parts[0]);
    } else {
      // The link is made under another name and renamed over the temporary file, which swaps it in
      // one step, with no moment at which the name is missing.
      fs::create_symlink(victim, dir / "link.tmp");
      fs::rename(dir / "link.tmp", parts[0]);
    }
    // Only now can the tool go on and write, with the swap already in place.
    if (pg) {
      pg_exec(pg_lock.get(), "ROLLBACK");
    } else {
      mysql_query(maria_lock.get(), "UNLOCK TABLES");
    }
    const auto answer = driver_.wait_answer(call, 60s);
    EXPECT_FALSE(answer.ok && answer.value.value("success", false)) << answer.value.dump();
    EXPECT_NE(answer.value.value("message", "").find("replaced while the tool ran"), std::string::npos)
        << answer.value.dump();
    EXPECT_EQ(file_bytes(victim), "someone else's file\n");
    EXPECT_EQ(mode_of(victim), 0644u);
    // A tool that reopened its output folder by name would have followed the link and put its
    // files here.
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    if (c.directory) {
      EXPECT_FALSE(fs::exists(keep));
      fs::remove_all(parts[0] + ".moved");
    } else {
      EXPECT_EQ(file_bytes(keep), kOldBackup);
    }
    // The link in the temporary's place is gone; what it pointed to stays.
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  }
}

// Tries each engine with each target, with and without "Replace": 4 x 5 x 2 = 40 combinations, or
// 32 when the device cannot be made.
TEST_F(BackupTargets, LinksDevicesPipesAndDirectoriesAreRefusedUntouched) {
  const auto outside = home_ / "outside";
  fs::create_directories(outside);
  const auto victim = outside / "victim.txt";
  write_file(victim, "someone else's file\n", 0644);
  // make plants the object at the output path, refusal is the part of the message that names its
  // kind, and unchanged looks at what the path or its target holds afterwards.
  struct Target {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: the case cannot be made here
    const char* refusal;
    std::function<void(const fs::path&)> unchanged;
  };
  const Target targets[] = {
      {"link to a file outside",
       [&](const fs::path& p) { fs::create_symlink(victim, p); return true; }, "is a symbolic link",
       [&](const fs::path& p) {
         EXPECT_TRUE(fs::is_symlink(p));
         EXPECT_EQ(file_bytes(victim), "someone else's file\n");
         EXPECT_EQ(mode_of(victim), 0644u);
       }},
      {"dangling link",
       [&](const fs::path& p) { fs::create_symlink(outside / "nothing.txt", p); return true; }, "is a symbolic link",
       [&](const fs::path& p) {
         EXPECT_TRUE(fs::is_symlink(p));
         // Opening the link to create a file would have made its target, so the missing target
         // shows that it was not followed.
         EXPECT_FALSE(fs::exists(outside / "nothing.txt"));
       }},
      {"character device",
       [](const fs::path& p) { return ::geteuid() == 0 && ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       "is not a regular file",
       [](const fs::path& p) { EXPECT_TRUE(fs::is_character_file(p)); }},
      {"named pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "is not a regular file",
       [](const fs::path& p) {
         EXPECT_TRUE(fs::is_fifo(p));
         EXPECT_EQ(mode_of(p), 0644u);
       }},
      {"directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         std::ofstream(p / "inside.txt") << "kept";
         return true;
       },
       "is a directory",
       [](const fs::path& p) { EXPECT_EQ(file_bytes(p / "inside.txt"), "kept"); }},
  };
  for (const auto& engine : engines_) {
    for (const auto& t : targets) {
      // "Replace" names the file at the path, never what a link there points to.
      for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(engine.name + ": " + t.name + (overwrite ? ", asked to replace" : ""));
        // Each combination has a folder of its own, so planted objects never collide and a
        // leftover is charged to the right case.
        const auto dir = home_ / "targets" / engine.name / t.name / (overwrite ? "replace" : "keep");
        fs::create_directories(dir);
        const auto out = dir / "out.backup";
        // Making a device node needs root, so that case is passed over for an ordinary user.
        if (!t.make(out)) continue;
        // Read after planting, because the mode of a new directory depends on the umask and that
        // of a link on the system.
        const auto mode = mode_of(out);
        Json options = engine.options;
        options["overwrite"] = overwrite;
        const auto answer = backup(engine.good, out, options);
        ASSERT_FALSE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value["code"], "BACKUP_001");
        EXPECT_NE(answer.value.value("message", "").find(t.refusal), std::string::npos) << answer.value.dump();
        EXPECT_EQ(mode_of(out), mode);
        t.unchanged(out);
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
      }
    }
  }
  // The refusals held no job: the next backup runs.
  const auto next = backup(engines_[0].good, home_ / "next.dump", engines_[0].options);
  EXPECT_TRUE(next.ok) << next.value.dump();
}

TEST_F(BackupTargets, ADirectoryFormatBackupReplacesOnlyAnEarlierBackupAndOnlyOnSuccess) {
  const Json directory = {{"postgres", {{"format", "directory"}}}};
  const Json replace = {{"postgres", {{"format", "directory"}}}, {"overwrite", true}};
  const auto out = home_ / "dir-backup";
  fs::create_directory(out);

  // A first backup into the empty folder needs no answer; a failed one keeps it.
  const auto first = backup(engines_[0].good, out, directory);
  ASSERT_TRUE(first.ok) << first.value.dump();
  const auto toc = file_bytes(out / "toc.dat");
  ASSERT_FALSE(toc.empty());
  // A new dump writes its own toc.dat without this line, so the marker tells whether the first
  // backup is still there.
  std::ofstream(out / "toc.dat", std::ios::app) << "marker of the first backup";
  // The same request as the first one, refused now only because the folder has contents.
  const auto unasked = backup(engines_[0].good, out, directory);
  ASSERT_FALSE(unasked.ok) << unasked.value.dump();
  EXPECT_NE(unasked.value.value("message", "").find("left untouched"), std::string::npos) << unasked.value.dump();
  EXPECT_NE(file_bytes(out / "toc.dat").find("marker of the first backup"), std::string::npos);
  const auto failed = backup(engines_[0].bad, out, replace);
  EXPECT_FALSE(failed.ok) << failed.value.dump();
  EXPECT_NE(file_bytes(out / "toc.dat").find("marker of the first backup"), std::string::npos);
  // The output is itself a folder here, so staging names are looked for in its parent.
  EXPECT_EQ(leftovers(home_.path()), std::vector<std::string>{});

  // An earlier backup of the format is replaced whole.
  const auto done = backup(engines_[0].good, out, replace);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value["success"], true);
  EXPECT_EQ(file_bytes(out / "toc.dat").find("marker of the first backup"), std::string::npos);
  // Owner only, like the 0600 of single files, with the execute bit a folder needs to be entered.
  EXPECT_EQ(mode_of(out), 0700u);
  EXPECT_EQ(leftovers(home_.path()), std::vector<std::string>{});

  // A folder holding anything else is never emptied.
  struct Case {
    const char* name;
    std::vector<std::string> files;
  };
  // The third case shows that toc.dat alone does not make a folder replaceable: one foreign file
  // beside it is enough for a refusal.
  const Case cases[] = {
      {"a note", {"notes.txt"}},
      {"a month folder", {"2026-12/old-month.dump"}},
      {"an earlier backup beside a note", {"toc.dat", "notes.txt"}},
      {"a hidden file", {".settings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = home_ / "mixed";
    fs::remove_all(folder);
    fs::create_directory(folder);
    for (const auto& f : c.files) {
      // Makes 2026-12 for the month folder case; for plain names the parent is the folder itself
      // and nothing happens.
      fs::create_directories((folder / f).parent_path());
      std::ofstream(folder / f) << "mine: " << f;
    }
    // Overwrite is set, so the refusal comes from what the folder holds and not from a missing
    // answer.
    const auto refused = backup(engines_[0].good, folder, replace);
    ASSERT_FALSE(refused.ok) << refused.value.dump();
    EXPECT_EQ(refused.value["code"], "BACKUP_001");
    EXPECT_NE(refused.value.value("message", "").find("not part of an earlier backup"), std::string::npos)
        << refused.value.dump();
    std::size_t count = 0;
    // Counts files at any depth, leaving folders out, so the month folder case gives 1. An equal
    // count together with the matching contents below means nothing was added or lost.
    for (const auto& e : fs::recursive_directory_iterator(folder)) count += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(count, c.files.size());
    for (const auto& f : c.files) EXPECT_EQ(file_bytes(folder / f), "mine: " + f);
    EXPECT_EQ(leftovers(home_.path()), std::vector<std::string>{});
  }

  // A file where the format writes a directory is not replaced by one.
  write_file(home_ / "plain.file", kOldBackup, 0644);
  const auto file = backup(engines_[0].good, home_ / "plain.file", replace);
  ASSERT_FALSE(file.ok) << file.value.dump();
  EXPECT_EQ(file.value["code"], "BACKUP_001");
  EXPECT_EQ(file_bytes(home_ / "plain.file"), kOldBackup);
}

TEST_F(BackupTargets, ASqliteBackupNeverLandsOnTheDatabaseOrItsJournalFiles) {
  // A writer in WAL mode keeps the -wal and -shm files in place while the backups are tried.
  auto live = std::make_unique<SqliteHandle>();
  ASSERT_EQ(sqlite3_open((home_ / "shop.db").c_str(), &live->db), SQLITE_OK);
  // The insert is committed but stays in the -wal file until a checkpoint, so a backup landing
  // there would lose the third row.
  ASSERT_EQ(sqlite3_exec(live->db, "PRAGMA journal_mode=WAL; INSERT INTO items (name) VALUES ('sugar');", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // Gives the same files a second path, so comparing path strings alone would not recognise them.
  fs::create_directory_symlink(home_.path(), home_ / "alias");
  fs::create_symlink(home_ / "shop.db", home_ / "linked.db");
  // This connection names the link, yet the journal files to protect lie beside shop.db and not
  // beside linked.db.
  const auto linked = create("sqlite", sqlite_config(home_ / "linked.db"));
  const auto wal = file_bytes(home_ / "shop.db-wal");
  ASSERT_FALSE(wal.empty());
  const auto db = file_bytes(home_ / "shop.db");
  struct Case {
    std::string connection;
    fs::path out;
  };
  const Case cases[] = {
      {engines_[3].good, home_ / "shop.db"},        {engines_[3].good, home_ / "shop.db-wal"},
      {engines_[3].good, home_ / "shop.db-shm"},    {engines_[3].good, home_ / "shop.db-journal"},
      {engines_[3].good, home_ / "alias" / "shop.db-wal"},
      {linked, home_ / "shop.db-wal"},              {linked, home_ / "shop.db-journal"},
  };
  for (const auto& c : cases) {
    // Seven targets in two formats make 14 attempts.
    for (const char* format : {"binary_copy", "sql_dump"}) {
      SCOPED_TRACE(c.out.string() + " " + format + (c.connection == linked ? " through the link" : ""));
      const auto answer = backup(c.connection, c.out, {{"sqlite", {{"format", format}}}});
      ASSERT_FALSE(answer.ok) << answer.value.dump();
      EXPECT_EQ(answer.value["code"], "BACKUP_001");
      // shop.db and its -wal exist, yet the message must give this reason and not the ordinary one
      // about a file already there.
      EXPECT_NE(answer.value.value("message", "").find("database file itself"), std::string::npos)
          << answer.value.dump();
    }
  }
  // Nor on the files of another database the application holds open.
  sqlite_exec(home_ / "other.db", "PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  const auto other = create("sqlite", sqlite_config(home_ / "other.db"));
  // Registering alone does not open the database; this call does, and the refusals below depend on
  // it.
  const auto connected = driver_.call("connections_connect", {{"id", other}});
  ASSERT_TRUE(connected.ok) << connected.value.dump();
  // Read after connecting, so that changes made by opening the database are not blamed on a
  // backup.
  const auto other_db = file_bytes(home_ / "other.db");
  for (const char* file : {"other.db", "other.db-wal", "other.db-shm", "other.db-journal"}) {
    SCOPED_TRACE(file);
    const auto answer = backup(engines_[3].good, home_ / file, {{"sqlite", {{"format", "binary_copy"}}}});
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_NE(answer.value.value("message", "").find("a database the application holds open"), std::string::npos)
        << answer.value.dump();
  }
  EXPECT_FALSE(fs::exists(home_ / "other.db-journal"));
  EXPECT_EQ(file_bytes(home_ / "other.db"), other_db);
  EXPECT_EQ(sqlite_shell(home_ / "other.db", "PRAGMA integrity_check;"), "ok\n");

  // No rollback journal exists in WAL mode, so a file here could only come from one of the
  // attempts.
  EXPECT_FALSE(fs::exists(home_ / "shop.db-journal"));
  // Must be compared before the handle is closed: closing the last connection checkpoints the log
  // into the database and removes it.
  EXPECT_EQ(file_bytes(home_ / "shop.db-wal"), wal);
  EXPECT_EQ(file_bytes(home_ / "shop.db"), db);
  live.reset();
  // tea and milk from SetUp plus sugar from the log make 3, so the log was still usable.
  EXPECT_EQ(sqlite_shell(home_ / "shop.db", "SELECT count(*) FROM items;"), "3\n");
  EXPECT_EQ(sqlite_shell(home_ / "shop.db", "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
}  // namespace quorvelin::testing
