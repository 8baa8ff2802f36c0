#include "support/output_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace quorvelin::support {
namespace {

namespace fs = std::filesystem;
using lib::ErrorCode;

// A folder with a staged file already open in it, as a backup job hands it over.
class StagedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-output-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    staged_ = dir_ / ".backup.staged";
    target_ = dir_ / "backup.bin";
    fd_ = ::open(staged_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string staged_bytes() const {
    std::ifstream in(staged_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool fd_open() const { return ::fcntl(fd_, F_GETFD) != -1; }

  fs::path dir_;
  fs::path staged_;
  fs::path target_;
  int fd_ = -1;
};

TEST_F(StagedFile, CommitWritesEveryByteAndLeavesTheFileWhereItsOwnerPutIt) {
  // Small writes that gather in the buffer, and one larger than it that goes straight through.
  const std::string large(OutputFile::kBufferSize * 2 + 17, 'x');
  {
    OutputFile file(fd_, target_.string(), ErrorCode::BACKUP_001);
    file.write("head;");
    file.put('!');
    file.write(large);
    file.write(";tail");
    file.commit();
  }
  EXPECT_EQ(staged_bytes(), "head;!" + large + ";tail");
  EXPECT_TRUE(fd_open());
  EXPECT_TRUE(fs::exists(staged_));
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(StagedFile, DroppingAnUnfinishedFileRemovesNothingAndKeepsTheDescriptor) {
  {
    OutputFile file(fd_, target_.string(), ErrorCode::BACKUP_001);
    file.write(std::string(OutputFile::kBufferSize + 1, 'y'));
    file.write("buffered");
  }
  EXPECT_TRUE(fd_open());
  EXPECT_TRUE(fs::exists(staged_));
  EXPECT_FALSE(fs::exists(target_));
  // The file's owner can still write on and decide its fate.
  EXPECT_EQ(::write(fd_, "z", 1), 1);
}

TEST(OutputFile, AFailedWriteIsTheCodeWithTheSystemText) {
  // /dev/full refuses every write with ENOSPC: written in place, and as a handed descriptor.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed descriptor" : "own file");
    std::optional<OutputFile> file;
    if (handed) {
      file.emplace(full, "/dev/full", ErrorCode::BACKUP_001);
    } else {
      file.emplace("/dev/full", ErrorCode::EXPORT_001);
    }
    file->write("buffered, not yet written");
    try {
      file->commit();
      ADD_FAILURE() << "the commit succeeded";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(handed ? ErrorCode::BACKUP_001 : ErrorCode::EXPORT_001)) << e.code();
      EXPECT_EQ(e.message(), "No space left on device");
    }
  }
  EXPECT_NE(::fcntl(full, F_GETFD), -1);
  ::close(full);
}

}  // namespace
}  // namespace quorvelin::support
