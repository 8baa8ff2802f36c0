// The PostgreSQL backup client against a real PostgreSQL 15 holding a pgbench
// database, with Debian's pg_dump, pg_restore and psql 15 behind wrappers that
// record what the client handed them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "domain/backup_restore/target_change.h"
#include "providers/backup_restore/clients/postgres/pg_backup_client.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/server_process.h"
#include "tool_wrappers.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
namespace br = domain::backup_restore;
using providers::backup_restore::PgBackupClient;

// Tools run from this path directly bypass the wrappers, so the tests' own dumps and listings
// don't appear among the recorded calls.
const fs::path kBin = "/usr/lib/postgresql/15/bin";

// The suite shares one server and one pgbench database, which the tests treat as read-only.
// Wrappers, client and work folder are members, so each test starts with no recorded calls and an
// empty folder.
class PgBackup : public ::testing::Test {
 protected:
  // Returning early leaves source_ null, which SetUp() takes as the sign that the server or
  // pgbench is missing. A pgbench run that fails is kept as text in failure_ and reported by each
  // test.
  static void SetUpTestSuite() {
    server_ = PostgresServer::shared();
    if (server_ == nullptr || !fs::exists(kBin / "pgbench")) return;
    source_ = new std::string(server_->create_database());
    scratch_ = new TempDir();
    const auto log = scratch_->path() / "pgbench.log";
    // Scale 10 gives 1,000,000 accounts, 100 tellers and 10 branches; later tests count on the
    // first and last of these numbers.
    if (run_to_completion({(kBin / "pgbench").string(), "-i", "-s", "10", "-q", server_->conninfo(*source_)},
                          std::nullopt, log) != 0) {
      failure_ = log_tail(log);
    }
  }
  // Deleting null is harmless after an early return from the setup. server_ is shared and not
  // owned by this suite, so it is left alone.
  static void TearDownTestSuite() {
    delete source_;
    delete scratch_;
    source_ = nullptr;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr || source_ == nullptr) {
      // In CI a missing server is a failure, so the suite can't drop out unnoticed; elsewhere the
      // test is skipped.
      if (running_in_ci()) FAIL() << PostgresServer::unavailable_reason();
      GTEST_SKIP() << "PostgreSQL 15 with pgbench is needed";
    }
    ASSERT_TRUE(failure_.empty()) << failure_;
    for (const char* tool : {"pg_dump", "pg_restore", "psql"}) tools_.wrap(tool, (kBin / tool).string());
  }

  // Most tests name the postgres database here and another one in the job, which shows that the
  // job's database wins over the connection's.
  domain::ConnectionConfig connection(const std::string& database) const {
    return domain::ConnectionConfig::from_json(postgres_config(*server_, database));
  }
  // Leaves the database unset. Callers name one, or rely on the connection's own.
  br::BackupConfig backup_of(const std::string& output) const {
    br::BackupConfig c;
    c.connection_id = "c";
    c.output_path = output;
    c.server_major = 15;
    return c;
  }
  // Leaves the PostgreSQL options unset, which gives a restore in a single transaction. A test
  // that wants none sets default-made options instead.
  br::RestoreConfig restore_of(const std::string& input, const std::string& database) const {
    br::RestoreConfig r;
    r.connection_id = "c";
    r.input_path = input;
    r.database = database;
    r.server_major = 15;
    return r;
  }
  // The database's schema and rows as pg_dump writes them, with a fixed
  // \restrict key so two dumps of equal databases are equal text.
  std::string plain_dump(const std::string& database) const {
    // The counter gives each dump its own file, compare-1.sql, then compare-2.sql, so one
    // comparison can hold two dumps.
    const auto out = dir_ / ("compare-" + std::to_string(++compares_) + ".sql");
    const auto log = dir_ / "compare.log";
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this method returns a
    // string.
    EXPECT_EQ(run_to_completion({(kBin / "pg_dump").string(), "-Fp", "--no-owner", "--restrict-key=K", "-f",
                                 out.string(), server_->conninfo(database)},
                                std::nullopt, log),
              0)
        << log_tail(log);
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The password is percent-encoded (%2D is a hyphen), so the client must decode it before handing
  // it on; a test compares PGPASSWORD with the server's plain password.
  std::string url_of(const std::string& database) const {
    return "postgresql://postgres:qv%2Dpg%2Dsecret@" + server_->host() + ":" + std::to_string(server_->port()) + "/" +
           database + "?sslmode=disable";
  }

  static PostgresServer* server_;
  static std::string* source_;
  static TempDir* scratch_;
  static std::string failure_;
  // Must stay above client_, whose initializer calls tools_.manager(): members are built in the
  // order of their declaration.
  ToolWrappers tools_;
  PgBackupClient client_{tools_.manager()};
  TempDir dir_;
  // Mutable because plain_dump() is const and still has to count its files.
  mutable int compares_ = 0;
};

PostgresServer* PgBackup::server_ = nullptr;
std::string* PgBackup::source_ = nullptr;
TempDir* PgBackup::scratch_ = nullptr;
std::string PgBackup::failure_;

