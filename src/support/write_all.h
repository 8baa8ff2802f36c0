// Writing a whole buffer to a descriptor, for the files and pipes we fill.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <sys/types.h>

namespace quorvelin::support {

/// Writes all of `bytes` to `fd`, again after an interrupted or short write.
/// Answers 0, or the error number of the write that failed (ENOSPC for one
/// that took nothing). Thread-safe as write(2) is.
[[nodiscard]] int write_all(int fd, std::string_view bytes) noexcept;

/// The loop of `write_all` over any callable with write(2)'s contract
/// (`ssize_t(const char*, std::size_t)`, setting errno on -1).
template <class Write>
[[nodiscard]] int write_all_with(Write&& write, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = write(bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing and reports no error would loop for ever.
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace quorvelin::support
