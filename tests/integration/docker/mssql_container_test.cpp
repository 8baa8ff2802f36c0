// SQL Server backups and restores of a server in a local container, through the
// headless driver: the scripted TDS server stands in for SQL Server and the
// test plays the server's file system part inside a real container of the
// tests' own daemon (it writes the .bak the BACKUP names, reads the one RESTORE
// names). The `docker` the driver finds is a script: `ps` prints a line that
// publishes the TDS server's port (a daemon without a bridge publishes none),
// `cp` and `exec` go on to the real client, and either can be made to hang.
//
// What this cannot prove: what a real SQL Server writes or reads, and its user's
// rights on the container's /tmp; only what the client asks of the server and of
// docker, and what reaches this machine.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/docker_daemon.h"
#include "support/headless_client.h"
#include "support/tds_fixture.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kContainer = "qv-sql";
constexpr const char* kNotHere = "Backup succeeded, but the .bak is on the SQL Server's own filesystem";

constexpr const char* kFakeDocker = R"(#!/bin/sh
{ printf '%s|' "$@"; echo; } >> "$FAKE_ROOT/calls"
case "$1" in
  ps) cat "$FAKE_ROOT/ps"; exit 0 ;;
  cp) [ -e "$FAKE_ROOT/hang-cp" ] && exec sleep 600 ;;
  exec) [ "$5" = chmod ] && [ -e "$FAKE_ROOT/hang-chmod" ] && exec sleep 600 ;;
esac
exec "$REAL_DOCKER" "$@"
)";

json col(const char* name) { return {{"name", name}, {"type", "nvarchar"}, {"nullable", true}, {"length", 260}}; }
json done() { return {{"done", {{"status", 0x10}, {"count", 0}}}}; }
json rule(const std::string& match, json items) { return {{"match", match}, {"items", std::move(items)}}; }
json rows_of(json columns, const std::vector<json>& rows) {
  json items = json::array({{{"columns", std::move(columns)}}});
  for (const auto& r : rows) items.push_back({{"row", r}});
  items.push_back(done());
  return items;
}
json held(int ms) { return json::array({{{"pause", ms}}, done()}); }

json scenario() {
  return {{"responses",
           json::array({
               // Long enough for the test to play the server's write or read.
               rule("TO DISK = N'/tmp/quorvelin-backup-", held(3000)),
               rule("HEADERONLY FROM DISK = N'/tmp/quorvelin-restore-",
                    rows_of({col("BackupName"), col("DatabaseName")}, {{"set 1", "Sales"}})),
               rule("SERVERPROPERTY('InstanceDefaultDataPath')", rows_of({col("path")}, {{"/var/opt/mssql/data/"}})),
               rule("FILELISTONLY FROM DISK = N'/tmp/quorvelin-restore-",
                    rows_of({col("LogicalName"), col("PhysicalName"), col("Type")},
                            {{"Sales", "/d/s.mdf", "D"}, {"Sales_log", "/d/s.ldf", "L"}})),
               rule("RESTORE DATABASE [sales_copy]", held(3000)),
               rule("RESTORE DATABASE [late]", held(2000)),
           })}};
}

