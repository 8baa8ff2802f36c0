/*
 * Wraps a user's SQL text in an outer paging SELECT, reshapes that wrapper, and carries error
 * positions from the wrapped text back to the user's. A left-to-right scan finds the last
 * semicolon outside quotes and comments; wrap_page drops it when nothing but blanks and comments
 * follow, then puts fixed text around the rest. page_close recognises that text again, and the
 * rewrap functions and page_statement cut at the offsets it returns. The position functions are
 * not given the wrapped text: they work out its layout from the original sql, so both sides must
 * trim, strip and use kPageHead alike.
 */
#include "providers/database/utils/sql/auto_limit_wrap.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::auto_limit_wrap {
namespace {

// A dialect that sets neither flag gets the shared rules alone: single and double quotes, "--"
// comments, and block comments that do not nest.
struct Rules {
  bool mysql;
  bool postgres;
};

// A semicolon counts only in Normal; the other states hide it until their closing mark is reached.
enum class State { Normal, Single, Double, Backtick, Dollar, LineComment, BlockComment };

bool is_tag_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the dollar tag ("$$", "$body$") starting at `pos`, or 0 when none.
std::size_t dollar_tag_length(std::string_view s, std::size_t pos) {
  std::size_t i = pos + 1;
  while (i < s.size() && is_tag_char(s[i])) ++i;
  // "$tag$" gives 5 and "$$" gives 2. "$1;" stops at the ";" and gives 0, so a positional
  // parameter opens no quote.
  return i < s.size() && s[i] == '$' ? i - pos + 1 : 0;
}

// `pos` must not exceed s.size(), since substr throws beyond it. Near the end substr just comes
// back shorter and does not match.
bool starts(std::string_view s, std::size_t pos, std::string_view what) {
  return s.substr(pos, what.size()) == what;
}

// Position after the block comment opened at `pos`, or nullopt when it never closes.
std::optional<std::size_t> skip_block_comment(std::string_view s, std::size_t pos, Rules rules) {
  int depth = 1;
  std::size_t i = pos + 2;
  while (i < s.size()) {
    if (starts(s, i, "*/")) {
      i += 2;
      if (--depth == 0) return i;
    } else if (rules.postgres && starts(s, i, "/*")) {
      ++depth;
      i += 2;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::size_t skip_line(std::string_view s, std::size_t pos) {
  std::size_t nl = s.find('\n', pos);
  return nl == std::string_view::npos ? s.size() : nl + 1;
}

// True when the tail holds only white space and complete comments.
bool tail_is_blank(std::string_view tail, Rules rules) {
  std::size_t i = 0;
  while (i < tail.size()) {
    char c = tail[i];
    // Other control characters, such as a vertical tab, are not blank here and so keep the
    // semicolon in place.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
    } else if (starts(tail, i, "--") || (rules.mysql && c == '#')) {
      i = skip_line(tail, i);
    } else if (starts(tail, i, "/*")) {
      auto after = skip_block_comment(tail, i, rules);
      if (!after) return false;
      i = *after;
    } else {
      return false;
    }
  }
  return true;
}

struct ScanResult {
  State final_state = State::Normal;
  std::optional<std::size_t> last_semicolon;
};

// One left-to-right pass; a flat switch over the lexical states, each case
// consuming at least one byte.
ScanResult scan(std::string_view s, Rules rules) {
  ScanResult r;
  State state = State::Normal;
  // A view into `s`, set on entering Dollar and read only in that state.
  std::string_view tag;
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto quoted = [&](char quote) {
    if (s[i] == quote) {
      // A doubled quote is taken as a pair and the state stays, so in 'a'';' the semicolon is
      // still inside the literal.
      if (i + 1 < n && s[i + 1] == quote) {
        i += 2;
      } else {
        state = State::Normal;
        ++i;
      }
    } else if (quote == '\'' && rules.mysql && s[i] == '\\') {
      // The escaped byte is skipped unread, so \' does not end the literal. The clamp keeps `i`
      // from passing `n` when the backslash is the last byte.
      i = i + 2 < n ? i + 2 : n;
    } else {
      ++i;
    }
  };
  while (i < n) {
    char c = s[i];
    switch (state) {
      case State::Normal:
        if (c == '"') {
          state = State::Double;
          ++i;
        } else if (c == '\'') {
          state = State::Single;
          ++i;
        } else if (c == ';') {
          // Each semicolon overwrites the one before, so the last one outside quotes and comments
          // remains.
          r.last_semicolon = i++;
        } else if (starts(s, i, "--")) {
          state = State::LineComment;
          i += 2;
        } else if (starts(s, i, "/*")) {
          state = State::BlockComment;
          depth = 1;
          i += 2;
        } else if (rules.mysql && c == '#') {
          state = State::LineComment;
          ++i;
        } else if (rules.mysql && c == '`') {
          state = State::Backtick;
          ++i;
        } else if (rules.postgres && c == '$' && dollar_tag_length(s, i) > 0) {
          std::size_t len = dollar_tag_length(s, i);
          tag = s.substr(i, len);
          state = State::Dollar;
          i += len;
        } else {
          ++i;
        }
        break;
      case State::Single: quoted('\''); break;
      case State::Double: quoted('"'); break;
      case State::Backtick: quoted('`'); break;
      case State::Dollar:
        // Only the tag that opened the quote closes it: inside $a$ a $b$ is plain text.
        if (starts(s, i, tag)) {
          state = State::Normal;
          i += tag.size();
        } else {
          ++i;
        }
        break;
      case State::LineComment:
        if (c == '\n') state = State::Normal;
        ++i;
        break;
      case State::BlockComment:
        if (starts(s, i, "*/")) {
          i += 2;
          if (--depth == 0) state = State::Normal;
        } else if (rules.postgres && starts(s, i, "/*")) {
          ++depth;
          i += 2;
        } else {
          ++i;
        }
        break;
    }
  }
  r.final_state = state;
  return r;
}

}  // namespace

std::string strip_trailing_semicolon(std::string_view sql, SqlDialect dialect) {
  Rules rules{dialect == SqlDialect::MySql, dialect == SqlDialect::Postgres};
  ScanResult r = scan(sql, rules);
  // A line comment may properly run to the end of the text. Any other open state means a quote or
  // block comment never closed, and the statement is then returned as it came.
  bool ended_outside = r.final_state == State::Normal || r.final_state == State::LineComment;
  if (!ended_outside || !r.last_semicolon) return std::string(sql);
  std::size_t semi = *r.last_semicolon;
  std::string_view tail = sql.substr(semi + 1);
  // In "SELECT 1; SELECT 2" the last semicolon separates two statements, so it has to stay.
  if (!tail_is_blank(tail, rules)) return std::string(sql);
  std::string out(sql.substr(0, semi));
  // Only the semicolon's byte goes: "SELECT 1;  -- done" becomes "SELECT 1  -- done".
  out.append(tail);
  return out;
}

namespace {

// Sixteen ASCII characters, the line break included, so its byte length and its code point count
// agree. wrap_page writes it, page_close looks for it and unwrapped_position subtracts it.
constexpr std::string_view kPageHead = "SELECT * FROM (\n";

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts one per
  // character.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string wrap_page(std::string_view sql, std::uint64_t limit, std::uint64_t offset, SqlDialect dialect) {
  // unwrapped_position repeats this trim and strip to learn the length of the body, so a change
  // here must be made there too.
  std::string body = strip_trailing_semicolon(sql_text::trim(sql), dialect);
  return fmt::format("{}{}\n) AS {} LIMIT {} OFFSET {}", kPageHead, body, kPageAlias, limit, offset);
}

namespace {

// Where the wrapper's close "\n) AS __qv_page" starts and where it ends.
std::optional<std::pair<std::size_t, std::size_t>> page_close(std::string_view wrapped) {
  if (!wrapped.starts_with(kPageHead)) return std::nullopt;
  // The last close is the wrapper's: the statement's own text may hold the same words.
  const std::string close = fmt::format("\n) AS {}", kPageAlias);
  const std::size_t at = wrapped.rfind(close);
  // The close may share the head's line break, which puts it at 15, one byte before the head ends.
  // Callers that slice out the statement reject that case themselves, as the length would
  // otherwise wrap around below zero.
  if (at == std::string_view::npos || at < kPageHead.size() - 1) return std::nullopt;
  const std::size_t after = at + close.size();
  // substr may start at the very end of the text, where it is empty and the comparison fails.
  if (wrapped.substr(after, 7) != " LIMIT ") return std::nullopt;
  return std::make_pair(at, after);
}

}  // namespace

std::optional<std::string> rewrap_page(std::string_view wrapped, std::string_view select_list,
                                       std::string_view alias_columns) {
  const auto close = page_close(wrapped);
  if (!close) return std::nullopt;
  std::string out = fmt::format("SELECT {} FROM (\n", select_list);
  // Copies the statement together with the close and its alias, so that `alias_columns` lands
  // directly after the alias.
  out.append(wrapped.substr(kPageHead.size(), close->second - kPageHead.size()));
  out.append(alias_columns);
  out.append(wrapped.substr(close->second));
  return out;
}

std::optional<std::string_view> page_statement(std::string_view wrapped) {
  const auto close = page_close(wrapped);
  if (!close || close->first < kPageHead.size()) return std::nullopt;
  return wrapped.substr(kPageHead.size(), close->first - kPageHead.size());
}

std::optional<std::string> rewrap_page_numbered(std::string_view wrapped, std::size_t columns,
                                                std::string_view select_list, SqlFlavor flavor) {
  const auto close = page_close(wrapped);
  if (!close || columns == 0 || close->first < kPageHead.size()) return std::nullopt;
  std::string out = fmt::format("WITH {}(", kPageAlias);
  for (std::size_t i = 0; i < columns; ++i) {
    if (i != 0) out += ", ";
    // Two columns are named c1 and c2, whatever the statement calls them, so equal names inside it
    // cannot clash.
    out += sql_quoting::quote_identifier(flavor, fmt::format("c{}", i + 1));
  }
  // The statement starts on the second line, as in wrap_page's text, so the lines
  // an engine's error names stay where they were.
  out += ") AS (\n";
  out.append(wrapped.substr(kPageHead.size(), close->first - kPageHead.size()));
  out += fmt::format("\n) SELECT {} FROM {}", select_list, kPageAlias);
  // Starts right after the old alias, so the LIMIT and OFFSET text carries over unchanged.
  out.append(wrapped.substr(close->second));
  return out;
}

std::optional<std::size_t> unwrapped_position(std::string_view sql, std::size_t wrapped_position, SqlDialect dialect) {
  std::string_view trimmed = sql_text::trim(sql);
  // The size difference is the number of bytes trimmed from the front. Those bytes are then
  // counted as characters: a leading U+3000 is three bytes but one position.
  const std::size_t lead = code_points(sql.substr(0, sql.size() - sql_text::trim_start(sql).size()));
  const std::size_t body = code_points(strip_trailing_semicolon(trimmed, dialect));
  const std::size_t head = code_points(kPageHead);
  // The first test must come first, because the unsigned subtraction in the second would wrap
  // around for a position inside the head.
  if (wrapped_position <= head || wrapped_position - head > body) return std::nullopt;
  // With four leading blanks, wrapped position 24 becomes 24 - 16 + 4 = 12.
  return wrapped_position - head + lead;
}

namespace {

// Digits at `at`, the number they spell and where they end; absent without one.
std::optional<std::pair<std::size_t, std::size_t>> number_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  std::size_t value = 0;
  // The limit of twelve digits keeps `value` far from overflowing 64 bits.
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - at < 12) {
    value = value * 10 + static_cast<std::size_t>(text[end] - '0');
    ++end;
  }
  // A digit still standing here means a longer number, which is refused rather than cut short.
  if (end == at || (end < text.size() && text[end] >= '0' && text[end] <= '9')) return std::nullopt;
  return std::make_pair(value, end);
}

// " (line L, col C)" at `at`: where it ends.
std::optional<std::size_t> line_col_end(std::string_view text, std::size_t at) {
  constexpr std::string_view kLine = " (line ";
  if (text.substr(at, kLine.size()) != kLine) return std::nullopt;
  auto line = number_at(text, at + kLine.size());
  if (!line) return std::nullopt;
  constexpr std::string_view kCol = ", col ";
  if (text.substr(line->second, kCol.size()) != kCol) return std::nullopt;
  auto col = number_at(text, line->second + kCol.size());
  // number_at may stop exactly at the end of the text, so the bound is tested before the byte is
  // read.
  if (!col || col->second >= text.size() || text[col->second] != ')') return std::nullopt;
  return col->second + 1;
}

// The 1-based line and column of the 1-based code point `position` of `sql`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view sql, std::size_t position) {
  std::size_t line = 1;
  std::size_t col = 1;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const auto c = static_cast<unsigned char>(sql[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (++seen == position) break;
    if (c == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// The token in parentheses that follows a ClickHouse position: " (=)", " (end of query)".
std::size_t after_token(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != " (") return at;
  // The token itself may be a parenthesis: the closing one is the first ")" after it.
  std::size_t close = text.find(')', at + 3);
  // For " ())" the search starts at the second ")" and so takes in the whole token. With no
  // closing parenthesis nothing is skipped.
  return close == std::string_view::npos ? at : close + 1;
}

// The engine quotes the text from the failing place on; the wrapper's close is none
// of the user's.
std::string without_wrapper_tail(std::string text) {
  const std::string close = fmt::format("\n) AS {} LIMIT ", kPageAlias);
  const std::size_t at = text.find(close);
  if (at == std::string::npos) return text;
  auto limit = number_at(text, at + close.size());
  constexpr std::string_view kOffset = " OFFSET ";
  // The text is cut only when both numbers are found, so similar words without them stay.
  if (!limit || std::string_view(text).substr(limit->second, kOffset.size()) != kOffset) return text;
  auto offset = number_at(text, limit->second + kOffset.size());
  if (!offset) return text;
  text.erase(at, offset->second - at);
  return text;
}

}  // namespace

std::string unwrapped_error_text(std::string_view message, std::string_view sql, SqlDialect dialect) {
  if (dialect != SqlDialect::ClickHouse) return std::string(message);
  constexpr std::string_view kAt = " at position ";
  const std::size_t at = message.find(kAt);
  if (at == std::string_view::npos) return std::string(message);
  auto number = number_at(message, at + kAt.size());
  if (!number) return std::string(message);
  const std::size_t token_end = after_token(message, number->second);
  const auto line_col = line_col_end(message, token_end);
  const auto inside = unwrapped_position(sql, number->first, dialect);
  const std::string_view token = message.substr(number->second, token_end - number->second);
  std::string out(message.substr(0, at));
  if (inside) {
    out += fmt::format("{}{}{}", kAt, *inside, token);
    // The trimmed text decides: a line break before or after the statement does not make it
    // several lines.
    const bool one_line = sql_text::trim(sql).find('\n') == std::string_view::npos;
    if (line_col && !one_line) {
      // Worked out afresh from `sql`, because the wrapper's first line and any trimmed blanks
      // shift the engine's own numbers.
      auto [line, col] = line_and_column(sql, *inside);
      out += fmt::format(" (line {}, col {})", line, col);
    }
  } else {
    // The words "at position N" go too, but the token stays: "failed at position 3 (*)" becomes
    // "failed (*)".
    out += token;
  }
  // Goes on after the engine's line and column, or straight after the token when the message has
  // none.
  out += message.substr(line_col.value_or(token_end));
  return without_wrapper_tail(std::move(out));
}

std::string wrap_if_select(std::string_view sql, std::uint64_t limit, SqlDialect classify_dialect,
                           SqlDialect wrap_dialect) {
  // Classified under one dialect and wrapped under another, so the lexical rules for the semicolon
  // may differ from those used to judge the statement.
  if (!sql_classifier::classify_select_shape(sql, classify_dialect).single_read_query) return std::string(sql);
  return wrap_page(sql, limit, 0, wrap_dialect);
}

}  // namespace quorvelin::providers::auto_limit_wrap
