/*
 * Runs the backup service against a migrated store in a temporary folder, with a scripted client
 * in place of the engines' tools. A test fills the shared script, starts a job through the
 * service, and the client made for that job reads the script and notes there what it was given.
 * The result, the files on disk and the rows of `backup_history` are then compared with what the
 * script should have led to. Jobs that wait for a cancel run on a second thread, so a test waits
 * for their start signal before it looks at them or cancels.
 */
#include "services/backup_restore/backup_service.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "base/store/migrations.h"
#include "base/store/sqlite_statement.h"
#include "base/store/storage.h"
#include "base/store/store_connection.h"
#include "domain/backup_restore/target_change.h"
#include "providers/backup_restore/clients/engine_clients.h"
#include "services/connections/catalogue.h"
#include "services/connections/connection_runtime.h"
#include "services/connections/connection_service.h"
#include "support/catalogue_fixture.h"
#include "support/json/reader.h"
#include "support/test_env.h"

namespace quorvelin::services::backup_restore {
namespace {

namespace fs = std::filesystem;
using lib::AppError;
using lib::ErrorCode;

// A client whose procedures do what the test scripts: write the output, fail,
// or wait for the job's cancel flag.
struct Script {
  // Fail and WaitForCancel write "partial" to the path before they throw, so that a test can see
  // whether the leftover is removed. Partial writes nothing and returns normally with success
  // false.
  enum class Kind { Write, WriteDir, Fail, WaitForCancel, Partial } kind = Kind::Write;
  ErrorCode code = ErrorCode::BACKUP_001;
  std::string message;
  std::string warning;
  // Points at a promise owned by the test, which must outlive the job. A promise can be set once,
  // so each WaitForCancel run needs a fresh one.
  std::promise<void>* started = nullptr;
  // What a failure or cancel says it left of a restore's target.
  std::optional<br::TargetChange> mark;
  // Counts backups and restores together. It is atomic because a test reads it while the job's
  // thread is still inside the client.
  std::atomic<int> runs{0};
  // Kept after the job's end, so that a test can check whether an earlier cancel leaked into it.
  br::CancelFlag last_flag;
  // With File or Directory the service hands the client a staged path, so `written_to` then
  // differs from the target the test asked for.
  br::BackupOutputKind output = br::BackupOutputKind::Unstaged;
  std::string written_to;
  // The staging name an unstaged client was given for its own staging.
  std::string staging_given;
  // Runs while a WriteDir job writes (another program touching the target).
  std::function<void()> while_running;
};

// The service's factory makes these objects on demand, so nothing is kept in them: all that a test
// wants to read afterwards goes into the Script, which must outlive the client.
class ScriptedClient final : public br::BackupClient {
 public:
  explicit ScriptedClient(Script& s) : s_(s) {}

  br::BackupResult backup(const br::BackupConfig& c, const std::string&, const domain::ConnectionConfig&,
                          const br::ProgressSink&, const br::CancelFlag& flag) override {
    s_.staging_given = c.staging_path;
    return run(c.output_path, flag);
  }
  br::BackupResult restore(const br::RestoreConfig& c, const std::string&, const domain::ConnectionConfig&,
                           const br::ProgressSink&, const br::CancelFlag& flag) override {
    // For a restore the path is the input file, so Write, Fail and WaitForCancel overwrite the
    // input itself; tests that restore need it to exist, not to keep its text.
    return run(c.input_path, flag);
  }
  br::Json check_tools(std::optional<std::uint32_t>) override { return nullptr; }
  std::vector<std::string> restore_extensions() const override { return {}; }
  std::optional<std::string> detect_format(const std::string&) const override { return std::nullopt; }
  std::vector<std::string> required_tools() const override { return {}; }
  std::optional<std::string> tool_family() const override { return std::nullopt; }
  bool versioned_tools() const override { return false; }
  br::BackupCapabilities capabilities() const override { return {}; }
  bool needs_local_input() const override { return true; }
  br::BackupOutputKind backup_output(const br::BackupConfig&) const override { return s_.output; }

