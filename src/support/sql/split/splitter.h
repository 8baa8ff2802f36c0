// The statement splitter: cuts a SQL script into its statements at top-level
// semicolons, knowing just enough of each engine's lexical rules (strings,
// delimited identifiers, comments, dollar-quoted bodies) to skip the semicolons
// inside them. Statement openings whose bodies hold semicolons it cannot follow
// (MySQL DELIMITER, SQLite triggers, SQL Server GO) are refused.
//
// Pure functions, safe from any thread. The only failure is IMPORT_003 for a
// refused opening (lib::AppError, thrown).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::support::splitter {

enum class SplitDialect : std::uint8_t { MySql = 0, Postgres = 1, Sqlite = 2, MsSql = 3, Generic = 4 };

struct LexProfile {
  std::vector<std::string_view> refused_openings;
  char identifier_quote = '"';
  bool backslash_escapes = false;
  bool dollar_quotes = false;
  bool nested_block_comments = false;
  bool escape_strings = false;
  bool hash_comments = false;
  bool dash_comment_needs_blank = false;
  bool double_quoted_strings = false;
  bool bracket_identifiers = false;
};

LexProfile profile_for(SplitDialect dialect);

/// Exact slices between top-level semicolons, untrimmed; empty statements dropped.
std::vector<std::string> split_statements(std::string_view text, SplitDialect dialect);

/// End (exclusive) of the lexical unit at `pos`: a comment, string, identifier or
/// dollar-quoted body; pos + 1 for any other byte.
std::size_t skip_token(std::string_view text, std::size_t pos, const LexProfile& profile);
/// First position at or after `pos` that is not white space or a comment.
std::size_t skip_blank(std::string_view text, std::size_t pos, const LexProfile& profile);
/// The phrase's words, ASCII case-insensitively, separated by blanks or comments,
/// at `pos`, ending at a word boundary.
bool matches_phrase(std::string_view text, std::size_t pos, std::string_view phrase, const LexProfile& profile);

}  // namespace quorvelin::support::splitter
