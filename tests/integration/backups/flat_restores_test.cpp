// Restores of files much larger than the driver's working memory, through the
// headless driver: the driver's peak resident size (VmHWM) may grow by a few
// buffers, never by the file, and the result is checked with the engine's own
// client.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "providers/backup_restore/clients/redis/redis_backup_client.h"
#include "support/backup_files.h"
#include "support/headless_client.h"
#include "support/redis_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

// The growth allowed over the driver's peak before the restore: far below the
// files restored here (64 MiB and more), far above a few read buffers.
constexpr long kAllowedGrowthKib = 40 * 1024;

long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// The sanitizer keeps freed blocks in quarantine (256 MiB by default), which
// would count churn as growth; a small one keeps the peak about live memory.
std::vector<std::string> small_quarantine() {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  if (!options.empty()) options += ':';
  return {"ASAN_OPTIONS=" + options + "quarantine_size_mb=4:thread_local_quarantine_size_kb=256"};
}

Json ok(const DriverAnswer& a) {
  EXPECT_TRUE(a.ok) << a.value.dump();
  return a.value;
}

TEST(FlatRestores, SqliteScriptRunsStatementByStatement) {
  TempDir dir;
  // About 64 MiB of rows that neither repeat nor compress, plus an index and a
  // trigger, so the dump holds every kind of statement the restore splits.
  sqlite_exec(dir / "src.db",
              "PRAGMA journal_mode=OFF;"
              "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL, d INTEGER);"
              "CREATE INDEX t_d ON t(d);"
              "CREATE TABLE log(n INTEGER);"
              "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.id); END;"
              "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 200000) "
              "INSERT INTO t SELECT i, hex(randomblob(160)) || ';' || char(10) || 'x', random() / 7.0, random() FROM s;");
  const auto digest = sqlite_shell(dir / "src.db", ".sha3sum");
  HeadlessClient driver(dir / "xdg", small_quarantine());
  auto create = [&](const std::string& name, const fs::path& file) {
    return ok(driver.call("connections_create", {{"data", {{"name", name}, {"type", "sqlite"},
                                                          {"config", {{"type", "sqlite"}, {"filePath", file.string()}}}}}}))
        .value("id", "");
  };
  const auto src = create("src", dir / "src.db");
  const auto dump = dir / "dump.sql";
  ASSERT_TRUE(ok(driver.call("backups_start", {{"config", {{"connectionId", src}, {"outputPath", dump.string()},
                                                           {"sqlite", {{"format", "sql_dump"}}}}}}))["success"]);
  ASSERT_GT(fs::file_size(dump), 64u << 20);
  fs::remove(dir / "src.db");

  const auto fresh = create("fresh", dir / "fresh.db");
  const long before = peak_kib(driver.pid());
  auto restored = ok(driver.call("restores_start", {{"config", {{"connectionId", fresh}, {"inputPath", dump.string()},
                                                                {"sqlite", {{"replaceDatabase", false}}}}}},
                                 std::chrono::minutes(5)));
  const long growth = peak_kib(driver.pid()) - before;
  EXPECT_TRUE(restored["success"]) << restored.dump();
  EXPECT_LT(growth, kAllowedGrowthKib) << "peak grew by " << growth << " KiB for a " << fs::file_size(dump) << " byte dump";
  fs::remove(dump);
  EXPECT_EQ(sqlite_shell(dir / "fresh.db", ".sha3sum"), digest);
  EXPECT_EQ(sqlite_shell(dir / "fresh.db", "PRAGMA integrity_check"), "ok\n");
}

