// Pure text functions of the Redis provider: console tokenising and white-space
// splitting, Unicode upper-casing, UTF-8 checks, display truncation, number texts
// and the readers of database names and counts. None fails unless it says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::providers::redis {

namespace redis_query {
/// Console arguments: white space separates, a single- or double-quoted run keeps
/// everything up to the same quote (no escapes) and joins the text around it.
std::vector<std::string> tokenize(std::string_view line);
}  // namespace redis_query

namespace text {
/// Words separated by Unicode white space; quotes mean nothing.
std::vector<std::string> split_whitespace(std::string_view line);
/// Full Unicode upper-casing (root locale); invalid UTF-8 becomes U+FFFD.
std::string upper(std::string_view s);
bool is_utf8(std::string_view s);
/// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
std::string base64(std::string_view bytes);

/// Shortest round-trip decimal, never in exponent form; "NaN", "inf", "-inf".
std::string plain_double(double v);
/// Shortest round-trip decimal with ".0" after whole numbers and exponent form
/// below 1e-4 or from 1e16 on ("2.0", "1e21", "1e-7"); "NaN", "inf", "-inf".
std::string score_text(double v);

/// Optional "+", then digits, fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint8_t> parse_u8(std::string_view s);
/// Optional "+" or "-", then digits, fitting 32 / 64 bits.
std::optional<std::int32_t> parse_i32(std::string_view s);
std::optional<std::int64_t> parse_i64(std::string_view s);
/// A count word of the pseudo-commands: parse_u64, or 100 when it does not read.
std::uint64_t read_count(std::string_view s);
/// "db3" -> "3" (only when longer than one byte and starting with "db").
std::string_view strip_db_prefix(std::string_view name);
}  // namespace text

namespace redis_helpers {
/// The text, or its first characters (a character straddling `limit` kept whole)
/// followed by "…[truncated, K of N bytes]".
std::string truncate_text(std::string text, std::size_t limit);
}  // namespace redis_helpers

}  // namespace quorvelin::providers::redis
