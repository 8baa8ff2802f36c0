// UTF-8 of the ClickHouse provider's server texts: bytes read as lossy UTF-8 and
// a cut that keeps whole characters. Pure; none throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelin::providers::clickhouse {

/// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
/// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// A String cell holds any bytes, and the server writes them into its JSON answers
// as they are; the JSON reader takes only UTF-8. Before reading, every byte that is
// not part of a well-formed character becomes the code point U+10FF00 + byte (and so
// does every byte of a real U+10FF00..U+10FFFF, so that the mapping stays one to
// one), and so does a NUL, which the reader would take for the end of the answer;
// after reading, a string is turned back into its bytes.

/// The answer with its raw bytes mapped as above; nothing when it holds none.
std::optional<std::string> escape_raw_bytes(std::string_view text);
/// Whether a string read from an escaped answer holds a mapped byte.
bool holds_raw_bytes(std::string_view text);
/// The bytes a string read from an escaped answer stands for.
std::string raw_bytes_of(std::string_view text);

/// At most `max_bytes` of `text`, cut at a UTF-8 character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace quorvelin::providers::clickhouse
