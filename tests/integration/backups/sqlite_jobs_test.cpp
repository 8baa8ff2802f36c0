// SQLite backups and restores through the headless driver, every file checked
// with the sqlite3 shell's own digest and integrity check.
#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "services/backup_restore/backup_service.h"
#include "support/headless_client.h"
#include "support/backup_files.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Later checks count on these contents. The quoted name, the blob with a zero byte, the NULL and
// the tiny real are values a text dump must carry over exactly, and the fts5 table brings its own
// shadow tables. The two items rows are the base of the row count checked after a restore.
constexpr const char* kShop = R"SQL(
CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, price REAL, img BLOB);
INSERT INTO items (name, price, img) VALUES ('tea', 2.5, X'00ff'), ('it''s', 1e-5, NULL);
CREATE VIRTUAL TABLE notes USING fts5(body);
INSERT INTO notes VALUES ('first note');
CREATE VIEW cheap AS SELECT * FROM items WHERE price < 2;
)SQL";

// Each test gets its own folder, driver process and saved connection to a filled shop.db, so the
// job history and progress events start empty every time.
class SqliteJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite_exec(home_ / "shop.db", kShop);
    id_ = create("shop", home_ / "shop.db");
  }

  // Saves a connection and returns its id, or an empty string when the answer has none. The check
  // is an EXPECT because gtest's ASSERT cannot be used in a function that returns a value. Saving
  // does not need the file to exist: one test saves a path that only a later restore fills.
  std::string create(const std::string& name, const fs::path& file, bool read_only = false) {
    Json data{{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", file.string()}}}};
    if (read_only) data["readOnly"] = true;
    auto created = driver_.call("connections_create", Json{{"data", data}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }

  // An ok answer means only that the command was answered. A job that ran and was cancelled also
  // comes back ok, with "success" false, so callers check that field themselves.
  Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  // The counterpart for refusals: the value returned is then the error body, from which tests read
  // "code" and "message".
  Json err(const DriverAnswer& a) {
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value;
  }
  // Waits for the whole job and returns its result. No overwrite flag is sent, and the callers
  // here all name a path where no file exists yet.
  Json backup(const fs::path& out, const std::string& format) {
    return ok(driver_.call("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", out.string()},
                                                         {"sqlite", {{"format", format}}}}}}));
  }
  // Reads the driver's own store with the shell rather than through a command, so it sees the rows
  // as written. Gives one line per job, oldest first, such as "backup|cancelled".
  std::string history_rows() {
    return sqlite_shell(home_ / "xdg" / "io.quorvelin.app" / "quorvelin.db",
                 "SELECT operation || \"|\" || status FROM backup_history ORDER BY created_at");
  }

  // Declaration order matters: driver_ is built from home_, and members are destroyed in reverse,
  // so the driver goes while its folder still exists.
  TempDir home_;
  HeadlessClient driver_{home_ / "xdg"};
  std::string id_;
};

