// CockroachDB backups and restores: through the headless driver against the
// scripted wire server (statements compared whole, SHOW JOB answered in
// sequences), and the copy of a collection out of a real container of the
// tests' own Docker daemon. The wire server cannot prove what a cluster's jobs,
// BACKUP, RESTORE or SHOW BACKUP really do; the container holds files laid out
// as a node's external storage, not a node.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/backup_restore/clients/cockroachdb/cockroachdb_backup_client.h"
#include "runtime/clock.h"
#include "services/backup_restore/backup_service.h"
#include "support/backup_files.h"
#include "support/docker_daemon.h"
#include "support/headless_client.h"
#include "support/pgwire_peer.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
namespace br = domain::backup_restore;
using nlohmann::json;
using providers::backup_restore::CockroachdbBackupClient;
using namespace std::chrono_literals;

// Runs CockroachDB backups and restores against a PgWirePeer whose answers are scripted in JSON,
// built with small helpers for columns and job rows. One fixture starts a HeadlessClient per test,
// with a stub `docker` first on its PATH, and checks both the driver's answers and the statements
// the peer logged. The other calls CockroachdbBackupClient directly, taking its SQL from a peer
// and its files from one container shared by the suite. In both, the BACKUP reply supplies a job
// id, SHOW JOB for that id is answered from a sequence, and the last state decides what happens to
// the files.
json col(const char* name, int type = 25) { return {{"name", name}, {"type", type}}; }
// The row carries 812 even when the container tests script it under `SHOW JOB 9`. The failure they
// expect still says job 9, so the client must report the id from the BACKUP reply, not this one.
// `error` is JSON null unless a job is to fail with a reason.
json job(const char* status, const json& error = nullptr) {
  return {{"columns", json::array({col("job_id", 20), col("status"), col("error")})},
          {"rows", json::array({json::array({"812", status, error})})}};
}

// Scripted under "sql" rather than "pattern", so it has to follow the driver's own text to the
// letter. The names are filtered by the query itself, which is why the scripted rows hold just
// `app` and `shop`.
constexpr const char* kShowDatabases =
    "SELECT database_name FROM [SHOW DATABASES] WHERE database_name NOT IN ('system', 'defaultdb', 'postgres') "
    "ORDER BY 1";

