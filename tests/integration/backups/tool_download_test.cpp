// The tool download through the headless driver, from a loopback service signed
// with a key the test gives the driver: a PostgreSQL bundle whose scripts run
// Debian's own PostgreSQL 15 tools, then the lookup and version check that find
// it; MongoDB's fixed release served in the same way; the exit cancelling a
// download that is still running. The maker's real manifest and key and the
// vendor's real archive and digest are beyond what a loopback service proves.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/download_service.h"
#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Name of the event the driver emits while a download runs. The tests read its payloads back by
// this name, so it has to match the driver's own spelling exactly.
constexpr const char* kEvent = "backup://download-progress";

// Fixture tying one driver to one loopback service. The order inside a test matters: archives are
// built first because their digests go into the manifest, publish() then signs the manifest and
// fills key_hex_, and start_driver() comes last because it hands key, addresses and digest over as
// environment entries that are fixed once the process is built. The tests look for leftover
// workspaces in home_/tmp and for installed tools under tools_dir().
class DriverToolDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<DownloadService>(home_ / "service");
    www_ = service_->www();
    fs::create_directories(www_ / "cli-tools");
    fs::create_directories(www_ / "vendor");
    fs::create_directories(home_ / "tmp");
    base_ = service_->base();
  }
  // Ends the driver while the service and the temporary folder it uses still exist.
  void TearDown() override { driver_.reset(); }
  std::string tool(const std::vector<std::string>& argv) {
    ChildOptions o;
    o.argv = argv;
    return run_child(o, home_.path()).out;
  }
  std::string archive(const fs::path& out, const nlohmann::ordered_json& entries) {
    return service_->archive(out, "tgz", entries);
  }
  // Wraps the tools in a schemaVersion 1 manifest and signs the file as written. Whatever is to be
  // covered by the signature must be in place before this call, and key_hex_ is empty until it has
  // run.
  void publish(const Json& tools) {
    const auto file = www_ / "cli-tools/manifest.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before sign() reads it.
    std::ofstream(file, std::ios::binary) << Json({{"schemaVersion", 1}, {"tools", tools}}).dump();
    key_hex_ = service_->sign(file);
  }
  // Needs publish() to have run, since key_hex_ is copied into the environment here. mongo_sha
  // stays empty in the tests that never fetch the MongoDB archive. TMPDIR points into home_ so
  // that a test can see what a download leaves behind.
  void start_driver(const std::string& mongo_sha = "") {
    driver_ = std::make_unique<HeadlessClient>(
        home_ / "xdg", std::vector<std::string>{
                           "QUORVELIN_TEST_CLI_TOOLS_KEY=" + key_hex_,
                           "QUORVELIN_CLI_TOOLS_DOWNLOAD_BASE=" + base_ + "/cli-tools/",
                           "QUORVELIN_TEST_MONGODB_TOOLS_URL=" + base_ + "/vendor/mongodb-tools.tgz",
                           "QUORVELIN_TEST_MONGODB_TOOLS_SHA256=" + mongo_sha,
                           "TMPDIR=" + (home_ / "tmp").string(),
                       });
  }
  // Records a failure without stopping the test and returns the value either way, so the checks
  // that follow still run on an error answer.
  Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  fs::path tools_dir() const { return home_ / "xdg/io.quorvelin.app/tools"; }
  // A bundle whose tools are scripts handing over to Debian's PostgreSQL 15.
  Json pg_release() {
    // The entries carry the release folder postgresql-15.8/ as a prefix, while the installed path
    // checked later is postgresql-15/pg_dump: the prefix must be dropped on installation.
    Json entries = Json::array({{{"name", "postgresql-15.8/"}, {"dir", true}}});
    for (const char* name : {"pg_dump", "pg_restore", "psql"}) {
      entries.push_back({{"name", std::string("postgresql-15.8/") + name},
                         {"data", std::string("#!/bin/sh\nexec /usr/lib/postgresql/15/bin/") + name + " \"$@\"\n"}});
    }
    const auto sha = archive(www_ / "cli-tools/pg15.tgz", entries);
    return {{"url", base_ + "/cli-tools/pg15.tgz"}, {"sha256", sha}, {"sizeMb", 0.5}, {"format", "tgz"},
            {"binaries", {"pg_dump", "pg_restore", "psql"}}};
  }

  // Declared first and so destroyed last, after the service and driver that work inside it.
  TempDir home_;
  std::unique_ptr<DownloadService> service_;
  fs::path www_;
  std::string base_, key_hex_;
  std::unique_ptr<HeadlessClient> driver_;
};

