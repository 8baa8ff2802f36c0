/*
 * Builds the escaped strings, durations and hex numbers used in messages, with duration_text
 * choosing the largest unit the value reaches and leaving the decimal part to with_fraction.
 */
#include "detail/debug.h"

#include <cstdio>

namespace quorvelin::tds::detail {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Reading each byte as unsigned keeps values of 0x80 and above from going negative and matching
  // the control range, so UTF-8 text passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
// Whole units plus a fraction with trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, std::uint64_t unit, const char* suffix) {
  std::string out = std::to_string(whole);
  if (frac) {
    std::string digits;
    // Digits come out highest first, keeping leading zeros: 1,050,000 ns has frac 50,000 and unit
    // 1,000,000, giving "050000", trimmed to "05" and shown as 1.05ms.
    for (std::uint64_t u = unit / 10; u > 0; u /= 10) {
      digits += static_cast<char>('0' + (frac / u) % 10);
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + suffix;
}
}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  // Negative durations are shown as 0ns; the clamp keeps the unsigned cast from producing a huge
  // number.
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000ULL) return with_fraction(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 1'000'000'000ULL, "s");
  if (ns >= 1'000'000ULL) return with_fraction(ns / 1'000'000ULL, ns % 1'000'000ULL, 1'000'000ULL, "ms");
  if (ns >= 1'000ULL) return with_fraction(ns / 1'000ULL, ns % 1'000ULL, 1'000ULL, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace quorvelin::tds::detail