TEST_F(SqliteJobs, BothFormatsBackUpAndRestoreToTheSameDigest) {
  // The shell's digest covers content, not the file's bytes, so a page copy and a file rebuilt
  // from SQL text can both be held to this one value. It is taken before any job touches the
  // database.
  const auto digest = sqlite_shell(home_ / "shop.db", ".sha3sum");
  auto copy = backup(home_ / "out" / "copy.db", "binary_copy");
  EXPECT_TRUE(copy["success"]) << copy.dump();
  EXPECT_GT(copy["fileSize"].get<std::int64_t>(), 0);
  EXPECT_NE(copy["warning"].get<std::string>().find("plaintext"), std::string::npos);
  auto dump = backup(home_ / "out" / "dump.sql", "sql_dump");
  EXPECT_TRUE(dump["success"]) << dump.dump();
  EXPECT_EQ(sqlite_shell(home_ / "out" / "copy.db", ".sha3sum"), digest);
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "out" / "dump.sql").c_str(), &st), 0);
  // The dump holds all the data as text, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two reports per job: the start at 0 and the end at 100.
  auto events = driver_.wait_events("backup://progress", 4);
  // The calls ran one after the other, so events 0 and 1 belong to the binary copy and 2 and 3 to
  // the dump.
  EXPECT_EQ(events[0]["status"], "running");
  EXPECT_EQ(events[0]["percent"], 0.0);
  EXPECT_EQ(events[1]["status"], "success");
  EXPECT_EQ(events[1]["percent"], 100.0);
  EXPECT_EQ(events[1]["currentObject"], "Backup completed");

  // SQL mode into a connection to a new file, replace mode into the live one.
  const auto fresh = create("fresh", home_ / "fresh.db");
  // replaceDatabase false runs the input as SQL against the target. Leaving the key out, as the
  // restore further down does, selects replace mode, which expects a database file as input.
  auto sql_restore = ok(driver_.call(
      "restores_start", {{"config", {{"connectionId", fresh}, {"inputPath", (home_ / "out" / "dump.sql").string()},
                                     {"sqlite", {{"replaceDatabase", false}, {"verifyIntegrity", true}}}}}}));
  EXPECT_TRUE(sql_restore["success"]) << sql_restore.dump();
  EXPECT_EQ(sqlite_shell(home_ / "fresh.db", ".sha3sum"), digest);

  // The connection is opened so that the restore meets a target in use, and the rows are deleted
  // so that the target differs from the backup. Without the delete the digest would match even if
  // nothing had been restored.
  ok(driver_.call("connections_connect", {{"id", id_}}));
  ok(driver_.call("db_queries_execute", {{"connectionId", id_}, {"query", "DELETE FROM items"}}));
  auto replaced = ok(driver_.call(
      "restores_start", {{"config", {{"connectionId", id_}, {"inputPath", (home_ / "out" / "copy.db").string()},
                                     {"sqlite", {{"verifyIntegrity", true}}}}}}));
  EXPECT_TRUE(replaced["success"]) << replaced.dump();
  EXPECT_EQ(sqlite_shell(home_ / "shop.db", ".sha3sum"), digest);
  // The connection works on the restored file, not on the one it replaced.
  ok(driver_.call("db_queries_execute", {{"connectionId", id_}, {"query", "INSERT INTO items (name) VALUES ('new')"}}));
  // Two restored rows plus the new one make 3. Had the insert landed on the emptied table, the
  // count would be 1; had it gone to a replaced file, 2.
  EXPECT_EQ(sqlite_shell(home_ / "shop.db", "SELECT count(*) FROM items"), "3\n");
  EXPECT_EQ(sqlite_shell(home_ / "shop.db", "PRAGMA integrity_check"), "ok\n");

  // The history, newest first; a limit of 0 gives nothing.
  auto history = ok(driver_.call("backups_history_list"));
  // Four jobs ran: copy, dump, restore into the new file, replace. Newest first puts the replace
  // at 0 and the first copy at 3, and only one of them belongs to the fresh connection.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0]["operation"], "restore");
  EXPECT_EQ(history[0]["connectionId"], id_);
  EXPECT_EQ(history[3]["filePath"], (home_ / "out" / "copy.db").string());
  EXPECT_EQ(ok(driver_.call("backups_history_list", {{"limit", 0}})).size(), 0u);
  EXPECT_EQ(ok(driver_.call("backups_history_list", {{"connectionId", fresh}})).size(), 1u);
}

