/*
 * Turns SQL text into tokens under the rules of one dialect and, for a caller that describes a
 * server, into marks over the strings, quoted names, comments and executable comments in it.
 * tokenize and marks both build a Lexer and call next until it gives End or an error; next skips
 * blanks and comments, then lex_one chooses a reader from the first bytes. rules_for turns the
 * dialect into flags, and the readers test those flags instead of the dialect. The readers share
 * pos_, which has to be past the token before make is called, because make ends the span there.
 * last_ keeps the kind of the previous token, which helps decide whether a dot begins a number.
 */
#include "lexer.h"

#include <cstring>
#include <string>

namespace sqlparse {

std::string_view dialect_name(Dialect dialect) {
  switch (dialect) {
    case Dialect::Generic: return "Generic";
    case Dialect::PostgreSql: return "PostgreSql";
    case Dialect::MySql: return "MySql";
    case Dialect::MySqlNoBackslashEscapes: return "MySqlNoBackslashEscapes";
    case Dialect::Sqlite: return "Sqlite";
    case Dialect::MsSql: return "MsSql";
    case Dialect::ClickHouse: return "ClickHouse";
  }
  return "Generic";
}

// Folds ASCII letters only, whatever the locale; bytes of 0x80 and above must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The list ends with the End token, so a successful result is never empty. On an error the tokens
// read so far are dropped and only the error is returned.
Result<std::vector<Token>> tokenize(std::string_view text, Dialect dialect) {
  detail::Lexer lexer(text, dialect);
  std::vector<Token> tokens;
  while (true) {
    auto token = lexer.next();
    if (!token) return token.error();
    // Read before the token is moved from on the next line.
    bool end = token.value().kind == TokenKind::End;
    tokens.push_back(std::move(token).value());
    if (end) return tokens;
  }
}

// Works in two passes: the first collects strings, quoted names and comments in text order, the
// second fills the gaps between them inside each running executable comment with Runs marks.
Result<std::vector<Mark>> marks(std::string_view text, Dialect dialect, const ServerReading& server) {
  detail::Lexer lexer(text, dialect, server);
  std::vector<Mark> inner;
  std::size_t comments = 0;
  // Comments come out as the lexer passes them, before the token that follows.
  auto take_comments = [&] {
    for (; comments < lexer.skipped().size(); ++comments) inner.push_back(lexer.skipped()[comments]);
  };
  while (true) {
    auto token = lexer.next();
    if (!token) return token.error();
    // next() skips comments before it reads a token, so taking them first keeps inner in text
    // order. It also comes before the End test, so comments after the last token are kept.
    take_comments();
    const Token& t = token.value();
    if (t.kind == TokenKind::End) break;
    if (t.kind == TokenKind::String) inner.push_back(Mark{MarkKind::String, t.span});
    if (t.kind == TokenKind::QuotedIdentifier) inner.push_back(Mark{MarkKind::Name, t.span});
  }
  // An executable comment that runs is marked as such wherever no comment or
  // literal inside it is.
  std::vector<Mark> out;
  std::size_t next = 0;
  for (const Span& run : lexer.running()) {
    // Marks that end before the run starts lie outside it and are copied as they are.
    for (; next < inner.size() && inner[next].span.end <= run.begin; ++next) out.push_back(inner[next]);
    std::size_t at = run.begin;
    for (; next < inner.size() && inner[next].span.begin < run.end; ++next) {
      if (inner[next].span.begin > at) out.push_back(Mark{MarkKind::Runs, Span{at, inner[next].span.begin}});
      out.push_back(inner[next]);
      at = inner[next].span.end;
    }
    if (run.end > at) out.push_back(Mark{MarkKind::Runs, Span{at, run.end}});
  }
  for (; next < inner.size(); ++next) out.push_back(inner[next]);
  return out;
}

}  // namespace sqlparse

