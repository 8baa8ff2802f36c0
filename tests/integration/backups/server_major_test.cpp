// A backup start reads the server's major version for the tool look-up; the read
// leaves the connection as it found it, connected or not.
#include <gtest/gtest.h>

#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

TEST(BackupServerMajor, DetectionKeepsTheConnectionsState) {
  auto* server = PostgresServer::shared();
  if (server == nullptr) {
    if (running_in_ci()) FAIL() << PostgresServer::unavailable_reason();
    GTEST_SKIP() << PostgresServer::unavailable_reason();
  }
  TempDir home;
  HeadlessClient driver(home / "xdg");
  Json data{{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(*server, "postgres")}};
  auto created = driver.call("connections_create", Json{{"data", data}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string id = created.value["id"];
  // Both runs write the same file; the second replaces the first, as told.
  const Json start{{"config", {{"connectionId", id}, {"outputPath", (home / "pg.dump").string()}, {"overwrite", true}}}};
  auto state = [&] { return driver.call("connections_runtime_state", {{"connectionId", id}}).value; };

  for (const bool connect_first : {false, true}) {
    if (connect_first) {
      ASSERT_TRUE(driver.call("connections_connect", {{"id", id}}).ok);
    }
    auto answer = driver.call("backups_start", start);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["success"], true) << answer.value.dump();
    EXPECT_EQ(state(), connect_first ? "connected" : "disconnected") << connect_first;
  }
  EXPECT_EQ(driver.call("backups_history_list").value.size(), 2u);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing
