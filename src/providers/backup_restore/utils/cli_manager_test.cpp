/*
 * Runs CliManager against shell scripts that play the tools inside a temporary tree, checking
 * which path wins, when the cache answers and what is read from --version. The fixture points each
 * folder option and the which program into that tree, so tools installed on the machine do not
 * affect the results. Tests build a new CliManager where they need an empty cache and reuse one
 * where caching itself is under test. The final test feeds text straight to parse_tool_version.
 */
#include "providers/backup_restore/utils/cli_manager.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "support/backup_files.h"
#include "support/test_env.h"

namespace quorvelin::providers::backup_restore {
namespace {

using testing::sqlite_exec;
using testing::sqlite_shell;
using testing::write_script;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CliLookup : public ::testing::Test {
 protected:
  CliLookup() {
    // By default which finds nothing, so look-ups reach system_dirs; tests that need an answer or
    // a hang overwrite this script.
    write_script(dir_ / "bin" / "which", "exit 1");
    options_.base_dir = (dir_ / "base").string();
    options_.which_program = (dir_ / "bin" / "which").string();
    options_.system_dirs = {(dir_ / "sys").string()};
    options_.postgres_root = (dir_ / "pgroot").string();
    // Long enough for a shell script to answer on a loaded machine.
    options_.child_limit = 3s;
  }
  fs::path tools() const { return dir_ / "base" / "tools"; }
  // Joins code and message into one text so a single comparison checks both; the fixed text at the
  // end makes a missing throw show up as a mismatch.
  std::string code_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const lib::AppError& e) {
      return e.code() + " " + e.message();
    }
    return "(no error)";
  }

  testing::TempDir dir_;
  CliManagerOptions options_;
};

TEST_F(CliLookup, VersionedFoldersPickTheMajorOrTheNewest) {
  // The "16beta" folder must be ignored, because its suffix is not wholly a number.
  for (const char* folder : {"postgresql-15", "postgresql-16", "postgresql-16beta"}) write_script(tools() / folder / "pg_dump", "");
  std::ofstream(tools() / "postgresql-18") << "a file, not a folder";
  {
    CliManager cli(options_);
    EXPECT_EQ(cli.resolve_tool("postgresql", "pg_dump", std::nullopt), (tools() / "postgresql-16" / "pg_dump").string());
    EXPECT_EQ(cli.resolve_tool("postgresql", "pg_dump", 15u), (tools() / "postgresql-15" / "pg_dump").string());
  }
  write_script(tools() / "postgresql-+17" / "pg_dump", "");
  {
    // A new manager is needed: the previous one has already cached the 16 bundle for the look-up
    // without a major.
    CliManager cli(options_);
    EXPECT_EQ(cli.resolve_tool("postgresql", "pg_dump", std::nullopt), (tools() / "postgresql-+17" / "pg_dump").string());
  }
  // An absent major folder goes to the tools folder itself, then Debian's
  // versioned folder, never to another major's bundle.
  {
    // One manager serves all the steps below. The first miss is not cached, which is why the tool
    // is found as soon as its file appears.
    CliManager cli(options_);
    EXPECT_EQ(code_of([&] { cli.resolve_tool("postgresql", "pg_dump", 14u); }),
              "BACKUP_003 CLI tool 'pg_dump' not found for postgresql");
    write_script(dir_ / "pgroot" / "14" / "bin" / "pg_dump", "");
    EXPECT_EQ(cli.resolve_tool("postgresql", "pg_dump", 14u), (dir_ / "pgroot" / "14" / "bin" / "pg_dump").string());
    // The tools folder ranks above pgroot, yet the cached pgroot path must still be returned until
    // it is dropped.
    write_script(tools() / "pg_dump", "");
    EXPECT_EQ(cli.resolve_tool("postgresql", "pg_dump", 14u), (dir_ / "pgroot" / "14" / "bin" / "pg_dump").string())
        << "cached";
    // Given no major, this must still drop the entry stored under "postgresql:14:pg_dump".
    cli.invalidate("postgresql", "pg_dump");
    EXPECT_EQ(cli.resolve_tool("postgresql", "pg_dump", 14u), (tools() / "pg_dump").string());
  }
  // Counts 15, 16 and +17; "postgresql-16beta" and the plain file "postgresql-18" are left out.
  EXPECT_EQ(versioned_folders(tools().string(), "postgresql").size(), 3u);
}