// Gives each test its own home folder, scripted server, driver and saved connection. State the
// driver keeps lives under `home_ / "xdg"`, so a second driver started on that folder still knows
// the connection and its history.
class CockroachdbJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PGWIRE_PEER();
    // A `docker` that finds no container, so the host's own is never asked.
    fs::create_directories(home_ / "bin");
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before it is made executable. It prints nothing and exits 0, which reads as a successful
    // command with empty output; its arguments go to `docker.calls` beside it.
    std::ofstream(home_ / "bin/docker") << "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\nexit 0\n";
    ::chmod((home_ / "bin/docker").c_str(), 0755);
    // The stub's folder comes before /usr/bin in PATH, so it wins over a `docker` installed there,
    // while the shell and its tools are still found.
    driver_ = std::make_unique<HeadlessClient>(
        home_ / "xdg", std::vector<std::string>{"PATH=" + (home_ / "bin").string() + ":/usr/bin:/bin"});
    // The two-step sequence makes the first poll of job 812 say running and the second succeeded,
    // so a backup has to ask twice. BACKUP, RESTORE and DROP match by pattern and answer whatever
    // the name; the exact wording is checked in the tests from the peer's log.
    peer_ = std::make_unique<PgWirePeer>(json{
        {"statements",
         json::array({
             {{"pattern", "BACKUP DATABASE .*"}, {"columns", json::array({col("job_id", 20)})}, {"rows", json::array({json::array({"812"})})}},
             {{"pattern", "RESTORE DATABASE .*"}, {"columns", json::array({col("job_id", 20)})}, {"rows", json::array({json::array({"812"})})}},
             {{"sql", "SHOW JOB 812"}, {"sequence", json::array({job("running"), job("succeeded")})}},
             {{"sql", "SELECT DISTINCT database_name FROM [SHOW BACKUP FROM LATEST IN 'nodelocal://1/backups/shop']"},
              {"columns", json::array({col("database_name")})}, {"rows", json::array({json::array({"shop"})})}},
             {{"sql", kShowDatabases}, {"columns", json::array({col("database_name")})},
              {"rows", json::array({json::array({"app"}), json::array({"shop"})})}},
             {{"pattern", "DROP DATABASE .*"}},
         })}});
    // The port is the one the peer got, so the peer must exist before this is built. The password
    // is a string no statement has reason to contain, which lets a test search the whole log for
    // it.
    Json config{{"type", "cockroachdb"}, {"host", "127.0.0.1"}, {"port", peer_->port()}, {"database", "shop"},
                {"ssl", {{"mode", "disable"}}},
                {"auth", {{"type", "password"}, {"username", "root"}, {"password", "Crdb-s3cret"}}}};
    auto created = driver_->call("connections_create",
                                 Json{{"data", {{"name", "crdb"}, {"type", "cockroachdb"}, {"config", config}}}});
    // A fatal failure here keeps the test body from running, so no test goes on with an empty
    // `id_`.
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value.value("id", "");
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller therefore goes on with the error body, and its later checks may fail as a
  // consequence.
  static Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  // Take `statements().size()` before an action and pass it here afterwards to get just what that
  // action sent: a mark of 7 with 9 logged gives the last two. The clamp turns a mark beyond the
  // end into an empty list instead of an invalid range.
  std::vector<std::string> statements_from(std::size_t from) const {
    auto all = peer_->statements();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  // Declared first so that it is destroyed last: the peer and the driver are gone before the
  // folder they were using is removed.
  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::unique_ptr<PgWirePeer> peer_;
  std::string id_;
};

