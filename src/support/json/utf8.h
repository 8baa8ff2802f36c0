// Well-formed UTF-8, by the one rule every text check here uses: no overlong
// forms, no surrogates, no code points past U+10FFFF, no cut sequences.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvelin::support::json {

/// The length of the well-formed UTF-8 sequence starting at `s[i]` (1 for an ASCII
/// byte), or 0 when it is not one. The JSON library's decoder refuses the same bytes:
/// what dump_strict keeps, dump() keeps. Inline: the writers call it once a sequence.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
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
    return 0;
  }
  if (i + need >= s.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
  }
  return need + 1;
}

/// True when all of `s` is well-formed UTF-8. Runs of ASCII are passed a word at a time.
bool is_valid_utf8(std::string_view s);

}  // namespace quorvelin::support::json