TEST_F(CliLookup, CustomPathWinsOnceItExistsAndTheCacheIsDropped) {
  write_script(dir_ / "sys" / "mysqldump", "");
  CliManager cli(options_);
  const auto custom = (dir_ / "mine" / "mysqldump").string();
  // The custom file does not exist yet, so the next look-up falls through to the system folder and
  // caches that path.
  cli.set_custom_path("mysql", "mysqldump", custom);
  EXPECT_EQ(cli.resolve_tool("mysql", "mysqldump", std::nullopt), (dir_ / "sys" / "mysqldump").string());
  write_script(custom, "");
  // The custom file now exists, but the cached answer is returned before search is reached.
  EXPECT_EQ(cli.resolve_tool("mysql", "mysqldump", std::nullopt), (dir_ / "sys" / "mysqldump").string());
  cli.invalidate("mysql", "mysqldump");
  EXPECT_EQ(cli.resolve_tool("mysql", "mysqldump", std::nullopt), custom);
  EXPECT_EQ(cli.custom_paths().at("mysql:mysqldump"), custom);
}

TEST_F(CliLookup, WhichFirstLineOnlyAndAHangingWhichFallsThrough) {
  write_script(dir_ / "bin" / "which", "echo /first/path/mongodump; echo /second/path");
  {
    CliManager cli(options_);
    EXPECT_EQ(cli.resolve_tool("mongodb", "mongodump", std::nullopt), "/first/path/mongodump");
  }
  // Sleeps well past the fixture's 3 s limit, so the child run has to be cut off for the look-up
  // to go on.
  write_script(dir_ / "bin" / "which", "sleep 30");
  write_script(dir_ / "sys" / "mongodump", "");
  CliManager cli(options_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cli.resolve_tool("mongodb", "mongodump", std::nullopt), (dir_ / "sys" / "mongodump").string());
  // The bound lies between the 3 s limit and the 30 s sleep, leaving room for a slow machine while
  // still catching a wait for the script's own end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "gave up on the hung lookup (30 s)";
}

TEST_F(CliLookup, VersionProbesReadTheToolsOwnWordsAndGiveUpOnAHang) {
  CliManager cli(options_);
  write_script(dir_ / "t" / "pg_dump", "echo 'pg_dump (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)'");
  // Prints to standard error, and holds two versions: "Ver 10.19" stands first in the line, so
  // 10.19 is expected rather than 10.11.19.
  write_script(dir_ / "t" / "mariadb-dump", "echo 'mariadb-dump  Ver 10.19 Distrib 10.11.19-MariaDB, for debian-linux-gnu' >&2");
  // Neither the tool's name nor "version" appears, so the second pass reads the line: 2024 has no
  // dot and 1.2 comes first. Exit code 9 must not matter.
  write_script(dir_ / "t" / "liar", "echo 'build 2024 for 1.2 and 3.4.5'; exit 9");
  write_script(dir_ / "t" / "stuck", "sleep 30");
  EXPECT_EQ(cli.probe_version((dir_ / "t" / "pg_dump").string(), "pg_dump"), "15.18");
  EXPECT_EQ(cli.probe_version((dir_ / "t" / "mariadb-dump").string(), "mariadb-dump"), "10.19");
  EXPECT_EQ(cli.probe_version((dir_ / "t" / "liar").string(), "liar"), "1.2");
  EXPECT_EQ(cli.probe_version((dir_ / "t" / "stuck").string(), "stuck"), std::nullopt);
  EXPECT_EQ(code_of([&] { cli.version_output((dir_ / "t" / "stuck").string(), "stuck"); }),
            "BACKUP_003 Failed to run 'stuck': timed out after 3 s");
  // A program that cannot be started gives none, just like the hung one.
  EXPECT_EQ(cli.probe_version((dir_ / "t" / "missing").string(), "missing"), std::nullopt);
}

TEST(ToolVersionText, MarkedLinesFirst) {
  struct Case {
    const char* output;
    const char* tool;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"mysql  Ver 15.1 Distrib 10.6.12-MariaDB", "mysql", "15.1"},
      {"pg_dump (PostgreSQL) 16.2", "pg_dump", "16.2"},
      {"built 1.0\r\nmongodump version: 100.9.5\r\n", "mongodump", "100.9.5"},
      {"nothing here", "psql", std::nullopt},
      {"", "psql", std::nullopt},
      {"x 1.2.3.4", "tool", "1.2.3"},
  };
  // The output text is added to the failure message to tell which row went wrong.
  for (const auto& c : cases) EXPECT_EQ(parse_tool_version(c.output, c.tool), c.version) << c.output;
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore
