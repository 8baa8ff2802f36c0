// UTF-8 helpers of the shell library: validation, character stepping, columns and
// the Unicode white space that surrounds a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelin::providers::mongodb::detail {

/// Length of the well-formed UTF-8 character at `pos`, or 0 when the bytes there
/// are not one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8_char_length(std::string_view text, std::size_t pos);

/// Offset of the first byte that does not start a well-formed character, or npos.
std::size_t first_invalid_utf8(std::string_view text);

/// Decodes the character at `pos` (which must be well formed); sets `length`.
char32_t utf8_decode(std::string_view text, std::size_t pos, std::size_t& length);

void utf8_append(std::string& out, char32_t code_point);

/// Line and column (both from 1, the column in characters) of a byte offset.
void line_and_column(std::string_view text, std::size_t offset, std::size_t& line,
                     std::size_t& column);

/// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quorvelin::providers::mongodb::detail
