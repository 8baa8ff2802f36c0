#include "services/assistant/dialects/keyword_scan.h"

#include <unicode/uchar.h>

#include <array>
#include <cstring>

namespace quorvelin::services::assistant::dialects::keyword_scan {
namespace {

constexpr std::array<std::string_view, 26> kNotARead{
    "TRUNCATE", "DROP",   "ALTER",  "CREATE",  "GRANT",   "REVOKE",   "CALL",     "EXEC",    "EXECUTE",
    "COPY",     "VACUUM", "ATTACH", "DETACH",  "RENAME",  "LOCK",     "DO",       "LOAD",    "OUTFILE",
    "DUMPFILE", "KILL",   "SHUTDOWN", "OPTIMIZE", "REINDEX", "NOTIFY", "LISTEN", "NEXTVAL"};
constexpr std::array<std::string_view, 6> kWrite{"INSERT", "UPDATE", "DELETE", "MERGE", "UPSERT", "REPLACE"};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every listed word is short; anything longer cannot be one, so it is never copied.
constexpr std::size_t kLongestListed = 8;

// Words the checks look at besides the two lists: the pairs NEXT VALUE, FOR SHARE, KEY SHARE.
constexpr std::array<std::string_view, 5> kPairWords{"NEXT", "VALUE", "FOR", "KEY", "SHARE"};

template <std::size_t N>
constexpr bool all_short(const std::array<std::string_view, N>& list) {
  for (auto w : list) {
    if (w.empty() || w.size() > kLongestListed || w.front() < 'A' || w.front() > 'Z') return false;
  }
  return true;
}
static_assert(all_short(kNotARead) && all_short(kWrite) && all_short(kPairWords),
              "a listed word does not fit the upper-case buffer");

// By length and first letter: whether any word the checks compare against has that
// shape. Most words of a statement (names, numbers) are rejected here without a copy.
using ShapeTable = std::array<std::array<bool, 26>, kLongestListed + 1>;
template <std::size_t N>
constexpr void mark(ShapeTable& t, const std::array<std::string_view, N>& list) {
  for (auto w : list) t[w.size()][static_cast<std::size_t>(w.front() - 'A')] = true;
}
constexpr ShapeTable kShapes = [] {
  ShapeTable t{};
  mark(t, kNotARead);
  mark(t, kWrite);
  mark(t, kPairWords);
  return t;
}();

// The word upper-cased in a small buffer, or empty when its shape matches no word
// the checks compare against.
struct UpperWord {
  char buf[kLongestListed];
  std::size_t n = 0;
  explicit UpperWord(std::string_view s) {
    if (s.empty() || s.size() > kLongestListed) return;
    char first = static_cast<char>(s.front() & ~0x20);
    if (first < 'A' || first > 'Z' || !kShapes[s.size()][static_cast<std::size_t>(first - 'A')]) return;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    n = s.size();
  }
  std::string_view view() const { return {buf, n}; }
};

template <std::size_t N>
bool listed(std::string_view upper, const std::array<std::string_view, N>& list) {
  if (upper.empty()) return false;
  for (auto w : list) {
    if (w.size() == upper.size() && w.front() == upper.front() && w == upper) return true;
  }
  return false;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The scan reads characters through one of two sources with the same interface: the
// bytes themselves when the text is ASCII (the usual case, and no copy), or the
// decoded characters otherwise. Both give the same characters and offsets.
struct AsciiSource {
  std::string_view text;
  std::size_t size() const { return text.size(); }
  char32_t cp(std::size_t i) const { return static_cast<unsigned char>(text[i]); }
  std::size_t offset(std::size_t i) const { return i; }
};

struct DecodedSource {
  std::vector<Char> chars;
  std::size_t size() const { return chars.size(); }
  char32_t cp(std::size_t i) const { return chars[i].cp; }
  std::size_t offset(std::size_t i) const { return chars[i].offset; }
};

constexpr std::array<bool, 128> kAsciiWord = [] {
  std::array<bool, 128> t{};
  for (char32_t c = 0; c < 128; ++c) {
    t[c] = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_' ||
           c == U'$';
  }
  return t;
}();

bool word_char(char32_t c) { return c < 0x80 ? kAsciiWord[c] : is_word_char(c); }

bool white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D);
  return is_white_space(c);
}

bool is_tag_char(char32_t c) { return c != U'$' && word_char(c); }

template <typename Source>
class Scanner {
 public:
  Scanner(std::string_view text, Source source, bool backslash_escapes, domain::SqlDialect dialect, bool* versioned)
      : text_(text), src_(std::move(source)), backslash_(backslash_escapes), dialect_(dialect), versioned_(versioned) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    tokens.reserve(src_.size() / 8 + 8);
    std::size_t i = 0;
    const std::size_t n = src_.size();
    while (i < n) {
      char32_t c = at(i);
      // Blanks and words first: neither can start a literal, a comment or a dollar
      // quote, so testing them early changes nothing but the cost.
      if (c == U' ' || c == U'\n' || c == U'\t' || c == U'\r') {
        ++i;
        continue;
      }
      if (c != U'$' && word_char(c)) {
        i = word(tokens, i);
        continue;
      }
      if (c == U'\'' || c == U'"' || c == U'`') {
        i = skip_quoted(i);
      } else if (c == U'[') {
        std::size_t j = i + 1;
        while (j < n && at(j) != U']') ++j;
        i = j < n ? j + 1 : n;
      } else if (line_comment_at(i)) {
        i = skip_line(i);
      } else if (c == U'/' && at(i + 1) == U'*') {
        if (std::size_t marker = code_comment_marker(i)) {
          i += marker;
          if (versioned_at(i)) *versioned_ = true;
        } else {
          i = skip_block(i);
        }
      } else if (c == U'$' && (i == 0 || !word_char(at(i - 1)))) {
        i = skip_dollar(i);
      } else if (word_char(c)) {
        i = word(tokens, i);
      } else {
        ++i;
      }
    }
    return tokens;
  }

