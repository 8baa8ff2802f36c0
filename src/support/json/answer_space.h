// Address space for a long answer's text before it is written. Only the pages
// written become resident, and the text never moves while it grows: grown by
// doubling, the old and the new copy stood together at up to three times the
// answer. A longer text grows on from there.
//
// Under AddressSanitizer, whose allocator marks every byte of a block when it is
// freed, the text is given no such space.
#pragma once

#include <cstddef>
#include <new>
#include <string>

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

}  // namespace quorvelin::support::json