TEST_F(SqliteJobs, AReplaceRestoreKeepsModeAndOwnerAndLeavesNoTemporaries) {
  // A source in WAL mode: opening it to check it makes journal files beside the staged copy.
  sqlite_exec(home_ / "wal.db", std::string(kShop) + "PRAGMA journal_mode=wal;");
  const auto digest = sqlite_shell(home_ / "wal.db", ".sha3sum");
  const auto db = home_ / "shop.db";
  // A mode that files created under a common umask do not get, so a target that was made anew
  // instead of kept would show.
  ASSERT_EQ(::chmod(db.c_str(), 0664), 0);
  // Only root can give a file to another user. Without root the owner checks still run, but
  // against the test's own user and group.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(db.c_str(), 4242, 4343), 0);
  }
  struct stat before {};
  // Taken after the chmod and chown, since it is the state the restore has to keep.
  ASSERT_EQ(::stat(db.c_str(), &before), 0);

  auto replaced = ok(driver_.call("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", (home_ / "wal.db").string()}}}}));
  EXPECT_TRUE(replaced["success"]) << replaced.dump();
  EXPECT_EQ(sqlite_shell(db, ".sha3sum"), digest);
  struct stat after {};
  ASSERT_EQ(::stat(db.c_str(), &after), 0);
  // Written through the engine into the same file, which keeps its mode and owner.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The mask takes in the set-id and sticky bits too, so none of them may appear.
  EXPECT_EQ(after.st_mode & 07777, 0664u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // Matching on the prefix alone also catches journal files, whose names are the temporary's name
  // with a suffix.
  for (const auto& e : fs::directory_iterator(home_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << e.path() << " left behind";
  }
}

// The clean-up is run twice over the same set of names: once by a restore into the folder, once by
// a new driver that finds the record of an unfinished restore.
TEST_F(SqliteJobs, StaleTemporariesOfOurNamingGoAtTheNextStart) {
  const auto copy = home_ / "copy.db";
  backup(copy, "binary_copy");
  const auto outside = home_ / "elsewhere" / "keep.me";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "not ours";
  struct Case {
    const char* name;
    bool removed;
  };
  // The names that go are ".restore-", six letters or digits, ".tmp", and optionally "-wal" or
  // "-shm". The near misses each break one part: a longer ending, no leading dot, five characters
  // instead of six, an underscore. The Held00 names fit the form but stay because the file is
  // locked, and its "-wal" stays with it.
  const Case cases[] = {
      {".restore-AbC123.tmp", true},     {".restore-AbC123.tmp-wal", true}, {".restore-AbC123.tmp-shm", true},
      {".restore-zz9ZZ9.tmp", true},     {".restore-AbC123.tmpx", false},   {"restore-AbC123.tmp", false},
      {".restore-AbC12.tmp", false},     {".restore-Ab_123.tmp", false},    {".restore-Held00.tmp", false},
      {".restore-Held00.tmp-wal", false},
  };
  auto make_all = [&] {
    for (const auto& c : cases) std::ofstream(home_ / c.name) << std::string(4096, 'x');
    // The link's name fits the form as well, yet it must stay, and so must the file it points to.
    // create_symlink throws if the name is taken, so the link has to be removed before this runs
    // again.
    fs::create_symlink(outside, home_ / ".restore-Link00.tmp");
  };
  auto check_all = [&] {
    for (const auto& c : cases) EXPECT_EQ(fs::exists(home_ / c.name), !c.removed) << c.name;
    // is_symlink looks at the link itself, whereas exists would follow it to the file outside.
    EXPECT_TRUE(fs::is_symlink(home_ / ".restore-Link00.tmp"));
    EXPECT_EQ(file_bytes(outside), "not ours");
  };
  // A restore still running elsewhere holds its file locked.
  int held = -1;
  // The files are made first and the lock is taken on the new one. By the second round the earlier
  // Held00 file has been deleted, so the old descriptor refers to a file with no name and its lock
  // would protect nothing.
  auto make_all_and_hold = [&] {
    make_all();
    if (held >= 0) ::close(held);
    held = ::open((home_ / ".restore-Held00.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
  };
  make_all_and_hold();

  {
    SCOPED_TRACE("the next restore into the folder");
    // The target shop.db lies in the same folder as the planted files, which is why this restore
    // comes across them.
    auto r = ok(driver_.call("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", copy.string()}}}}));
    EXPECT_TRUE(r["success"]) << r.dump();
    check_all();
  }
  {
    SCOPED_TRACE("the next start after a restore was cut off");
    // Some of these are already gone after the first round. fs::remove returns false for a missing
    // file rather than throwing.
    for (const auto& c : cases) fs::remove(home_ / c.name);
    fs::remove(home_ / ".restore-Link00.tmp");
    make_all_and_hold();
    // The first driver has to be gone before the record is written, so that the next one finds it
    // at its start.
    EXPECT_EQ(driver_.close_and_wait(), 0);
    // Stands in for a driver that died during a restore: the record names the job, its target
    // connection and its input file.
    std::ofstream(home_ / "xdg" / "io.quorvelin.app" / "backup-job.json")
        << Json{{"connectionId", id_}, {"connectionName", "shop"}, {"databaseType", "sqlite"}, {"operation", "restore"},
                {"filePath", copy.string()}, {"startedAt", "2026-01-01T00:00:00.000000+00:00"}}
               .dump();
    HeadlessClient next(home_ / "xdg");
    const auto history = next.call("backups_history_list", {{"connectionId", id_}});
    ASSERT_TRUE(history.ok) << history.value.dump();
    ASSERT_FALSE(history.value.empty());
    // The list is newest first, so the interrupted job, with its early start time, is looked for
    // at the end. Its message must say both that the job was cut off and what became of the
    // target.
    EXPECT_EQ(history.value[history.value.size() - 1]["errorMessage"],
              std::string(services::backup_restore::kInterruptedMessage) +
                  "; the target was not changed: SQLite rolls the restore's unfinished transaction back when the file "
                  "is next opened")
        << history.value.dump();
    check_all();
    EXPECT_EQ(next.close_and_wait(), 0);
  }
  ::close(held);
}