class MssqlContainer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As a server's own user, the container's is not root: what it reads must be made readable.
    if (docker_unavailable_reason().empty() && TdsFixture::available()) {
      daemon_ = start_with_idle_container(kContainer).release();
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }

  void SetUp() override {
    QV_REQUIRE_DOCKER_DAEMON();
    QV_REQUIRE_TDS_FIXTURE();
    fs::create_directories(home_ / "bin");
    std::ofstream(home_ / "bin/docker") << kFakeDocker;
    ::chmod((home_ / "bin/docker").c_str(), 0755);
    fixture_ = std::make_unique<TdsFixture>(scenario());
    // The real client's own line, plus a container on another port that must not be taken.
    ps_prints(std::string(kContainer) + "\t0.0.0.0:" + std::to_string(fixture_->port()) + "->1433/tcp\nweb\t0.0.0.0:" +
              std::to_string(fixture_->port() + 1) + "->80/tcp\n");
    const auto env = daemon_->environment();
    driver_ = std::make_unique<HeadlessClient>(
        home_ / "xdg", std::vector<std::string>{"PATH=" + (home_ / "bin").string() + ":/usr/bin:/bin",
                                                "DOCKER_HOST=" + env.at("DOCKER_HOST"),
                                                "DOCKER_CONFIG=" + env.at("DOCKER_CONFIG"),
                                                "REAL_DOCKER=" + (daemon_->dir() / "bin/docker").string(),
                                                "FAKE_ROOT=" + home_.path().string()});
    id_ = create("127.0.0.1");
  }
  void TearDown() override {
    if (daemon_ != nullptr) inside("rm -f /tmp/quorvelin-*");
  }

  std::string create(const std::string& host) {
    Json config{{"type", "mssql"}, {"host", host}, {"port", fixture_->port()}, {"database", "shop"},
                {"ssl", {{"mode", "disable"}}}, {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "S3cret!pw"}}}};
    auto created = driver_->call("connections_create", Json{{"data", {{"name", host}, {"type", "mssql"}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }
  void ps_prints(const std::string& text) { std::ofstream(home_ / "ps") << text; }
  std::vector<std::string> calls() const {
    std::ifstream in(home_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void forget_calls() { fs::remove(home_ / "calls"); }
  std::string inside(const std::string& command, bool as_root = true) {
    std::vector<std::string> args = {"exec"};
    if (as_root) args.insert(args.end(), {"-u", "0"});
    args.insert(args.end(), {kContainer, "/bin/sh", "-c", command});
    const auto r = daemon_->try_docker(args);
    return r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.err;
  }
  // The statements after the pool's probes, in order.
  std::vector<std::string> batches() {
    std::vector<std::string> out;
    for (const auto& r : fixture_->records("batch")) {
      const std::string sql = r.value("sql", "");
      if (sql != "SELECT 1") out.push_back(sql);
    }
    return out;
  }
  // Waits for a statement after the first `from` holding `needle`; answers the
  // container path it names.
  std::string wait_for_statement(const std::string& needle, std::size_t from = 0) {
    static const std::regex path("N'(/tmp/quorvelin-(backup|restore)-[0-9a-f-]{36}\\.bak)'");
    for (int i = 0; i < 200; ++i) {
      const auto all = batches();
      for (std::size_t k = from; k < all.size(); ++k) {
        const auto& b = all[k];
        std::smatch m;
        if (b.find(needle) != std::string::npos && std::regex_search(b, m, path)) return m[1];
      }
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "no statement with " << needle;
    return {};
  }
  void wait_for_call(const std::string& prefix) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& c : calls()) {
        if (c.rfind(prefix, 0) == 0) return;
      }
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "docker was never called with " << prefix;
  }
  std::string leftovers() { return inside("ls /tmp"); }
  // Our fake's hung children still running (found by their command line and
  // this test's FAKE_ROOT in their environment).
  int hung_fakes() const {
    int n = 0;
    const std::string mark = "FAKE_ROOT=" + home_.path().string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      const auto cmdline = read_if_there(e.path() / "cmdline");
      if (cmdline != std::string("sleep") + '\0' + "600" + '\0') continue;
      const auto environ = read_if_there(e.path() / "environ");
      if (environ.find(mark + std::string(1, '\0')) != std::string::npos) ++n;
    }
    return n;
  }
  int send_backup(const std::string& out, Json mssql = nullptr) {
    Json config{{"connectionId", id_}, {"outputPath", out}};
    if (!mssql.is_null()) config["mssql"] = mssql;
    // A file already there is replaced only as the person's Replace asks.
    if (fs::exists(out)) config["overwrite"] = true;
    return driver_->send("backups_start", {{"config", config}});
  }
  int send_restore(const std::string& in, const std::string& database) {
    return driver_->send("restores_start",
                         {{"config", {{"connectionId", id_}, {"inputPath", in}, {"database", database}}}});
  }
  // A backup whose statement the test answers by writing `bytes` where it points.
  DriverAnswer backup_writing(const std::string& out, const std::string& bytes, Json mssql = nullptr) {
    const auto from = batches().size();
    const int call = send_backup(out, std::move(mssql));
    const auto path = wait_for_statement("BACKUP DATABASE [shop]", from);
    if (!bytes.empty()) { EXPECT_EQ(inside("printf '%s' '" + bytes + "' > " + path), ""); }
    return driver_->wait_answer(call, 60s);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Any process may end between the listing of /proc and the read of its files,
  // which then fails with ESRCH: it is not one of ours still running.
  static std::string read_if_there(const fs::path& p) {
    try {
      return read(p);
    } catch (const std::ios_base::failure&) {
      return {};
    }
  }
  std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static DockerDaemon* daemon_;
  TempDir home_;
  std::unique_ptr<TdsFixture> fixture_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

DockerDaemon* MssqlContainer::daemon_ = nullptr;

TEST_F(MssqlContainer, ABackupIsWrittenInTheContainerCopiedHereAndRemovedThere) {
  const fs::path out = home_ / "out" / "shop.bak";
  auto first = backup_writing(out.string(), "set one");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["outputPath"], out.string());
  EXPECT_EQ(first.value["fileSize"], 7);
  EXPECT_EQ(first.value.value("warning", "").find(kNotHere), std::string::npos) << first.value.dump();
  EXPECT_EQ(read(out), "set one");
  const auto statements = batches();
  ASSERT_EQ(statements.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(statements[0], m,
                               std::regex("BACKUP DATABASE \\[shop\\] TO DISK = N'(/tmp/quorvelin-backup-[0-9a-f]{8}-"
                                          "[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.bak)' WITH INIT")))
      << statements[0];
  const std::string server_path = m[1];
  const auto log = calls();
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "ps|--format|{{.Names}}\t{{.Ports}}|");
  EXPECT_EQ(log[1].rfind(std::string("cp|") + kContainer + ":" + server_path + "|" + (home_ / "out").string() + "/.shop.bak.", 0), 0u)
      << log[1];
  EXPECT_EQ(log[2], std::string("exec|-u|0|") + kContainer + "|rm|-f|" + server_path + "|");
  EXPECT_EQ(leftovers(), "");
  EXPECT_EQ(files_in(home_ / "out"), std::vector<std::string>{"shop.bak"});

  // Again at once onto the same file, named by the user this time: docker ps is not
  // asked, and the new copy counts though its time stamp may share the old one's second.
  ps_prints("");
  forget_calls();
  auto second = backup_writing(out.string(), "set two", {{"copyToHost", true}, {"dockerContainerName", kContainer}});
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value["outputPath"], out.string());
  EXPECT_EQ(read(out), "set two");
  ASSERT_EQ(calls().size(), 2u) << ::testing::PrintToString(calls());
  EXPECT_EQ(calls()[0].rfind("cp|", 0), 0u);

  // A name given without copy-to-host is not used, and without a container found the
  // server writes the job's path itself.
  forget_calls();
  const int call = send_backup((home_ / "direct.bak").string(), {{"dockerContainerName", kContainer}});
  auto direct = driver_->wait_answer(call, 60s);
  ASSERT_TRUE(direct.ok) << direct.value.dump();
  EXPECT_EQ(direct.value.value("warning", "").rfind(kNotHere, 0), 0u) << direct.value.dump();
  EXPECT_EQ(calls(), (std::vector<std::string>{"ps|--format|{{.Names}}\t{{.Ports}}|"}));
  // Under a staged name of ours beside it, which the server never wrote: nothing is left.
  EXPECT_TRUE(std::regex_match(batches().back(), std::regex("BACKUP DATABASE \\[shop\\] TO DISK = N'" + home_.path().string() +
                                                            "/\\.direct\\.bak\\.qv-[a-z0-9]{10}\\.part' WITH INIT")))
      << batches().back();
  EXPECT_FALSE(fs::exists(home_ / "direct.bak"));
}

TEST_F(MssqlContainer, AFailedCopyKeepsAnEarlierFileAndStillTidiesTheContainer) {
  const fs::path out = home_ / "kept.bak";
  std::ofstream(out) << "earlier backup";
  // The server wrote nothing where it was told to: the daemon's own words come back.
  auto failed = backup_writing(out.string(), "");
  ASSERT_FALSE(failed.ok) << failed.value.dump();
  EXPECT_EQ(failed.value.value("code", ""), "BACKUP_001");
  const std::string message = failed.value.value("message", "");
  EXPECT_EQ(message.rfind("`docker cp` failed: ", 0), 0u) << message;
  EXPECT_NE(message.find("quorvelin-backup-"), std::string::npos) << message;
  EXPECT_EQ(read(out), "earlier backup");
  EXPECT_EQ(files_in(home_.path()), (std::vector<std::string>{"bin", "calls", "kept.bak", "ps", "xdg"}));
  ASSERT_FALSE(calls().empty());
  EXPECT_EQ(calls().back().rfind(std::string("exec|-u|0|") + kContainer + "|rm|-f|/tmp/quorvelin-backup-", 0), 0u);

  // A refused statement leaves nothing to copy and is not hidden by the tidy-up.
  forget_calls();
  auto refused = driver_->call("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", (home_ / "x.bak").string()},
                                                             {"mssql", {{"encryption", true}}}}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.value("message", ""),
            "MSSQL backup encryption is enabled but no encryptor certificate/key name was provided");
  EXPECT_FALSE(fs::exists(home_ / "x.bak"));
}

