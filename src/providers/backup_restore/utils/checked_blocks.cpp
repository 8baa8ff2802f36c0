/*
 * Cuts a file into fixed blocks and hashes each, so a repeated pass can be held against the first.
 * Until the first rewind, next() appends digests; from then on it compares with them, and the
 * position moves on only after a match.
 */
#include "providers/backup_restore/utils/checked_blocks.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvelin::providers::backup_restore {

void CheckedBlocks::read_block(std::uint64_t index, char* out, std::size_t& n, Digest& digest) const {
  n = 0;
  const auto offset = static_cast<off_t>(index * kBlock);
  // pread may return less than asked. Filling the block keeps its bounds the same in each pass,
  // without which equal bytes could hash differently.
  while (n < kBlock) {
    const ssize_t got = ::pread(fd_, out + n, kBlock - n, offset + static_cast<off_t>(n));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category());
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  if (n == 0) return;
  unsigned int length = 0;
  if (EVP_Digest(out, n, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size()) {
    throw std::system_error(ENOMEM, std::generic_category());
  }
}

CheckedBlocks::Read CheckedBlocks::next(char* out, std::size_t& n) {
  Digest digest{};
  read_block(at_, out, n, digest);
  if (n == 0) {
    // The end: a later reading must find it where the first one did.
    if (!noting_ && at_ != digests_.size()) return Read::Changed;
    return Read::End;
  }
  if (noting_) {
    digests_.push_back(digest);
  } else if (at_ >= digests_.size() || digests_[at_] != digest) {
    return Read::Changed;
  }
  ++at_;
  return Read::Block;
}

void CheckedBlocks::rewind() {
  noting_ = false;
  at_ = 0;
}

}  // namespace quorvelin::providers::backup_restore
