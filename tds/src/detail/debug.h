// Small text helpers for the debug renderings and messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelin::tds::detail {

/// Text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);
/// A duration in the short form of messages: 10s, 1.5s, 250ms, 10µs, 5ns.
std::string duration_text(std::chrono::nanoseconds d);
/// Lowercase hexadecimal without prefix or leading zeros.
std::string hex(std::uint64_t v);

}  // namespace quorvelin::tds::detail
