// Restores of files much larger than the driver's working memory, through the
// headless driver: the driver's peak resident size (VmHWM) may grow by a few
// buffers, never by the file, and the result is checked with the engine's own
// client.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/backup_files.h"
#include "support/headless_client.h"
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

}  // namespace
}  // namespace quorvelin::testing