TEST_F(SqliteJobs, HeldCopyIsCancelledAndLeavesNoFile) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((home_ / "shop.db").c_str(), &writer), SQLITE_OK);
  // In the default rollback-journal mode an exclusive transaction shuts out readers as well, so
  // the copy cannot read a page and the job stays running for as long as the test wants.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto out = home_ / "held.db";
  // send returns at once with a number for wait_answer. A call would wait here for a job that
  // cannot finish while the lock is held.
  const int call = driver_.send("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", out.string()}}}});
  // The first progress event shows that the job has started. Without this wait the second start or
  // the cancel could arrive before there was a job to meet. The pause after it gives the copy time
  // to run into the lock.
  driver_.wait_events("backup://progress", 1);
  std::this_thread::sleep_for(200ms);
  // One job at a time: a second start is refused, not queued, and creates no output.
  auto second = err(driver_.call("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", (home_ / "b.db").string()}}}}));
  EXPECT_EQ(second["code"], "BACKUP_011");
  ok(driver_.call("backups_cancel"));
  // The answer is awaited with the lock still held. Rolling back first could let the copy finish
  // and report success instead of a cancel.
  auto answer = driver_.wait_answer(call, 20s);
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["cancelled"], true);
  EXPECT_EQ(answer.value["success"], false);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(home_ / "b.db"));
  for (const auto& e : fs::directory_iterator(home_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".qv-"), std::string::npos) << e.path();
  }
  // A single row: the cancelled job is recorded, the refused second start is not.
  EXPECT_EQ(history_rows(), "backup|cancelled\n");
  // A cancel with nothing running answers null and the next job runs whole.
  EXPECT_TRUE(ok(driver_.call("backups_cancel")).is_null());
  EXPECT_TRUE(backup(out, "binary_copy")["success"]);
}

// Another connection commits every 50 ms during the page copy of a file large
// enough that the copy spans many commits. The copy still finishes, and it is
// one snapshot: every write in it whole (a row and its counter together), and
// the writes a prefix of those made.
TEST_F(SqliteJobs, ABusyDatabaseIsCopiedAsOneSnapshot) {
  // The two modes contend differently. In WAL mode a writer may commit while the copy reads; in
  // delete mode a reader's lock keeps commits waiting until it is released.
  for (const std::string mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    const auto busy = home_ / ("busy-" + mode + ".db");
    // 160000 rows of 1000 random bytes make about 160 MB. The table w is empty and the counter is
    // 0, so the row count and the counter agree before the first commit and after each one.
    sqlite_exec(busy, "PRAGMA journal_mode=" + mode + ";"
                      "CREATE TABLE pad(id INTEGER PRIMARY KEY, b BLOB);"
                      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 160000) "
                      "INSERT INTO pad SELECT i, randomblob(1000) FROM s;"
                      "CREATE TABLE w(seq INTEGER PRIMARY KEY);"
                      "CREATE TABLE counter(n INTEGER); INSERT INTO counter VALUES (0);");
    const auto id = create("busy-" + mode, busy);
    std::atomic<bool> stop{false};
    std::atomic<int> committed{0};
    std::string writer_error;
    std::thread writer([&] {
      sqlite3* db = nullptr;
      sqlite3_open(busy.c_str(), &db);
      // A commit may have to wait for the copy to release the file. The long timeout makes that a
      // wait rather than an error that would end the writer.
      sqlite3_busy_timeout(db, 60000);
      for (int seq = 1; !stop; ++seq) {
        // IMMEDIATE takes the write lock at the start of the transaction, so waiting happens there
        // and not at a later upgrade from a read lock. The row and the counter change in one
        // transaction, so a copy with one but not the other is not a snapshot.
        const std::string sql = "BEGIN IMMEDIATE; INSERT INTO w VALUES (" + std::to_string(seq) +
                                "); UPDATE counter SET n = n + 1; COMMIT;";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
          writer_error = sqlite3_errmsg(db);
          break;
        }
        // Raised only once the commit has succeeded, so each number up to this one is in the file.
        committed = seq;
        std::this_thread::sleep_for(50ms);
      }
      sqlite3_close(db);
    });
    while (committed < 3) std::this_thread::sleep_for(10ms);
    // Read before the job is sent: the copy must hold at least these commits.
    const int before = committed;
    const auto out = home_ / ("copy-" + mode + ".db");
    const int call = driver_.send("backups_start", {{"config", {{"connectionId", id}, {"outputPath", out.string()}}}});
    DriverAnswer answer;
    // wait_answer throws when the time runs out. It is caught so that the test still reaches the
    // join; destroying a std::thread that has not been joined ends the whole process.
    try {
      answer = driver_.wait_answer(call, 120s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the copy did not finish: " << e.what();
      driver_.call("backups_cancel");
      answer = driver_.wait_answer(call, 60s);
    }
    // Still writing after the copy: the copy released the file.
    const int after_copy = committed;
    while (committed < after_copy + 2 && writer_error.empty()) std::this_thread::sleep_for(10ms);
    stop = true;
    writer.join();
    EXPECT_EQ(writer_error, "");
    // The fatal checks wait until the writer is joined, because an ASSERT returns from the test at
    // once.
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_EQ(answer.value["success"], true) << answer.value.dump();
    EXPECT_EQ(sqlite_shell(out, "PRAGMA integrity_check"), "ok\n");
    // seq is unique, so a lowest value of 1 and a count equal to the highest leave no gaps. With 7
    // commits copied, count, max and counter are all 7. Row 7 without its counter update would
    // give 7 against 6, and the answer 0.
    const auto rows = sqlite_shell(out, "SELECT count(*) = max(seq) AND min(seq) = 1 AND count(*) = (SELECT n FROM counter)"
                                        " FROM w");
    EXPECT_EQ(rows, "1\n") << sqlite_shell(out, "SELECT count(*), min(seq), max(seq), (SELECT n FROM counter) FROM w");
    // The copy's snapshot lies between the commits made before the start and those made by the end
    // of the run.
    const int copied = std::stoi(sqlite_shell(out, "SELECT count(*) FROM w"));
    EXPECT_GE(copied, before);
    EXPECT_LE(copied, committed.load());
    EXPECT_EQ(sqlite_shell(out, "SELECT count(*) FROM pad"), "160000\n");
    // Removes both large files so that the second mode does not need the space on top of the
    // first.
    fs::remove(busy);
    fs::remove(out);
  }
}