namespace sqlparse::detail {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// strchr also finds the terminating zero of its string, so without the first test a NUL byte would
// count as an operator character.
bool is_pg_op_char(char c) { return c != '\0' && std::strchr("+-*/<>=~!@#%^&|`?", c) != nullptr; }

// Fixed operators of the other dialects, longest first.
constexpr const char* kOperators[] = {
    "<=>", "->>", "#>>", "::", "<=", ">=", "<>", "!=", "==", "||", "&&", "<<", ">>", "->",
    ":=",  "=>",  "#>",  "@>", "<@", "!<", "!>", "+", "-", "*", "/", "%", "=", "<", ">",
    "!",   "~",   "^",   "&",  "|",  ":",  "#",  "@", "?",
};
// Each entry is two bytes long, which operator_token relies on when it compares a two-byte slice.
// They are tried before kOperators, where += would otherwise split into + and =.
constexpr const char* kCompoundAssign[] = {"+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};

}  // namespace


LexRules rules_for(Dialect dialect) {
  // Starts from the defaults in LexRules, so each case sets only what differs; "x" as an
  // identifier and ? as a parameter are on unless a case turns them off.
  LexRules r;
  switch (dialect) {
    case Dialect::Generic:
      r.backtick_ident = true;
      r.colon_params = true;
      r.dollar_params = true;
      break;
    case Dialect::PostgreSql:
      r.nested_comments = true;
      r.cr_ends_dash_comment = true;
      r.dollar_quotes = true;
      r.escape_strings = true;
      r.dollar_params = true;
      r.pg_operators = true;
      // With this off, ? goes on to operator_token and can be part of an operator run.
      r.question_params = false;
      r.unicode_names = true;
      r.name_max_bytes = 63;
      break;
    case Dialect::MySql:
    case Dialect::MySqlNoBackslashEscapes:
      // The two MySQL dialects differ in this flag alone.
      r.backslash_escapes = dialect == Dialect::MySql;
      r.double_quote_string = true;
      r.double_quote_ident = false;
      r.backtick_ident = true;
      r.hash_comment = true;
      r.conditional_comments = true;
      r.dash_comment_needs_space = true;
      r.at_variables = true;
      r.digit_start_ident = true;
      r.dollar_ident_start = true;
      break;
    case Dialect::Sqlite:
      r.backtick_ident = true;
      r.bracket_ident = true;
      r.colon_params = true;
      r.at_variables = true;  // @name parameters
      r.dollar_named_params = true;
      break;
    case Dialect::MsSql:
      r.bracket_ident = true;
      r.nested_comments = true;
      r.at_variables = true;
      // operator_token also takes this flag as the sign to read compound assignments such as +=.
      r.hash_temp_names = true;
      break;
    case Dialect::ClickHouse:
      r.backslash_escapes = true;
      r.quoted_name_escapes = true;
      r.nested_comments = true;
      r.backtick_ident = true;
      r.hash_comment = true;
      r.dollar_quotes = true;
      r.brace_params = true;
      break;
  }
  return r;
}

// Leaves server_ empty, so no comments or runs are recorded and each executable comment is read as
// code.
Lexer::Lexer(std::string_view text, Dialect dialect) : text_(text), rules_(rules_for(dialect)) {}

Lexer::Lexer(std::string_view text, Dialect dialect, const ServerReading& server)
    : text_(text), rules_(rules_for(dialect)), server_(server) {
  // A setting the server reading leaves out keeps the dialect's own rule.
  if (server.backslash_escapes) rules_.backslash_escapes = *server.backslash_escapes;
  // Applies only where the dialect reads "x" as a string; in the others it is an identifier
  // already.
  if (server.ansi_quotes && rules_.double_quote_string) {
    rules_.double_quote_string = false;
    rules_.double_quote_ident = true;
  }
}

void Lexer::note_comment(std::size_t from, std::size_t to) {
  if (!server_ || to <= from) return;
  skipped_.push_back(Mark{MarkKind::Comment, Span{from, to}});
}

// The rules MariaDB 10.11 follows, as tried on the server: six digits after the
// marker are a version, else five are, else none is and any digits are code. A
// "/*!" version from 50700 to 99999 names MySQL 5.7 or later, which MariaDB
// skips. Other servers' rules were not tried, so there only a "/*!" that names
// no version has a known reading.
Result<bool> Lexer::executable_runs(std::size_t marker) {
  // Called with pos_ on the opening slash. The start is kept because pos_ moves past the marker
  // before an error can arise, and the error should point at the comment.
  const std::size_t start = pos_;
  pos_ += marker;
  if (!server_ || !server_->executable) {
    while (is_digit(at(pos_))) ++pos_;
    return true;
  }
  std::size_t digits = 0;
  while (digits < 6 && is_digit(at(pos_ + digits))) ++digits;
  const auto& server = *server_->executable;
  if (!server.mariadb || server.version < 101100) {
    // No version to compare, so the body runs, with pos_ just past the marker.
    if (marker == 3 && digits == 0) return true;
    return error("An executable comment whose reading by this server is not known", start);
  }
  if (digits < 5) return true;
  std::uint32_t version = 0;
  // At most six digits are read, so the value stays below 1000000 and cannot overflow.
  for (std::size_t i = 0; i < digits; ++i) version = version * 10 + static_cast<std::uint32_t>(text_[pos_ + i] - '0');
  pos_ += digits;
  if (marker == 3 && version >= 50700 && version <= 99999) return false;
  return version <= server.version;
}

Error Lexer::error(std::string message, std::size_t at) const {
  return Error{message + " at offset " + std::to_string(at), at};
}

// An empty value means the token's source text is used instead. Strings and quoted identifiers are
// exempt, since '' really has an empty value and must not turn into its two quotes.
Token Lexer::make(TokenKind kind, std::size_t start, std::string value) {
  Token t;
  t.kind = kind;
  t.span = {start, pos_};
  if (value.empty() && kind != TokenKind::String && kind != TokenKind::QuotedIdentifier)
    t.value.assign(text_.data() + start, pos_ - start);
  else
    t.value = std::move(value);
  return t;
}

Span Lexer::take_rest() {
  Span s{pos_, text_.size()};
  pos_ = text_.size();
  return s;
}

Result<Token> Lexer::next() {
  if (auto err = skip_space_and_comments()) return *err;
  if (pos_ >= text_.size()) {
    if (in_conditional_) return error("Unterminated conditional comment", pos_);
    Token t;
    t.kind = TokenKind::End;
    t.span = {pos_, pos_};
    return t;
  }
  auto t = lex_one();
  // Only a token that was read without error updates last_; skipped comments leave it alone, so a
  // name followed by a comment still counts as the previous token.
  if (t) last_ = t.value().kind;
  return t;
}

// Loops until pos_ is on the first byte of a token or at the end of the text. Executable comments
// that run are only entered and left here; what is between their markers goes back to lex_one as
// ordinary code.
std::optional<Error> Lexer::skip_space_and_comments() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (is_space(c)) {
      ++pos_;
    } else if (c == '-' && at(pos_ + 1) == '-' &&
               (!rules_.dash_comment_needs_space || pos_ + 2 >= text_.size() ||
                static_cast<unsigned char>(at(pos_ + 2)) <= ' ')) {
      // The line break is not consumed, so it stays out of the comment's span and the next turn
      // skips it as a blank. Where a space is required, the second dash must be followed by a
      // blank, a control byte or the end of the text, so 5--1 stays arithmetic.
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] != '\n' && !(rules_.cr_ends_dash_comment && text_[pos_] == '\r')) ++pos_;
      note_comment(from, pos_);
    } else if (c == '#' && rules_.hash_comment) {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      note_comment(from, pos_);
    } else if (c == '*' && at(pos_ + 1) == '/' && in_conditional_) {
      in_conditional_ = false;
      pos_ += 2;
      if (server_) running_.push_back(Span{conditional_start_, pos_});
    } else if (c == '/' && at(pos_ + 1) == '*') {
      // MySQL runs /*! ... */ and MariaDB also /*M! ... */, each with an optional
      // version: without a server's reading their contents are code, whichever
      // server and version it is.
      std::size_t marker = at(pos_ + 2) == '!' ? 3 : (at(pos_ + 2) == 'M' && at(pos_ + 3) == '!') ? 4 : 0;
      if (rules_.conditional_comments && marker > 0 && !in_conditional_) {
        const std::size_t from = pos_;
        auto runs = executable_runs(marker);
        if (!runs) return runs.error();
        if (runs.value()) {
          conditional_start_ = from;
          in_conditional_ = true;
          continue;
        }
        // A skipped one ends where a nested comment would: the server counts
        // every "/*" in it and reads no quotes there.
        pos_ = from;
        // The flag is put back before the error is looked at, so a failed skip does not leave
        // nesting switched on.
        const bool nested = rules_.nested_comments;
        rules_.nested_comments = true;
        auto err = skip_block_comment();
        rules_.nested_comments = nested;
        if (err) return err;
        note_comment(from, pos_);
        continue;
      }
      const std::size_t from = pos_;
      if (auto err = skip_block_comment()) return err;
      note_comment(from, pos_);
    } else {
      break;
    }
  }
  return std::nullopt;
}

