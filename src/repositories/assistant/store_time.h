// Timestamps of the assistant's tables.
//
// Written as "2026-12-28 00:30:04.123+00:00": a blank between date and time, a
// fraction of 3, 6 or 9 digits only when it is not zero, and the UTC offset. Read
// from that form, from the same with "T" between date and time, and from either
// without an offset (taken as UTC, which covers SQLite's own datetime('now') text).
#pragma once

#include <string>
#include <string_view>

#include "domain/events/timestamp.h"

namespace quorvelin::repositories::assistant {

std::string format_store_time(domain::UtcTime time);

/// Throws AppError SYS_004 naming the text when it is none of the four forms.
domain::UtcTime parse_store_time(std::string_view text);

}  // namespace quorvelin::repositories::assistant
