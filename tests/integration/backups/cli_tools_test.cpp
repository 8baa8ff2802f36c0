// The command-line tool commands through the headless driver, against Debian's
// own PostgreSQL and MariaDB tools and scripts standing in for other ones.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/backup_files.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the commands that locate the backup tools, compare their version with a server's and
// store a path setting for each database type. The first test asks about installed tools, while
// the second puts a script in a tool's place, first one that prints a version and then one that
// never exits. The steps of the second test build on each other, as each uses the settings and
// script left by the one before. ok() and err() record an unexpected outcome without stopping the
// test and hand back the answer's value.
class CliTools : public ::testing::Test {
 protected:
  Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  Json err(const DriverAnswer& a) {
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value;
  }
  TempDir home_;
  HeadlessClient driver_{home_ / "xdg"};
};

TEST_F(CliTools, DebiansToolsAreFoundWithTheirVersions) {
  if (!fs::exists("/usr/lib/postgresql/15/bin/pg_dump") || find_program("mariadb-dump").empty()) {
    if (running_in_ci()) FAIL() << "Debian's pg_dump 15 and mariadb-dump are needed";
    GTEST_SKIP();
  }
  auto pg = ok(driver_.call("cli_tools_check_installed", {{"databaseType", "postgresql"}, {"serverMajor", 15}}));
  EXPECT_EQ(pg["status"], "found");
  EXPECT_EQ(pg["path"], "/usr/lib/postgresql/15/bin/pg_dump");
  // rfind with position 0 is a test for a prefix: "15.6" passes, "115.6" does not.
  EXPECT_EQ(pg["version"].get<std::string>().rfind("15.", 0), 0u) << pg.dump();
  EXPECT_EQ(pg["requiredTools"], (Json{"pg_dump", "pg_restore", "psql"}));
  auto maria = ok(driver_.call("cli_tools_check_installed", {{"databaseType", "mariadb"}}));
  EXPECT_EQ(maria["databaseType"], "mariadb");
  EXPECT_EQ(maria["toolName"], "mariadb-dump");
  EXPECT_EQ(maria["status"], "found");
  EXPECT_TRUE(maria.contains("version")) << maria.dump();
  // SQLite is a known type that gets null in place of a status, while an unknown type is an error.
  EXPECT_TRUE(ok(driver_.call("cli_tools_check_installed", {{"databaseType", "sqlite"}})).is_null());
  auto unknown = err(driver_.call("cli_tools_check_installed", {{"databaseType", "foo"}}));
  EXPECT_EQ(unknown["code"], "VALID_001");
  EXPECT_EQ(unknown["message"], "Unknown database type: foo");

  // The two fields disagree on purpose: the message must name major 99, taken from serverVersion,
  // and not the 15 in serverMajor.
  auto older = ok(driver_.call("cli_tools_check_version",
                               {{"databaseType", "postgresql"}, {"serverVersion", "99.1"}, {"serverMajor", 15}}));
  EXPECT_EQ(older["compatible"], false);
  EXPECT_NE(older["message"].get<std::string>().find("is older than the server (major 99). Install pg_dump 99"),
            std::string::npos);
  auto same = ok(driver_.call("cli_tools_check_version",
                              {{"databaseType", "postgresql"}, {"serverVersion", "15.2"}, {"serverMajor", 15}}));
  EXPECT_EQ(same["compatible"], true);
  // The message field is left out altogether when the versions fit, not sent empty.
  EXPECT_FALSE(same.contains("message"));
  // The whole object is compared, so any further field in the Redis answer would fail here.
  EXPECT_EQ(ok(driver_.call("cli_tools_check_version", {{"databaseType", "redis"}, {"serverVersion", "7.0"}})),
            (Json{{"compatible", true}, {"serverVersion", "7.0"}}));
}

TEST_F(CliTools, CustomPathsAreUsedAndAStuckToolIsCutOff) {
  EXPECT_EQ(ok(driver_.call("cli_configs_list")), Json::array());
  const auto mine = home_ / "mine" / "mongodump";
  write_script(mine, "echo 'mongodump version: 100.9.5'");
  ok(driver_.call("cli_configs_update",
                  {{"config", {{"databaseType", "mongodb"}, {"pathMode", "custom_path"}, {"customPath", mine.string()}}}}));
  auto listed = ok(driver_.call("cli_configs_list"));
  EXPECT_EQ(listed, (Json::array({{{"databaseType", "mongodb"}, {"pathMode", "custom_path"}, {"customPath", mine.string()}}})));
  auto installed = ok(driver_.call("cli_tools_check_installed", {{"databaseType", "mongodb"}}));
  EXPECT_EQ(installed["path"], mine.string());
  // The version is cut out of the line the script prints, without the words before it.
  EXPECT_EQ(installed["version"], "100.9.5");
  auto refused = err(driver_.call("cli_configs_update", {{"config", {{"databaseType", "mongodb"}, {"pathMode", "manual"}}}}));
  EXPECT_NE(refused.dump().find("unknown variant"), std::string::npos) << refused.dump();

  // A program that never exits: the check gives up on it at its limit and the
  // program is ended. The cut-off comes neither before the limit nor long after it
  // (the margin is for a loaded machine; a hung check would run for the program's
  // 600 s).
  const auto pid_file = home_ / "stuck.pid";
  // exec replaces the shell but keeps its process id, so the number written to the file is that of
  // the sleep itself.
  write_script(mine, "echo $$ > '" + pid_file.string() + "'\nexec sleep 600");
  ok(driver_.call("cli_configs_update", {{"config", {{"databaseType", "mongodb"}, {"pathMode", "auto_detect"}}}}));
  const auto started = std::chrono::steady_clock::now();
  // The 120 s given to the call lie well above the 55 s bound checked below, so a late cut-off
  // shows up as a failed bound.
  auto stuck = err(driver_.call("cli_tools_check_version", {{"databaseType", "mongodb"}}, 120s));
  const auto answered = std::chrono::steady_clock::now() - started;
  EXPECT_GE(answered, 10s) << "cut off before its limit";
  EXPECT_LT(answered, 10s + 45s) << "cut off long after its limit";
  EXPECT_EQ(stuck["code"], "BACKUP_003");
  EXPECT_EQ(stuck["message"], "Failed to run 'mongodump': timed out after 10 s");
  const auto recorded = file_bytes(pid_file);
  ASSERT_FALSE(recorded.empty()) << "the stuck program never ran";
  // stoi stops at the newline that echo put after the number.
  const pid_t tool = std::stoi(recorded);
  // Gone, or a zombie its parent has not reaped yet: it no longer runs.
  const auto ended = [tool] {
    std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
    std::string text;
    std::getline(stat, text);
    // In /proc the state follows the name in brackets, as in "1234 (sleep) Z 1", where Z is a
    // zombie. A file that cannot be read means the process is gone.
    return !stat || text.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(wait_for(ended, 30s)) << "the stuck program still runs after the check gave up";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s + 60s) << "the stuck program ended long after the limit";
  // Keeps a program that survived the check from sleeping on after the test.
  if (!ended()) ::kill(tool, SIGKILL);
}

}  // namespace
}  // namespace quorvelin::testing