 private:
  // Shared by backup and restore: it first notes the flag and the path, then prepares a successful
  // result, and the script's kind decides whether that result is returned, spoiled or replaced by
  // an exception.
  br::BackupResult run(const std::string& path, const br::CancelFlag& flag) {
    ++s_.runs;
    s_.last_flag = flag;
    s_.written_to = path;
    br::BackupResult r;
    r.success = true;
    r.output_path = path;
    r.duration_ms = 5;
    // Left unset when the script has none, which is what lets the service put in its own plaintext
    // warning.
    if (!s_.warning.empty()) r.warning = s_.warning;
    switch (s_.kind) {
      case Script::Kind::Write:
        std::ofstream(path) << "data";
        // The hook runs after the output is written but before the client returns, so what it does
        // to the target happens before the service puts a staged output in place.
        if (s_.while_running) s_.while_running();
        break;
      case Script::Kind::WriteDir:
        fs::create_directories(path);
        // One byte, so that its size tells it from the longer files a test puts in an old folder.
        // The mode is then set explicitly, to be the same under any umask.
        std::ofstream(fs::path(path) / "toc.dat") << "x";
        ::chmod((fs::path(path) / "toc.dat").c_str(), 0644);
        if (s_.while_running) s_.while_running();
        break;
      case Script::Kind::Fail: {
        std::ofstream(path) << "partial";
        AppError e(s_.code, s_.message);
        // Without a mark the error says nothing of the target, as from a client that cannot tell.
        if (s_.mark) br::mark_target(e, *s_.mark);
        throw e;
      }
      case Script::Kind::WaitForCancel: {
        std::ofstream(path) << "partial";
        // Signalled after the path, the flag and the partial file are in place, so a test that has
        // waited for it can read them without a race.
        if (s_.started) s_.started->set_value();
        while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A cancelled client ends by throwing; the service turns this error into a returned result
        // with `cancelled` set.
        AppError e = AppError::from_code(ErrorCode::BACKUP_005);
        if (s_.mark) br::mark_target(e, *s_.mark);
        throw e;
      }
      case Script::Kind::Partial:
        r.success = false;
        r.warning = "half of it";
        break;
    }
    return r;
  }
  Script& s_;
};

class BackupServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = lib::open_store((dir_ / "store.db").string());
    // The tables, `backup_history` among them, must exist before the storage is handed to the
    // services.
    lib::run_migrations(*connection);
    storage_ = std::make_shared<lib::Storage>(connection, std::make_shared<testing::TestCipher>());
    auto catalogue = connections::make_catalogue(storage_);
    connections_ = catalogue.connections;
    domain::ConnectionFormData form;
    form.name = "shop";
    form.type = domain::DatabaseType::Sqlite;
    form.config.type = domain::DatabaseType::Sqlite;
    form.config.file_path = (dir_ / "shop.db").string();
    id_ = connections_->create(form).id;
    // The job note path stays empty, so jobs of this service leave no note; the test of notes
    // builds its own services. The factory captures the fixture, so a script changed between two
    // jobs applies to the next one.
    service_ = std::make_unique<BackupRestoreService>(BackupServiceDeps{
        connections_, nullptr, storage_, nullptr,
        [this](domain::DatabaseType) { return std::make_unique<ScriptedClient>(script_); }});
  }

  // Without `overwrite` an existing file at a staged target is refused, so tests that replace
  // something must pass true.
  br::BackupConfig backup_to(const fs::path& out, bool overwrite = false) {
    br::BackupConfig c;
    c.connection_id = id_;
    c.output_path = out.string();
    c.overwrite = overwrite;
    return c;
  }
  br::RestoreConfig restore_from(const fs::path& in) {
    br::RestoreConfig c;
    c.connection_id = id_;
    c.input_path = in.string();
    return c;
  }
  // Gives one line per row with the columns joined by "|", and NULL spelled out: a cancelled row
  // with an empty path reads "cancelled|" and a newline. The storage lock is held until the text
  // is complete.
  std::string rows(const std::string& select) {
    auto guard = storage_->lock();
    lib::Statement st(guard.db(), select);
    std::string out;
    while (st.step()) {
      for (int i = 0; i < sqlite3_column_count(st.get()); ++i) {
        out += (st.column_is_null(i) ? "NULL" : st.column_text(i)) + (i + 1 < sqlite3_column_count(st.get()) ? "|" : "");
      }
      out += "\n";
    }
    return out;
  }
  // Joins code and message, as in "CONN_002 Connection not found", so one comparison covers both.
  // Exceptions other than AppError pass through and fail the test.
  std::string code_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "(no error)";
  }

  // Declared first and so destroyed last, after the service and the storage whose database file
  // lies in this folder.
  testing::TempDir dir_;
  std::shared_ptr<lib::Storage> storage_;
  std::shared_ptr<connections::ConnectionService> connections_;
  std::string id_;
  Script script_;
  std::unique_ptr<BackupRestoreService> service_;
};