 private:
  // The longest run of word characters from i, as one token; returns its end.
  std::size_t word(std::vector<Token>& tokens, std::size_t i) const {
    const std::size_t n = src_.size();
    std::size_t j = i;
    while (j < n && word_char(src_.cp(j))) ++j;
    std::size_t begin = src_.offset(i);
    std::size_t end = j < n ? src_.offset(j) : text_.size();
    tokens.push_back({text_.substr(begin, end - begin), paren_follows(j)});
    return j;
  }

  char32_t at(std::size_t i) const { return i < src_.size() ? src_.cp(i) : U'\0'; }
  bool has(std::size_t i) const { return i < src_.size(); }

  bool line_comment_at(std::size_t i) const {
    char32_t c = at(i);
    bool hash_comments = dialect_ == domain::SqlDialect::MySql || dialect_ == domain::SqlDialect::ClickHouse;
    if (c == U'#') return hash_comments;
    if (c != U'-' || at(i + 1) != U'-') return false;
    if (dialect_ != domain::SqlDialect::MySql) return true;
    // MySQL reads 1--1 as arithmetic: "--" comments only before blank or control.
    if (!has(i + 2)) return true;
    char32_t next = at(i + 2);
    return next == U' ' || next < 0x20 || next == 0x7f;
  }

  std::size_t skip_quoted(std::size_t i) const {
    const char32_t quote = at(i);
    // ClickHouse reads backslash escapes inside quoted names as well.
    const bool escapes = backslash_ && (quote != U'`' || dialect_ == domain::SqlDialect::ClickHouse);
    std::size_t j = i + 1;
    while (has(j)) {
      char32_t d = at(j);
      if (escapes && d == U'\\') {
        j += 2;
      } else if (d == quote) {
        if (at(j + 1) == quote && has(j + 1)) {
          j += 2;
        } else {
          return j + 1;
        }
      } else {
        ++j;
      }
    }
    return src_.size();
  }

