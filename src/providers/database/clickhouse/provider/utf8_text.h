// UTF-8 of the ClickHouse provider's server texts: bytes read as lossy UTF-8 and
// a cut that keeps whole characters. Pure; none throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelin::providers::clickhouse {

/// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
/// At most `max_bytes` of `text`, cut at a UTF-8 character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace quorvelin::providers::clickhouse