TEST_F(BackupServiceTest, SuccessIsOwnerOnlyWarnedAndRecorded) {
  // The folders a and b do not exist yet and the client does not create them, so the file can only
  // appear if the service made them first.
  auto r = service_->backup(backup_to(dir_ / "a" / "b" / "out.bak"), {});
  EXPECT_TRUE(r.success);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a" / "b" / "out.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(r.warning);
  EXPECT_NE(r.warning->find("plaintext"), std::string::npos);
  // A successful job keeps its warning in the `error_message` column. The comparison is done in
  // SQL and gives the 1 in the expected row; the warning is put between single quotes, so it must
  // hold no apostrophe.
  EXPECT_EQ(rows("SELECT operation, status, file_path, duration_ms, error_message = '" + *r.warning +
                 "', connection_name, database_type FROM backup_history"),
            "backup|success|" + (dir_ / "a" / "b" / "out.bak").string() + "|5|1|shop|sqlite\n");

  script_.kind = Script::Kind::WriteDir;
  script_.warning = "own warning";
  r = service_->backup(backup_to(dir_ / "dirout"), {});
  // A client's own warning is kept and the plaintext one does not take its place.
  EXPECT_EQ(r.warning, "own warning");
  ASSERT_EQ(::stat((dir_ / "dirout").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "dirout" / "toc.dat").c_str(), &st), 0);
  // Only the folder is closed to others; the file inside keeps the mode the client gave it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(BackupServiceTest, FailuresRemoveOnlyNewOutputsAndMaskSecrets) {
  script_.kind = Script::Kind::Fail;
  // Carries a secret in two forms, inside a URL and as a password= pair; both must be masked in
  // the thrown error and in the stored row.
  script_.message = "pg_dump: connection to postgresql://u:pw@h failed, password=hunter2";
  const auto fresh = dir_ / "fresh.bak";
  const std::string err = code_of([&] { service_->backup(backup_to(fresh), {}); });
  EXPECT_EQ(err.find("pw@"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_EQ(err.rfind("BACKUP_001 ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(fresh));
  std::ofstream(dir_ / "old.bak") << "before";
  // This file was there before the job, so a failure must not remove it, while the new output
  // above must be gone.
  code_of([&] { service_->backup(backup_to(dir_ / "old.bak"), {}); });
  EXPECT_TRUE(fs::exists(dir_ / "old.bak"));
  const auto table = rows("SELECT status, error_message, file_size FROM backup_history");
  EXPECT_EQ(table.find("pw@"), std::string::npos) << table;
  EXPECT_EQ(table.find("hunter2"), std::string::npos) << table;
  EXPECT_NE(table.find("failed|"), std::string::npos);
  EXPECT_NE(table.find("|NULL"), std::string::npos);
  auto listed = service_->list_history(std::nullopt, std::nullopt);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].file_size);
  EXPECT_FALSE(listed[0].to_json().contains("fileSize"));
  // Newest first: the second job's row comes before the first one's.
  EXPECT_EQ(listed[0].file_path, (dir_ / "old.bak").string());
  // A limit of 0 is taken as given and returns no rows; the default applies when the limit is
  // absent.
  EXPECT_TRUE(service_->list_history(std::nullopt, 0u).empty());
  EXPECT_EQ(service_->list_history(std::string("other"), std::nullopt).size(), 0u);
}

TEST_F(BackupServiceTest, SecondStartIsRefusedAndCancelEndsTheRunningJob) {
  script_.kind = Script::Kind::WaitForCancel;
  std::promise<void> started;
  script_.started = &started;
  auto job = std::async(std::launch::async, [&] { return service_->backup(backup_to(dir_ / "held.bak"), {}); });
  // Without this wait the restore below could take the slot before the backup does.
  started.get_future().wait();
  // The running job has already written held.bak, so the restore is not turned away for a missing
  // input and does reach the slot.
  EXPECT_EQ(code_of([&] { service_->restore(restore_from(dir_ / "held.bak"), {}); }),
            "BACKUP_011 Another backup or restore operation is already in progress");
  EXPECT_EQ(script_.runs.load(), 1);
  service_->cancel();
  auto r = job.get();
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.duration_ms, 0u);
  EXPECT_EQ(r.error_message, "Backup cancelled");
  EXPECT_FALSE(fs::exists(dir_ / "held.bak"));
  // The removed output is not named in the row: its path is empty.
  EXPECT_EQ(rows("SELECT status, file_path FROM backup_history"), "cancelled|\n");

  // A cancel with nothing running does not reach the next job.
  service_->cancel();
  script_.kind = Script::Kind::Write;
  EXPECT_TRUE(service_->backup(backup_to(dir_ / "next.bak"), {}).success);
  EXPECT_FALSE(script_.last_flag->load());
}

