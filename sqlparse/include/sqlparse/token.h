// Tokens of the lexer. The tokenizer is public because some callers only need
// words, quoting and brackets, without a full parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlparse/dialect.h"
#include "sqlparse/result.h"

namespace sqlparse {

/// Half-open byte range [begin, end) into the parsed text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

/// The original text of a span.
inline std::string_view source_text(std::string_view text, Span span) {
  return text.substr(span.begin, span.end - span.begin);
}

enum class TokenKind {
  Word,              // unquoted identifier or keyword
  QuotedIdentifier,  // "x", `x`, [x]
  String,            // any string literal form
  Number,
  Parameter,         // ?, ?1, $1, :name, @name, @@name, {name:Type}
  Operator,          // + - * / = <> :: -> and the like
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Comma,
  Semicolon,
  Dot,
  End,
};

enum class QuoteStyle : char {
  None = 0,
  Double = '"',
  Backtick = '`',
  Bracket = '[',
};

enum class StringStyle {
  Plain,     // '...'
  Double,    // "..." where the dialect reads it as a string (MySQL)
  National,  // N'...'
  Escape,    // E'...'
  Unicode,   // U&'...'
  Hex,       // X'...', 0x...
  Bit,       // B'...'
  Dollar,    // $tag$...$tag$
  Introduced,  // _charset'...'
};

struct Token {
  TokenKind kind = TokenKind::End;
  Span span;
  // Word: as written. QuotedIdentifier/String: the content with quotes and escapes
  // resolved. Others: as written.
  std::string value;
  QuoteStyle quote = QuoteStyle::None;
  StringStyle string_style = StringStyle::Plain;
};

/// Splits text into tokens (comments and white space dropped; the body of a MySQL
/// conditional comment /*! ... */ is code and yields tokens). The last token is End.
/// Fails on an unterminated string, quoted identifier or comment, or a stray byte.
Result<std::vector<Token>> tokenize(std::string_view text, Dialect dialect);

/// Which of MySQL's versioned executable comments (/*!50000 ... */, MariaDB's
/// /*M!100000 ... */) a server runs and which it skips, by its flavour and version.
struct ExecutableComments {
  bool mariadb = false;
  /// As the server numbers itself: 10.11.19 is 101119.
  std::uint32_t version = 0;
  friend bool operator==(const ExecutableComments&, const ExecutableComments&) = default;
};

/// What the connected server's settings decide beyond the dialect.
struct ServerReading {
  /// Backslash escapes in '...' strings: MySQL without NO_BACKSLASH_ESCAPES,
  /// PostgreSQL with standard_conforming_strings off. Unset: the dialect's rule.
  std::optional<bool> backslash_escapes;
  /// MySQL's ANSI_QUOTES: "x" is a name, not a string.
  bool ansi_quotes = false;
  /// Unset: every executable comment's body is code (what tokenize reads).
  std::optional<ExecutableComments> executable;
  friend bool operator==(const ServerReading&, const ServerReading&) = default;
};

enum class MarkKind {
  Comment,  // the server ignores it (including an executable comment it skips)
  Runs,     // an executable comment's markers and code that the server runs
  String,
  Name,     // a quoted name
};

struct Mark {
  MarkKind kind = MarkKind::Comment;
  Span span;
  friend bool operator==(const Mark& a, const Mark& b) {
    return a.kind == b.kind && a.span.begin == b.span.begin && a.span.end == b.span.end;
  }
};

/// The comments, literals and executable comments of `text` as the server
/// described by `server` reads it: sorted, not overlapping; text outside every
/// mark is plain code. Fails where tokenize would, and on an executable comment
/// whose reading by this server is not known.
Result<std::vector<Mark>> marks(std::string_view text, Dialect dialect, const ServerReading& server);

/// ASCII case-insensitive comparison, the rule for keywords.
bool iequals(std::string_view a, std::string_view b);

}  // namespace sqlparse
