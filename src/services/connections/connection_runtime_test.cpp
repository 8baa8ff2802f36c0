/*
 * Checks the runtime's two stand-alone helpers, the conversion of a runtime record to JSON and the
 * choice of engines that need command-line tools, without opening a connection.
 */
#include "services/connections/connection_runtime.h"

#include <gtest/gtest.h>

namespace quorvelin::services::connections {
namespace {

using namespace std::chrono;

TEST(RuntimeInfoJson, OmitsAbsentValuesAndWritesOffsetTimes) {
  providers::ConnectionRuntimeState rec;
  rec.connection_id = "c1";
  rec.created_at = sys_days{2025y / 3 / 1} + 9h;
  // The 5 ms give updatedAt a fraction while createdAt stays on a whole second, so both forms of
  // the time text are covered.
  rec.updated_at = rec.created_at + 5ms;
  const auto bare = runtime_info_json(rec);
  std::vector<std::string> keys;
  for (const auto& [k, v] : bare.items()) keys.push_back(k);
  // Comparing whole vectors also pins the key order, which ordered_json keeps as inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"connectionId", "state", "stateVersion", "attemptCount", "retryCount",
                                            "consecutiveFailures", "createdAt", "updatedAt"}));
  EXPECT_EQ(bare["state"], "idle");
  EXPECT_EQ(bare["createdAt"], "2025-03-01T09:00:00+00:00");
  EXPECT_EQ(bare["updatedAt"], "2025-03-01T09:00:00.005+00:00");

  // One microsecond needs six fraction digits, where the 5 ms above needed three.
  rec.last_ping = rec.created_at + 1us;
  rec.error_message = "lost";
  const auto full = runtime_info_json(rec);
  EXPECT_EQ(full["lastPing"], "2025-03-01T09:00:00.000001+00:00");
  EXPECT_EQ(full["errorMessage"], "lost");
  // Still unset here, so it stays out although other optional values are now present.
  EXPECT_FALSE(full.contains("leaseExpiry"));
}

TEST(RequiresCliTools, EnginesWhoseBackupsRunTools) {
  for (auto type : {domain::DatabaseType::Postgresql, domain::DatabaseType::Mysql, domain::DatabaseType::Mariadb,
                    domain::DatabaseType::Mongodb}) {
    EXPECT_TRUE(requires_cli_tools(type));
  }
  for (auto type : {domain::DatabaseType::Sqlite, domain::DatabaseType::Cockroachdb, domain::DatabaseType::Mssql,
                    domain::DatabaseType::Oracle, domain::DatabaseType::Redis, domain::DatabaseType::Redshift}) {
    EXPECT_FALSE(requires_cli_tools(type));
  }
}

}  // namespace
}  // namespace quorvelin::services::connections