TEST_F(CockroachdbJobs, BackupAndRestoreThroughTheDriver) {
  const std::string node =
      "Backup succeeded, but the SST directory is on the CockroachDB node at 'nodelocal://1/backups/shop', not on "
      "this machine.";
  auto backup = ok(driver_->call("backups_start",
                                 {{"config", {{"connectionId", id_}, {"outputPath", (home_ / "out").string()},
                                              {"cockroachdb", {{"collection", "backups/shop"}}}}}}));
  EXPECT_TRUE(backup["success"]);
  EXPECT_EQ(backup["remoteLocation"], "nodelocal://1/backups/shop");
  // `rfind(node, 0) == 0` is a starts-with test, so the warning may go on after this sentence.
  EXPECT_EQ(backup["warning"].get<std::string>().rfind(node, 0), 0u) << backup.dump();
  EXPECT_FALSE(backup.contains("outputPath"));
  // Reading from 0 also covers the set-up, so this shows that saving the connection sent no
  // statement. The bare collection `backups/shop` has become a nodelocal address, and the two
  // polls match the running and succeeded answers.
  EXPECT_EQ(statements_from(0),
            (std::vector<std::string>{
                "BACKUP DATABASE \"shop\" INTO 'nodelocal://1/backups/shop' AS OF SYSTEM TIME '-10s' WITH DETACHED",
                "SHOW JOB 812", "SHOW JOB 812"}));
  std::vector<std::string> steps;
  for (const auto& e : driver_->events("backup://progress")) steps.push_back(e.value("currentObject", ""));
  EXPECT_EQ(steps, (std::vector<std::string>{"Starting CockroachDB backup...", "CockroachDB job running...",
                                             "Backup completed"}));
  // The requested folder is not even created, in keeping with the missing `outputPath`: without a
  // copy to the host nothing is written on this machine.
  EXPECT_FALSE(fs::exists(home_ / "out"));

  auto history = ok(driver_->call("backups_history_list", {{"connectionId", id_}}));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["filePath"], "nodelocal://1/backups/shop");
  EXPECT_EQ(history[0]["status"], "success");

  EXPECT_EQ(ok(driver_->call("cli_databases_list", {{"connectionId", id_}})), Json::array({"app", "shop"}));

  // The target exists: asked first, then dropped and restored with leave to.
  const auto mark = peer_->statements().size();
  Json restore{{"connectionId", id_}, {"inputPath", "backups/shop"}, {"database", "shop"},
               {"cockroachdb", {{"collection", "backups/shop"}, {"overwrite", false}}}};
  // `shop` is among the databases the peer lists and `overwrite` is false, so the driver has to
  // stop and ask.
  auto refused = driver_->call("restores_start", {{"config", restore}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.value("code", ""), "BACKUP_012");
  EXPECT_EQ(refused.value.value("message", ""),
            "Database 'shop' already exists. Restoring will DROP and recreate it; confirm the destructive overwrite to "
            "proceed.");
  restore["cockroachdb"]["overwrite"] = true;
  auto restored = ok(driver_->call("restores_start", {{"config", restore}}));
  EXPECT_TRUE(restored["success"]);
  EXPECT_EQ(restored["warning"],
            "CockroachDB restore dropped and recreated database 'shop' from the backup collection. A restore that "
            "fails mid-operation leaves the database dropped.");
  // The mark was taken before the refused call, so anything that call dropped or restored would
  // show up here too. Exactly two entries, in this order, prove that the refusal changed nothing
  // and that the drop came before the restore.
  std::vector<std::string> changes;
  for (const auto& s : statements_from(mark)) {
    if (s.rfind("DROP", 0) == 0 || s.rfind("RESTORE", 0) == 0) changes.push_back(s);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "DROP DATABASE \"shop\" CASCADE",
                         "RESTORE DATABASE \"shop\" FROM LATEST IN 'nodelocal://1/backups/shop' WITH DETACHED"}));

  // Into a new database: no drop, the new name.
  restore["database"] = "shop_copy";
  // Leave to overwrite is withdrawn again, to show that a target that does not exist needs none.
  // RESTORE still names `shop`, the database inside the backup, and the target goes into
  // `new_db_name`.
  restore["cockroachdb"]["overwrite"] = false;
  const auto mark2 = peer_->statements().size();
  auto copy = ok(driver_->call("restores_start", {{"config", restore}}));
  EXPECT_FALSE(copy.contains("warning"));
  const auto last = statements_from(mark2);
  EXPECT_NE(std::find(last.begin(), last.end(),
                      "RESTORE DATABASE \"shop\" FROM LATEST IN 'nodelocal://1/backups/shop' WITH DETACHED, "
                      "new_db_name = 'shop_copy'"),
            last.end());
  for (const auto& s : peer_->statements()) EXPECT_EQ(s.find("Crdb-s3cret"), std::string::npos) << s;

  // Both restores name the collection they read, not an empty file column.
  EXPECT_EQ(copy["remoteLocation"], "nodelocal://1/backups/shop");
  // Filtering on success leaves out the refused attempt, however it was recorded. What remains is
  // the overwrite and the copy, both read from the same collection.
  std::vector<std::string> restored_from;
  for (const auto& h : ok(driver_->call("backups_history_list", {{"connectionId", id_}}))) {
    if (h["operation"] == "restore" && h["status"] == "success") restored_from.push_back(h.value("filePath", ""));
  }
  EXPECT_EQ(restored_from, (std::vector<std::string>{"nodelocal://1/backups/shop", "nodelocal://1/backups/shop"}));
}

