#include "providers/backup_restore/utils/checked_blocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorvelin::providers::backup_restore {
namespace {

using Read = CheckedBlocks::Read;
constexpr std::size_t kBlock = CheckedBlocks::kBlock;

// Reads to the end or to the first changed block: the bytes handed over, and how it ended.
std::pair<std::string, Read> read_all(CheckedBlocks& blocks) {
  std::vector<char> block(kBlock);
  std::string out;
  for (;;) {
    std::size_t n = 0;
    const Read got = blocks.next(block.data(), n);
    if (got != Read::Block) return {out, got};
    out.append(block.data(), n);
  }
}

// The second reading of a file changed after the first: equal bytes pass, and
// every change is found at its block with nothing of that block handed over.
TEST(CheckedBlocks, ALaterReadingGetsOnlyTheBlocksTheFirstRead) {
  std::string original;
  for (std::size_t i = 0; i < 3 * kBlock; ++i) original += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string first;
    std::string later;
    std::size_t handed;  // bytes of the later reading before it stops
    Read end;
  };
  std::string one_byte = original;
  one_byte[kBlock + 5] = '!';
  const std::vector<Case> cases = {
      {"unchanged", original, original, original.size(), Read::End},
      {"unchanged, a short last block", original + "tail", original + "tail", original.size() + 4, Read::End},
      {"empty", "", "", 0, Read::End},
      {"a byte in the second block", original, one_byte, kBlock, Read::Changed},
      {"a block appended", original, original + std::string(kBlock, 'z'), original.size(), Read::Changed},
      {"a byte appended", original, original + "z", original.size(), Read::Changed},
      {"grown within the last block", original + "ta", original + "tail", original.size(), Read::Changed},
      {"cut at a block's end", original, original.substr(0, 2 * kBlock), 2 * kBlock, Read::Changed},
      {"cut inside a block", original, original.substr(0, 2 * kBlock + 9), 2 * kBlock, Read::Changed},
      {"emptied", original, "", 0, Read::Changed},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "file";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.first;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CheckedBlocks blocks(fd);
    const auto [first, first_end] = read_all(blocks);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(first_end, Read::End);
    // Written in place through another descriptor, as another process would.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.later;
    for (int reading = 0; reading < 2; ++reading) {
      blocks.rewind();
      const auto [later, later_end] = read_all(blocks);
      EXPECT_EQ(later, c.later.substr(0, c.handed));
      EXPECT_EQ(later_end, c.end);
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore
