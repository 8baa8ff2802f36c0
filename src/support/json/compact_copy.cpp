/*
 * Rewrites JSON text by recursive descent: value() looks at the next byte and hands over to
 * string(), number(), array(), object() or literal(), which append to out_ as they move pos_
 * forward. Brackets, commas and colons pass through take(), which also keeps depth_ and so bounds
 * the recursion. Positions in out_ are kept as offsets, because the text may move while it grows.
 * A refused take() consumes white space at most, but a failed string() or value() can leave half a
 * token written and depth_ and keys_ unrestored, so a walk is not resumed after one.
 */
#include "support/json/compact_copy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "support/json/array_text.h"
#include "support/json/byte_scan.h"
#include "support/json/utf8.h"
#include "support/json/writer.h"

namespace quorvelin::support::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; both cases count, so 'e' and 'E' are 14.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decoded character below 0x80, as dump() writes it.
void put_ascii(std::string& out, unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') {
    append_escape(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Expects a code point that is no surrogate, which escape() has already ruled out. 0xE9 becomes
// the bytes C3 A9, and 0x20AC becomes E2 82 AC.
void put_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    put_ascii(out, static_cast<unsigned char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

void CompactCopy::skip_space() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool CompactCopy::take(char c) {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != c) return false;
  if (c == '[' || c == '{') {
    // Tested before anything is written: with a limit of 128 the 129th open bracket is refused and
    // out_ stays as it was.
    if (depth_ >= max_depth_) return false;
    ++depth_;
  } else if (c == ']' || c == '}') {
    // depth_ counts open brackets without their kind; array() and object() do the pairing by
    // asking for the closing bracket that fits.
    --depth_;
  }
  ++pos_;
  out_.push_back(c);
  return true;
}

bool CompactCopy::finish() {
  skip_space();
  return pos_ == text_.size();
}

// On another name the string is already consumed and written, so a second key() cannot try an
// alternative. A caller that must choose between names calls string(), compares last_string() and
// then takes the colon.
bool CompactCopy::key(std::string_view name) { return string() && last_string() == name && take(':'); }

bool CompactCopy::boolean() {
  skip_space();
  return literal("true") || literal("false");
}

bool CompactCopy::literal(std::string_view word) {
  // substr() shortens at the end of the text, so a cut word compares unequal. What follows the
  // word is not looked at: "truex" passes here and the x is refused by the next step or by
  // finish().
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  out_ += word;
  return true;
}

bool CompactCopy::string() {
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '"') return false;
  ++pos_;
  out_.push_back('"');
  last_begin_ = out_.size();
  // Plain bytes and valid UTF-8 are written as they stand, a run at a time.
  std::size_t run = pos_;
  // `run` marks the first byte read but not yet appended. Plain bytes and UTF-8 sequences only
  // move pos_; the run is flushed at an escape or at the closing quote.
  for (;;) {
    pos_ += byte_scan::plain_prefix(text_.data() + pos_, text_.size() - pos_);
    if (pos_ >= text_.size()) return false;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text_, pos_);
      if (length == 0) return false;
      pos_ += length;
      continue;
    }
    if (c != '\\') return false;  // a control character the reader refuses
    // The run must go out before escape() appends the decoded character, or the two would change
    // places. It starts again behind the escape.
    out_.append(text_.data() + run, pos_ - run);
    if (!escape()) return false;
    run = pos_;
  }
  out_.append(text_.data() + run, pos_ - run);
  ++pos_;
  // Taken before the closing quote is appended, so last_string() leaves the quotes out.
  last_end_ = out_.size();
  out_.push_back('"');
  return true;
}

bool CompactCopy::hex4(unsigned& code) {
  // pos_ never passes the end of the text, so the subtraction cannot wrap.
  if (text_.size() - pos_ < 4) return false;
  code = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(text_[pos_ + k]);
    if (v < 0) return false;
    // For 00e9 the code goes 0, 0, 14, then 14 * 16 + 9 = 233, which is 0xE9.
    code = code * 16 + static_cast<unsigned>(v);
  }
  pos_ += 4;
  return true;
}

