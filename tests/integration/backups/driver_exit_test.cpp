// A restore whose application goes away under it: the engine's tool must go
// with it, and the next start must say that the job never finished.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "services/backup_restore/backup_service.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The children of `pid` whose program is `name`.
std::vector<pid_t> children_named(pid_t pid, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string text;
      std::getline(comm, text);
      if (text == name) found.push_back(child);
    }
  }
  return found;
}

// Gone, or a zombie whose work is over; polled for at most `limit`.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    if (!stat || text.find(") Z ") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(DriverExit, ARestoreCutShortByTheDriversEndTakesItsToolAlongAndIsRecordedAsInterrupted) {
  auto* server = PostgresServer::shared();
  if (server == nullptr) {
    if (running_in_ci()) FAIL() << PostgresServer::unavailable_reason();
    GTEST_SKIP() << "PostgreSQL 15 is needed";
  }
  for (const int signal_number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGKILL ? "kill -9" : "SIGTERM");
    TempDir home;
    const std::string database = server->create_database();
    // Stands in for a large plain dump: psql is busy for as long as we like.
    const auto dump = home / "slow.sql";
    std::ofstream(dump) << "--\n-- PostgreSQL database dump\n--\n\nSELECT pg_sleep(600);\n\n"
                           "--\n-- PostgreSQL database dump complete\n--\n";
    std::string id;
    pid_t tool = -1;
    {
      HeadlessClient driver(home / "xdg");
      Json data{{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(*server, database)}};
      const auto created = driver.call("connections_create", Json{{"data", data}});
      ASSERT_TRUE(created.ok) << created.value.dump();
      id = created.value["id"];
      driver.send("restores_start",
                  {{"config", {{"connectionId", id}, {"inputPath", dump.string()}, {"database", database}}}});
      // The restore is running once its statement waits on the server.
      auto watcher = server->connect("postgres");
      bool running = false;
      for (int i = 0; i < 600 && !running; ++i) {
        running = pg_rows(watcher.get(), "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database +
                                             "' AND query LIKE 'SELECT pg_sleep%'")[0][0] == "1";
        if (!running) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(running) << driver.stderr_text();
      const auto tools = children_named(driver.pid(), "psql");
      ASSERT_EQ(tools.size(), 1u);
      tool = tools[0];
      ASSERT_EQ(::kill(driver.pid(), signal_number), 0);
      EXPECT_EQ(driver.close_and_wait(), 128 + signal_number);
      const bool gone = gone_within(tool, 1000ms);
      EXPECT_TRUE(gone) << "psql " << tool << " outlived the driver";
      if (!gone) ::kill(tool, SIGKILL);
    }

    HeadlessClient next(home / "xdg");
    const auto history = next.call("backups_history_list", {{"connectionId", id}});
    ASSERT_TRUE(history.ok) << history.value.dump();
    ASSERT_EQ(history.value.size(), 1u) << history.value.dump();
    EXPECT_EQ(history.value[0]["operation"], "restore");
    EXPECT_EQ(history.value[0]["status"], "failed");
    // psql ran the file in one transaction: the words say what that left.
    EXPECT_EQ(history.value[0]["errorMessage"], services::backup_restore::interrupted_message("restore", "postgresql"));
    EXPECT_NE(history.value[0]["errorMessage"].get<std::string>().find("in one transaction (the default) left the target unchanged"),
              std::string::npos);
    EXPECT_EQ(history.value[0]["filePath"], dump.string());
    // Recorded once: a second start finds nothing more to record.
    EXPECT_EQ(next.close_and_wait(), 0);
    HeadlessClient third(home / "xdg");
    EXPECT_EQ(third.call("backups_history_list", {{"connectionId", id}}).value.size(), 1u);
    EXPECT_EQ(third.close_and_wait(), 0);
    server->drop_database(database);
  }
}

}  // namespace
}  // namespace quorvelin::testing