  // Leaves the position on the line feed, which is then read as ordinary text.
  std::size_t skip_line(std::size_t i) const {
    while (has(i) && at(i) != U'\n') ++i;
    return i;
  }

  // Comments whose contents the server runs: optimizer hints and, in MySQL,
  // /*! ... */ and MariaDB's /*M! ... */. The length of the opening, or 0.
  std::size_t code_comment_marker(std::size_t i) const {
    if (at(i + 2) == U'+' || at(i + 2) == U'!') return 3;
    if (dialect_ == domain::SqlDialect::MySql && at(i + 2) == U'M' && at(i + 3) == U'!') return 4;
    return 0;
  }

  // A version after the opening, or the MariaDB-only form, makes whether it runs
  // depend on the server.
  bool versioned_at(std::size_t after_marker) const {
    if (dialect_ != domain::SqlDialect::MySql) return false;
    std::size_t opening = at(after_marker - 2) == U'M' ? after_marker - 4 : after_marker - 3;
    if (at(opening + 2) == U'+') return false;
    return at(opening + 2) == U'M' || is_ascii_digit(at(after_marker));
  }

  // A "*/" closes only when it starts two characters past the "/", so "/*/" stays
  // open. Comments never nest here: the parser reads them nested where the engine
  // does, so the two readings together cover both.
  std::size_t skip_block(std::size_t i) const {
    for (std::size_t k = i + 2; k + 1 < src_.size(); ++k) {
      if (at(k) == U'*' && at(k + 1) == U'/') return k + 2;
    }
    return src_.size();
  }

  std::size_t skip_dollar(std::size_t i) const {
    if (!has(i + 1) || is_ascii_digit(at(i + 1))) return i + 1;
    std::size_t j = i + 1;
    while (has(j) && is_tag_char(at(j))) ++j;
    if (!has(j) || at(j) != U'$') return i + 1;
    const std::size_t delim_len = j - i + 1;
    for (std::size_t k = j + 1; k + delim_len <= src_.size(); ++k) {
      bool same = true;
      for (std::size_t m = 0; m < delim_len && same; ++m) same = at(k + m) == at(i + m);
      if (same) return k + delim_len;
    }
    return src_.size();
  }

  bool paren_follows(std::size_t j) const {
    while (has(j)) {
      char32_t c = at(j);
      if (white_space(c)) {
        ++j;
      } else if (c == U'/' && at(j + 1) == U'*') {
        // The contents may run or not: a "(" that opens them, or that follows them,
        // both make a call.
        if (std::size_t marker = code_comment_marker(j)) {
          std::size_t k = j + marker;
          while (has(k) && is_ascii_digit(at(k))) ++k;
          while (has(k) && white_space(at(k))) ++k;
          if (at(k) == U'(') return true;
        }
        j = skip_block(j);
      } else if (c == U'*' && at(j + 1) == U'/') {
        j += 2;  // the end of a comment whose contents are code
      } else if (line_comment_at(j)) {
        j = skip_line(j);
      } else {
        return c == U'(';
      }
    }
    return false;
  }

  std::string_view text_;
  Source src_;
  bool backslash_;
  domain::SqlDialect dialect_;
  bool* versioned_;
};

// Where the first byte at or after i that is not ASCII is, eight bytes at a time.
std::size_t ascii_prefix(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & kHigh) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool is_ascii(std::string_view text) { return ascii_prefix(text, 0) == text.size(); }

}  // namespace

std::string sequence_advance_reason() { return "'NEXT VALUE FOR' advances a sequence. Blocked."; }
std::string not_a_read_reason(std::string_view word) { return "'" + ascii_upper(word) + "' is not a read. Blocked."; }
std::string write_keyword_reason(std::string_view word) {
  return "'" + ascii_upper(word) +
         "' writes or locks rows. Propose as text - the user will confirm and run it via the UI.";
}
std::string shared_lock_reason() { return "A locking read (FOR SHARE) holds row locks. Propose as text instead."; }

