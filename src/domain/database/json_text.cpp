#include "domain/database/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "support/json/byte_scan.h"
#include "support/json/utf8.h"
#include "support/json/writer.h"

namespace quorvelin::domain {

std::string json_value_to_string(const nlohmann::ordered_json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string json_value_to_string(const CellView& cell) {
  switch (cell.type()) {
    case CellType::Null: return {};
    case CellType::Text:
    case CellType::RawJson: return std::string(cell.text());
    default: {
      std::string out;
      cell.write_json(out);
      return cell.type() == CellType::Bytes ? out.substr(1, out.size() - 2) : out;
    }
  }
}

}  // namespace quorvelin::domain

namespace quorvelin::domain::json_text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// Values with a short exact decimal form (counters, prices, halves) are the common
// doubles of a result, and the general shortest-digits search is the dearest part
// of writing them. For such a value the shortest text is found directly: the fewest
// decimals d for which the nearest integer m to |v|·10^d reads back as |v|. It is
// written only when it is the one text of that length that reads back (10^-d is wider
// than the value's ulp) and it lies well inside the value's rounding interval, where
// the general search cannot miss it; then both give the same digits, laid out below
// as the general writer lays them out for 1e-3 <= |v| < 1e15. Null otherwise.
char* short_decimal(char* out, double value) {
  double a = std::fabs(value);
  if (a == 0) {
    if (std::signbit(value)) *out++ = '-';
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  if (!(a >= 1e-3 && a < 1e15)) return nullptr;
  const double ulp = std::nextafter(a, HUGE_VAL) - a;
  for (std::size_t d = 0; d < std::size(kPowersOfTen); ++d) {
    const double scale = kPowersOfTen[d];
    const double m = std::nearbyint(a * scale);
    if (m >= kExactIntegers) return nullptr;
    if (m / scale != a) continue;
    if (ulp * scale >= 1 || std::fabs(std::fma(a, scale, -m)) > ulp * scale / 8) return nullptr;
    const auto digits = static_cast<std::uint64_t>(m);
    if (d > 0 && digits % 10 == 0) return nullptr;
    char text[24];
    const auto length = static_cast<std::size_t>(std::to_chars(text, text + sizeof text, digits).ptr - text);
    if (std::signbit(value)) *out++ = '-';
    if (d == 0) {
      std::memcpy(out, text, length);
      std::memcpy(out + length, ".0", 2);
      return out + length + 2;
    }
    if (length > d) {
      const std::size_t whole = length - d;
      std::memcpy(out, text, whole);
      out[whole] = '.';
      std::memcpy(out + whole + 1, text + whole, d);
      return out + length + 1;
    }
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', d - length);
    std::memcpy(out + (d - length), text, length);
    return out + d;
  }
  return nullptr;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  namespace scan = support::json::byte_scan;
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    i += scan::plain_prefix(text.data() + i, text.size() - i);
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    if (c < 0x80) {
      support::json::append_escape(out, c);
      ++i;
    } else {
      std::size_t consumed = 0;
      if (std::size_t length = support::json::utf8_sequence(text, i, consumed)) {
        out.append(text.data() + i, length);
        i += length;
      } else {
        out += kReplacement;
        i += consumed;
      }
    }
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buffer{};
  char* end = short_decimal(buffer.data(), value);
  if (end == nullptr) end = ::nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), end);
}

void append_int64(std::string& out, std::int64_t value) {
  std::array<char, 24> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), end);
}

void append_uint64(std::string& out, std::uint64_t value) {
  std::array<char, 24> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), end);
}

void append_base64_string(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('"');
  lib::base64::encode_into(out, bytes);
  out.push_back('"');
}

}  // namespace quorvelin::domain::json_text