// The new engine goes through the service's gates like every other: a read-only
// connection neither restores nor creates, a deleted one runs nothing, and paths
// holding a NUL or naming a pipe are refused; none of it reaches the server.
TEST_F(CockroachdbJobs, GatesRefuseBeforeAnyStatementReachesTheServer) {
  Json config{{"type", "cockroachdb"}, {"host", "127.0.0.1"}, {"port", peer_->port()}, {"database", "shop"},
              {"ssl", {{"mode", "disable"}}}, {"auth", {{"type", "password"}, {"username", "root"}, {"password", "pw"}}}};
  auto locked = ok(driver_->call(
      "connections_create",
      Json{{"data", {{"name", "locked"}, {"type", "cockroachdb"}, {"readOnly", true}, {"config", config}}}}))["id"]
                    .get<std::string>();
  auto gone = ok(driver_->call("connections_create",
                               Json{{"data", {{"name", "gone"}, {"type", "cockroachdb"}, {"config", config}}}}))["id"]
                  .get<std::string>();
  ASSERT_TRUE(driver_->call("connections_delete", Json{{"id", gone}}).ok);
  // Opening a pipe for reading normally blocks until someone writes to it, and nobody does here.
  // The driver has to look at the kind of file before opening it, or this case would hang.
  ASSERT_EQ(::mkfifo((home_ / "pipe").c_str(), 0600), 0);
  // Overwrite is granted, so none of the restores below can be turned away by the question about
  // an existing database; each must fail for its own reason.
  const Json restore_options{{"collection", "backups/shop"}, {"overwrite", true}};
  const auto mark = peer_->statements().size();
  struct Case {
    const char* what;
    const char* command;
    Json args;
    const char* code;
  };
  // The NUL is added as a one-character string because a plain literal would end at it, and the
  // path would arrive as an ordinary one.
  const std::vector<Case> cases = {
      {"read-only restore", "restores_start",
       {{"config", {{"connectionId", locked}, {"inputPath", "backups/shop"}, {"cockroachdb", restore_options}}}},
       "QUERY_010"},
      {"read-only create", "cli_databases_create", {{"connectionId", locked}, {"databaseName", "other"}}, "QUERY_010"},
      {"deleted backup", "backups_start",
       {{"config", {{"connectionId", gone}, {"outputPath", (home_ / "out").string()}}}}, "CONN_002"},
      {"deleted restore", "restores_start",
       {{"config", {{"connectionId", gone}, {"inputPath", "backups/shop"}, {"cockroachdb", restore_options}}}},
       "CONN_002"},
      {"NUL in the output", "backups_start",
       {{"config", {{"connectionId", id_}, {"outputPath", (home_ / "o").string() + std::string(1, '\0') + "x"}}}},
       "VALID_001"},
      {"a pipe as input", "restores_start",
       {{"config", {{"connectionId", id_}, {"inputPath", (home_ / "pipe").string()}, {"cockroachdb", restore_options}}}},
       "BACKUP_006"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = driver_->call(c.command, c.args);
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.value("code", ""), c.code) << answer.value.dump();
  }
  // The mark was taken after the connections were created and deleted, so an empty list speaks for
  // the cases alone, all six together.
  EXPECT_EQ(statements_from(mark), std::vector<std::string>{});
}