TEST_F(MssqlContainer, ARestoreReadsACopyTheServersUserCanRead) {
  const fs::path in = home_ / "sales.bak";
  const std::string bytes = std::string("TAPE\0\x01", 6) + std::string(100000, 'p');
  std::ofstream(in, std::ios::binary) << bytes;
  ::chmod(in.c_str(), 0600);
  // Through a link, as a user may keep the latest backup.
  fs::create_symlink(in, home_ / "latest.bak");
  const int call = send_restore((home_ / "latest.bak").string(), "sales_copy");
  const auto path = wait_for_statement("RESTORE DATABASE [sales_copy]");
  // While RESTORE runs, the file is there for the container's own (non-root) user.
  EXPECT_EQ(inside("stat -c '%a %s' " + path, false), "644 " + std::to_string(bytes.size()) + "\n");
  EXPECT_EQ(inside("cat " + path, false), bytes);
  auto answer = driver_->wait_answer(call, 60s);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["outputPath"], (home_ / "latest.bak").string());
  EXPECT_EQ(answer.value["fileSize"], bytes.size());
  EXPECT_EQ(batches(), (std::vector<std::string>{
                           "RESTORE HEADERONLY FROM DISK = N'" + path + "'",
                           "SELECT CONVERT(nvarchar(4000), SERVERPROPERTY('InstanceDefaultDataPath'))",
                           "RESTORE FILELISTONLY FROM DISK = N'" + path + "'",
                           "IF DB_ID(N'sales_copy') IS NOT NULL ALTER DATABASE [sales_copy] SET OFFLINE WITH ROLLBACK "
                           "IMMEDIATE",
                           "RESTORE DATABASE [sales_copy] FROM DISK = N'" + path +
                               "' WITH REPLACE, MOVE N'Sales' TO N'/var/opt/mssql/data/sales_copy.mdf', MOVE N'Sales_log' "
                               "TO N'/var/opt/mssql/data/sales_copy_log.ldf'",
                       }));
  const auto log = calls();
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[1], "cp|" + in.string() + "|" + kContainer + ":" + path + "|");
  EXPECT_EQ(log[2], std::string("exec|-u|0|") + kContainer + "|chmod|644|" + path + "|");
  EXPECT_EQ(log[3], std::string("exec|-u|0|") + kContainer + "|rm|-f|" + path + "|");
  EXPECT_EQ(leftovers(), "");
}

