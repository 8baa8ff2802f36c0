// The bytes a restore's check read, kept as a SHA-256 digest per block of the
// file, so a later reading of the same open file hands on only blocks that are
// byte for byte the ones checked. A write into the file (through any link or
// descriptor) between or during the readings is found at the block it touched,
// before any byte of that block is used.
//
// Thread safety: one reading at a time; a reading may move to another thread
// between `rewind` calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvelin::providers::backup_restore {

class CheckedBlocks {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;
  enum class Read : std::uint8_t { Block, End, Changed };

  /// Reads `fd` by position (its offset is left alone); the caller keeps it open.
  explicit CheckedBlocks(int fd) : fd_(fd) {}

  /// The next block into `out` (at least kBlock bytes), its length in `n`:
  /// kBlock except for the file's last. The first reading notes each block;
  /// every later one answers Changed where a block (or the end) differs.
  /// Throws std::system_error when the file cannot be read.
  Read next(char* out, std::size_t& n);
  /// Starts the next reading at the file's first block. After the first
  /// reading, only a reading that went to the end may be compared with it.
  void rewind();
  /// Blocks read by the current reading.
  std::uint64_t blocks_read() const { return at_; }

  using Digest = std::array<unsigned char, 32>;
  /// For a first reading spread over threads: block `index` into `out` and its
  /// digest, its length in `n` (0 past the end), noting nothing. Safe from any
  /// thread. Throws as `next`.
  void read_block(std::uint64_t index, char* out, std::size_t& n, Digest& digest) const;
  /// Notes the digest of the first reading's next block, in the file's order.
  void note(const Digest& digest) {
    digests_.push_back(digest);
    ++at_;
  }

 private:
  int fd_;
  bool noting_ = true;
  std::uint64_t at_ = 0;
  std::vector<Digest> digests_;
};

}  // namespace quorvelin::providers::backup_restore
