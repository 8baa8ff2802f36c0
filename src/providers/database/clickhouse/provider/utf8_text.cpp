#include "providers/database/clickhouse/provider/utf8_text.h"

#include <cstdint>

namespace quorvelin::providers::clickhouse {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // One replacement per maximal invalid prefix: skip continuation bytes.
      ++i;
      while (i < n && (s[i] & 0xC0) == 0x80 && len != 0) ++i;
    }
  }
  return out;
}

namespace {

// The length of the well-formed character at `i`, or 0.
std::size_t char_length(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  if (len == 0 || i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

// U+10FF00 + b is F4 8F (BC + b / 64) (80 + b % 64).
bool mapped_at(const unsigned char* s, std::size_t n, std::size_t i) {
  return i + 4 <= n && s[i] == 0xF4 && s[i + 1] == 0x8F && s[i + 2] >= 0xBC && s[i + 2] <= 0xBF &&
         (s[i + 3] & 0xC0) == 0x80;
}

void append_mapped(std::string& out, unsigned char b) {
  out.push_back(static_cast<char>(0xF4));
  out.push_back(static_cast<char>(0x8F));
  out.push_back(static_cast<char>(0xBC + (b >> 6)));
  out.push_back(static_cast<char>(0x80 + (b & 0x3F)));
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = char_length(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> escape_raw_bytes(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Most answers are plain: nothing is copied until the first byte to map.
  for (; i < n; ++i) {
    if (s[i] == 0) break;
    if (s[i] < 0x80) continue;
    const std::size_t len = char_length(s, n, i);
    if (len == 0 || mapped_at(s, n, i)) break;
    i += len - 1;
  }
  if (i == n) return std::nullopt;
  std::string out(text.substr(0, i));
  out.reserve(n + 16);
  while (i < n) {
    if (s[i] == 0) {
      append_mapped(out, 0);
      ++i;
      continue;
    }
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(s[i++]));
      continue;
    }
    const std::size_t len = char_length(s, n, i);
    if (len != 0 && !mapped_at(s, n, i)) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    const std::size_t end = len == 0 ? i + 1 : i + len;
    for (; i < end; ++i) append_mapped(out, s[i]);
  }
  return out;
}

bool holds_raw_bytes(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = text.find('\xF4'); at != std::string_view::npos; at = text.find('\xF4', at + 1)) {
    if (mapped_at(s, text.size(), at)) return true;
  }
  return false;
}

std::string raw_bytes_of(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    if (mapped_at(s, n, i)) {
      out.push_back(static_cast<char>(((s[i + 2] - 0xBC) << 6) | (s[i + 3] & 0x3F)));
      i += 4;
    } else {
      out.push_back(static_cast<char>(s[i++]));
    }
  }
  return out;
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace quorvelin::providers::clickhouse