std::optional<Error> Lexer::skip_block_comment() {
  std::size_t start = pos_;
  pos_ += 2;
  int depth = 1;
  while (pos_ < text_.size() && depth > 0) {
    if (text_[pos_] == '*' && at(pos_ + 1) == '/') {
      --depth;
      pos_ += 2;
    } else if (rules_.nested_comments && text_[pos_] == '/' && at(pos_ + 1) == '*') {
      ++depth;
      pos_ += 2;
    } else {
      ++pos_;
    }
  }
  // Reports where the comment opened, not the end of the text where the scan stopped.
  if (depth > 0) return error("Unterminated block comment", start);
  return std::nullopt;
}

// PostgreSQL keeps the first 63 bytes of a longer name, cut at a character boundary.
void Lexer::clip_name(Token& t) const {
  if (rules_.name_max_bytes == 0 || t.value.size() <= rules_.name_max_bytes) return;
  // value[n] is the first byte to be cut. If it is a UTF-8 continuation byte, the cut would split
  // a character, so n moves back to that character's first byte: a two-byte character at bytes 62
  // and 63 leaves 62 bytes.
  std::size_t n = rules_.name_max_bytes;
  while (n > 0 && (static_cast<unsigned char>(t.value[n]) & 0xC0) == 0x80) --n;
  t.value.resize(n);
}

