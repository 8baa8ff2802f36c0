/*
 * Cuts a script into statements in one forward pass. At each position unit_end decides whether a
 * comment, string, identifier or dollar body begins there and where it ends; whatever it jumps
 * over cannot end a statement. The LexProfile built by profile_for switches the engine-specific
 * rules on, so the scanning code has no dialect branches of its own. The public skip and match
 * functions use the same helpers, which keeps other callers in step with the splitter. An unclosed
 * unit runs to the end of the text instead of failing.
 */
#include "support/sql/split/splitter.h"

#include <fmt/format.h>

#include "base/error/app_error.h"

namespace quorvelin::support::splitter {
namespace {

bool is_blank(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Digits are left out, unlike in is_word, so that $1 stays a positional parameter and does not
// begin a dollar tag.
bool is_tag_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Folds ASCII letters only and ignores the locale; bytes of multi-byte characters come back
// unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// A line comment opens at `pos`.
bool line_comment_at(std::string_view t, std::size_t pos, const LexProfile& p) {
  if (p.hash_comments && t[pos] == '#') return true;
  if (t[pos] != '-' || pos + 1 >= t.size() || t[pos + 1] != '-') return false;
  // With dash_comment_needs_blank, "5--1" is arithmetic and "-- x" a comment. Two dashes at the
  // very end of the text also count as a comment.
  if (!p.dash_comment_needs_blank) return true;
  if (pos + 2 >= t.size()) return true;
  const auto next = static_cast<unsigned char>(t[pos + 2]);
  return is_blank(next) || next < 0x20 || next == 0x7F;
}

// Stops on the newline, not after it, so the caller sees it as ordinary white space.
std::size_t skip_line_comment(std::string_view t, std::size_t pos) {
  const auto nl = t.find('\n', pos);
  return nl == std::string_view::npos ? t.size() : nl;
}

std::size_t skip_block_comment(std::string_view t, std::size_t pos, bool nested) {
  std::size_t i = pos + 2;
  int depth = 1;
  while (i < t.size()) {
    if (t[i] == '*' && i + 1 < t.size() && t[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else if (nested && t[i] == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      i += 2;
      ++depth;
    } else {
      ++i;
    }
  }
  return t.size();
}

/// From just after the opening quote to just after the closing one.
std::size_t skip_quoted(std::string_view t, std::size_t i, char quote, bool backslash) {
  while (i < t.size()) {
    const char c = t[i];
    if (backslash && c == '\\') {
      // A backslash as the last byte moves i past the end; the loop then stops and t.size() is
      // returned, so the result stays in range.
      i += 2;
    } else if (c == quote) {
      // A doubled quote is a quote character inside the literal: 'it''s;' is one unit, not two.
      if (i + 1 < t.size() && t[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return t.size();
}

// The bracket counterpart of skip_quoted: "]]" is a literal bracket, so [a;]]b] ends at its last
// character.
std::size_t skip_bracket(std::string_view t, std::size_t i) {
  while (i < t.size()) {
    if (t[i] == ']') {
      if (i + 1 < t.size() && t[i + 1] == ']') {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return t.size();
}

/// Length of the dollar tag at `pos`, 0 when none opens there.
std::size_t dollar_tag_length(std::string_view t, std::size_t pos) {
  // A dollar directly after a word character belongs to that word and opens no body.
  if (pos > 0 && is_word(static_cast<unsigned char>(t[pos - 1]))) return 0;
  std::size_t i = pos + 1;
  if (i < t.size() && t[i] == '$') return 2;
  if (i >= t.size() || !is_tag_start(static_cast<unsigned char>(t[i]))) return 0;
  while (i < t.size() && is_word(static_cast<unsigned char>(t[i]))) ++i;
  // The length counts both dollars: "$body$" gives 6, as the bare "$$" gives 2.
  if (i < t.size() && t[i] == '$') return i + 1 - pos;
  return 0;
}

/// The unit at `pos` when it is a string, identifier, comment or body; 0 otherwise.
std::size_t unit_end(std::string_view t, std::size_t pos, const LexProfile& p, bool& is_comment) {
  const char c = t[pos];
  is_comment = false;
  if (line_comment_at(t, pos, p)) {
    is_comment = true;
    return skip_line_comment(t, pos);
  }
  if (c == '/' && pos + 1 < t.size() && t[pos + 1] == '*') {
    is_comment = true;
    return skip_block_comment(t, pos, p.nested_block_comments);
  }
  if (c == '\'') return skip_quoted(t, pos + 1, '\'', p.backslash_escapes);
  // The E counts as a prefix only when no word character precedes it. In typE'a\' the E is passed
  // over as a plain byte, and the quote then opens an ordinary string in which the backslash means
  // nothing.
  if (p.escape_strings && (c == 'E' || c == 'e') && pos + 1 < t.size() && t[pos + 1] == '\'' &&
      (pos == 0 || !is_word(static_cast<unsigned char>(t[pos - 1])))) {
    return skip_quoted(t, pos + 2, '\'', true);
  }
  if (p.double_quoted_strings && c == '"') return skip_quoted(t, pos + 1, '"', true);
  if (c == p.identifier_quote) return skip_quoted(t, pos + 1, p.identifier_quote, false);
  if (p.bracket_identifiers && c == '[') return skip_bracket(t, pos + 1);
  if (p.dollar_quotes && c == '$') {
    if (const auto len = dollar_tag_length(t, pos); len > 0) {
      const auto tag = t.substr(pos, len);
      // The closing tag is found by exact bytes, so $A$ does not close $a$. Nothing between the
      // tags is lexed, quotes and comments included.
      const auto close = t.find(tag, pos + len);
      return close == std::string_view::npos ? t.size() : close + len;
    }
  }
  return 0;
}

}  // namespace

// The refused openings are views of string literals, so they outlive the returned profile. Generic
// keeps the defaults of LexProfile.
LexProfile profile_for(SplitDialect dialect) {
  LexProfile p;
  switch (dialect) {
    case SplitDialect::MySql:
      p.refused_openings = {"DELIMITER"};
      p.identifier_quote = '`';
      p.backslash_escapes = p.hash_comments = p.dash_comment_needs_blank = p.double_quoted_strings = true;
      break;
    case SplitDialect::Postgres:
      p.dollar_quotes = p.nested_block_comments = p.escape_strings = true;
      break;
    case SplitDialect::Sqlite:
      p.refused_openings = {"CREATE TEMPORARY TRIGGER", "CREATE TEMP TRIGGER", "CREATE TRIGGER"};
      break;
    case SplitDialect::MsSql:
      p.refused_openings = {"GO"};
      p.bracket_identifiers = true;
      break;
    case SplitDialect::Generic:
      break;
  }
  return p;
}

// Moves at least one byte on while pos is inside the text, so a loop over tokens comes to an end.
std::size_t skip_token(std::string_view text, std::size_t pos, const LexProfile& profile) {
  if (pos >= text.size()) return text.size();
  bool comment = false;
  const auto end = unit_end(text, pos, profile, comment);
  return end == 0 ? pos + 1 : end;
}

std::size_t skip_blank(std::string_view text, std::size_t pos, const LexProfile& profile) {
  while (pos < text.size()) {
    if (is_blank(static_cast<unsigned char>(text[pos]))) {
      ++pos;
    } else if (line_comment_at(text, pos, profile)) {
      pos = skip_line_comment(text, pos);
    } else if (text[pos] == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
      pos = skip_block_comment(text, pos, profile.nested_block_comments);
    } else {
      break;
    }
  }
  return pos;
}

bool matches_phrase(std::string_view text, std::size_t pos, std::string_view phrase, const LexProfile& profile) {
  bool first = true;
  std::size_t i = 0;
  while (i < phrase.size()) {
    while (i < phrase.size() && is_blank(static_cast<unsigned char>(phrase[i]))) ++i;
    if (i >= phrase.size()) break;
    std::size_t j = i;
    while (j < phrase.size() && !is_blank(static_cast<unsigned char>(phrase[j]))) ++j;
    const auto word = phrase.substr(i, j - i);
    i = j;
    if (!first) {
      const auto next = skip_blank(text, pos, profile);
      if (next == pos) return false;
      pos = next;
    }
    first = false;
    if (pos + word.size() > text.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (fold(text[pos + k]) != fold(word[k])) return false;
    }
    pos += word.size();
  }
  // A phrase that is empty or all blanks matches nothing.
  if (first) return false;
  if (pos >= text.size()) return true;
  const auto next = static_cast<unsigned char>(text[pos]);
  return next >= 0x80 || !is_word(next);
}

std::vector<std::string> split_statements(std::string_view text, SplitDialect dialect) {
  const auto profile = profile_for(dialect);
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t pos = 0;
  // True once the current statement holds more than blanks and comments. It decides whether a
  // slice is kept, and it limits the search for refused openings to the start of a statement, so
  // "SELECT delimiter FROM t" is accepted.
  bool content = false;
  while (pos < text.size()) {
    if (!content) {
      for (auto phrase : profile.refused_openings) {
        if (matches_phrase(text, pos, phrase, profile)) {
          throw lib::AppError(lib::ErrorCode::IMPORT_003,
                              fmt::format("unsupported script construct '{}' - split the file into single statements "
                                          "and re-import",
                                          phrase));
        }
      }
    }
    bool comment = false;
    if (const auto end = unit_end(text, pos, profile, comment); end != 0) {
      if (!comment) content = true;
      pos = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == ';') {
      if (content) out.emplace_back(text.substr(start, pos - start));
      content = false;
      // The next slice begins right after the semicolon, which is in neither statement; blanks
      // that follow it stay in the next one.
      start = pos + 1;
    } else if (!is_blank(c)) {
      content = true;
    }
    ++pos;
  }
  // The last statement needs no semicolon; trailing blanks or comments alone add nothing.
  if (content) out.emplace_back(text.substr(start));
  return out;
}

}  // namespace quorvelin::support::splitter
