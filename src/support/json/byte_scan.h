// Word-at-a-time scans over text bytes, for the loops that copy long runs of plain
// text (JSON strings written and read, UTF-8 checks): eight bytes are tested with a
// few integer operations, and only a word that holds a byte of interest is looked at
// byte by byte.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvelin::support::json::byte_scan {

namespace detail {
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
// Non-zero exactly when some byte of `word` is zero.
inline std::uint64_t has_zero(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }
// Non-zero exactly when some byte below 0x80 is below `n` (n <= 0x80).
inline std::uint64_t has_less(std::uint64_t word, std::uint8_t n) { return (word - kOnes * n) & ~word & kHighs; }

inline bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
}  // namespace detail

/// The number of leading bytes of [p, p + n) that a JSON string holds as they are:
/// 0x20 to 0x7F except the quote and the backslash.
inline std::size_t plain_prefix(const char* p, std::size_t n) {
  using namespace detail;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = load(p + i);
    if ((w & kHighs) | has_less(w, 0x20) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) break;
  }
  while (i < n && plain_byte(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

/// The number of leading ASCII bytes (below 0x80) of [p, p + n).
inline std::size_t ascii_prefix(const char* p, std::size_t n) {
  using namespace detail;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (load(p + i) & kHighs) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace quorvelin::support::json::byte_scan
