// On-demand lexer: the parser pulls tokens one at a time, which lets a ClickHouse
// INSERT ... FORMAT take the rest of the text as raw data.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "sqlparse/dialect.h"
#include "sqlparse/result.h"
#include "sqlparse/token.h"

namespace sqlparse::detail {

struct LexRules {
  bool backslash_escapes = false;      // inside '...' (and "..." when it is a string)
  bool double_quote_string = false;    // MySQL: "x" is a string
  bool double_quote_ident = true;
  bool backtick_ident = false;
  bool bracket_ident = false;
  bool hash_comment = false;           // # to end of line
  bool nested_comments = false;
  bool conditional_comments = false;   // MySQL /*! ... */, MariaDB /*M! ... */
  bool quoted_name_escapes = false;    // ClickHouse: backslash escapes in `x` and "x" too
  bool unicode_names = false;          // PostgreSQL U&"..." names
  std::size_t name_max_bytes = 0;      // PostgreSQL truncates longer names; 0: no limit
  bool dash_comment_needs_space = false;
  bool cr_ends_dash_comment = false;   // PostgreSQL: a lone CR ends a -- comment too
  bool dollar_quotes = false;
  bool escape_strings = false;         // E'...'
  bool dollar_params = false;          // $1
  bool at_variables = false;           // @x, @@x
  bool colon_params = false;           // :name
  bool dollar_named_params = false;    // $name (SQLite)
  bool hash_temp_names = false;        // #temp (SQL Server)
  bool digit_start_ident = false;      // MySQL 1abc
  bool dollar_ident_start = false;     // MySQL $abc
  bool pg_operators = false;           // PostgreSQL free-form operator runs
  bool brace_params = false;           // ClickHouse {name:Type}
  bool question_params = true;         // ? is a parameter, not an operator
};

LexRules rules_for(Dialect dialect);

class Lexer {
 public:
  Lexer(std::string_view text, Dialect dialect);
  /// Reads as the described server does, and keeps what it skips: comments,
  /// and where executable comments that run begin and end.
  Lexer(std::string_view text, Dialect dialect, const ServerReading& server);

  /// Comments skipped so far, in order (kept only by a lexer built for a server).
  const std::vector<Mark>& skipped() const { return skipped_; }
  /// Executable comments that run, from "/*!" to past their "*/".
  const std::vector<Span>& running() const { return running_; }

  /// The next token; End at the end of the text (repeatedly).
  Result<Token> next();

  /// Byte offset of the next unread character.
  std::size_t position() const { return pos_; }
  /// Moves the read position (used to re-read from a token boundary).
  void reset(std::size_t pos) { pos_ = pos; in_conditional_ = false; }
  /// Takes everything from the current position to the end as raw data.
  Span take_rest();

 private:
  Result<Token> lex_one();
  std::optional<Error> skip_space_and_comments();
  Result<Token> quoted(char open, char close, TokenKind kind, StringStyle style,
                       std::size_t start, bool escapes);
  Result<Token> dollar_quoted(std::size_t start);
  Result<Token> unicode_name(std::size_t start);
  std::optional<Error> skip_block_comment();
  /// At "/*!" or "/*M!" (`marker` bytes): reads its version as the server does;
  /// true when the body runs, the position then past the marker and version.
  Result<bool> executable_runs(std::size_t marker);
  void note_comment(std::size_t from, std::size_t to);
  void clip_name(Token& t) const;
  Token word(std::size_t start);
  Token number(std::size_t start);
  Token operator_token(std::size_t start);
  Token make(TokenKind kind, std::size_t start, std::string value = {});
  Error error(std::string message, std::size_t at) const;

  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  std::string_view text_;
  LexRules rules_;
  std::size_t pos_ = 0;
  bool in_conditional_ = false;  // inside /*! ... */
  std::optional<ServerReading> server_;
  std::size_t conditional_start_ = 0;
  std::vector<Mark> skipped_;
  std::vector<Span> running_;
  TokenKind last_ = TokenKind::End;
};

// Byte classes for names, by table: the lexer asks for every byte of every word.
inline constexpr unsigned char kIdentStart = 1, kIdentChar = 2;
inline constexpr std::array<unsigned char, 256> kIdentClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool part = start || (c >= '0' && c <= '9') || c == '$';
    t[c] = static_cast<unsigned char>((start ? kIdentStart : 0) | (part ? kIdentChar : 0));
  }
  return t;
}();
inline bool is_ident_start(unsigned char c) { return (kIdentClass[c] & kIdentStart) != 0; }
inline bool is_ident_char(unsigned char c) { return (kIdentClass[c] & kIdentChar) != 0; }

}  // namespace sqlparse::detail
