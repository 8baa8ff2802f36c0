#include "providers/database/mongodb/command/detail/utf8.h"

namespace quorvelin::providers::mongodb::detail {

std::size_t utf8_char_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > text.size()) return 0;
  char32_t cp = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len = utf8_char_length(text, pos);
    if (len == 0) return pos;
    pos += len;
  }
  return std::string_view::npos;
}

char32_t utf8_decode(std::string_view text, std::size_t pos, std::size_t& length) {
  length = utf8_char_length(text, pos);
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (length <= 1) {
    length = 1;
    return c;
  }
  char32_t cp = c & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (text[pos + i] & 0x3F);
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void line_and_column(std::string_view text, std::size_t offset, std::size_t& line,
                     std::size_t& column) {
  line = 1;
  column = 1;
  std::size_t pos = 0;
  while (pos < offset && pos < text.size()) {
    if (text[pos] == '\n') {
      ++line;
      column = 1;
      ++pos;
      continue;
    }
    std::size_t len = utf8_char_length(text, pos);
    pos += len == 0 ? 1 : len;
    ++column;
  }
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = utf8_char_length(text, begin);
    if (len == 0) break;
    std::size_t l;
    if (!is_unicode_space(utf8_decode(text, begin, l))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t len = utf8_char_length(text, start);
    if (len == 0 || start + len != end) break;
    std::size_t l;
    if (!is_unicode_space(utf8_decode(text, start, l))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorvelin::providers::mongodb::detail