TEST_F(CockroachdbJobs, ACopyToHostKilledMidRunLeavesTheEarlierBackupAndItsStagedFolderGoesAtTheNextStart) {
  // A `docker cp` that writes the collection into the folder it is given, then,
  // while asked to, holds there until the test lets go.
  const auto docker = home_ / "bin/docker";
  // Rewriting an existing file keeps its mode, so the script stays executable. `$3` is the
  // destination of `docker cp SOURCE DEST`. The pid is written under another name and then
  // renamed, so whoever waits for `docker.pid` never reads a half-written number.
  std::ofstream(docker) << "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n"
                           "if [ \"$1\" = cp ]; then\n"
                           "  mkdir -p \"$3/data\" && echo manifest > \"$3/BACKUP_MANIFEST\"\n"
                           "  if [ -e \"$0.hold\" ]; then\n"
                           "    echo $$ > \"$0.pid.tmp\"; mv \"$0.pid.tmp\" \"$0.pid\"\n"
                           "    while [ ! -e \"$0.release\" ]; do sleep 0.05; done\n"
                           "  fi\n"
                           "fi\nexit 0\n";
  std::ofstream(home_ / "bin/docker.hold") << "";
  const auto out_dir = home_ / "out";
  fs::create_directories(out_dir / "earlier");
  std::ofstream(out_dir / "earlier" / "BACKUP_MANIFEST") << "the earlier backup\n";
  const auto target = out_dir / "shop-2";
  const Json config{{"connectionId", id_}, {"outputPath", target.string()},
                    {"cockroachdb", {{"collection", "backups/shop"}, {"copyToHost", true},
                                     {"dockerContainerName", "qz-cockroach"}}}};
  // Sent without waiting for the answer, which cannot come while the stub holds; the hold file had
  // to be there before this.
  driver_->send("backups_start", {{"config", config}});
  ASSERT_TRUE(wait_for([&] { return fs::exists(home_ / "bin/docker.pid"); })) << driver_->stderr_text();
  const pid_t tool = std::stoi(file_bytes(home_ / "bin/docker.pid"));
  // Matches a hidden sibling of the target, such as `.shop-2.qv-a1B2c3D4e5.part`: the target's
  // name, ten letters or digits, then `.part`.
  const std::regex staged("\\.shop-2\\.qv-[A-Za-z0-9]{10}\\.part");
  std::string staged_name;
  for (const auto& name : names_in(out_dir)) {
    if (std::regex_match(name, staged)) staged_name = name;
  }
  ASSERT_FALSE(staged_name.empty());
  EXPECT_TRUE(fs::exists(out_dir / staged_name / "BACKUP_MANIFEST"));
  // SIGKILL cannot be caught, so the driver gets no chance to clean up and the staged folder must
  // still be there afterwards. The expected exit value is 128 + 9 = 137.
  ASSERT_EQ(::kill(driver_->pid(), SIGKILL), 0);
  EXPECT_EQ(driver_->close_and_wait(), 128 + SIGKILL);
  // The copy was never published: the target is not there, the earlier backup untouched.
  EXPECT_EQ(names_in(out_dir), (std::set<std::string>{"earlier", staged_name}));
  std::ofstream(home_ / "bin/docker.release") << "";
  // Signal 0 only asks whether the process exists. Waiting for ESRCH makes sure the stub is over,
  // whether it died with the driver or was just released, before a new driver starts clearing the
  // folder it wrote to.
  EXPECT_TRUE(wait_for([&] { return ::kill(tool, 0) != 0 && errno == ESRCH; }));
  fs::remove(home_ / "bin/docker.hold");

  // Same `xdg` folder as before, so this start finds the unfinished job's record and removes what
  // it had staged.
  driver_ = std::make_unique<HeadlessClient>(
      home_ / "xdg", std::vector<std::string>{"PATH=" + (home_ / "bin").string() + ":/usr/bin:/bin"});
  auto history = ok(driver_->call("backups_history_list", {{"connectionId", id_}}));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].value("errorMessage", ""), services::backup_restore::kInterruptedMessage) << history.dump();
  EXPECT_EQ(names_in(out_dir), (std::set<std::string>{"earlier"}));
  EXPECT_EQ(file_bytes(out_dir / "earlier" / "BACKUP_MANIFEST"), "the earlier backup\n");
  // Nothing of the killed job stands in the way of the next one.
  auto again = ok(driver_->call("backups_start", {{"config", config}}));
  EXPECT_EQ(again.value("outputPath", ""), target.string()) << again.dump();
  EXPECT_EQ(names_in(out_dir), (std::set<std::string>{"earlier", "shop-2"}));
  EXPECT_EQ(file_bytes(target / "BACKUP_MANIFEST"), "manifest\n");
}

// --- a real container ---

