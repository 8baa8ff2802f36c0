// Address space for a long answer's text before it is written. Only the pages
// written become resident, and the text never moves while it grows: grown by
// doubling, the old and the new copy stood together at up to three times the
// answer. A longer text grows on from there.
//
// Under AddressSanitizer, whose allocator marks every byte of a block when it is
// freed, the text is given no such space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#if !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorvelin::support::json {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kAnswerSpace = 0;
#else
inline constexpr std::size_t kAnswerSpace = std::size_t{128} << 20;
#endif

/// Reserves kAnswerSpace for `text`; where the kernel will not promise that much
/// the text keeps what it has and grows as it goes.
inline void reserve_answer_space(std::string& text) noexcept {
  if (kAnswerSpace == 0 || text.capacity() >= kAnswerSpace) return;
  try {
    text.reserve(kAnswerSpace);
  } catch (const std::bad_alloc&) {
    // Grown as it goes.
  }
}

/// Hands the kernel back the whole pages of `text`'s bytes [from, to), which the
/// caller will never read again: they read as zeros afterwards. Only for a text
/// in its own address space (reserve_answer_space); any other is left as it is.
/// Where the next call may start: `to`'s page, or `from` when nothing was given.
inline std::size_t release_read_pages(std::string& text, std::size_t from, std::size_t to) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
  if (kAnswerSpace == 0 || text.capacity() < kAnswerSpace || to > text.size() || from >= to) return from;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(text.data());
  const auto begin = (base + from + page - 1) / page * page;
  const auto end = (base + to) / page * page;
  if (begin >= end) return from;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  return end - base;
#else
  (void)text;
  (void)to;
  return from;
#endif
}

}  // namespace quorvelin::support::json