TEST_F(MssqlContainer, CancelEndsAHungCopyAndSaysWhenTheDatabaseHadChanged) {
  struct Case {
    const char* what;
    const char* hang;  // the marker file that makes the fake hang
    bool backup;
  };
  for (const Case& c : {Case{"a backup's copy out", "hang-cp", true}, Case{"a restore's copy in", "hang-cp", false},
                        Case{"a restore's chmod", "hang-chmod", false}}) {
    SCOPED_TRACE(c.what);
    forget_calls();
    const auto before = batches().size();
    std::ofstream(home_ / c.hang) << "";
    const fs::path file = home_ / "job.bak";
    if (!c.backup) std::ofstream(file) << "a backup";
    int call = 0;
    if (c.backup) {
      fs::remove(file);
      call = send_backup(file.string());
      const auto path = wait_for_statement("BACKUP DATABASE [shop]", before);
      inside("printf x > " + path);
    } else {
      call = send_restore(file.string(), "sales_copy");
    }
    wait_for_call(std::string(c.hang) == "hang-cp" ? "cp|" : "exec|-u|0|qv-sql|chmod|");
    std::this_thread::sleep_for(300ms);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver_->call("backups_cancel").ok);
    auto answer = driver_->wait_answer(call, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    fs::remove(home_ / c.hang);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value["cancelled"]) << answer.value.dump();
    EXPECT_EQ(answer.value.value("errorMessage", ""), c.backup ? "Backup cancelled" : "Restore cancelled");
    EXPECT_EQ(leftovers(), "") << "the container's copy was left";
    if (c.backup) {
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(files_in(home_.path()), (std::vector<std::string>{"bin", "calls", "ps", "xdg"}));
    } else {
      // Nothing reached the database.
      for (std::size_t i = before; i < batches().size(); ++i) {
        EXPECT_EQ(batches()[i].find("OFFLINE"), std::string::npos) << batches()[i];
      }
    }
    EXPECT_EQ(hung_fakes(), 0) << "a hung docker outlived the cancel";
  }

  // A cancel while RESTORE runs comes too late: the restore ends, and says so.
  std::ofstream(home_ / "late.bak") << "a backup";
  const int call = send_restore((home_ / "late.bak").string(), "late");
  wait_for_statement("RESTORE DATABASE [late]");
  ASSERT_TRUE(driver_->call("backups_cancel").ok);
  auto late = driver_->wait_answer(call, 30s);
  ASSERT_TRUE(late.ok) << late.value.dump();
  EXPECT_TRUE(late.value["cancelled"]);
  EXPECT_EQ(late.value.value("errorMessage", ""),
            "Restore cancelled WARNING: database 'late' was already replaced from the backup - the cancel came while SQL "
            "Server ran RESTORE, which runs to its end.");
  EXPECT_EQ(leftovers(), "");
  auto history = driver_->call("backups_history_list", {{"connectionId", id_}, {"limit", 1}});
  ASSERT_TRUE(history.ok);
  EXPECT_EQ(history.value[0]["status"], "cancelled");
}

TEST_F(MssqlContainer, ARemoteServerRunsNoDocker) {
  const auto remote = create("192.0.2.10");
  std::ofstream(home_ / "in.bak") << "a backup";
  for (const auto& [command, config] : std::vector<std::pair<std::string, Json>>{
           {"backups_start", {{"connectionId", remote}, {"outputPath", (home_ / "r.bak").string()},
                              {"mssql", {{"copyToHost", true}, {"dockerContainerName", kContainer}}}}},
           {"restores_start", {{"connectionId", remote}, {"inputPath", (home_ / "in.bak").string()}, {"database", "x"},
                               {"mssql", {{"copyToHost", true}, {"dockerContainerName", kContainer}}}}},
       }) {
    auto refused = driver_->call(command, {{"config", config}});
    ASSERT_FALSE(refused.ok) << command;
    EXPECT_EQ(refused.value.value("message", "").rfind("Backup/restore isn't available for a remote SQL Server.", 0), 0u);
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_TRUE(batches().empty());
}

}  // namespace
}  // namespace quorvelin::testing