std::vector<Token> tokenize(std::string_view text, bool backslash_escapes, domain::SqlDialect dialect,
                            bool* server_dependent) {
  bool ignored = false;
  bool* versioned = server_dependent ? server_dependent : &ignored;
  if (is_ascii(text)) return Scanner<AsciiSource>(text, AsciiSource{text}, backslash_escapes, dialect, versioned).run();
  return Scanner<DecodedSource>(text, DecodedSource{decode_utf8(text)}, backslash_escapes, dialect, versioned).run();
}

std::string server_dependent_reason() {
  return "A versioned or MariaDB-only executable comment (/*!NNNNN ... */, /*M! ... */) runs or not depending on "
         "the server. Propose as text - the user will confirm and run it via the UI.";
}

StatementVerdict check_locking_and_sequences(const std::vector<Token>& tokens, BlockedPredicate is_blocked) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    UpperWord upper(t.text);
    if (upper.view() == "VALUE" && i > 0 && UpperWord(tokens[i - 1].text).view() == "NEXT") {
      return StatementVerdict::blocked(sequence_advance_reason());
    }
    if (t.followed_by_paren && is_blocked(t.text)) {
      return StatementVerdict::blocked("Function '" + ascii_lower(t.text) +
                                       "' has side effects or reaches the server. Blocked.");
    }
    // SHOW CREATE TABLE t shows the definition; it creates nothing.
    bool shown = upper.view() == "CREATE" && i > 0 && ascii_upper(tokens[i - 1].text) == "SHOW";
    if (!shown && listed(upper.view(), kNotARead)) return StatementVerdict::blocked(not_a_read_reason(t.text));
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    UpperWord upper(t.text);
    if (listed(upper.view(), kWrite)) {
      bool harmless_call = (upper.view() == "INSERT" || upper.view() == "REPLACE") && t.followed_by_paren;
      if (!harmless_call) return StatementVerdict::propose(write_keyword_reason(t.text));
    }
    if (upper.view() == "SHARE" && i > 0) {
      UpperWord prev(tokens[i - 1].text);
      if (prev.view() == "FOR" || prev.view() == "KEY") return StatementVerdict::propose(shared_lock_reason());
    }
  }
  return StatementVerdict::read();
}

// ---- Unicode helpers

std::vector<Char> decode_utf8(std::string_view text, bool* valid) {
  std::vector<Char> out;
  out.reserve(text.size());
  bool ok = true;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    unsigned char b = byte(i);
    std::size_t len = 0;
    char32_t cp = 0, min = 0;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    bool good = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; good && k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    if (!good) {
      ok = false;
      out.push_back({0xFFFD, static_cast<std::uint32_t>(i)});
      ++i;
      continue;
    }
    out.push_back({cp, static_cast<std::uint32_t>(i)});
    i += len;
  }
  if (valid) *valid = ok;
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_word_char(char32_t c) {
  if (c == U'_' || c == U'$') return true;
  if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_unicode(std::string_view text) {
  // ASCII white space first, byte by byte; only an edge that is not ASCII needs the
  // characters decoded. An ASCII byte is always a character of its own, even in
  // ill-formed text, so this trims exactly what the decoded walk would.
  const auto ascii_space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  std::size_t b = 0, e = text.size();
  while (b < e && ascii_space(text[b])) ++b;
  while (e > b && ascii_space(text[e - 1])) --e;
  text = text.substr(b, e - b);
  if (text.empty()) return {};
  if (static_cast<unsigned char>(text.front()) < 0x80 && static_cast<unsigned char>(text.back()) < 0x80) return text;
  std::vector<Char> chars = decode_utf8(text);
  std::size_t first = 0, last = chars.size();
  while (first < last && is_white_space(chars[first].cp)) ++first;
  while (last > first && is_white_space(chars[last - 1].cp)) --last;
  if (first == last) return {};
  std::size_t begin = chars[first].offset;
  std::size_t end = last < chars.size() ? chars[last].offset : text.size();
  return text.substr(begin, end - begin);
}

}  // namespace quorvelin::services::assistant::dialects::keyword_scan
