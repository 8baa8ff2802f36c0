/*
 * Splits command lines, changes case, checks and repairs UTF-8, encodes Base64, and parses and
 * formats numbers. The character work rests on utf8_at: its callers advance by the length it
 * returns and take 0 as the sign of an invalid byte. parse_int does the same service for the
 * number parsers, which differ in width and in whether a minus is allowed. No call leaves state
 * behind for another.
 */
#include "providers/database/redis/provider/text.h"

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <memory>

namespace quorvelin::providers::redis {
namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 * 64 + 0x29 is U+00E9.
    cp = (cp << 6) | (c & 0x3F);
  }
  // The minimum rejects overlong forms such as C0 80, which spells 0 in two bytes. Surrogates and
  // values above U+10FFFF are invalid as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Accepts an optional sign and digits, nothing else: "+5" gives 5, while "5 ", "+" and, for 8
// bits, "300" give nullopt. The plus is removed because std::from_chars does not take one.
template <typename T>
std::optional<T> parse_int(std::string_view s, bool allow_minus) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  bool negative = false;
  if (digits[0] == '+' || (allow_minus && digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  // The minus goes back before the conversion because the smallest signed value has no positive
  // counterpart in its type.
  std::string buf = negative ? "-" + std::string(digits) : std::string(digits);
  auto [end, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc() || end != buf.data() + buf.size()) return std::nullopt;
  return value;
}

std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

// Quotes group text and are dropped, and a quoted part joins its neighbours: a"b c"d gives the one
// token ab cd. A backslash has no special meaning, and an unclosed quote runs to the end of the
// line.
std::vector<std::string> redis_query::tokenize(std::string_view line) {
  std::vector<std::string> out;
  std::string token;
  char quote = 0;
  for (std::size_t i = 0; i < line.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_at(line, i, cp);
    if (len == 0) len = 1, cp = 0xFFFD;  // a stray byte is kept as it is
    if (quote) {
      if (len == 1 && line[i] == quote) {
        quote = 0;
      } else {
        token.append(line.substr(i, len));
      }
    } else if (is_white_space(cp) && !(len == 1 && cp == 0xFFFD)) {
      if (!token.empty()) out.push_back(std::move(token));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      token.clear();
    } else if (len == 1 && (line[i] == '"' || line[i] == '\'')) {
      quote = line[i];
    } else {
      token.append(line.substr(i, len));
    }
    i += len;
  }
  if (!token.empty()) out.push_back(std::move(token));
  return out;
}

namespace text {

// Unlike tokenize, quotes are ordinary characters here. Invalid bytes stay in their word
// unchanged.
std::vector<std::string> split_whitespace(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < line.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_at(line, i, cp);
    const bool space = len != 0 && is_white_space(cp);
    if (len == 0) len = 1;
    if (space) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(line.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string upper(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  const std::string valid = lossy_utf8(s);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return valid;
  // Upper case can need more bytes: U+0390 takes two, its upper form six. If the buffer is still
  // too small, ICU returns the needed length and the call is repeated with it.
  std::string out(valid.size() * 3 + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                   static_cast<int32_t>(valid.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToUpper(map.get(), out.data(), n, valid.data(), static_cast<int32_t>(valid.size()), &status);
  }
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = utf8_at(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Replaces byte by byte, so a sequence cut short, such as E2 82, gives two replacement characters.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = utf8_at(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One left-over byte gives two characters and "==", two give three and "=": FF FE becomes
  // "//4=".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string plain_double(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  // The longest fixed form of a double stays below 350 characters, so the conversion cannot run
  // out of room.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, end);
}

// Zero and magnitudes from 1e-4 to below 1e16 are written in full with at least one decimal, so 3
// gives "3.0". Others get an exponent.
std::string score_text(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  const double mag = std::fabs(v);
  char buf[512];
  if (mag != 0 && (mag < 1e-4 || mag >= 1e16)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, end);  // "1.5e+21", "1e-07"
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    // Going through an integer drops the plus sign and leading zeros: "1e-07" becomes "1e-7" and
    // "1.5e+21" becomes "1.5e21".
    const int exponent = std::stoi(s.substr(e + 1));
    return mantissa + "e" + std::to_string(exponent);
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, end);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_int<std::uint64_t>(s, false); }
std::optional<std::uint8_t> parse_u8(std::string_view s) { return parse_int<std::uint8_t>(s, false); }
std::optional<std::int32_t> parse_i32(std::string_view s) { return parse_int<std::int32_t>(s, true); }
std::optional<std::int64_t> parse_i64(std::string_view s) { return parse_int<std::int64_t>(s, true); }

std::uint64_t read_count(std::string_view s) { return parse_u64(s).value_or(100); }

// "db3" gives "3", and a name without the prefix is returned as it is. The result points into the
// caller's text.
std::string_view strip_db_prefix(std::string_view name) {
  if (name.size() > 1 && name.starts_with("db")) name.remove_prefix(2);
  return name;
}

}  // namespace text

// Cuts on a character boundary, so the kept part can pass the limit by up to three bytes. With
// limit 100 and a two-byte character at byte 99, 101 bytes are kept, and a 150-byte text ends in
// "101 of 150 bytes".
std::string redis_helpers::truncate_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t kept = 0;
  if (limit > 0) {
    // The last character that begins before byte `limit`: step back to its lead byte.
    std::size_t start = limit - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t len = utf8_at(text, start, cp);
    if (len == 0) len = 1;
    kept = std::min(text.size(), start + len);
  }
  // The last kept character may reach the end of the text, and then nothing was cut and no marker
  // is added.
  if (kept >= text.size()) return text;
  const std::size_t full = text.size();
  text.resize(kept);
  text += "\xE2\x80\xA6[truncated, " + std::to_string(kept) + " of " + std::to_string(full) + " bytes]";
  return text;
}

}  // namespace quorvelin::providers::redis
