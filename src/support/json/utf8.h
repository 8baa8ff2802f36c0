// Well-formed UTF-8, by the one rule every text check here uses: no overlong
// forms, no surrogates, no code points past U+10FFFF, no cut sequences.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvelin::support::json {

/// The length of the well-formed UTF-8 sequence starting at `s[i]`, a byte of 0x80 or
/// more, or 0 when it is not one; `consumed` is then the number of bytes one
/// replacement character stands for (the lead byte and the continuation bytes that
/// were still acceptable), so the byte that broke the sequence is read again as the
/// start of the next one.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) break;
  }
  if (k > need) return need + 1;
  consumed = k;
  return 0;
}

/// The length of the well-formed UTF-8 sequence starting at `s[i]` (1 for an ASCII
/// byte), or 0 when it is not one. The JSON library's decoder refuses the same bytes:
/// what dump_strict keeps, dump() keeps. Inline: the writers call it once a sequence.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  std::size_t consumed = 0;
  return utf8_sequence(s, i, consumed);
}

/// True when all of `s` is well-formed UTF-8. Runs of ASCII are passed a word at a time.
bool is_valid_utf8(std::string_view s);

}  // namespace quorvelin::support::json