TEST_F(BackupServiceTest, AJobTheApplicationDidNotOutliveIsRecordedAtTheNextStart) {
  const auto note = dir_ / "backup-job.json";
  // Each call builds a new service over the same store and note path, which stands for another
  // start of the application.
  auto with_note = [&] {
    return std::make_unique<BackupRestoreService>(BackupServiceDeps{
        connections_, nullptr, storage_, nullptr,
        [this](domain::DatabaseType) { return std::make_unique<ScriptedClient>(script_); }, note.string()});
  };
  // A job that ends normally leaves no note behind.
  EXPECT_TRUE(with_note()->backup(backup_to(dir_ / "done.bak"), {}).success);
  EXPECT_FALSE(fs::exists(note));

  // The application ends while a restore runs: the tool's end is no outcome of its own.
  script_.kind = Script::Kind::WaitForCancel;
  std::promise<void> started;
  script_.started = &started;
  std::ofstream(dir_ / "in.bak") << "x";
  auto ending = with_note();
  auto job = std::async(std::launch::async, [&] { return ending->restore(restore_from(dir_ / "in.bak"), {}); });
  started.get_future().wait();
  EXPECT_TRUE(fs::exists(note));
  struct stat st {};
  ASSERT_EQ(::stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Must come before the cancel. In the other order the job could end as an ordinary cancelled
  // one, which writes a row and drops its note.
  ending->abandon_running_job();
  ending->cancel();
  job.get();
  EXPECT_TRUE(fs::exists(note));
  EXPECT_EQ(rows("SELECT count(*) FROM backup_history WHERE operation = 'restore'"), "0\n");

  with_note()->record_interrupted_job();
  EXPECT_FALSE(fs::exists(note));
  EXPECT_EQ(rows("SELECT operation, status, error_message, connection_name, database_type, file_path "
                 "FROM backup_history WHERE operation = 'restore'"),
            "restore|failed|" + interrupted_message("restore", "sqlite") + "|shop|sqlite|" + (dir_ / "in.bak").string() + "\n");
  // Recorded once only.
  with_note()->record_interrupted_job();
  // The first call removed the note, so the second finds nothing to record.
  EXPECT_EQ(rows("SELECT count(*) FROM backup_history WHERE operation = 'restore'"), "1\n");

  // A backup killed while it runs leaves its staged output: the note names it,
  // and the next start removes it with its journal, and nothing else.
  script_.kind = Script::Kind::WaitForCancel;
  script_.output = br::BackupOutputKind::File;
  std::promise<void> backing_up;
  script_.started = &backing_up;
  auto killed = with_note();
  auto running = std::async(std::launch::async, [&] { return killed->backup(backup_to(dir_ / "keep.bak"), {}); });
  backing_up.get_future().wait();
  {
    std::ifstream in(note);
    const auto noted = support::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
    // The note must name the staged path the client writes to, since the next start has nothing
    // else to find the leftover by.
    EXPECT_EQ(noted.value("stagingPath", ""), script_.written_to);
  }
  killed->abandon_running_job();
  killed->cancel();
  running.get();
  script_.output = br::BackupOutputKind::Unstaged;
  // A client that stages itself (a copy out of a container, a file the engine
  // writes) is given a fresh name of the same pattern, noted before it runs: a
  // folder it left there goes at the next start too.
  std::promise<void> copying;
  script_.started = &copying;
  auto copier = with_note();
  auto copy = std::async(std::launch::async, [&] { return copier->backup(backup_to(dir_ / "pulled"), {}); });
  copying.get_future().wait();
  // The target's path is escaped so that its dots match literally; a fitting name is
  // ".pulled.qv-abcdefghij.part" in the target's folder, with ten lower-case letters or digits in
  // the middle.
  ASSERT_TRUE(std::regex_match(script_.staging_given,
                               std::regex(std::regex_replace((dir_ / ".pulled").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                             R"(\$&)") +
                                          R"(\.qv-[a-z0-9]{10}\.part)")))
      << script_.staging_given;
  // Stands for what a killed copy leaves: a nested folder, which a plain single-file remove could
  // not clear.
  fs::create_directories(fs::path(script_.staging_given) / "data");
  std::ofstream(fs::path(script_.staging_given) / "data" / "1.sst") << "half a copy";
  {
    std::ifstream in(note);
    const auto noted = support::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
    EXPECT_EQ(noted.value("stagingPath", ""), script_.staging_given);
  }
  copier->abandon_running_job();
  copier->cancel();
  copy.get();
  with_note()->record_interrupted_job();
  EXPECT_FALSE(fs::exists(script_.staging_given));
  fs::remove(dir_ / "pulled");
  script_.started = nullptr;
  // Fits the pattern with ten characters after ".qv-", so it goes together with its journal. The
  // names that must stay are one with three characters there, and a symbolic link that does fit
  // the pattern.
  const auto staged = dir_ / ".keep.bak.qv-abcdefghij.part";
  std::ofstream(staged) << "half a backup";
  std::ofstream(staged.string() + "-journal") << "journal";
  std::ofstream(dir_ / ".keep.bak.qv-abc.part") << "not our pattern";
  std::ofstream(dir_ / "victim") << "someone's";
  fs::create_symlink(dir_ / "victim", dir_ / ".other.qv-abcdefghij.part");
  const std::vector<fs::path> kept = {dir_ / ".keep.bak.qv-abc.part", dir_ / "victim", dir_ / ".other.qv-abcdefghij.part"};
  for (const auto& path : {staged, dir_ / ".other.qv-abcdefghij.part"}) {
    SCOPED_TRACE(path.string());
    // Written by hand, so that the service is pointed at exactly this path. The second note names
    // the link: neither the link nor the file behind it may be removed.
    std::ofstream(note) << br::Json{{"connectionId", id_}, {"operation", "backup"}, {"filePath", "x"},
                                    {"stagingPath", path.string()}}
                               .dump();
    with_note()->record_interrupted_job();
  }
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(staged.string() + "-journal"));
  // Looks at the link itself; following it would test the victim instead.
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(fs::file_size(dir_ / "victim"), 9u);
  for (const auto& path : kept) fs::remove(path);
  script_.kind = Script::Kind::Write;
  // One row for the interrupted copy and one for each of the two handwritten notes. The backup
  // killed before the copy has none, because the copy's note took the place of its note.
  EXPECT_EQ(rows("SELECT count(*) FROM backup_history WHERE operation = 'backup' AND status = 'failed'"), "3\n");

  // A note that cannot be read is dropped without a row.
  for (const char* text : {"", "{\"operation\": ", "not json at all", "{}", "[\"restore\"]"}) {
    // The texts are an empty file, JSON cut off, no JSON, an object without the fields, and an
    // array where an object is needed.
    std::ofstream(note) << text;
    with_note()->record_interrupted_job();
    EXPECT_FALSE(fs::exists(note)) << text;
  }
  // One successful backup, one interrupted restore and the three failed backups; the unreadable
  // notes added nothing.
  EXPECT_EQ(rows("SELECT count(*) FROM backup_history"), "5\n");
}