TEST(FlatRestores, RedisKeysStreamFromTheFile) {
  if (!redis_available()) {
    if (running_in_ci()) FAIL() << "redis-server is required";
    GTEST_SKIP() << "redis-server not installed";
  }
  RedisServer server;
  TempDir dir;
  server.cli({"DEBUG", "POPULATE", "400000", "key", "100"});
  const auto digest = server.cli({"DEBUG", "DIGEST"});
  HeadlessClient driver(dir / "xdg", small_quarantine());
  const auto id = ok(driver.call("connections_create",
                                 {{"data", {{"name", "cache"}, {"type", "redis"},
                                            {"config", {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", server.port()}}}}}}))
                      .value("id", "");
  const auto file = dir / "keys.json";
  ASSERT_TRUE(ok(driver.call("backups_start", {{"config", {{"connectionId", id}, {"outputPath", file.string()},
                                                           {"redis", {{"databaseNumber", 0}}}}}},
                             std::chrono::minutes(5)))["success"]);
  ASSERT_GT(fs::file_size(file), 40u << 20);
  server.cli({"FLUSHDB"});

  const long before = peak_kib(driver.pid());
  auto restored = ok(driver.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", file.string()},
                                                                {"redis", {{"targetDatabase", 0}}}}}},
                                 std::chrono::minutes(5)));
  const long growth = peak_kib(driver.pid()) - before;
  EXPECT_TRUE(restored["success"]) << restored.dump();
  EXPECT_EQ(restored["restoredCount"], 400000);
  EXPECT_LT(growth, kAllowedGrowthKib) << "peak grew by " << growth << " KiB for a " << fs::file_size(file) << " byte file";
  EXPECT_EQ(server.cli({"DEBUG", "DIGEST"}), digest);
}

// Replies come back a window at a time: each refused key is still named, in the
// file's order, wherever it falls among the batches in flight.
TEST(FlatRestores, RedisRefusalsMapBackToTheirKeysAcrossWindows) {
  if (!redis_available()) {
    if (running_in_ci()) FAIL() << "redis-server is required";
    GTEST_SKIP() << "redis-server not installed";
  }
  RedisServer server;
  TempDir dir;
  server.cli({"DEBUG", "POPULATE", "700", "k", "8"});
  HeadlessClient driver(dir / "xdg");
  const auto id = ok(driver.call("connections_create",
                                 {{"data", {{"name", "cache"}, {"type", "redis"},
                                            {"config", {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", server.port()}}}}}}))
                      .value("id", "");
  const auto good = dir / "good.json";
  ASSERT_TRUE(ok(driver.call("backups_start", {{"config", {{"connectionId", id}, {"outputPath", good.string()},
                                                           {"redis", {{"databaseNumber", 0}}}}}}))["success"]);
  auto entries = Json::parse(file_bytes(good));
  ASSERT_EQ(entries.size(), 700u);
  // A format version the server does not know, with a checksum that matches.
  std::vector<std::string> refused;
  for (const std::size_t i : {0u, 63u, 64u, 255u, 256u, 257u, 511u, 699u}) {
    std::vector<std::uint8_t> payload;
    std::string why;
    ASSERT_TRUE(lib::base64::decode(entries[i]["data"].get<std::string>(), payload, why)) << why;
    const std::size_t n = payload.size();
    payload[n - 10] = 0xFF;
    payload[n - 9] = 0x7F;
    const auto crc = providers::backup_restore::RedisBackupClient::dump_checksum(std::span(payload).first(n - 8));
    for (int b = 0; b < 8; ++b) payload[n - 8 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(crc >> (8 * b));
    entries[i]["data"] = lib::base64::encode(payload);
    refused.push_back("'" + entries[i]["key"].get<std::string>() + "' (ERR DUMP payload version or checksum are wrong)");
  }
  const auto file = dir / "mixed.json";
  std::ofstream(file, std::ios::binary) << entries.dump(1);
  server.cli({"-n", "0", "FLUSHDB"});
  const auto answer = ok(driver.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", file.string()},
                                                                    {"redis", {{"targetDatabase", 0},
                                                                               {"conflictStrategy", "skip"}}}}}}));
  EXPECT_EQ(answer["restoredCount"], 692);
  EXPECT_EQ(answer["failedCount"], 8);
  std::string listed;
  for (const auto& r : refused) listed += (listed.empty() ? "" : ", ") + r;
  EXPECT_NE(answer.value("warning", "").find("8 of 700 keys were not restored: " + listed), std::string::npos)
      << answer.dump();
  EXPECT_EQ(server.cli({"DBSIZE"}), "692\n");
  for (const std::size_t i : {1u, 62u, 258u, 698u}) {
    EXPECT_EQ(server.cli({"EXISTS", entries[i]["key"].get<std::string>()}), "1\n") << i;
  }
}

}  // namespace
}  // namespace quorvelin::testing
