// Tokens of the lexer. The tokenizer is public because some callers only need
// words, quoting and brackets, without a full parse.
#pragma once

#include <cstddef>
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

/// ASCII case-insensitive comparison, the rule for keywords.
bool iequals(std::string_view a, std::string_view b);

}  // namespace sqlparse