namespace {

// The bit ranges choose one to four bytes; 0xE9 becomes C3 A9. unicode_name has already joined
// surrogate pairs and refused zero and values above 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gives -1 for anything else, including the NUL that at() returns past the end, so callers need no
// separate length test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// U&"..." [UESCAPE 'c']: the name the server resolves, with \XXXX, \+XXXXXX and
// surrogate pairs decoded. An escape the server would reject is an error here too.
Result<Token> Lexer::unicode_name(std::size_t start) {
  pos_ += 3;  // U&"
  // The body is collected first with escapes untouched, since the escape character is known only
  // after a possible UESCAPE has been read. Only doubled quotes are resolved here.
  std::string raw;
  while (true) {
    if (pos_ >= text_.size()) return error("Unterminated quoted identifier", start);
    char c = text_[pos_];
    if (c == '"') {
      if (at(pos_ + 1) == '"') {
        raw += '"';
        pos_ += 2;
        continue;
      }
      ++pos_;
      break;
    }
    raw += c;
    ++pos_;
  }
  // The token ends here unless a UESCAPE clause is found, which moves the end past it.
  std::size_t end = pos_;
  char escape = '\\';
  // UESCAPE may follow after blanks and comments.
  std::size_t save = pos_;
  // Comments noted from here on are dropped again. If UESCAPE follows, they belong to this token;
  // if not, pos_ goes back and the next call would record them a second time.
  const std::size_t noted = skipped_.size();
  if (auto err = skip_space_and_comments()) return *err;
  if (pos_ + 7 <= text_.size() && iequals(text_.substr(pos_, 7), "UESCAPE") &&
      !is_ident_char(static_cast<unsigned char>(at(pos_ + 7)))) {
    pos_ += 7;
    if (auto err = skip_space_and_comments()) return *err;
    // The escape must be exactly one byte between quotes, so the closing quote is expected two
    // bytes after the opening one.
    if (at(pos_) != '\'' || at(pos_ + 2) != '\'') return error("Invalid UESCAPE", pos_);
    escape = at(pos_ + 1);
    // Hex digits and + would be confused with the escape's own digits or its six-digit form.
    if (is_hex(escape) || escape == '+' || escape == '\'' || escape == '"' || is_space(escape) || escape == '\0')
      return error("Invalid Unicode escape character", pos_);
    pos_ += 3;
    end = pos_;
  } else {
    pos_ = save;
  }
  // A comment between the name and UESCAPE is inside the name's token.
  skipped_.resize(noted);
  std::string value;
  std::uint32_t high = 0;  // a pending high surrogate
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != escape) {
      // A high surrogate must be followed at once by an escaped low one, so any plain character,
      // doubled escape or other code point in between is an error.
      if (high) return error("Invalid Unicode surrogate pair", start);
      value += raw[i++];
      continue;
    }
    // A doubled escape character stands for itself.
    if (i + 1 < raw.size() && raw[i + 1] == escape) {
      if (high) return error("Invalid Unicode surrogate pair", start);
      value += escape;
      i += 2;
      continue;
    }
    // Four digits follow the escape character, or six when a + comes first; at_hex points at the
    // first digit in either form.
    std::size_t digits = 4, at_hex = i + 1;
    if (i + 1 < raw.size() && raw[i + 1] == '+') digits = 6, at_hex = i + 2;
    if (at_hex + digits > raw.size()) return error("Invalid Unicode escape", start);
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      int h = hex_value(raw[at_hex + k]);
      if (h < 0) return error("Invalid Unicode escape", start);
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    i = at_hex + digits;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (high) return error("Invalid Unicode surrogate pair", start);
      high = cp;
      continue;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (!high) return error("Invalid Unicode surrogate pair", start);
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00);
      high = 0;
    } else if (high) {
      return error("Invalid Unicode surrogate pair", start);
    }
    if (cp == 0 || cp > 0x10FFFF) return error("Invalid Unicode escape value", start);
    append_utf8(value, cp);
  }
  if (high) return error("Invalid Unicode surrogate pair", start);
  if (value.empty()) return error("Zero-length delimited identifier", start);
  pos_ = end;
  Token t = make(TokenKind::QuotedIdentifier, start, std::move(value));
  t.quote = QuoteStyle::Double;
  // The limit applies to the decoded bytes, not to the longer escaped spelling.
  clip_name(t);
  return t;
}