TEST_F(PgBackup, DefaultBackupArgumentsProgressAndARestoreIntoACreatedDatabase) {
  const auto output = (dir_ / "shop.dump").string();
  ProgressLog log;
  auto config = backup_of(output);
  config.database = *source_;
  const auto result = client_.backup(config, "", connection("postgres"), log.sink(), br::make_cancel_flag());
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.output_path, output);
  EXPECT_EQ(result.file_size, fs::file_size(output));
  EXPECT_FALSE(result.warning);

  const auto dumps = tools_.calls_of("pg_dump");
  // A single call: with default compression and a known server version, pg_dump isn't asked for
  // its version first.
  ASSERT_EQ(dumps.size(), 1u);
  // What the connection itself connects with, but the password, as one keyword/value string.
  const auto conninfo = [this](const std::string& db) {
    // The keywords come in alphabetical order with each value in single quotes. A double quote in
    // a database name needs no escape in this form.
    return "dbname='" + db + "' host='" + server_->host() + "' port='" + std::to_string(server_->port()) +
           "' sslmode='disable' user='postgres'";
  };
  EXPECT_EQ(dumps[0].args, (std::vector<std::string>{"-Fc", "--verbose", "-f", output, "-d", conninfo(*source_)}));
  // The password only in the environment, never in an argument.
  EXPECT_EQ(dumps[0].env, (std::map<std::string, std::string>{{"PGPASSWORD", server_->password()}}));
  const auto sizes = tools_.calls_of("psql");
  ASSERT_EQ(sizes.size(), 1u);
  // The size query that feeds the progress bar: bare rows, unaligned, with a bar between the
  // fields. Its SQL text is checked in the test of the size query rules.
  EXPECT_EQ(std::vector<std::string>(sizes[0].args.begin(), sizes[0].args.begin() + 4),
            (std::vector<std::string>{"-t", "-A", "-F|", "-c"}));

  // The four pgbench tables are weighed by size: the accounts table moves the bar most.
  const auto reports = log.all();
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().current_object, "Starting pg_dump...");
  EXPECT_EQ(reports.front().objects_total, 4u);
  // Minus one means not seen yet. before follows the percentage until the accounts line turns up
  // and then stays; after takes the value on that line. If they were 3 and 97, the step would be
  // 94 and pass.
  float before = -1;
  float after = -1;
  for (const auto& p : reports) {
    if (p.status != br::BackupRunStatus::Running) continue;
    const auto& line = p.current_object.value_or("");
    if (line.find("dumping contents of table \"public.pgbench_accounts\"") != std::string::npos) after = p.percent;
    if (after < 0) before = p.percent;
  }
  EXPECT_GE(before, 0);
  EXPECT_GT(after - before, 50) << before << " -> " << after;
  // The bar may stand still but must not go back, whatever order pg_dump works through the tables
  // in.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].percent, reports[i - 1].percent);
  EXPECT_EQ(reports.back().status, br::BackupRunStatus::Success);
  EXPECT_EQ(reports.back().percent, 100);

  // A name with a double quote reaches CREATE DATABASE quoted; the restore fills it.
  const std::string target = "re\"stored_" + std::to_string(::getpid());
  client_.create_database(url_of("postgres"), target);
  // The last psql call, because the backup's size query was recorded before it.
  const auto created = tools_.calls_of("psql").back();
  // With process id 4242 the statement names "re""stored_4242", the inner quote doubled. The URL
  // handed over has lost its password, which travels in the environment.
  EXPECT_EQ(created.args, (std::vector<std::string>{"-c", "CREATE DATABASE \"re\"\"stored_" +
                                                              std::to_string(::getpid()) + "\"",
                                                    "postgresql://postgres@" + server_->host() + ":" +
                                                        std::to_string(server_->port()) + "/postgres?sslmode=disable"}));
  EXPECT_EQ(created.env.at("PGPASSWORD"), server_->password());
  const auto listed = client_.list_databases(url_of("postgres"), connection("postgres"));
  // The list gives the name as it is, with its single double quote, and leaves out template0,
  // which takes no connections.
  EXPECT_NE(std::find(listed.begin(), listed.end(), target), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "template0"), listed.end());

  ProgressLog restore_log;
  const auto restored = client_.restore(restore_of(output, target), "", connection("postgres"), restore_log.sink(),
                                        br::make_cancel_flag());
  ASSERT_TRUE(restored.success);
  const auto restores = tools_.calls_of("pg_restore");
  // First a listing of the archive to learn how many entries there are, then the restore. The
  // listing reads just the file, so it gets no password.
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(restores[0].args, (std::vector<std::string>{"--list", output}));
  EXPECT_EQ(restores[0].env, (std::map<std::string, std::string>{}));
  EXPECT_EQ(restores[1].args,
            (std::vector<std::string>{"--single-transaction", "--verbose", "-d",
                                      conninfo("re\"stored_" + std::to_string(::getpid())), output}));
  // Four tables, four sets of rows and three primary keys; pgbench_history has no key.
  EXPECT_EQ(restore_log.all().front().objects_total, 11u);
  // Both dumps are made by the real pg_dump outside the client, so the comparison doesn't rest on
  // the code under test.
  EXPECT_EQ(plain_dump(target), plain_dump(*source_));
  server_->drop_database(target);
}

