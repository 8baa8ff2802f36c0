/*
 * Runs ensure_sample_db() against real temporary folders, one standing for the resources and one
 * for the data directory. The cases cover a first and a repeated call, targets that are not plain
 * files, and a missing resource, and they look at what is left on disk as well as at the answer.
 */
#include "services/connections/sample_database.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "support/test_env.h"

namespace quorvelin::services::connections {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SampleDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources_ / "resources");
    std::ofstream(resources_ / kSampleResource, std::ios::binary) << "SQLite format 3\0sample";
  }
  testing::TempDir resources_;
  testing::TempDir data_;
};

TEST_F(SampleDatabaseTest, CopiesOnceAndKeepsUserChanges) {
  const std::string path = ensure_sample_db(resources_.path(), data_.path());
  EXPECT_EQ(path, (data_.path() / "samples" / "quorvelin-sample.db").string());
  EXPECT_EQ(read_all(path), read_all(resources_ / kSampleResource));
  // Opening for output truncates, so the file now differs from the resource and a second copy
  // would show.
  std::ofstream(path, std::ios::binary) << "changed by the user";
  EXPECT_EQ(ensure_sample_db(resources_.path(), data_.path()), path);
  EXPECT_EQ(read_all(path), "changed by the user");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_ / "samples")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(SampleDatabaseTest, TargetThatExistsOrMisleadsIsNeverWritten) {
  // A directory takes the target's name here; the call answers its path and does not try to copy.
  fs::create_directories(data_ / "samples" / "quorvelin-sample.db");
  EXPECT_EQ(ensure_sample_db(resources_.path(), data_.path()), (data_ / "samples" / "quorvelin-sample.db").string());

  testing::TempDir other;
  fs::create_directories(other / "samples");
  // This path is never created, so the link is dangling; a copy that followed the link would make
  // the file appear.
  const fs::path outside = other / "elsewhere.db";
  fs::create_symlink(outside, other / "samples" / "quorvelin-sample.db");
  try {
    ensure_sample_db(resources_.path(), other.path());
    ADD_FAILURE() << "wrote through a dangling link";
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::SYS_001));
  }
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(SampleDatabaseTest, MissingResourceFailsAtTheCopy) {
  testing::TempDir empty_resources;
  try {
    ensure_sample_db(empty_resources.path(), data_.path());
    ADD_FAILURE();
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::SYS_001));
    // rfind() with position 0 can match only at the start, so this tests the prefix and leaves the
    // system's error text open.
    EXPECT_EQ(e.message().rfind("Could not copy sample database: ", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(data_ / "samples" / "quorvelin-sample.db"));
}

}  // namespace
}  // namespace quorvelin::services::connections