TEST_F(BackupServiceTest, RefusalsBeforeTheSlotWriteNothing) {
  EXPECT_EQ(code_of([&] { service_->restore(restore_from(dir_ / "missing.bak"), {}); }),
            "BACKUP_006 Backup file not found: " + (dir_ / "missing.bak").string());
  auto unknown = backup_to(dir_ / "x.bak");
  unknown.connection_id = "nope";
  EXPECT_EQ(code_of([&] { service_->backup(unknown, {}); }), "CONN_002 Connection not found");
  // Neither refusal reached the client, so there was no job to record.
  EXPECT_EQ(script_.runs.load(), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM backup_history"), "0\n");
}

TEST_F(BackupServiceTest, NeitherSuccessNorCancelIsRecordedFailedWithItsWarning) {
  script_.kind = Script::Kind::Partial;
  std::ofstream(dir_ / "in.bak") << "x";
  auto r = service_->restore(restore_from(dir_ / "in.bak"), {});
  EXPECT_FALSE(r.success);
  // A result without success or cancel counts as failed, and its warning fills the error column
  // because no exception gives a message.
  EXPECT_EQ(rows("SELECT operation, status, error_message FROM backup_history"), "restore|failed|half of it\n");
}

TEST_F(BackupServiceTest, LostHistoryWriteChangesNothing) {
  {
    // The lock is released at the end of this block, before the service needs the storage for its
    // own work.
    auto guard = storage_->lock();
    std::string error;
    lib::exec_batch(guard.db(), "DROP TABLE backup_history", error);
  }
  EXPECT_TRUE(service_->backup(backup_to(dir_ / "o.bak"), {}).success);
  script_.kind = Script::Kind::Fail;
  script_.code = ErrorCode::BACKUP_008;
  script_.message = "tool exited 2";
  // The caller gets the tool's error, not one about the lost row.
  EXPECT_EQ(code_of([&] { service_->backup(backup_to(dir_ / "p.bak"), {}); }), "BACKUP_008 tool exited 2");
}

TEST(BackupToolEngines, ConnectionsToolCheckAgreesWithTheClients) {
  // Whether an engine needs command-line tools is answered in two places, the client's
  // capabilities and the connections service; an engine changed in one of them fails here under
  // its wire name.
  for (auto type : domain::all_database_types()) {
    EXPECT_EQ(providers::backup_restore::make_backup_client(type, nullptr)->capabilities().requires_cli_tools,
              connections::requires_cli_tools(type))
        << domain::wire_name(type);
  }
}

TEST(MajorVersion, FromToolAndServerTexts) {
  EXPECT_EQ(parse_major_version("pg_dump (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)"), 15u);
  // The first number counts, here the 10 of 10.19, not the one after Distrib.
  EXPECT_EQ(parse_major_version("mariadb-dump  Ver 10.19 Distrib 10.11.19-MariaDB"), 10u);
  EXPECT_EQ(parse_major_version("PostgreSQL 16beta1 on x86_64"), 16u);
  EXPECT_EQ(parse_major_version("no digits"), std::nullopt);
  // Too large for 32 bits, whose highest value is 4294967295, so the answer is none and not a
  // wrapped number.
  EXPECT_EQ(parse_major_version("v99999999999"), std::nullopt);
}

// Every engine's restore is worded the same from the client's mark, and the
// mark itself never leaves the service.
TEST_F(BackupServiceTest, AStoppedRestoreSaysWhatItLeftOfTheTarget) {
  // One input serves all the cases: the client overwrites it, but a failed or cancelled restore
  // leaves it in place for the next.
  std::ofstream(dir_ / "in.bak") << "x";
  struct Case {
    const char* name;
    std::optional<br::TargetChange> mark;
    std::string failed;
    std::string cancelled;
  };
  const std::vector<Case> cases = {
      {"partly changed", br::TargetChange::PartlyChanged, "BACKUP_002 boom at line 3; the target was partly changed",
       "Restore cancelled; the target was partly changed"},
      {"rolled back", br::TargetChange::Unchanged, "BACKUP_002 boom at line 3; the target was not changed",
       "Restore cancelled; the target was not changed"},
      {"the client cannot tell", std::nullopt, "BACKUP_002 boom at line 3.", "Restore cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_.mark = c.mark;
    script_.kind = Script::Kind::Fail;
    script_.code = ErrorCode::BACKUP_002;
    script_.message = "boom at line 3.";
    try {
      service_->restore(restore_from(dir_ / "in.bak"), {});
      ADD_FAILURE() << "the restore answered success";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code() + " " + e.message(), c.failed);
      // The mark travels with the error inside the service, so the context must be absent or empty
      // by the time the caller sees it.
      EXPECT_FALSE(e.context() && !e.context()->empty()) << e.to_string();
    }
    script_.kind = Script::Kind::WaitForCancel;
    std::promise<void> started;
    script_.started = &started;
    auto job = std::async(std::launch::async, [&] { return service_->restore(restore_from(dir_ / "in.bak"), {}); });
    started.get_future().wait();
    service_->cancel();
    const auto r = job.get();
    // The promise ends with this round of the loop, so the script must not keep its address.
    script_.started = nullptr;
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.error_message, c.cancelled);
    // Each case adds a failed row and then a cancelled one, so the newest is the cancelled
    // restore's.
    EXPECT_EQ(rows("SELECT error_message FROM backup_history ORDER BY created_at DESC LIMIT 1"), c.cancelled + "\n");
  }
}

}  // namespace
}  // namespace quorvelin::services::backup_restore

