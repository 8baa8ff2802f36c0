// UTC timestamps of the catalogue: written as RFC 3339 with "+00:00" and the fewest
// of 3, 6 or 9 fraction digits (none for whole seconds); read with "T" or a blank,
// an optional fraction and an optional offset (none means UTC).
//
// Thread safety: stateless. Errors: parse_timestamp answers nullopt on bad text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelin::domain {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();
/// "2025-03-01T09:30:00.123456+00:00"; `separator` is 'T' or ' '.
std::string format_timestamp(Timestamp t, char separator = 'T');
std::optional<Timestamp> parse_timestamp(std::string_view text);

}  // namespace quorvelin::domain