TEST_F(DriverToolDownload, ADownloadedBundleIsWhatTheLookupAndVersionCheckUse) {
  if (!fs::exists("/usr/lib/postgresql/15/bin/pg_dump")) {
    if (running_in_ci()) FAIL() << "Debian's PostgreSQL 15 tools are needed";
    GTEST_SKIP();
  }
  // The manifest nests database type, then major version, then platform. Only 15 for linux-x86_64
  // is listed, which is what makes the request for 16 at the end of the test fail.
  publish({{"postgresql", {{"15", {{"linux-x86_64", pg_release()}}}}}});
  start_driver();
  // Before the download the lookup finds the system's own pg_dump. Without this the changed path
  // further down would not prove that the bundle takes precedence.
  auto before = ok(driver_->call("cli_tools_check_installed", {{"databaseType", "postgresql"}, {"serverMajor", 15}}));
  EXPECT_EQ(before["path"], "/usr/lib/postgresql/15/bin/pg_dump");
  // The size and version come from the manifest: 0.5 is sizeMb and "15" is the key of the entry.
  // The bundle is offered although a usable pg_dump was already found.
  EXPECT_EQ(ok(driver_->call("cli_tools_download_status", {{"databaseType", "postgresql"}, {"serverMajor", 15}})),
            (Json{{"downloadable", true}, {"databaseType", "postgresql"}, {"toolName", "pg_dump"}, {"version", "15"},
                  {"downloadSizeMb", 0.5}, {"serverMajor", 15}}));

  EXPECT_TRUE(ok(driver_->call("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 15}})).is_null());
  const auto events = driver_->events(kEvent);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["phase"], "downloading");
  EXPECT_EQ(events.back()["phase"], "done");
  // Three is the length of the binaries list in pg_release().
  EXPECT_EQ(events.back()["message"], "Installed 3 tool(s) successfully");

  const auto installed = (tools_dir() / "postgresql-15/pg_dump").string();
  auto after = ok(driver_->call("cli_tools_check_installed", {{"databaseType", "postgresql"}, {"serverMajor", 15}}));
  EXPECT_EQ(after["status"], "found");
  EXPECT_EQ(after["path"], installed);
  // rfind with position 0 is a prefix test. The script hands over to the system's pg_dump, so the
  // minor version depends on the installed package and only "15." can be expected.
  EXPECT_EQ(after["version"].get<std::string>().rfind("15.", 0), 0u) << after.dump();
  auto version = ok(driver_->call("cli_tools_check_version",
                                  {{"databaseType", "postgresql"}, {"serverVersion", "15.2"}, {"serverMajor", 15}}));
  EXPECT_EQ(version["compatible"], true);
  EXPECT_EQ(version["clientVersion"].get<std::string>().rfind("15.", 0), 0u) << version.dump();
  // What the bundle's script runs is the real tool: it dumps nothing without a server, but answers.
  EXPECT_NE(tool({installed, "--help"}).find("pg_dump dumps a database"), std::string::npos);

  auto missing = driver_->call("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 16}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["code"], "BACKUP_010");
  EXPECT_EQ(missing.value["message"], "No downloadable postgresql 16 toolset for this platform (linux x86_64)");
  // Covers both downloads: the one that succeeded and the one refused for want of a manifest entry
  // have left no workspace.
  EXPECT_TRUE(fs::is_empty(home_ / "tmp"));
}

TEST_F(DriverToolDownload, MongoToolsFromTheFixedReleaseAreFoundAfterwards) {
  // No bundle is offered, but a signed manifest is still published because that is what gives
  // start_driver() its key.
  publish(Json::object());
  const auto sha = archive(www_ / "vendor/mongodb-tools.tgz",
                           Json::array({{{"name", "mongodb-database-tools-100.9.5/bin/mongodump"},
                                         {"data", "#!/bin/sh\necho 'mongodump version: 100.9.5'\n"}},
                                        {{"name", "mongodb-database-tools-100.9.5/bin/mongorestore"},
                                         {"data", "#!/bin/sh\necho 'mongorestore version: 100.9.5'\n"}}}));
  // The digest is known only once the archive is written, so the driver cannot be started any
  // earlier.
  start_driver(sha);
  EXPECT_EQ(ok(driver_->call("cli_tools_download_status", {{"databaseType", "mongodb"}}))["version"], "100.9.5");
  EXPECT_TRUE(ok(driver_->call("cli_tools_download", {{"databaseType", "mongodb"}})).is_null());
  auto found = ok(driver_->call("cli_tools_check_installed", {{"databaseType", "mongodb"}}));
  // These tools sit directly in the tools folder, unlike PostgreSQL's, which get a folder for each
  // major version. The archive's own top folder and bin/ are both gone from the path.
  EXPECT_EQ(found["path"], (tools_dir() / "mongodump").string());
  EXPECT_EQ(found["version"], "100.9.5");
  // A type with no download at all answers BACKUP_001, whereas a missing PostgreSQL major answers
  // BACKUP_010.
  auto refused = driver_->call("cli_tools_download", {{"databaseType", "redis"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "BACKUP_001");
  EXPECT_EQ(refused.value["message"], "Automatic download is not available for redis");
}

TEST_F(DriverToolDownload, AStopSignalCancelsARunningDownloadAndRemovesItsWorkspace) {
  // Random bytes hardly compress, so the archive stays near 600000 bytes, or about 586 chunks of
  // 1024. A repetitive file would shrink to a few chunks and could be finished before the signal
  // is sent.
  tool({"/bin/sh", "-c", "head -c 600000 /dev/urandom > " + (home_ / "noise").string()});
  // Reused for its size, format and binaries. The address and digest are replaced before
  // publish(), because the signature has to cover the final values.
  Json release = pg_release();
  const auto sha = archive(www_ / "cli-tools/slow.tgz",
                           Json::array({{{"name", "pg_dump"}, {"file", (home_ / "noise").string()}}}));
  release["url"] = base_ + "/cli-tools/slow.tgz";
  release["sha256"] = sha;
  publish({{"postgresql", {{"15", {{"linux-x86_64", release}}}}}});
  service_->control({{"/cli-tools/slow.tgz", {{"mode", "slow"}, {"chunk", 1024}, {"delay", 0.2}}}});
  start_driver();
  // send() hands back an id at once, leaving the test free to signal the driver while the request
  // is pending. call() would wait for the answer.
  const int id = driver_->send("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 15}});
  // Three progress events show that the transfer has really begun, so the signal interrupts a
  // running download and not one still being set up.
  ASSERT_GE(driver_->wait_events(kEvent, 3, 30s).size(), 3u);
  EXPECT_FALSE(fs::is_empty(home_ / "tmp")) << "the download is under way in its workspace";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(driver_->pid(), SIGTERM), 0);
  // The pending request must still be answered after SIGTERM: the driver reports the cancellation
  // before it exits.
  const auto answer = driver_->wait_answer(id, 10s);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "BACKUP_010") << answer.value.dump();
  EXPECT_EQ(answer.value["message"], "Download cancelled");
  // The shell's convention for ending on a signal: SIGTERM is 15, so the exit code is 143.
  EXPECT_EQ(driver_->close_and_wait(8s), 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 8s);
  EXPECT_TRUE(fs::is_empty(home_ / "tmp"));
  // The workspace is gone and no partly installed toolset is left where a later lookup would find
  // it.
  EXPECT_FALSE(fs::exists(tools_dir() / "postgresql-15"));
}

}  // namespace
}  // namespace quorvelin::testing