// Another process (this test, beside the driver's core) holds the target open
// in WAL mode and commits every 20 ms through the restore. Every commit it was
// told had succeeded is in the file afterwards, unless the restore replaced it:
// the writer's rows left are exactly its commits from some point on, the last
// included. A backup of another page size is restored the same way.
TEST_F(SqliteJobs, ALiveWriterLosesNoAcknowledgedCommitToAReplace) {
  // The target has 4096-byte pages in both cases. SQLite does not change the page size of a
  // database in WAL mode, so a source with 8192-byte pages is a case of its own.
  struct Case {
    const char* name;
    int page_size;
  };
  for (const Case c : {Case{"same page size", 4096}, Case{"another page size", 8192}}) {
    SCOPED_TRACE(c.name);
    const auto live = home_ / "live.db";
    const auto source = home_ / "source.db";
    fs::remove(live);
    fs::remove(source);
    // Both files start with an empty w, so every row found there later came from the writer. The
    // marker tells which file's content is in place.
    sqlite_exec(live, "PRAGMA page_size=4096; PRAGMA journal_mode=wal; CREATE TABLE w(seq INTEGER PRIMARY KEY);"
                      "CREATE TABLE marker(v TEXT); INSERT INTO marker VALUES ('old');");
    sqlite_exec(source, "PRAGMA page_size=" + std::to_string(c.page_size) +
                            "; CREATE TABLE w(seq INTEGER PRIMARY KEY); CREATE TABLE marker(v TEXT);"
                            "INSERT INTO marker VALUES ('restored');");
    const auto id = create(std::string("live ") + c.name, live);
    std::atomic<bool> stop{false};
    std::atomic<int> acknowledged{0};
    std::string writer_error;
    std::thread writer([&] {
      sqlite3* db = nullptr;
      sqlite3_open(live.c_str(), &db);
      sqlite3_busy_timeout(db, 20000);
      // Each insert is its own transaction, and the numbering runs on across the restore. Rows
      // written after it therefore continue the sequence inside the restored table.
      for (int seq = 1; !stop; ++seq) {
        const std::string sql = "INSERT INTO w VALUES (" + std::to_string(seq) + ")";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
          writer_error = sqlite3_errmsg(db);
          break;
        }
        acknowledged = seq;
        std::this_thread::sleep_for(20ms);
      }
      sqlite3_close(db);
    });
    while (acknowledged < 5) std::this_thread::sleep_for(5ms);
    // The answer is not checked here but after the join, since the writer must keep running past
    // the restore.
    const auto answer = driver_.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", source.string()},
                                                                    {"sqlite", {{"verifyIntegrity", true}}}}}});
    // The restore is complete by now, so a commit numbered above this value can no longer be
    // replaced. The loop after it waits for ten such commits.
    const int at_answer = acknowledged;
    while (acknowledged < at_answer + 10 && writer_error.empty()) std::this_thread::sleep_for(5ms);
    stop = true;
    writer.join();
    EXPECT_EQ(writer_error, "");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["success"], true) << answer.value.dump();
    EXPECT_EQ(sqlite_shell(live, "SELECT v FROM marker"), "restored\n");
    // Say the restore fell between commits 12 and 13, the answer came at 18 and the writer stopped
    // at 30. The file holds 13 to 30: max 30, count 18 = 30 - 13 + 1, and min 13 is not above 19.
    // If commit 20 were lost, the count would be 17 and the query would give 0.
    const int last = acknowledged;
    // Contiguous up to the last acknowledged commit, and holding every commit
    // acknowledged after the answer.
    EXPECT_EQ(sqlite_shell(live, "SELECT max(seq) = " + std::to_string(last) +
                                     " AND count(*) = max(seq) - min(seq) + 1 AND min(seq) <= " +
                                     std::to_string(at_answer + 1) + " FROM w"),
              "1\n")
        << "acknowledged " << last << ", " << at_answer << " at the answer; the file holds "
        << sqlite_shell(live, "SELECT count(*), min(seq), max(seq) FROM w");
    EXPECT_EQ(sqlite_shell(live, "PRAGMA integrity_check"), "ok\n");
    // The source was never put in WAL mode, so this shows that the target's journal mode outlives
    // the replace.
    EXPECT_EQ(sqlite_shell(live, "PRAGMA journal_mode"), "wal\n");
  }
}

