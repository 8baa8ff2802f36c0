// The keyword scan: the second line of defence behind the parsed rules. It does
// not parse; it splits the text into words, skipping literals, quoted names and
// comments, and looks for words that write, lock, advance sequences or call
// blocked functions, whatever the parser made of the statement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/sql_dialect.h"
#include "services/assistant/dialects/statement_verdict.h"
#include "support/json/utf8.h"

namespace quorvelin::services::assistant::dialects::keyword_scan {

struct Token {
  std::string_view text;  // the word as written: a view into the scanned text
  bool followed_by_paren = false;
  bool operator==(const Token&) const = default;
};

/// Words in text order; they view the text, which must outlive them. Line comments follow the dialect: "#" opens one only in
/// MySQL and ClickHouse (it is an operator in PostgreSQL, a temporary-table
/// sigil in SQL Server and a name character in Oracle), and in MySQL "--" opens
/// one only before white space, a control character or the end of the text.
/// `server_dependent`, when given, is set when the text holds a comment that
/// the server runs or skips depending on its kind and version (MySQL /*!NNNNN,
/// MariaDB /*M!); their contents are scanned as code.
std::vector<Token> tokenize(std::string_view text, bool backslash_escapes, domain::SqlDialect dialect,
                            bool* server_dependent = nullptr);

/// Read, or the first blocked hit, else the first propose hit.
StatementVerdict check_locking_and_sequences(const std::vector<Token>& tokens, BlockedPredicate is_blocked);

// The reasons the scan gives, for the rules that give the same verdict from the tree.
std::string sequence_advance_reason();
std::string not_a_read_reason(std::string_view word);
std::string write_keyword_reason(std::string_view word);
std::string shared_lock_reason();
std::string server_dependent_reason();

// ---- Unicode helpers shared with the classifier frame.

struct Char {
  char32_t cp;
  std::uint32_t offset;  // byte offset of the character in the text
};

/// The characters of the text; each byte of an ill-formed sequence becomes one
/// U+FFFD. `valid` reports whether the text was well-formed UTF-8.
std::vector<Char> decode_utf8(std::string_view text, bool* valid = nullptr);
/// Whether the text is well-formed UTF-8 (the same rule as decode_utf8).
using support::json::is_valid_utf8;
bool is_white_space(char32_t c);
bool is_word_char(char32_t c);
/// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

}  // namespace quorvelin::services::assistant::dialects::keyword_scan