// Expects pos_ just past the opening quote, while start is the token's first byte, prefix
// included, so the span covers N'x' whole. The value comes out decoded: 'it''s' gives it's.
// Reaching the end of the text without a closing quote is an error at start.
Result<Token> Lexer::quoted(char open, char close, TokenKind kind, StringStyle style,
                            std::size_t start, bool escapes) {
  (void)open;
  std::string value;
  while (pos_ < text_.size()) {
    // Copy the plain run up to the next quote or escape at once.
    std::size_t run = pos_;
    while (run < text_.size() && text_[run] != close && !(escapes && text_[run] == '\\')) ++run;
    value.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) break;
    char c = text_[pos_];
    if (escapes && c == '\\' && pos_ + 1 < text_.size()) {
      char e = text_[pos_ + 1];
      // ClickHouse also reads \xHH, \a, \v, \f and \e, in names as in strings.
      if (rules_.quoted_name_escapes) {
        // Both digits must be hex: \x41 gives A, while \x4 followed by a non-hex byte falls to the
        // switch below and gives a plain x. lo stays -1 whenever hi does.
        int hi = e == 'x' ? hex_value(at(pos_ + 2)) : -1, lo = hi >= 0 ? hex_value(at(pos_ + 3)) : -1;
        if (lo >= 0) {
          value += static_cast<char>(hi * 16 + lo);
          pos_ += 4;
          continue;
        }
        char simple = e == 'a' ? '\a' : e == 'v' ? '\v' : e == 'f' ? '\f' : e == 'e' ? '\x1b' : '\0';
        // NUL marks no match here; the escape \0 itself is handled in the switch.
        if (simple != '\0') {
          value += simple;
          pos_ += 2;
          continue;
        }
      }
      switch (e) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case 'b': value += '\b'; break;
        case '0': value += '\0'; break;
        case 'Z': value += '\x1a'; break;
        // The backslash stays for % and _, so a LIKE pattern can still tell a literal % from a
        // wildcard.
        case '%': value += "\\%"; break;
        case '_': value += "\\_"; break;
        // Drops the backslash and keeps the character, which covers \' and \\.
        default: value += e; break;
      }
      pos_ += 2;
      continue;
    }
    if (c == close) {
      // A doubled closing quote is one literal quote. In brackets only ] is doubled, as in [a]]b]
      // for a]b.
      if (at(pos_ + 1) == close) {
        value += close;
        pos_ += 2;
        continue;
      }
      ++pos_;
      Token t = make(kind, start, std::move(value));
      t.string_style = style;
      // The cast relies on QuoteStyle using the opening quote's own byte as its value; only
      // brackets open and close with different bytes.
      if (kind == TokenKind::QuotedIdentifier) t.quote = static_cast<QuoteStyle>(open == '[' ? '[' : close);
      return t;
    }
    // Reached only by a backslash that is the last byte of the text; the loop then ends in the
    // unterminated error.
    value += c;
    ++pos_;
  }
  return error(kind == TokenKind::String ? "Unterminated string literal"
                                         : "Unterminated quoted identifier",
               start);
}

Result<Token> Lexer::dollar_quoted(std::size_t start) {
  // pos_ is on the opening '$'.
  std::size_t p = pos_ + 1;
  while (p < text_.size() && text_[p] != '$' && is_ident_char(static_cast<unsigned char>(text_[p])) &&
         text_[p] != '$')
    ++p;
  // The delimiter includes both dollar signs, so a shorter one inside the body does not close it:
  // $a$x$$y$a$ has the value x$$y. Nothing in the body is decoded.
  std::string_view delim = text_.substr(pos_, p + 1 - pos_);
  std::size_t body = p + 1;
  std::size_t close = text_.find(delim, body);
  if (close == std::string_view::npos) return error("Unterminated dollar-quoted string", start);
  pos_ = close + delim.size();
  Token t = make(TokenKind::String, start, std::string(text_.substr(body, close - body)));
  t.string_style = StringStyle::Dollar;
  return t;
}