// A target the engine cannot write (no database at all) is replaced by a
// rename, which would cut off another process that holds it open: refused,
// naming that process, and the file stays; once it is closed the file goes.
TEST_F(SqliteJobs, AFileNoDatabaseHeldByAnotherProcessIsNotRenamedOver) {
  const auto broken = home_ / "broken.db";
  // Plain x characters carry no SQLite header, so the engine cannot open this as a database to
  // write into.
  const std::string junk(8192, 'x');
  std::ofstream(broken, std::ios::binary) << junk;
  const auto source = home_ / "source.db";
  sqlite_exec(source, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('new');");
  const auto id = create("broken", broken);
  // An open descriptor is enough to count as in use, even read-only and without a lock. The
  // process id expected in the message is this test's own.
  const int held = ::open(broken.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const auto refused = err(driver_.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", source.string()}}}}));
  const std::string message = refused.value("message", refused.dump());
  EXPECT_NE(message.find("is open in process " + std::to_string(::getpid())), std::string::npos) << message;
  EXPECT_NE(message.find("the target was not changed"), std::string::npos) << message;
  ::close(held);
  {
    std::ifstream in(broken, std::ios::binary);
    // Compared inside EXPECT_TRUE so that a failure does not print 8192 characters twice.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == junk) << "the held file was replaced";
  }
  // The same request as before. Only the closed descriptor differs, so nothing else can explain
  // the change of outcome.
  const auto replaced = ok(driver_.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", source.string()}}}}));
  EXPECT_EQ(replaced["success"], true) << replaced.dump();
  EXPECT_EQ(sqlite_shell(broken, "SELECT v FROM t"), "new\n");
}

TEST_F(SqliteJobs, BadRequestsAreRefusedWithNothingWritten) {
  const auto digest = sqlite_shell(home_ / "shop.db", ".sha3sum");
  // Undecodable configs: no event, no row.
  for (const Json& config : {Json{{"connectionId", id_}},
                             Json{{"connectionId", id_}, {"outputPath", "/x"}, {"sqlite", {{"format", "BINARY"}}}},
                             Json{{"connectionId", id_}, {"outputPath", "/x"}, {"postgres", {{"parallelJobs", 256}}}}}) {
    // The configs are, in order, one without an output path, one with an unknown format name, and
    // one with a bad value in the postgres block. The last shows that a block for another database
    // type is decoded too.
    auto refused = driver_.call("backups_start", {{"config", config}});
    EXPECT_FALSE(refused.ok) << config.dump();
  }
  // Has to come before the dump made further down, which reports progress of its own.
  EXPECT_TRUE(driver_.events("backup://progress").empty());
  // The database itself as output; a directory; a missing input; a text file
  // restored as a database; a truncated dump.
  auto self = err(driver_.call("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", (home_ / "shop.db").string()}}}}));
  EXPECT_EQ(self["code"], "BACKUP_001");
  fs::create_directory(home_ / "dir");
  auto dir = err(driver_.call("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", (home_ / "dir").string()}}}}));
  EXPECT_EQ(dir["code"], "BACKUP_001");
  EXPECT_TRUE(fs::is_directory(home_ / "dir"));
  auto missing = err(driver_.call("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", (home_ / "none.db").string()}}}}));
  EXPECT_EQ(missing["code"], "BACKUP_006");
  std::ofstream(home_ / "notes.txt") << "not a database";
  // Replace mode is the default, so the input must be a database file.
  auto text = err(driver_.call("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", (home_ / "notes.txt").string()}}}}));
  EXPECT_EQ(text["message"], "Source file is not a valid SQLite database");
  // This dump is the source of the cut file and the input named by later requests in this test.
  backup(home_ / "d.sql", "sql_dump");
  {
    std::ifstream in(home_ / "d.sql");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps everything before the first insert into notes, so the file ends partway through. This
    // relies on the dump writing the table name in double quotes: if the text were not found,
    // substr would keep the whole dump.
    std::ofstream(home_ / "cut.sql") << all.substr(0, all.find("INSERT INTO \"notes\""));
  }
  auto cut = err(driver_.call("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", (home_ / "cut.sql").string()},
                                                             {"sqlite", {{"replaceDatabase", false}}}}}}));
  EXPECT_EQ(cut["code"], "BACKUP_002");
  // The statements ahead of the cut must not stick either.
  EXPECT_EQ(sqlite_shell(home_ / "shop.db", ".sha3sum"), digest);

  // A path cut at a NUL would name another file; a named pipe with no writer would
  // hold the job for ever.
  auto nul = err(driver_.call("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", (home_ / "n.db").string() + std::string(1, '\0') + ".x"}}}}));
  EXPECT_EQ(nul["code"], "VALID_001");
  EXPECT_FALSE(fs::exists(home_ / "n.db"));
  // Cut at the NUL, this path would name d.sql, which exists and is a complete dump, so the
  // restore would run on a file that was not asked for.
  auto nul_in = err(driver_.call("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", (home_ / "d.sql").string() + std::string(1, '\0') + ".x"},
                                                                {"sqlite", {{"replaceDatabase", false}}}}}}));
  EXPECT_EQ(nul_in["code"], "VALID_001");
  ASSERT_EQ(::mkfifo((home_ / "pipe.sql").c_str(), 0600), 0);
  auto pipe = err(driver_.call("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", (home_ / "pipe.sql").string()},
                                                             {"sqlite", {{"replaceDatabase", false}}}}}}));
  EXPECT_EQ(pipe["code"], "BACKUP_006");
  EXPECT_EQ(sqlite_shell(home_ / "shop.db", ".sha3sum"), digest);

  // A read-only connection backs up but never restores.
  const auto locked = create("locked", home_ / "shop.db", true);
  // The input is SQL text in replace mode, which would be refused as no database. Getting the
  // read-only code instead shows that this rule is checked before the input.
  auto refused = err(driver_.call("restores_start", {{"config", {{"connectionId", locked}, {"inputPath", (home_ / "d.sql").string()}}}}));
  EXPECT_EQ(refused["code"], "QUERY_010");
  auto no_create = err(driver_.call("cli_databases_create", {{"connectionId", locked}, {"databaseName", "other"}}));
  EXPECT_EQ(no_create["code"], "QUERY_010");
  EXPECT_NE(no_create.value("message", "").find("Creating a database is not allowed"), std::string::npos) << no_create;
  EXPECT_EQ(sqlite_shell(home_ / "shop.db", ".sha3sum"), digest);
}

