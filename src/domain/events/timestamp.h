// RFC 3339 UTC text as the events write it: "Z" suffix, fraction only when not
// zero, with the fewest of 3, 6 or 9 digits that hold it exactly.
#pragma once

#include <chrono>
#include <string>

namespace quorvelin::domain {

using UtcTime = std::chrono::system_clock::time_point;

std::string rfc3339_utc(UtcTime time);

}  // namespace quorvelin::domain