// Extends from pos_ but takes the value from start, so a caller may already have passed a # prefix
// or leading digits.
Token Lexer::word(std::size_t start) {
  while (pos_ < text_.size() && is_ident_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  Token t = make(TokenKind::Word, start);
  clip_name(t);
  return t;
}

Token Lexer::number(std::size_t start) {
  if (text_[pos_] == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X') && is_hex(at(pos_ + 2)) &&
      !rules_.pg_operators) {
    pos_ += 2;
    while (is_hex(at(pos_))) ++pos_;
    // Letters after the hex digits make the whole run a name, as in 0x1Fg.
    if (rules_.digit_start_ident && is_ident_char(static_cast<unsigned char>(at(pos_)))) return word(start);
    return make(TokenKind::Number, start);
  }
  while (is_digit(at(pos_))) ++pos_;
  // A dot followed by another dot is left for later tokens.
  if (at(pos_) == '.' && !(at(pos_ + 1) == '.')) {
    ++pos_;
    while (is_digit(at(pos_))) ++pos_;
  }
  // The e is taken only with a digit after it or after its sign; otherwise 1e would lose the start
  // of a following word.
  if ((at(pos_) == 'e' || at(pos_) == 'E') &&
      (is_digit(at(pos_ + 1)) || ((at(pos_ + 1) == '+' || at(pos_ + 1) == '-') && is_digit(at(pos_ + 2))))) {
    pos_ += 2;
    while (is_digit(at(pos_))) ++pos_;
  }
  // 1abc becomes one word, but 1.5abc stays the number 1.5 followed by the word abc, since a name
  // cannot contain the dot.
  if (rules_.digit_start_ident && is_ident_char(static_cast<unsigned char>(at(pos_))) &&
      text_.substr(start, pos_ - start).find('.') == std::string_view::npos) {
    return word(start);
  }
  return make(TokenKind::Number, start);
}

Token Lexer::operator_token(std::size_t start) {
  if (rules_.pg_operators && is_pg_op_char(text_[pos_])) {
    std::size_t p = pos_;
    while (p < text_.size() && is_pg_op_char(text_[p])) {
      // A comment opener ends the run, so in *-- x the operator is just *. The first byte is
      // exempt because a comment starting there has already been skipped.
      if (p > pos_ && ((text_[p] == '-' && at(p + 1) == '-') || (text_[p] == '/' && at(p + 1) == '*'))) break;
      ++p;
    }
    std::string_view run = text_.substr(pos_, p - pos_);
    // Trailing + and - are cut off unless the run holds one of these characters: =-1 reads as =
    // and then -, while @- stays one operator.
    bool special = run.find_first_of("~!@#%^&|`?") != std::string_view::npos;
    while (run.size() > 1 && !special && (run.back() == '+' || run.back() == '-')) run.remove_suffix(1);
    pos_ += run.size();
    return make(TokenKind::Operator, start);
  }
  if (rules_.hash_temp_names) {
    for (const char* op : kCompoundAssign) {
      if (text_.substr(pos_, 2) == op) {
        pos_ += 2;
        return make(TokenKind::Operator, start);
      }
    }
  }
  // The first match wins, so the longest-first order of the table is what keeps <=> from being
  // read as <= and >.
  for (const char* op : kOperators) {
    std::size_t n = std::strlen(op);
    if (text_.substr(pos_, n) == op) {
      pos_ += n;
      return make(TokenKind::Operator, start);
    }
  }
  return make(TokenKind::End, start);  // not reached for known characters
}

// Needs pos_ on a byte that is neither blank nor the start of a comment. The tests run in order
// and the first match wins, so special forms that begin with a letter or _ must come before the
// plain word test.
Result<Token> Lexer::lex_one() {
  std::size_t start = pos_;
  char c = text_[pos_];
  // Punctuation that no dialect reads any other way, before the longer checks below.
  switch (c) {
    case '(': ++pos_; return make(TokenKind::LParen, start);
    case ')': ++pos_; return make(TokenKind::RParen, start);
    case ']': ++pos_; return make(TokenKind::RBracket, start);
    case '}': ++pos_; return make(TokenKind::RBrace, start);
    case ',': ++pos_; return make(TokenKind::Comma, start);
    case ';': ++pos_; return make(TokenKind::Semicolon, start);
    // [, { and . are left to the switch at the end, because they may first begin a bracketed name,
    // a query parameter or a number.
    default: break;
  }
  char n1 = at(pos_ + 1);
  unsigned char uc = static_cast<unsigned char>(c);

  if (c == '\'') {
    ++pos_;
    return quoted('\'', '\'', TokenKind::String, StringStyle::Plain, start, rules_.backslash_escapes);
  }
  if (c == '"') {
    ++pos_;
    if (rules_.double_quote_string)
      return quoted('"', '"', TokenKind::String, StringStyle::Double, start, rules_.backslash_escapes);
    // Only backslashes depend on the flag here; a doubled quote is one quote in any case.
    auto name = quoted('"', '"', TokenKind::QuotedIdentifier, StringStyle::Plain, start, rules_.quoted_name_escapes);
    if (name) clip_name(name.value());
    return name;
  }
  if (c == '`' && rules_.backtick_ident) {
    ++pos_;
    return quoted('`', '`', TokenKind::QuotedIdentifier, StringStyle::Plain, start, rules_.quoted_name_escapes);
  }
  if (c == '[' && rules_.bracket_ident) {
    ++pos_;
    return quoted('[', ']', TokenKind::QuotedIdentifier, StringStyle::Plain, start, false);
  }
  // Prefixed strings: N'', E'', X'', B'', U&'', _charset''.
  if (is_ident_start(uc) && n1 == '\'') {
    // Clears the ASCII case bit, so n and N are tested as one.
    char p = static_cast<char>(c & ~0x20);
    StringStyle style = StringStyle::Plain;
    bool escapes = rules_.backslash_escapes;
    bool ok = true;
    if (p == 'N') style = StringStyle::National;
    else if (p == 'X') style = StringStyle::Hex;
    else if (p == 'B') style = StringStyle::Bit;
    else if (p == 'E' && rules_.escape_strings) { style = StringStyle::Escape; escapes = true; }
    else ok = false;
    // Other letters fall through: q'x' becomes the word q and then a separate string.
    if (ok) {
      pos_ += 2;
      return quoted('\'', '\'', TokenKind::String, style, start, escapes);
    }
  }
  if ((c == 'U' || c == 'u') && n1 == '&' && at(pos_ + 2) == '"' && rules_.unicode_names) return unicode_name(start);
  if ((c == 'U' || c == 'u') && n1 == '&' && at(pos_ + 2) == '\'' && rules_.escape_strings) {
    // The Unicode escapes stay in the value as written, unlike in U&"..." names, where they are
    // decoded.
    pos_ += 3;
    return quoted('\'', '\'', TokenKind::String, StringStyle::Unicode, start, false);
  }
  // Must come before the word test, which would take the introducer as a name. Without a quote
  // right after it, pos_ is unmoved and it becomes a word.
  if (c == '_' && rules_.double_quote_string) {  // MySQL charset introducer _utf8mb4'x'
    std::size_t p = pos_ + 1;
    while (p < text_.size() && is_ident_char(static_cast<unsigned char>(text_[p]))) ++p;
    if (at(p) == '\'') {
      pos_ = p + 1;
      return quoted('\'', '\'', TokenKind::String, StringStyle::Introduced, start, rules_.backslash_escapes);
    }
  }
  // A # with no name or second # after it is left for operator_token.
  if (c == '#' && rules_.hash_temp_names && (is_ident_char(static_cast<unsigned char>(n1)) || n1 == '#')) {
    ++pos_;
    if (at(pos_) == '#') ++pos_;
    return word(start);
  }
  if (is_ident_start(uc)) return word(start);
  // ClickHouse reads t.1 as element 1 of a tuple, so ".1" right after a name is a dot.
  bool after_name = rules_.brace_params && (last_ == TokenKind::Word || last_ == TokenKind::QuotedIdentifier ||
                                            last_ == TokenKind::RParen || last_ == TokenKind::RBracket);
  // MySQL reads t1.2col as a qualified name: a name may start with a digit.
  if (!after_name && rules_.digit_start_ident && c == '.' && is_digit(n1) &&
      (last_ == TokenKind::Word || last_ == TokenKind::QuotedIdentifier)) {
    // Looks past the digits for a name character. t1.2col gives a dot and then the word 2col;
    // t1.2e5 is left to number() as .2e5, because the e begins an exponent.
    std::size_t p = pos_ + 1;
    while (is_digit(at(p))) ++p;
    bool exponent = (at(p) == 'e' || at(p) == 'E') &&
                    (is_digit(at(p + 1)) || ((at(p + 1) == '+' || at(p + 1) == '-') && is_digit(at(p + 2))));
    after_name = is_ident_char(static_cast<unsigned char>(at(p))) && !exponent;
  }
  if (is_digit(c) || (c == '.' && is_digit(n1) && !after_name)) return number(start);

  if (c == '$' && rules_.dollar_ident_start) return word(start);
  if (c == '$') {
    if (rules_.dollar_params && is_digit(n1)) {
      ++pos_;
      while (is_digit(at(pos_))) ++pos_;
      return make(TokenKind::Parameter, start);
    }
    if (rules_.dollar_quotes && (n1 == '$' || is_ident_start(static_cast<unsigned char>(n1)))) {
      // Only a tag closed by a second $ begins a string. The scan works on a copy of pos_, so when
      // it fails the tests below still see the first $.
      std::size_t p = pos_ + 1;
      while (p < text_.size() && is_ident_char(static_cast<unsigned char>(text_[p])) && text_[p] != '$') ++p;
      if (at(p) == '$') return dollar_quoted(start);
    }
    if (rules_.dollar_named_params && is_ident_char(static_cast<unsigned char>(n1))) {
      ++pos_;
      while (pos_ < text_.size() && (is_ident_char(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == ':'))
        ++pos_;
      return make(TokenKind::Parameter, start);
    }
    return error("Unexpected character '$'", start);
  }
  if (c == '?' && rules_.question_params) {
    ++pos_;
    while (is_digit(at(pos_))) ++pos_;
    return make(TokenKind::Parameter, start);
  }
  // A :: does not match, since the second colon cannot start a name, and is read as an operator
  // further down.
  if (c == ':' && rules_.colon_params &&
      (is_ident_start(static_cast<unsigned char>(n1)) || (is_digit(n1) && !rules_.bracket_ident))) {
    ++pos_;
    while (pos_ < text_.size() && is_ident_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return make(TokenKind::Parameter, start);
  }
  if (c == '@' && rules_.at_variables) {
    ++pos_;
    if (at(pos_) == '@') ++pos_;
    char q = at(pos_);
    if ((q == '\'' || q == '"' || q == '`') && rules_.double_quote_string) {
      ++pos_;
      auto inner = quoted(q, q, TokenKind::String, StringStyle::Plain, start, false);
      if (!inner) return inner.error();
      // Only the position reached by quoted() is used; the parameter's value is the source text
      // from the @ on, quotes included.
      return make(TokenKind::Parameter, start);
    }
    if (!is_ident_char(static_cast<unsigned char>(at(pos_)))) {
      if (pos_ - start == 1 && !rules_.pg_operators) {
        // operator_token matches from pos_, so it has to return to the @ to find @ or @>.
        pos_ = start;
        return operator_token(start);
      }
      return error("Expected a variable name after '@'", start);
    }
    // A dot is taken only before a name start, so @@global.x is one parameter while a trailing dot
    // is left alone.
    while (pos_ < text_.size() && (is_ident_char(static_cast<unsigned char>(text_[pos_])) ||
                                   (text_[pos_] == '.' && is_ident_start(static_cast<unsigned char>(at(pos_ + 1))))))
      ++pos_;
    return make(TokenKind::Parameter, start);
  }
  if (c == '{' && rules_.brace_params && is_ident_start(static_cast<unsigned char>(n1))) {
    std::size_t p = pos_ + 1;
    while (p < text_.size() && is_ident_char(static_cast<unsigned char>(text_[p]))) ++p;
    // Without the colon the brace is read as a plain LBrace. With it, the parameter runs to the
    // first }, whatever the type text contains.
    if (at(p) == ':') {
      std::size_t close = text_.find('}', p);
      if (close == std::string_view::npos) return error("Unterminated query parameter", start);
      pos_ = close + 1;
      return make(TokenKind::Parameter, start);
    }
  }

  switch (c) {
    case '(': ++pos_; return make(TokenKind::LParen, start);
    case ')': ++pos_; return make(TokenKind::RParen, start);
    case '[': ++pos_; return make(TokenKind::LBracket, start);
    case ']': ++pos_; return make(TokenKind::RBracket, start);
    case '{': ++pos_; return make(TokenKind::LBrace, start);
    case '}': ++pos_; return make(TokenKind::RBrace, start);
    case ',': ++pos_; return make(TokenKind::Comma, start);
    case ';': ++pos_; return make(TokenKind::Semicolon, start);
    case '.': ++pos_; return make(TokenKind::Dot, start);
    default: break;
  }
  if (std::strchr("+-*/%=<>!~^&|:#@?", c) != nullptr) {
    if (c == ':' && n1 == ':') {
      pos_ += 2;
      return make(TokenKind::Operator, start);
    }
    // The colon is not part of PostgreSQL operator runs, so it stands alone even with operator
    // characters after it.
    if (rules_.pg_operators && c == ':') {
      ++pos_;
      return make(TokenKind::Operator, start);
    }
    // operator_token reports no match by the kind End, which falls through to the error below. A
    // NUL byte takes this path, since strchr finds its terminator.
    Token t = operator_token(start);
    if (t.kind == TokenKind::Operator) return t;
  }
  std::string shown = uc >= 0x20 && uc < 0x7f ? std::string(1, c) : "\\x" + std::to_string(uc);
  return error("Unexpected character '" + shown + "'", start);
}

}  // namespace sqlparse::detail
