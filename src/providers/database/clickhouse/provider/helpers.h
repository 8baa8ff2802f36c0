// Small text helpers of the ClickHouse provider. Pure; none throws.
#pragma once

#include <string>
#include <string_view>

namespace quorvelin::providers::clickhouse {

/// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
/// `%XX` (either case) becomes its byte unless among the last two characters;
/// everything else, "+" included, stays. The result is read as lossy UTF-8.
std::string percent_decode(std::string_view text);
/// Percent-encodes every byte outside the unreserved set.
std::string percent_encode(std::string_view text);
/// At most `max_bytes` of `text`, cut at a UTF-8 character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace quorvelin::providers::clickhouse