// Entered with pos_ on the backslash; on success pos_ stands behind the whole escape, both halves
// of a surrogate pair included.
bool CompactCopy::escape() {
  if (text_.size() - pos_ < 2) return false;
  const char e = text_[pos_ + 1];
  pos_ += 2;
  switch (e) {
    case '"': put_ascii(out_, '"'); return true;
    case '\\': put_ascii(out_, '\\'); return true;
    // Written as a bare slash, since put_ascii() escapes only controls, the quote and the
    // backslash.
    case '/': put_ascii(out_, '/'); return true;
    case 'b': put_ascii(out_, '\b'); return true;
    case 'f': put_ascii(out_, '\f'); return true;
    case 'n': put_ascii(out_, '\n'); return true;
    case 'r': put_ascii(out_, '\r'); return true;
    case 't': put_ascii(out_, '\t'); return true;
    case 'u': break;
    default: return false;
  }
  unsigned code = 0;
  if (!hex4(code)) return false;
  if (code >= 0xDC00 && code <= 0xDFFF) return false;
  if (code >= 0xD800 && code <= 0xDBFF) {
    // Only as the first half of a pair.
    if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
    pos_ += 2;
    unsigned low = 0;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    // Each half carries ten bits. For d83d de00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  put_utf8(out_, code);
  return true;
}

// The JSON grammar is checked by hand first, because from_chars alone would accept forms JSON
// forbids, such as "1." or "01".
bool CompactCopy::number() {
  const std::size_t begin = pos_;
  std::size_t i = pos_;
  const std::size_t n = text_.size();
  if (i < n && text_[i] == '-') ++i;
  // A leading zero ends the integer part: of "01" only the 0 is taken, and the 1 left over makes
  // the next step fail.
  if (i < n && text_[i] == '0') {
    ++i;
  } else if (i < n && is_digit(text_[i])) {
    while (i < n && is_digit(text_[i])) ++i;
  } else {
    return false;
  }
  bool integer = true;
  if (i < n && text_[i] == '.') {
    integer = false;
    if (++i >= n || !is_digit(text_[i])) return false;
    while (i < n && is_digit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    integer = false;
    if (++i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n || !is_digit(text_[i])) return false;
    while (i < n && is_digit(text_[i])) ++i;
  }
  pos_ = i;
  const char* first = text_.data() + begin;
  const char* last = text_.data() + i;
  if (integer) {
    // As the reader: 64-bit integers stay integers ("-0" among them, written "0");
    // a larger one is read as a double.
    char digits[24];
    std::from_chars_result read{};
    // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // they fit in `digits`.
    char* end = digits;
    if (*first == '-') {
      std::int64_t v = 0;
      read = std::from_chars(first, last, v);
      if (read.ec == std::errc{}) end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    } else {
      std::uint64_t v = 0;
      read = std::from_chars(first, last, v);
      if (read.ec == std::errc{}) end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    }
    if (read.ec == std::errc{}) {
      if (read.ptr != last) return false;
      out_.append(digits, end);
      return true;
    }
    // Only an integer too large for 64 bits goes on to be read as a double, as
    // 18446744073709551616 does.
    if (read.ec != std::errc::result_out_of_range) return false;
  }
  double v = 0;
  const auto read = std::from_chars(first, last, v);
  // from_chars reports overflow and underflow alike as out of range, so both 1e400 and 1e-400 are
  // left to the general path.
  if (read.ec != std::errc{} || read.ptr != last || !std::isfinite(v)) return false;
  append_dump(out_, Value(v));
  return true;
}

bool CompactCopy::array() {
  if (!take('[')) return false;
  // The empty array is settled here; after a comma a value is required, which is how "[1,]" fails.
  if (take(']')) return true;
  do {
    if (!value()) return false;
  } while (take(','));
  return take(']');
}

bool CompactCopy::object() {
  if (!take('{')) return false;
  if (take('}')) return true;
  // keys_ works as a stack shared by nested objects. An inner object pushes above `first` and cuts
  // back to its own start, so at the check below only this object's keys lie from `first` on.
  const std::size_t first = keys_.size();
  do {
    if (!string()) return false;
    keys_.emplace_back(last_begin_, last_end_ - last_begin_);
    if (!take(':') || !value()) return false;
  } while (take(','));
  const bool distinct = distinct_keys(first);
  keys_.resize(first);
  return distinct && take('}');
}

// Written forms are equal exactly when the keys read are: dump() writes each text
// one way.
bool CompactCopy::distinct_keys(std::size_t first) const {
  const std::size_t count = keys_.size() - first;
  auto text_of = [this](const std::pair<std::size_t, std::size_t>& k) {
    return std::string_view(out_).substr(k.first, k.second);
  };
  // Up to 16 keys are compared pairwise, at most 120 comparisons and no allocation; wider objects
  // are sorted so that equal keys become neighbours.
  static constexpr std::size_t kLinearLimit = 16;
  if (count <= kLinearLimit) {
    for (std::size_t a = first; a < keys_.size(); ++a) {
      for (std::size_t b = a + 1; b < keys_.size(); ++b) {
        if (text_of(keys_[a]) == text_of(keys_[b])) return false;
      }
    }
    return true;
  }
  // The views point into out_, which holds still because nothing is appended during this check.
  std::vector<std::string_view> sorted;
  sorted.reserve(count);
  for (std::size_t k = first; k < keys_.size(); ++k) sorted.push_back(text_of(keys_[k]));
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

bool CompactCopy::value() {
  skip_space();
  if (pos_ >= text_.size()) return false;
  switch (text_[pos_]) {
    case '"': return string();
    case '[': return array();
    case '{': return object();
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    // number() refuses a byte that is neither a minus nor a digit, so stray punctuation ends here
    // too.
    default: return number();
  }
}

}  // namespace quorvelin::support::json
