// Well-formed UTF-8, by the one rule every text check here uses: no overlong
// forms, no surrogates, no code points past U+10FFFF, no cut sequences.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvelin::support::json {

/// The length of the well-formed UTF-8 sequence starting at `s[i]` (1 for an ASCII
/// byte), or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i);

/// True when all of `s` is well-formed UTF-8. Runs of ASCII are passed a word at a time.
bool is_valid_utf8(std::string_view s);

}  // namespace quorvelin::support::json
