/*
 * Trims, splits, folds and checks UTF-8 text without any locale. All white-space handling rests on
 * one decoder, white_space_at, which the backward search, both trims and the search function call.
 * The functions that return string_view point into the caller's text, which must outlive the
 * result.
 */
#include "providers/database/utils/sql/sql_text.h"

#include <cstdint>

namespace quorvelin::providers::sql_text {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character starting at `pos`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return is_white_space(b) ? 1 : 0;
  // The highest white-space character, U+3000, takes three bytes, so four-byte leads count as no
  // white space, as do stray continuation bytes.
  std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
  if (len == 0 || pos + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte. For C2 A0 that is 2; shifting by six and adding 0x20
  // gives 0xA0, the no-break space.
  char32_t c = b & (len == 2 ? 0x1F : 0x0F);
  for (std::size_t i = 1; i < len; ++i) {
    auto cont = static_cast<unsigned char>(s[pos + i]);
    if ((cont & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cont & 0x3F);
  }
  return is_white_space(c) ? len : 0;
}

// Length of the white-space character ending just before `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // Steps back over at most three bytes, the longest white-space character, until it finds a byte
  // that can start one.
  for (int back = 0; back < 3 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      std::size_t len = white_space_at(s, start);
      // The character must end exactly at end: a space followed by a stray continuation byte
      // measures 1 where 2 is needed, so nothing is trimmed.
      return start + len == end ? len : 0;
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = white_space_at(text, pos);
    if (len == 0) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// There is always at least one part, and empty input gives one empty part. In "Decimal(10, 2),
// String" the first comma lies at depth 1, so the result is Decimal(10, 2) and String.
std::vector<std::string_view> split_type_arguments(std::string_view inner) {
  std::vector<std::string_view> parts;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (quote != 0) {
      if (c == '\\') {
        // Skips the escaped character, so a quote after a backslash does not end the quoted text.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '`' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(trim(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trim(inner.substr(start)));
  return parts;
}

std::pair<std::size_t, std::size_t> find_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    // Moving on by single bytes is fine inside longer characters, since a continuation byte never
    // decodes as white space.
    if (std::size_t len = white_space_at(text, pos); len > 0) return {pos, len};
  }
  return {std::string_view::npos, 0};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    // An empty search text would match at the same position forever, so it counts as not found and
    // the text comes back unchanged.
    std::size_t hit = from.empty() ? std::string_view::npos : text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Continues after the match, so inserted text is not searched again: replacing aa by b in aaa
    // gives ba.
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Accepts -12.50 and 7; refuses 1., .5, +1, 1e5 and empty text.
bool is_plain_decimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  ++i;
  return digits() && i == text.size();
}

}  // namespace quorvelin::providers::sql_text