TEST_F(SqliteJobs, SupportCapabilitiesAndDatabases) {
  auto support = ok(driver_.call("backup_support", {{"connectionId", id_}}));
  EXPECT_EQ(support, (Json{{"supported", true}, {"reason", nullptr}}));
  auto missing = err(driver_.call("backup_support", {{"connectionId", "nope"}}));
  EXPECT_EQ(missing["code"], "CONN_002");
  auto caps = ok(driver_.call("backup_capabilities_list"));
  std::vector<std::string> order;
  for (const auto& c : caps) order.push_back(c["databaseType"]);
  // The order is part of the contract, and the indexes below depend on it: 1 is mysql, 2 is
  // mariadb and 4 is sqlite.
  EXPECT_EQ(order, (std::vector<std::string>{"postgresql", "mysql", "mariadb", "mongodb", "sqlite", "redis", "mssql",
                                             "cockroachdb", "oracle"}));
  EXPECT_EQ(caps[4]["capabilities"]["supportedFormats"], (Json{"binary_copy", "sql_dump"}));
  EXPECT_EQ(caps[1]["capabilities"], caps[2]["capabilities"]);
  // For SQLite both database commands are accepted but have nothing to give: the list is empty and
  // the create answers null. The read-only connection in the test above gets an error for the same
  // create.
  EXPECT_EQ(ok(driver_.call("cli_databases_list", {{"connectionId", id_}})), Json::array());
  EXPECT_TRUE(ok(driver_.call("cli_databases_create", {{"connectionId", id_}, {"databaseName", "x"}})).is_null());
}