namespace quorvelin::services::backup_restore {
namespace {

// Does not follow a symbolic link, and gives 0 when nothing is there. The mask keeps the set-id
// and sticky bits too, so an unexpected one fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A client that lets the service stage its output writes beside the target, and
// only a finished job's output takes the target's place.
TEST_F(BackupServiceTest, AStagedOutputReplacesTheOldOneOnlyWhenTheJobFinished) {
  struct Case {
    Script::Kind kind;
    bool replaced;
  };
  const Case cases[] = {{Script::Kind::Write, true}, {Script::Kind::Fail, false}, {Script::Kind::WaitForCancel, false}};
  script_.output = br::BackupOutputKind::File;
  const auto target = dir_ / "keep.bak";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Set up again for each case: the text "before" and the mode 0640 show an untouched file,
    // "data" and 0600 a replaced one.
    std::ofstream(target) << "before";
    ::chmod(target.c_str(), 0640);
    script_.kind = c.kind;
    std::promise<void> started;
    script_.started = &started;
    auto job = std::async(std::launch::async, [&] { return service_->backup(backup_to(target, true), {}); });
    // The other kinds never signal their start, so waiting for them would not end.
    if (c.kind == Script::Kind::WaitForCancel) {
      started.get_future().wait();
      service_->cancel();
    }
    try {
      // Rethrows what the job threw. The Fail case ends in the empty catch on purpose, as the
      // checks on the files below hold for it too.
      const auto r = job.get();
      EXPECT_EQ(r.output_path, c.replaced ? std::optional(target.string()) : std::nullopt);
    } catch (const AppError&) {
    }
    EXPECT_NE(script_.written_to, target.string());
    // Staged in the target's own folder, so that a rename can put it in place without crossing to
    // another filesystem.
    EXPECT_EQ(fs::path(script_.written_to).parent_path(), dir_.path());
    EXPECT_FALSE(fs::exists(script_.written_to));
    std::ifstream in(target);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, c.replaced ? "data" : "before");
    EXPECT_EQ(mode_of(target), c.replaced ? 0600u : 0640u);
  }