TEST_F(PgBackup, EveryFormatRoundTrips) {
  // flags are the arguments pg_dump must start with; restorer is the tool that must read the file
  // back.
  struct Case {
    br::PgBackupFormat format;
    br::BackupCompression compression;
    const char* file;
    std::vector<std::string> flags;
    const char* restorer;
  };
  // Each case asks for four jobs, but pg_dump accepts parallel work for the directory format
  // alone, so --jobs may appear in that case only. Gzip with no level given becomes --compress=6.
  const Case cases[] = {
      {br::PgBackupFormat::Custom, br::BackupCompression::Gzip, "a.dump", {"-Fc", "--compress=6"}, "pg_restore"},
      {br::PgBackupFormat::Plain, br::BackupCompression::None, "a.sql", {"-Fp"}, "psql"},
      {br::PgBackupFormat::Tar, br::BackupCompression::None, "a.tar", {"-Ft"}, "pg_restore"},
      {br::PgBackupFormat::Directory, br::BackupCompression::None, "a.dir", {"-Fd", "--jobs=4"}, "pg_restore"},
  };
  // Every row of every pgbench table in one digest (quicker than four full plain dumps).
  auto digest = [&](const std::string& database) {
    // Sorting by key makes the digest independent of the physical row order, which a restore need
    // not keep. The history table has no key to sort by and is empty after pgbench's setup, so its
    // row count is enough.
    auto conn = server_->connect(database);
    std::string out;
    for (const char* q : {"SELECT md5(string_agg(t::text, ',' ORDER BY aid)) FROM pgbench_accounts t",
                          "SELECT md5(string_agg(t::text, ',' ORDER BY bid)) FROM pgbench_branches t",
                          "SELECT md5(string_agg(t::text, ',' ORDER BY tid)) FROM pgbench_tellers t",
                          "SELECT count(*)::text FROM pgbench_history"}) {
      out += pg_rows(conn.get(), q)[0][0].value_or("NULL") + " ";
    }
    return out;
  };
  const auto expected = digest(*source_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto config = backup_of((dir_ / c.file).string());
    config.database = *source_;
    config.compression = c.compression;
    config.postgres = br::PgBackupOptions{c.format, false, 4, false, false};
    ASSERT_TRUE(client_.backup(config, "", connection("postgres"), {}, br::make_cancel_flag()).success);
    const auto dump = tools_.calls_of("pg_dump").back();
    // Compares as many leading arguments as the case lists: two for the custom format, one for the
    // plain one.
    std::vector<std::string> flags(dump.args.begin(), dump.args.begin() + static_cast<long>(c.flags.size()));
    EXPECT_EQ(flags, c.flags);
    const auto target = server_->create_database();
    ASSERT_TRUE(client_.restore(restore_of(config.output_path, target), "", connection("postgres"), {},
                                br::make_cancel_flag())
                    .success);
    // The newest call of any wrapped tool. A restore ends with the tool that loads the data, after
    // any listing.
    const auto restore = tools_.calls().back();
    EXPECT_EQ(restore.tool, c.restorer);
    EXPECT_EQ(digest(target), expected);
    server_->drop_database(target);
  }
  // Picks out the psql restore: it starts with -v, while the size queries start with -t. If no
  // call matched, plain keeps no arguments and the size check below stops the test before the
  // ranges are read.
  ToolCall plain;
  for (const auto& call : tools_.calls_of("psql")) {
    if (call.args.front() == "-v") plain = call;
  }
  // psql reads the checked file from its standard input, never by its path.
  ASSERT_GE(plain.args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(plain.args.begin(), plain.args.begin() + 5),
            (std::vector<std::string>{"-v", "ON_ERROR_STOP=1", "--single-transaction", "-f", "-"}));
  EXPECT_EQ(std::find(plain.args.begin(), plain.args.end(), (dir_ / "a.sql").string()), plain.args.end());
}