// A driver whose files may not grow past 1 MiB (the kernel's own write limit,
// as a full disk would refuse): a backup or restore of a larger file fails
// clearly, and nothing of ours stays beside the target, journals included; an
// earlier file at the path stays whole.
TEST(SqliteWriteLimit, AWriteThatFailsLeavesNothingOfOursBesideTheTarget) {
  TempDir home;
  const auto big = home / "big.db";
  // 40 rows of 100000 random bytes come to about 4 MB, well over the limit of 1048576 bytes set
  // below.
  sqlite_exec(big, "CREATE TABLE b (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                   "INSERT INTO b SELECT randomblob(100000) FROM n;");
  const auto out = home / "out";
  fs::create_directories(out);
  const auto small = out / "small.db";
  sqlite_exec(small, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');");
  const std::string earlier = "an earlier backup\n";
  // Earlier files stand at both output paths, and the jobs are told to overwrite, so a job that
  // clears the old file before the new one is complete would be caught.
  std::ofstream(out / "copy.db") << earlier;
  std::ofstream(out / "dump.sql") << earlier;
  // Collects every name in the folder, whatever its form, so a stray journal or temporary shows up
  // without the test knowing what it would be called.
  const auto listing = [&out] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
    return names;
  };
  const auto before = listing();
  const auto small_digest = sqlite_shell(small, ".sha3sum");

  // The connections are saved by a driver of no limit (its own store grows past one).
  auto connection = [](HeadlessClient& driver, const std::string& name, const fs::path& file) {
    Json data{{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", file.string()}}}};
    const auto created = driver.call("connections_create", Json{{"data", data}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  };
  std::string source;
  std::string target;
  {
    HeadlessClient setup(home / "xdg");
    source = connection(setup, "big", big);
    target = connection(setup, "small", small);
    // The limited driver uses the same store, so this one has to be finished with it first. The
    // saved ids remain valid there.
    ASSERT_EQ(setup.close_and_wait(), 0);
  }
  // The limit is the driver's alone: set while it starts, then taken off here.
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ kills a process that writes past the limit. Ignored, the write fails with
  // an error that the driver can report. A child process inherits both the limit and an ignored
  // signal, so both are set before the driver starts.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  // Only the soft limit is lowered. The hard one stays, so the test can raise its own limit again
  // without privileges.
  limited.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The optional lets the driver be started between setting and lifting the limit and still live
  // to the end of the test.
  std::optional<HeadlessClient> started;
  started.emplace(home / "xdg");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  HeadlessClient& driver = *started;
  struct Case {
    const char* name;
    const char* command;
    Json config;
  };
  const Case cases[] = {
      {"a copy", "backups_start",
       {{"connectionId", source}, {"outputPath", (out / "copy.db").string()}, {"overwrite", true},
        {"sqlite", {{"format", "binary_copy"}}}}},
      {"a dump", "backups_start",
       {{"connectionId", source}, {"outputPath", (out / "dump.sql").string()}, {"overwrite", true},
        {"sqlite", {{"format", "sql_dump"}}}}},
      {"a replace-restore", "restores_start", {{"connectionId", target}, {"inputPath", big.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = driver.call(c.command, {{"config", c.config}});
    // A failure may come as an error answer or as a finished job with "success" false. A missing
    // field counts as success, so an unclear answer does not pass.
    const bool failed = !answer.ok || answer.value.value("success", true) == false;
    EXPECT_TRUE(failed) << answer.value.dump();
    // Compared after each case, so leftovers are reported under the job that made them.
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(file_bytes(out / "copy.db"), earlier);
    EXPECT_EQ(file_bytes(out / "dump.sql"), earlier);
    EXPECT_EQ(sqlite_shell(small, ".sha3sum"), small_digest);
  }
}

}  // namespace
}  // namespace quorvelin::testing