  // A directory output replaces a folder only when it holds nothing or an
  // earlier backup; anything of the user's keeps the folder as it was, also
  // when it appears while the tool runs.
  script_.output = br::BackupOutputKind::Directory;
  script_.kind = Script::Kind::WriteDir;
  script_.started = nullptr;
  struct DirCase {
    const char* name;
    std::vector<std::string> files;  // relative paths in the old folder
    bool replaced;
    std::string added_during;        // written into the target while the job runs
  };
  // The second case has the names pg_dump's directory format writes. The table of contents,
  // toc.dat, is what makes a folder count as a backup: numbered data files without it are treated
  // as the user's.
  const DirCase dir_cases[] = {
      {"empty", {}, true, ""},
      {"an earlier backup", {"toc.dat", "3001.dat.gz", "3002.dat", "blobs.toc", "blob_16400.dat"}, true, ""},
      {"a note of the user's", {"notes.txt"}, false, ""},
      {"a month folder", {"2026-12/old-month.dump"}, false, ""},
      {"a backup and a hidden file", {"toc.dat", ".keep"}, false, ""},
      {"data files without their table of contents", {"3001.dat"}, false, ""},
      {"a backup that gains a note while the job runs", {"toc.dat"}, false, "late-note.txt"},
  };
  for (const auto& c : dir_cases) {
    SCOPED_TRACE(c.name);
    const auto tree = dir_ / "tree";
    fs::remove_all(tree);
    fs::create_directories(tree);
    for (const auto& f : c.files) {
      fs::create_directories((tree / f).parent_path());
      // The text is "old " and the file's name, so its length is known: 11 bytes for toc.dat,
      // against 1 byte for the new one.
      std::ofstream(tree / f) << "old " << f;
    }
    // Runs after the new backup is written to its staged folder, so the note appears once a check
    // made at the job's start has passed; the folder must be checked again before it is replaced.
    script_.while_running = c.added_during.empty()
                                ? std::function<void()>{}
                                : [&] { std::ofstream(tree / c.added_during) << "mine"; };
    // Stays empty when the service refuses, which tells the two outcomes apart below.
    std::optional<br::BackupResult> r;
    try {
      r = service_->backup(backup_to(tree, true), {});
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_001");
      EXPECT_NE(e.message().find("not part of an earlier backup"), std::string::npos) << e.message();
    }
    EXPECT_EQ(r.has_value(), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(fs::file_size(tree / "toc.dat"), 1u);
      std::size_t count = 0;
      for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(tree)) ++count;
      // The old folder is replaced whole: its data files are not mixed with the new backup.
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(mode_of(tree), 0700u);
    } else {
      for (const auto& f : c.files) EXPECT_EQ(fs::file_size(tree / f), 4 + f.size()) << f;
      if (!c.added_during.empty()) {
        EXPECT_TRUE(fs::exists(tree / c.added_during));
      }
    }
    // Whether replaced or refused, no staged name may be left beside the target.
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      EXPECT_EQ(e.path().filename().string().find(".qv-"), std::string::npos) << e.path();
    }
  }
  // The last hook refers to variables of the loop that are gone by now.
  script_.while_running = {};
}

}  // namespace
// Without the person's "Replace", what is at the target stays: an existing file is
// refused before the tool runs, and one that appears while it runs is kept by the
// kernel's refusal to rename onto it.
TEST_F(BackupServiceTest, WithoutOverwriteNothingAtTheTargetIsReplaced) {
  script_.output = br::BackupOutputKind::File;
  script_.kind = Script::Kind::Write;
  const auto target = dir_ / "theirs.bak";
  // Returns the refusal's message, or "no refusal" when the backup went through, so a missing
  // refusal fails the search for its words.
  const auto message = [&](const br::BackupConfig& config) {
    try {
      service_->backup(config, {});
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_001");
      return e.message();
    }
    return std::string("no refusal");
  };
  std::ofstream(target) << "theirs";
  EXPECT_NE(message(backup_to(target)).find("left untouched"), std::string::npos);
  // The existing file was noticed before the client was started.
  EXPECT_EQ(script_.runs, 0);
  fs::remove(target);

  // The target is free when the job starts and taken before the staged output is moved, so the
  // early check cannot see it.
  script_.while_running = [&] { std::ofstream(target) << "theirs"; };
  EXPECT_NE(message(backup_to(target)).find("left untouched"), std::string::npos);
  EXPECT_EQ(script_.runs, 1);
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "theirs");
  // The refused output was removed as well; only the other program's file is left.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".qv-"), std::string::npos) << e.path();
  }
}

}  // namespace quorvelin::services::backup_restore