class CockroachContainer : public ::testing::Test {
 protected:
  // Returns quietly when Docker or the peer is missing, leaving `daemon_` null; SetUp then skips
  // or fails each test before anything uses it. The container has no network because it only holds
  // files: the SQL side is the peer on the host.
  static void SetUpTestSuite() {
    if (!docker_unavailable_reason().empty() || !PgWirePeer::available()) return;
    daemon_ = new DockerDaemon();
    daemon_->import_busybox("qv-busybox:1");
    daemon_->docker({"run", "-d", "--name", "qz-cockroach", "--network", "none", "qv-busybox:1", "/bin/sleep", "3600"});
    inside("mkdir -p /cockroach/cockroach-data/extern/backups/sales/2024/data && cd "
           "/cockroach/cockroach-data/extern/backups/sales/2024 && echo manifest > BACKUP_MANIFEST && "
           "dd if=/dev/zero of=data/1.sst bs=1000 count=5 2>/dev/null");
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    QV_REQUIRE_PGWIRE_PEER();
    if (const auto why = docker_unavailable_reason(); !why.empty()) {
      // FAIL returns from SetUp, so in CI a missing Docker is an error and the skip below is
      // reached only elsewhere.
      if (running_in_ci()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  static std::string inside(const std::string& command) {
    return daemon_->docker({"exec", "-u", "0", "qz-cockroach", "/bin/sh", "-c", command});
  }
  // Uses `try_docker` because a non-zero exit is an answer here, not an error. The path sits
  // between single quotes in the shell command, so it must not contain one.
  static bool exists_inside(const std::string& path) {
    return daemon_->try_docker({"exec", "qz-cockroach", "/bin/sh", "-c", "test -e '" + path + "'"}).status == 0;
  }
  // Replaces the peer, and with it the address, so read `peer_->url()` after this call. Each
  // backup gets a fresh SHOW JOB sequence.
  void serve(const json& show_job) {
    peer_ = std::make_unique<PgWirePeer>(json{
        {"statements", json::array({{{"pattern", "BACKUP DATABASE .*"},
                                     {"columns", json::array({col("job_id", 20)})},
                                     {"rows", json::array({json::array({"9"})})}},
                                    {{"sql", "SHOW JOB 9"}, {"sequence", show_job}}})}});
  }
  // Without a collection the client makes up a name of its own, which decides whether it may
  // remove the collection after a failure.
  br::BackupConfig config(const std::string& out, std::optional<std::string> collection) {
    br::BackupConfig c;
    c.database = "sales";
    c.output_path = out;
    c.cockroachdb = br::CockroachdbBackupOptions{true, "qz-cockroach", std::move(collection)};
    return c;
  }

  static DockerDaemon* daemon_;
  TempDir dir_;
  std::unique_ptr<PgWirePeer> peer_;
};

DockerDaemon* CockroachContainer::daemon_ = nullptr;

TEST_F(CockroachContainer, CopiesTheCollectionOutOfTheContainer) {
  serve(json::array({job("succeeded")}));
  CockroachdbBackupClient client(runtime::Clock::system(), daemon_->environment());
  const std::string out = (dir_ / "pulled" / "sales-2024").string();
  // Only the parent is created. The target itself must come from the backup, and the parent is
  // later counted to see that nothing else was left in it.
  fs::create_directories(dir_ / "pulled");
  auto r = client.backup(config(out, "backups/sales/2024"), peer_->url(), {}, {}, br::make_cancel_flag());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.warning, std::nullopt);
  EXPECT_EQ(r.output_path, out);
  EXPECT_EQ(r.remote_location, "nodelocal://1/backups/sales/2024");
  // The manifest is 9 bytes with its newline and the data file is 5 blocks of 1000, so the copied
  // tree adds up to 5009.
  EXPECT_EQ(r.file_size, 5009u);
  std::ifstream in(fs::path(out) / "BACKUP_MANIFEST");
  std::string manifest((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(manifest, "manifest\n");
  EXPECT_EQ(fs::file_size(fs::path(out) / "data" / "1.sst"), 5000u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "pulled"), fs::directory_iterator()), 1) << "no staging left";
  EXPECT_TRUE(exists_inside("/cockroach/cockroach-data/extern/backups/sales/2024/BACKUP_MANIFEST"))
      << "a copied collection stays on the node";

  // The daemon's own words when the collection is not there.
  serve(json::array({job("succeeded")}));
  r = client.backup(config((dir_ / "pulled" / "other").string(), "backups/none"), peer_->url(), {}, {},
                    br::make_cancel_flag());
  // The job itself succeeded and its collection is on the node, so a failed copy is a warning and
  // not an error. The unset output path tells the caller that nothing arrived locally.
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.warning.value_or("").rfind(
                "Copy-to-host failed while pulling the collection from container 'qz-cockroach': `docker cp` failed: ", 0),
            0u)
      << r.warning.value_or("");
  EXPECT_NE(r.warning.value_or("").find("backups/none"), std::string::npos);
  EXPECT_FALSE(r.output_path);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "pulled"), fs::directory_iterator()), 1);
}

