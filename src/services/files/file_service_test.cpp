/*
 * Exercises the file helpers against real files in a temporary directory: extension parsing,
 * format detection, path filtering and URI escaping, plus app::file_size from the neighbouring
 * service. Nothing here launches a desktop opener, so open_folder and reveal_in_folder are not
 * covered. Expected errors are checked by code and, where fixed, by message.
 */
#include "services/files/file_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/error/app_error.h"
#include "services/app/app_info.h"
#include "support/test_env.h"

namespace quorvelin::services::files {
namespace {

TEST(PathExtension, FollowsTheComponentRules) {
  struct Case {
    const char* path;
    const char* ext;
  };
  // "dir.d/" loses its trailing slash and yields "d", while in "dir.d/file" the dot belongs to the
  // parent and is ignored. A leading dot marks a hidden name, not an extension, and the byte 0xFF
  // is not valid UTF-8, so the result is empty.
  const Case cases[] = {{"dump.sql", "sql"}, {"/a/b/dump.SQL", "SQL"}, {"a.tar.gz", "gz"}, {".hidden", ""},
                        {"a.", ""},          {".", ""},              {"..", ""},         {"dir.d/", "d"},
                        {"dir.d/file", ""},  {"noext", ""},          {"/", ""},          {"x/.bashrc", ""},
                        {"bad.\xff", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_extension(c.path), c.ext);
  }
}

class DetectFormatTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the caller can stat it. Reusing a name truncates the old content.
  std::string make(const std::string& name, const std::string& content = "abc") {
    auto p = dir_ / name;
    std::ofstream(p) << content;
    return p.string();
  }
  testing::TempDir dir_;
};

TEST_F(DetectFormatTest, ChoosesTheFormatByEngineAndExtension) {
  struct Case {
    const char* type;
    const char* file;
    const char* format;
  };
  // Extensions compare case-sensitively, so "dump.SQL" and "d.BAK" are unknown. MySQL, MariaDB and
  // CockroachDB ignore the extension, and redshift is a known engine that falls to the default
  // branch.
  const Case cases[] = {
      {"pg", "dump.sql", "plain"},     {"pg", "dump.SQL", "unknown"},  {"postgresql", "x.tar", "tar"},
      {"postgres", "x.dump", "custom"}, {"pg", "x.backup", "custom"},  {"CockroachDB", "x.zzz", "crdb"},
      {"mysql", "x", "sql"},           {"mariadb", "x.bin", "sql"},    {"sqlite", "db", "binary"},
      {"sqlite", "d.sql", "sql"},      {"mssql", "d.bak", "bak"},      {"mssql", "d.BAK", "unknown"},
      {"oracle", "d.sql", "sql"},      {"redis", "d.rdb", "rdb"},      {"redis", "d.json", "json"},
      {"redis", "d.txt", "unknown"},   {"mongodb", "d.archive", "archive"}, {"redshift", "d.sql", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.file);
    auto result = detect_format(c.type, make(c.file));
    EXPECT_EQ(result["format"], c.format);
    // Three bytes, from the default content "abc".
    EXPECT_EQ(result["size"], 3);
    EXPECT_EQ(result["extension"], path_extension(c.file));
    EXPECT_EQ(result.begin().key(), "format");
  }
  // A directory's size depends on the filesystem, so the expected value is read here instead of
  // being fixed.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  auto dir_result = detect_format("mongodb", dir_.path().string());
  EXPECT_EQ(dir_result["format"], "directory");
  EXPECT_EQ(dir_result["size"], static_cast<std::uint64_t>(st.st_size));
}

// In the first call both arguments are bad; the engine error wins because the name is parsed
// before the path is looked up.
TEST_F(DetectFormatTest, ReportsUnknownEngineBeforeMissingFile) {
  try {
    detect_format("db2", (dir_ / "missing").string());
    FAIL();
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "VALID_001");
    EXPECT_EQ(e.message(), "Unknown database type: db2");
  }
  try {
    detect_format("sqlite", (dir_ / "missing").string());
    FAIL();
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_006");
    EXPECT_EQ(e.message(), "File not found: No such file or directory (os error 2)");
  }
}

TEST_F(DetectFormatTest, ExistingPathsKeepOrderAndDuplicates) {
  auto file = make("f");
  auto link = dir_ / "dangling";
  std::filesystem::create_symlink(dir_ / "nowhere", link);
  // The dangling link is dropped because stat follows it to a missing target; the empty path fails
  // as well.
  EXPECT_EQ(existing_paths({"/tmp", (dir_ / "nope").string(), "/tmp", "", link.string(), file}),
            (std::vector<std::string>{"/tmp", "/tmp", file}));
  EXPECT_TRUE(existing_paths({}).empty());
}

TEST_F(DetectFormatTest, FileSizeFollowsLinksAndRefusesNul) {
  auto file = make("sized", "12345");
  auto empty = make("empty", "");
  std::filesystem::create_symlink(file, dir_ / "link");
  EXPECT_EQ(app::file_size(file), 5u);
  EXPECT_EQ(app::file_size(empty), 0u);
  EXPECT_EQ(app::file_size((dir_ / "link").string()), 5u);
  // The explicit length 2 keeps the NUL in the string. Passed on as a C string, that path would
  // end at the NUL and name the existing file, so an error shows that the NUL itself is refused.
  for (std::string bad : {(dir_ / "missing").string(), file + std::string("\0x", 2)}) {
    try {
      app::file_size(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "IMPORT_002");
      // A prefix test: the system's reason after the colon is left open.
      EXPECT_EQ(e.message().rfind("Failed to get file size: ", 0), 0u);
    }
  }
}

// Each escaped byte becomes two upper-case hex digits: "]" is 0x5D, hence %5D. Escaping the quotes
// matters to reveal_in_folder, which places the URI inside single-quoted text.
TEST(FileUri, EscapesEverythingOutsideTheSafeSet) {
  EXPECT_EQ(file_uri("/tmp/a b/it's\"x'].txt"), "file:///tmp/a%20b/it%27s%22x%27%5D.txt");
}

}  // namespace
}  // namespace quorvelin::services::files
