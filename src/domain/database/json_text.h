// json_text: appends JSON scalars to a text buffer, byte for byte as the page has
// always received them from nlohmann-json's compact writer (`dump()` with UTF-8 kept
// and invalid UTF-8 replaced), without building a JSON tree first.
//
// Pure functions over a caller-owned buffer; safe from any thread; never throw
// (other than std::bad_alloc when the buffer grows).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvelin::domain::json_text {

/// `text` as a JSON string: quotes, the two-letter escapes for \b \t \n \f \r " and
/// \\, "\u00XX" for other control characters, every other valid UTF-8 sequence as it
/// is, and U+FFFD for each byte of invalid UTF-8 that cannot start or continue one.
void append_string(std::string& out, std::string_view text);

/// The shortest text that reads back as the same double ("2.5", "1.0", "1e+20");
/// NaN and the infinities are written as null.
void append_double(std::string& out, double value);

void append_int64(std::string& out, std::int64_t value);
void append_uint64(std::string& out, std::uint64_t value);

/// The standard Base64 of `bytes` as a JSON string.
void append_base64_string(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace quorvelin::domain::json_text