TEST_F(PgBackup, RefusalsAndToolFailuresLeaveNothingBehind) {
  // pg_dump 15 cannot write the newer compressions: refused before it runs, with the reason.
  auto lz4 = backup_of((dir_ / "x.dump").string());
  lz4.database = *source_;
  lz4.compression = br::BackupCompression::Lz4;
  const auto refused = error_of([&] { client_.backup(lz4, "", connection("postgres"), {}, br::make_cancel_flag()); });
  // rfind with position 0 can match just at the start, so this is a test for a prefix.
  EXPECT_EQ(refused.rfind("BACKUP_001 lz4 compression needs pg_dump 16 or later; the pg_dump found is version 15.", 0), 0u)
      << refused;
  for (const auto& call : tools_.calls_of("pg_dump")) EXPECT_EQ(call.args, std::vector<std::string>{"--version"});

  // An empty job database would make the tools use the login user's own.
  auto empty = backup_of((dir_ / "y.dump").string());
  empty.database = "";
  // Refused by the client's own check, in contrast to an unset database, which falls back to the
  // connection's.
  EXPECT_EQ(error_of([&] { client_.backup(empty, "", connection("postgres"), {}, br::make_cancel_flag()); }),
            "BACKUP_001 No database given to back up");
  std::ofstream(dir_ / "z.sql") << "CREATE TABLE should_not_exist (a int);\n";
  EXPECT_EQ(error_of([&] {
              client_.restore(restore_of((dir_ / "z.sql").string(), ""), "", connection("postgres"), {},
                              br::make_cancel_flag());
            }),
            "BACKUP_002 No target database given for the restore");
  auto selected = backup_of((dir_ / "s.dump").string());
  selected.database = *source_;
  selected.scope = br::BackupScope::SelectedTables;
  EXPECT_EQ(error_of([&] { client_.backup(selected, "", connection("postgres"), {}, br::make_cancel_flag()); }),
            "BACKUP_001 No tables/collections selected for a 'Selected' backup scope.");
  // Still the one version probe from the lz4 case: neither the empty database nor the empty
  // selection got as far as pg_dump.
  EXPECT_EQ(tools_.calls_of("pg_dump").size(), 1u);

  // A connection given as a string backs up in every form libpq reads, its
  // password in PGPASSWORD and never on the command line.
  const std::string host = server_->host();
  const std::string port = std::to_string(server_->port());
  const std::string user = server_->user();
  const std::string password = server_->password();
  // Four spellings of the same connection. The last one has spaces around the equals signs and
  // quoted values, which libpq reads as well.
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"URL", "postgresql://" + user + ":" + password + "@" + host + ":" + port + "/" + *source_},
      {"URL with ?password=", "postgres://" + user + "@" + host + ":" + port + "/" + *source_ + "?password=" + password},
      {"keyword/value", "host=" + host + " port=" + port + " user=" + user + " password=" + password + " dbname=" + *source_},
      {"spaced keyword/value",
       "host = " + host + "  port = " + port + " user = '" + user + "' password = '" + password + "' dbname = " + *source_},
  };
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    // Nothing but the string is set, so host, user, password and database must all be read out of
    // it.
    domain::ConnectionConfig raw;
    raw.connection_string = domain::SecretString(text);
    const auto out = dir_ / "from-string.dump";
    ASSERT_TRUE(client_.backup(backup_of(out.string()), "", raw, {}, br::make_cancel_flag()).success);
    EXPECT_GT(fs::file_size(out), 0u);
    const auto call = tools_.calls_of("pg_dump").back();
    EXPECT_EQ(call.env.at("PGPASSWORD"), password);
    for (const auto& arg : call.args) EXPECT_EQ(arg.find(password), std::string::npos) << arg;
    // Removed so that the next form can't pass on the file this one wrote.
    fs::remove(out);
  }
  domain::ConnectionConfig broken;
  // The quote before the port is left open, so the string can't be parsed and the error is about
  // the connection, not the backup.
  broken.connection_string = domain::SecretString("host=127.0.0.1 port='5432");
  EXPECT_EQ(error_of([&] { client_.backup(backup_of((dir_ / "x.dump").string()), "", broken, {}, br::make_cancel_flag()); })
                .rfind("CONN_001 Invalid connection string: ", 0),
            0u);

  // A truncated archive fails inside its single transaction: nothing lands.
  auto full = backup_of((dir_ / "full.dump").string());
  full.database = *source_;
  ASSERT_TRUE(client_.backup(full, "", connection("postgres"), {}, br::make_cancel_flag()).success);
  // Half of a real archive, so the real pg_restore itself meets the damage.
  fs::resize_file(dir_ / "full.dump", fs::file_size(dir_ / "full.dump") / 2);
  const auto target = server_->create_database();
  const auto cut = error_of([&] {
    client_.restore(restore_of((dir_ / "full.dump").string(), target), "", connection("postgres"), {},
                    br::make_cancel_flag());
  });
  // pg_restore's own error comes first and the line with its exit code after it.
  EXPECT_EQ(cut.rfind("BACKUP_002 pg_restore: error: ", 0), 0u) << cut;
  EXPECT_NE(cut.find("\nRestore failed (exit code 1)"), std::string::npos) << cut;
  auto conn = server_->connect(target);
  EXPECT_EQ(pg_rows(conn.get(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")[0][0], "0");
  // PostgreSQL refuses to drop a database that still has sessions, so the connection must be
  // closed first.
  conn.reset();
  server_->drop_database(target);

  // A dump tool that exits 0 without writing its file has not backed anything up.
  tools_.fake("pg_dump", "exit 0");
  // From here to the end of the test pg_dump is a script, so checks that need the real tool belong
  // above this point.
  auto silent = backup_of((dir_ / "never.dump").string());
  silent.database = *source_;
  EXPECT_EQ(error_of([&] { client_.backup(silent, "", connection("postgres"), {}, br::make_cancel_flag()); }),
            "BACKUP_001 pg_dump exited without writing " + (dir_ / "never.dump").string());
  // The same when its output was made (empty) before it ran, as a staged backup is.
  std::ofstream(dir_ / "empty.dump").flush();
  // The output file being there is not enough: an empty one must count as not written.
  auto empty_output = backup_of((dir_ / "empty.dump").string());
  empty_output.database = *source_;
  EXPECT_EQ(error_of([&] { client_.backup(empty_output, "", connection("postgres"), {}, br::make_cancel_flag()); }),
            "BACKUP_001 pg_dump exited without writing " + (dir_ / "empty.dump").string());
  // One killed by a signal fails with exit code -1 and its masked text.
  tools_.fake("pg_dump", "echo 'connect postgresql://u:hunter2@h/db' >&2; kill -9 $$");
  // The script prints a URL with a password and then kills its own shell. The tool's text belongs
  // in the error, so the password in it must be masked.
  const auto killed = error_of([&] { client_.backup(silent, "", connection("postgres"), {}, br::make_cancel_flag()); });
  EXPECT_EQ(killed.rfind("BACKUP_001 pg_dump failed (exit code -1): ", 0), 0u) << killed;
  EXPECT_EQ(killed.find("hunter2"), std::string::npos) << killed;
}

// Handed on as typed, a name like -Fp.dump would be read as the format option -F. Made absolute,
// it starts with a slash and can only be a path.
TEST_F(PgBackup, RelativePathsStartingWithADashReachTheToolsAbsolute) {
  // The working folder belongs to the whole process, so it is saved here and put back before the
  // results are looked at.
  const auto here = fs::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto config = backup_of("-Fp.dump");
  config.database = *source_;
  config.selected_items = {"public.pgbench_branches"};
  config.scope = br::BackupScope::SelectedTables;
  const auto result = client_.backup(config, "", connection("postgres"), {}, br::make_cancel_flag());
  const auto target = server_->create_database();
  const auto restored = client_.restore(restore_of("-Fp.dump", target), "", connection("postgres"), {},
                                        br::make_cancel_flag());
  // This comes before the checks on the results: an ASSERT that failed earlier would leave later
  // tests in a folder that is about to be removed.
  ASSERT_EQ(::chdir(here.c_str()), 0);
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.output_path, (dir_ / "-Fp.dump").string());
  EXPECT_EQ(tools_.calls_of("pg_restore").back().args.back(), (dir_ / "-Fp.dump").string());
  EXPECT_TRUE(restored.success);
  auto conn = server_->connect(target);
  // pgbench makes one branch per scale unit, so scale 10 gives ten rows.
  EXPECT_EQ(pg_rows(conn.get(), "SELECT count(*) FROM pgbench_branches")[0][0], "10");
  conn.reset();
  server_->drop_database(target);
}

TEST_F(PgBackup, ADumpHeldByALockIsCancelledAndTheToolIsGone) {
  // pg_dump takes a shared lock on each table it dumps. The exclusive lock held by this open
  // transaction conflicts with it, so pg_dump hangs for as long as the transaction stays open.
  auto holder = server_->connect(*source_);
  pg_exec(holder.get(), "BEGIN");
  pg_exec(holder.get(), "LOCK TABLE pgbench_history IN ACCESS EXCLUSIVE MODE");
  auto config = backup_of((dir_ / "held.dump").string());
  config.database = *source_;
  auto cancel = br::make_cancel_flag();
  std::string outcome;
  // error_of() turns the exception into text; one that escaped the thread would end the whole
  // process. outcome is written by the thread and read after join(), so it needs no lock.
  std::thread job([&] { outcome = error_of([&] { client_.backup(config, "", connection("postgres"), {}, cancel); }); });
  // Wait until pg_dump itself waits on the lock.
  auto watcher = server_->connect("postgres");
  bool waiting = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !waiting && std::chrono::steady_clock::now() < end;) {
    // The server's own view of its sessions tells when pg_dump is really blocked, so the cancel
    // doesn't hit a tool that is still starting.
    waiting = pg_rows(watcher.get(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pg_dump' "
                                     "AND wait_event_type = 'Lock'")[0][0] == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // EXPECT, not ASSERT: leaving the test here would destroy a thread that hasn't been joined,
  // which ends the process. The cancel and the join below have to run in either case.
  EXPECT_TRUE(waiting);
  cancel->store(true);
  job.join();
  EXPECT_EQ(outcome.rfind("BACKUP_005", 0), 0u) << outcome;
  const auto dumps = tools_.calls_of("pg_dump");
  ASSERT_EQ(dumps.size(), 1u);
  // The wrapper recorded the process id. When backup() has returned, that process must be gone
  // too, not just left behind.
  EXPECT_TRUE(process_gone(dumps[0].pid));
  // Releases the lock on the shared pgbench database, which other tests dump as well.
  pg_exec(holder.get(), "ROLLBACK");
}

TEST_F(PgBackup, VerifyFullTlsWithAClientCertificate) {
  std::unique_ptr<PostgresServer> tls;
  // start_tls() reports by exception that such a server can't be had; as in SetUp(), that fails in
  // CI and skips elsewhere.
  try {
    tls = PostgresServer::start_tls();
  } catch (const std::exception& e) {
    if (running_in_ci()) FAIL() << e.what();
    GTEST_SKIP() << e.what();
  }
  const auto db = tls->create_database();
  {
    auto c = tls->connect(db);
    // certuser doesn't own the table, and pg_dump needs the right to read and lock it.
    pg_exec(c.get(), "CREATE TABLE t (a int); INSERT INTO t VALUES (1), (2); GRANT ALL ON t TO certuser");
  }
  // No password is given: the client certificate identifies the user, and so the tool's
  // environment must stay empty.
  auto conn = domain::ConnectionConfig::from_json(Json{
      {"type", "postgresql"},
      {"host", "127.0.0.1"},
      {"port", tls->port()},
      {"database", db},
      {"auth", {{"type", "password"}, {"username", "certuser"}}},
      {"ssl",
       {{"mode", "verify-full"},
        {"caCert", tls->ca_file().string()},
        {"clientCert", tls->client_cert_file().string()},
        {"clientKey", tls->client_key_file().string()}}}});
  auto config = backup_of((dir_ / "tls.dump").string());
  // The backup must also work when the server's version isn't known. The job names no database
  // either, so the connection's own is dumped.
  config.server_major = std::nullopt;
  ASSERT_TRUE(client_.backup(config, "", conn, {}, br::make_cancel_flag()).success);
  // The connection's TLS settings, as its own connection string gives them to libpq.
  const auto dumped = tools_.calls_of("pg_dump").back();
  EXPECT_EQ(dumped.env, (std::map<std::string, std::string>{}));
  EXPECT_EQ(dumped.args.back(), "dbname='" + db + "' host='127.0.0.1' port='" + std::to_string(tls->port()) +
                                    "' sslcert='" + tls->client_cert_file().string() + "' sslkey='" +
                                    tls->client_key_file().string() + "' sslmode='verify-full' sslrootcert='" +
                                    tls->ca_file().string() + "' user='certuser'");
  // The same settings with another CA fail verification instead of dumping.
  conn.ssl->ca_cert = tls->client_cert_file().string();
  // The client certificate is a readable certificate file but not the issuer of the server's one,
  // so the failure comes from the verification and not from loading the file.
  const auto refused = error_of([&] { client_.backup(config, "", conn, {}, br::make_cancel_flag()); });
  const auto first_line = refused.substr(0, refused.find('\n'));
  EXPECT_EQ(first_line.rfind("BACKUP_001 pg_dump: error: ", 0), 0u) << refused;
  EXPECT_NE(first_line.find("certificate verify failed"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\npg_dump failed (exit code 1)"), std::string::npos) << refused;
}

TEST_F(PgBackup, UrlEnvironmentAndSizeQueryRules) {
  struct Row {
    const char* url;
    std::map<std::string, std::string> env;
    const char* handed;
  };
  // p%40ss%3A decodes to p@ss: for the environment. In u:a@b@h the last @ starts the host, so the
  // password is a@b. An empty password sets no variable, and its colon goes. A URL of another
  // scheme is handed on untouched, password included.
  const Row rows[] = {
      {"postgresql://u:p%40ss%3A@h:5432/db?sslmode=require", {{"PGPASSWORD", "p@ss:"}}, "postgresql://u@h:5432/db?sslmode=require"},
      {"postgres://u:a@b@h/db", {{"PGPASSWORD", "a@b"}}, "postgres://u@h/db"},
      {"postgresql://u@h/db", {}, "postgresql://u@h/db"},
      {"postgresql://u:@h/db", {}, "postgresql://u@h/db"},
      {"mysql://u:p@h/db", {}, "mysql://u:p@h/db"},
  };
  for (const auto& r : rows) {
    const auto got = PgBackupClient::url_environment(r.url);
    EXPECT_EQ(got.environment, r.env) << r.url;
    EXPECT_EQ(got.url, r.handed) << r.url;
  }
  // Each name becomes one condition. o'rders has no dot, so it is matched by table name in
  // whatever schema, its quote doubled; a.b.c splits at the first dot into a and b.c. The leading
  // SET makes the server take backslashes in the literals as plain characters.
  EXPECT_EQ(PgBackupClient::size_query({"public.users", "o'rders", "a.b.c", "\"my.s\".\"t\""}),
            "SET standard_conforming_strings = on; SELECT schemaname || '.' || tablename, "
            "pg_total_relation_size(quote_ident(schemaname) || '.' || quote_ident(tablename)) FROM pg_tables WHERE "
            "(schemaname = 'public' AND tablename = 'users') OR tablename = 'o''rders' OR "
            "(schemaname = 'a' AND tablename = 'b.c') OR (schemaname = 'my.s' AND tablename = 't')");
  // Selected names: plain ones split at the first dot, double-quoted parts read as SQL writes them.
  struct Name {
    // schema is empty when the name gives none, which differs from a schema with an empty name.
    const char* item;
    std::optional<std::string> schema;
    const char* table;
  };
  // A quote in the middle of a plain part is an ordinary character, as in q"t. After a quoted
  // schema the rest is plain again, so t.u is one table name. A doubled quote inside quotes stands
  // for one, and a bare pair of quotes gives an empty table name.
  const Name names[] = {
      {"t", std::nullopt, "t"},
      {"public.x.y", "public", "x.y"},
      {"public.q\"t", "public", "q\"t"},
      {"\"my.schema\".\"t\"", "my.schema", "t"},
      {"\"my.schema\".t.u", "my.schema", "t.u"},
      {"s.\"a\"\"b\"", "s", "a\"b"},
      {"\"x.y\"", std::nullopt, "x.y"},
      {"\"\"", std::nullopt, ""},
  };
  for (const auto& n : names) {
    const auto got = PgBackupClient::table_name(n.item);
    EXPECT_EQ(got.schema, n.schema) << n.item;
    EXPECT_EQ(got.table, n.table) << n.item;
  }
  // Unclosed quotes, text straight after a closing quote, and a third part after a quoted table:
  // each must be refused rather than cut to something that looks valid.
  for (const char* bad : {"\"open", "\"a\"b", "\"a\".\"b\".c", "\"a\".\"b\"c", "s.\"t"}) {
    try {
      PgBackupClient::table_name(bad);
      ADD_FAILURE() << bad << " was read as a name";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(std::string(e.message()).starts_with("Not a table name: '")) << e.message();
    }
  }
  // The selected tables' sizes come from the server, so the bar has its total.
  auto config = backup_of((dir_ / "two.dump").string());
  config.database = *source_;
  config.scope = br::BackupScope::SelectedTables;
  config.selected_items = {"public.pgbench_tellers", "pgbench_branches"};
  ProgressLog log;
  ASSERT_TRUE(client_.backup(config, "", connection("postgres"), log.sink(), br::make_cancel_flag()).success);
  // Two selected tables, found by the size query although one of them was given without a schema.
  EXPECT_EQ(log.all().front().objects_total, 2u);
  const auto dump = tools_.calls_of("pg_dump").back();
  // pg_dump reads -t as a pattern. Each part is quoted so that it stands for exactly that name,
  // and a table given without a schema stays without one.
  EXPECT_EQ(std::vector<std::string>(dump.args.begin(), dump.args.begin() + 6),
            (std::vector<std::string>{"-Fc", "--verbose", "-t", "\"public\".\"pgbench_tellers\"", "-t",
                                      "\"pgbench_branches\""}));
}

// After "Switch database…" the connection works in another database: a backup or
// restore given no database reaches that one, and a named one is dumped as named.
// The archives' own headers (pg_restore -l) say which database they hold.
TEST_F(PgBackup, JobsReachTheDatabaseTheConnectionWorksIn) {
  const std::string shop = server_->create_database();
  // Left empty, so an orders table found here later can only have come from the restore.
  const std::string analytics = server_->create_database();
  {
    auto c = server_->connect(shop);
    pg_exec(c.get(), "CREATE TABLE orders (id int PRIMARY KEY); INSERT INTO orders VALUES (1), (2)");
  }
  TempDir home;
  HeadlessClient driver(home / "xdg");
  const std::string id =
      save_and_connect(driver, {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(*server_, shop)}});
  // Reads the name between the header's label and the line end; 8 is the length of the label with
  // its space. If the label is missing, the whole listing is returned, so the failed comparison
  // shows it.
  const auto archive_database = [&](const std::string& file) {
    const auto listing = fs::path(file + ".list");
    EXPECT_EQ(run_to_completion({(kBin / "pg_restore").string(), "-l", file}, std::nullopt, listing), 0)
        << log_tail(listing);
    std::ifstream in(listing);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const auto at = text.find("dbname: ");
    return at == std::string::npos ? text : text.substr(at + 8, text.find('\n', at) - at - 8);
  };
  // Without a database the key is left out of the request altogether. Returns the archive's path,
  // so a call can go straight into archive_database().
  const auto backup = [&](const std::string& name, std::optional<std::string> database) {
    Json config{{"connectionId", id}, {"outputPath", (home / name).string()}, {"postgres", {{"format", "custom"}}}};
    if (database) config["database"] = *database;
    auto answer = driver.call("backups_start", {{"config", config}}, std::chrono::seconds(120));
    EXPECT_TRUE(answer.ok && answer.value["success"] == true) << answer.value.dump();
    return (home / name).string();
  };

  EXPECT_EQ(archive_database(backup("before.dump", std::nullopt)), shop);
  auto switched = driver.call("connections_switch_database", {{"connectionId", id}, {"databaseName", analytics}});
  ASSERT_TRUE(switched.ok) << switched.value.dump();
  EXPECT_EQ(archive_database(backup("after.dump", std::nullopt)), analytics);
  // Names shop while the connection works in analytics: the named database must win over the
  // current one.
  const auto of_shop = backup("shop.dump", shop);
  EXPECT_EQ(archive_database(of_shop), shop);

  // The restore of shop's archive with no target goes where the connection works now.
  auto restored = driver.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", of_shop}}}},
                              std::chrono::seconds(120));
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(restored.value["success"], true) << restored.value.dump();
  auto there = server_->connect(analytics);
  // Two rows in analytics show where the restore went, and the count in shop below shows that its
  // own table stayed as it was.
  EXPECT_EQ(pg_rows(there.get(), "SELECT count(*) FROM orders")[0][0], "2");
  there.reset();
  auto own = server_->connect(shop);
  EXPECT_EQ(pg_rows(own.get(), "SELECT count(*) FROM orders")[0][0], "2");
  own.reset();
  // The driver's process ends before the databases are dropped, because its open sessions would
  // block the drop.
  EXPECT_EQ(driver.close_and_wait(), 0);
  server_->drop_database(shop);
  server_->drop_database(analytics);
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

// The same round trip as the page makes it, through the headless driver: the
// target made by cli_databases_create, listed, restored into, both jobs in the history.
TEST_F(PgBackup, DriverRoundTripIntoADatabaseCreatedByItsCommand) {
  TempDir home;
  HeadlessClient driver(home / "xdg");
  Json data{{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(*server_, *source_)}};
  auto created = driver.call("connections_create", Json{{"data", data}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"];
  // The quote in the name makes the create, list and restore commands each handle it; the process
  // id keeps test runs apart.
  const std::string target = "dr\"iver_" + std::to_string(::getpid());
  ASSERT_TRUE(driver.call("cli_databases_create", {{"connectionId", id}, {"databaseName", target}}).ok);
  const auto listed = driver.call("cli_databases_list", {{"connectionId", id}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_NE(std::find(listed.value.begin(), listed.value.end(), target), listed.value.end()) << listed.value.dump();

  const auto file = (home / "d.dump").string();
  auto backup = driver.call("backups_start", {{"config", {{"connectionId", id}, {"outputPath", file}}}}, std::chrono::seconds(120));
  ASSERT_TRUE(backup.ok) << backup.value.dump();
  EXPECT_EQ(backup.value["success"], true) << backup.value.dump();
  const auto events = driver.events("backup://progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "success");
  auto restore = driver.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", file}, {"database", target}}}},
                             std::chrono::seconds(180));
  ASSERT_TRUE(restore.ok) << restore.value.dump();
  EXPECT_EQ(restore.value["success"], true) << restore.value.dump();
  auto conn = server_->connect(target);
  // 100,000 accounts per scale unit, at scale 10.
  EXPECT_EQ(pg_rows(conn.get(), "SELECT count(*) FROM pgbench_accounts")[0][0], "1000000");
  conn.reset();
  const auto history = driver.call("backups_history_list", {{"connectionId", id}}).value;
  // The newest job comes first, so the restore stands ahead of the backup it used.
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[0]["operation"], "restore");
  EXPECT_EQ(history[1]["operation"], "backup");
  EXPECT_EQ(driver.close_and_wait(), 0);
  server_->drop_database(target);
}

// The file is written to after its check, through its path (a second
// descriptor of the same file), by a psql wrapper just before the real psql
// starts: each change sits past the first 192 KiB, beyond what the feed can
// have handed over by then, so psql must never see it. The change is refused;
// in one transaction nothing stays, without one only checked bytes ran.
TEST_F(PgBackup, AFileWrittenToAfterItsCheckNeverRunsTheChange) {
  const auto source = server_->create_database();
  {
    auto c = server_->connect(source);
    // A row takes about 90 bytes in the dump, so 6,000 rows make some 540,000 bytes, well past the
    // 196,608 that the changes must lie behind.
    pg_exec(c.get(), "CREATE TABLE big (id int PRIMARY KEY, note text);"
                     "INSERT INTO big SELECT g, repeat('x', 80) || g FROM generate_series(1, 6000) g;");
  }
  const auto dump = dir_ / "big.sql";
  const auto log = dir_ / "big.log";
  ASSERT_EQ(run_to_completion({(kBin / "pg_dump").string(), "-Fp", "--no-owner", "-f", dump.string(),
                               server_->conninfo(source)},
                              std::nullopt, log),
            0)
      << log_tail(log);
  const std::string text = file_bytes(dump);
  // The key's name is in a statement that pg_dump writes after the table's rows, and the first
  // backslash-dot line ends those rows. Both offsets are therefore behind the data.
  const auto pkey = text.find("big_pkey");
  const auto data_end = text.find("\\.\n");
  ASSERT_NE(pkey, std::string::npos);
  ASSERT_NE(data_end, std::string::npos);
  ASSERT_GT(data_end, 192u * 1024);
  const auto marker = dir_ / "marker";
  // Already in shell quotes, since it is pasted into the commands below.
  const std::string file = "'" + (dir_ / "changing.sql").string() + "'";
  struct Case {
    const char* name;
    std::string change;  // shell, run before psql
    bool one_transaction;
  };
  // evilpkey has the eight letters of big_pkey, so the file keeps its size. The appended line
  // would make psql run a shell command that creates the marker. The cut keeps the three bytes
  // that end the data, so what remains is still valid SQL and psql alone would report no error.
  const std::vector<Case> cases = {
      {"a name rewritten in place",
       "printf evilpkey | dd of=" + file + " bs=1 seek=" + std::to_string(pkey) + " conv=notrunc status=none", true},
      {"a client command appended", "printf '\\\\! touch " + marker.string() + "\\n' >> " + file, true},
      {"cut after the data", "truncate -s " + std::to_string(data_end + 3) + " " + file, true},
      {"a name rewritten, no one transaction",
       "printf evilpkey | dd of=" + file + " bs=1 seek=" + std::to_string(pkey) + " conv=notrunc status=none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, because the one before has changed the file.
    fs::copy_file(dump, dir_ / "changing.sql", fs::copy_options::overwrite_existing);
    // Not on the version probe, which the restore runs before it opens the file.
    tools_.fake("psql", "[ \"$1\" = --version ] || " + c.change + "\nexec '" + (kBin / "psql").string() + "' \"$@\"");
    const auto target = server_->create_database();
    auto config = restore_of((dir_ / "changing.sql").string(), target);
    // Default-made options switch the single transaction off; leaving them unset keeps it on.
    if (!c.one_transaction) config.postgres = br::PgRestoreOptions{};
    // Stays as it is if the restore returns without throwing, and then the check of the message
    // fails.
    std::string e = "(no error)";
    std::optional<br::TargetChange> mark;
    try {
      client_.restore(config, "", connection("postgres"), {}, {});
    } catch (lib::AppError& error) {
      // The error carries a mark that says how far the target was changed, apart from its text.
      mark = br::take_target_mark(error);
      e = error.code() + " " + error.message();
    }
    EXPECT_EQ(e.rfind("BACKUP_002 Restore failed: the restore file changed after it was checked", 0), 0u) << e;
    auto c2 = server_->connect(target);
    // In no case may the rewritten name reach the server, even where statements are committed one
    // by one.
    EXPECT_EQ(pg_rows(c2.get(), "SELECT count(*) FROM pg_constraint WHERE conname = 'evilpkey'")[0][0], "0");
    EXPECT_FALSE(fs::exists(marker));
    const auto tables = pg_rows(c2.get(), "SELECT count(*) FROM pg_tables WHERE tablename = 'big'")[0][0];
    if (c.one_transaction) {
      EXPECT_EQ(mark, br::TargetChange::Unchanged);
      EXPECT_EQ(tables, "0");
    } else {
      // Checked statements before the change may have run.
      EXPECT_EQ(mark, br::TargetChange::PartlyChanged);
    }
    c2.reset();
    server_->drop_database(target);
  }
  server_->drop_database(source);
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

// A tool that makes no progress is ended after the job's stall limit, and the
// answer says so; a cancel ends it at any moment. The real pg_restore of a tar
// archive cut in half, and a scripted pg_restore that only sleeps.
TEST_F(PgBackup, AStuckToolIsEndedAfterTheStallLimitAndByCancel) {
  const std::string source = server_->create_database();
  {
    auto c = server_->connect(source);
    // Several tables: the cut falls inside one member, later members are missing.
    for (const char* table : {"a", "b", "c", "d"}) {
      // 20,000 rows of 200 characters make about 4 MB per table, so half of the archive ends well
      // inside the data.
      pg_exec(c.get(), std::string("CREATE TABLE ") + table + " (id int PRIMARY KEY, pad text); INSERT INTO " + table +
                           " SELECT i, repeat('x', 200) FROM generate_series(1, 20000) i");
    }
  }
  TempDir home;
  const std::string dump = (home / "whole.tar").string();
  {
    // Its own data folder, apart from the one that gets the scripted pg_restore below, so this
    // part runs the real tool.
    HeadlessClient driver(home / "xdg-real");
    const std::string id = save_and_connect(
        driver, {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(*server_, source)}});
    auto made = driver.call("backups_start",
                            {{"config", {{"connectionId", id}, {"outputPath", dump}, {"postgres", {{"format", "tar"}}}}}},
                            120s);
    ASSERT_TRUE(made.ok && made.value["success"] == true) << made.value.dump();
    const std::string cut = (home / "cut.tar").string();
    const std::string bytes = file_bytes(dump);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const std::string target = server_->create_database();
    const auto started = std::chrono::steady_clock::now();
    auto answer = driver.call("restores_start",
                              {{"config", {{"connectionId", id}, {"inputPath", cut}, {"database", target},
                                           {"stallTimeoutSeconds", 2}}}},
                              120s);
    const auto took = std::chrono::steady_clock::now() - started;
    // A stall is an error answer, while the cancel further down is a normal answer that carries an
    // errorMessage.
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    const std::string message = answer.value.value("message", "");
    // pg_restore spins on such a file without reading or writing a byte.
    EXPECT_NE(message.find("pg_restore made no progress for 2 s"), std::string::npos) << message;
    EXPECT_NE(message.find("the target was not changed"), std::string::npos) << message;
    // Far above the limit of 2 seconds, to allow for a slow machine, yet below the call's own 120
    // seconds.
    EXPECT_LT(took, 60s);
    auto conn = server_->connect(target);
    EXPECT_EQ(pg_rows(conn.get(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")[0][0], "0");
    conn.reset();
    server_->drop_database(target);
  }

  // A pg_restore of the tools folder that sleeps; it leaves a mark once started.
  const auto data_dir = home / "xdg" / "io.quorvelin.app";
  fs::create_directories(data_dir / "tools");
  const auto started_mark = home / "started";
  const auto fake = data_dir / "tools" / "pg_restore";
  // Answers the version probe and the listing at once, so that the restore gets as far as its main
  // run. exec replaces the shell but keeps its process id, so the number written to the mark is
  // that of the sleeping process.
  std::ofstream(fake) << "#!/bin/sh\n"
                         "case \"$1\" in --version) echo 'pg_restore (PostgreSQL) 15.14'; exit 0;; --list) exit 0;; esac\n"
                         "echo $$ > '" << started_mark.string() << "'\nexec sleep 600\n";
  fs::permissions(fake, fs::perms::owner_all);
  HeadlessClient driver(home / "xdg");
  const std::string id = save_and_connect(
      driver, {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(*server_, source)}});
  // Without a stall value the setting is left out of the request, so the cancel is what has to end
  // that run.
  struct Case {
    const char* name;
    std::optional<int> stall;
    bool cancel;
    const char* message;
  };
  for (const Case c : {Case{"the stall limit", 1, false, "pg_restore made no progress for 1 s"},
                       Case{"a cancel", std::nullopt, true, "Restore cancelled"}}) {
    SCOPED_TRACE(c.name);
    // The mark of the earlier case would end the wait below at once and give the id of a process
    // that is already gone.
    fs::remove(started_mark);
    Json config{{"connectionId", id}, {"inputPath", dump}};
    if (c.stall) config["stallTimeoutSeconds"] = *c.stall;
    const auto began = std::chrono::steady_clock::now();
    const int call = driver.send("restores_start", {{"config", config}});
    while (!fs::exists(started_mark) && std::chrono::steady_clock::now() - began < 30s) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(started_mark));
    // The shell creates the mark before echo has filled it. Read in that moment it would be empty,
    // and stoi would throw.
    std::this_thread::sleep_for(100ms);
    const int pid = std::stoi(file_bytes(started_mark));
    if (c.cancel) {
      ASSERT_TRUE(driver.call("backups_cancel").ok);
    }
    const auto answer = driver.wait_answer(call, 30s);
    // The scripted tool sleeps for 600 seconds, so an answer within 20 means that it was ended and
    // not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    // The cancel's text is in errorMessage of a normal answer, the stall's in message of an error.
    const std::string text = answer.ok ? answer.value.value("errorMessage", "") : answer.value.value("message", "");
    EXPECT_NE(text.find(c.message), std::string::npos) << answer.value.dump();
    EXPECT_NE(text.find("the target was not changed"), std::string::npos) << answer.value.dump();
    // The tool's process must have ended by the time the answer arrives, for the stall as for the
    // cancel.
    EXPECT_TRUE(process_gone(pid));
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
  server_->drop_database(source);
}

}  // namespace
}  // namespace quorvelin::testing
