// The two text forms of a UTC time in the saved-query and history tables and
// their JSON: "2025-03-01 14:05:09.123456+00:00" stored, "…T…+00:00" sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/events/timestamp.h"

namespace quorvelin::domain {

/// Date, space, time, the fraction of 3, 6 or 9 digits when not zero, "+00:00".
std::string stored_time(UtcTime time);
/// The same with "T" between date and time.
std::string json_time(UtcTime time);
/// Reads the stored form, also with "T", without an offset (UTC), with "Z" (rows
/// written before the stored form was fixed) or with another "±HH:MM" offset.
std::optional<UtcTime> parse_stored_time(std::string_view text);

/// True when nothing but Unicode white space is left after trimming.
bool blank_after_trim(std::string_view text);

}  // namespace quorvelin::domain