TEST_F(CockroachContainer, AFailedJobRemovesOnlyTheCollectionItMadeUp) {
  // The client's waits between polls run on this clock, so the worker stays paused after the
  // "running" answer until the loop below advances it. That pause is when the collection can be
  // planted.
  runtime::ManualClock clock;
  CockroachdbBackupClient client(clock, daemon_->environment());
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "made up");
    serve(json::array({job("running"), job("failed", "node out of disk")}));
    std::string error;
    std::atomic<bool> done{false};
    // `backup` blocks until the job ends, so it needs its own thread. `error` is written before
    // `done` is set and is read only after the join.
    std::thread worker([&] {
      try {
        client.backup(config((dir_ / "x").string(), named ? std::optional<std::string>("backups/sales/2024") : std::nullopt),
                      peer_->url(), {}, {}, br::make_cancel_flag());
      } catch (const lib::AppError& e) {
        error = e.message();
      }
      done = true;
    });
    // While the job runs, the cluster has begun writing the collection.
    std::string made_up;
    while (!done) {
      // A sleeper means the client is waiting between polls. Files must be planted before the
      // clock moves on, since the next poll reports the failure and starts the clean-up.
      if (clock.sleepers() > 0) {
        if (!named) {
          for (const auto& s : peer_->statements()) {
            const auto at = s.find("nodelocal://1/");
            // The made-up name is known only from the BACKUP statement. The prefix is 14
            // characters long: if it starts at 30, the name starts at 44, and with the closing
            // quote at 64 its length is 64 - 30 - 14 = 20.
            if (at != std::string::npos) made_up = s.substr(at + 14, s.find("' AS OF") - at - 14);
          }
          inside("mkdir -p /cockroach/cockroach-data/extern/" + made_up + "/data && touch /cockroach/cockroach-data/extern/" +
                 made_up + "/data/1.sst");
        }
        clock.advance(750ms);
      }
      std::this_thread::sleep_for(2ms);
    }
    worker.join();
    EXPECT_EQ(error, "CockroachDB job 9 failed: node out of disk");
    // Holds in both rounds: a collection the caller named outlives the failed job, and removing a
    // made-up one must not touch its neighbours.
    EXPECT_TRUE(exists_inside("/cockroach/cockroach-data/extern/backups/sales/2024/BACKUP_MANIFEST"));
    if (!named) {
      // Fatal, because with no name captured the next check would look at the `extern` folder
      // itself instead of a collection.
      ASSERT_EQ(made_up.rfind("quorvelin-backup-", 0), 0u) << made_up;
      EXPECT_FALSE(exists_inside("/cockroach/cockroach-data/extern/" + made_up));
    }
  }
}

}  // namespace
}  // namespace quorvelin::testing
