#include "providers/database/utils/sql/auto_limit_wrap.h"

#include <optional>

#include <fmt/format.h>

#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::auto_limit_wrap {
namespace {

struct Rules {
  bool mysql;
  bool postgres;
};

enum class State { Normal, Single, Double, Backtick, Dollar, LineComment, BlockComment };

bool is_tag_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the dollar tag ("$$", "$body$") starting at `pos`, or 0 when none.
std::size_t dollar_tag_length(std::string_view s, std::size_t pos) {
  std::size_t i = pos + 1;
  while (i < s.size() && is_tag_char(s[i])) ++i;
  return i < s.size() && s[i] == '$' ? i - pos + 1 : 0;
}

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
  std::string_view tag;
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto quoted = [&](char quote) {
    if (s[i] == quote) {
      if (i + 1 < n && s[i + 1] == quote) {
        i += 2;
      } else {
        state = State::Normal;
        ++i;
      }
    } else if (quote == '\'' && rules.mysql && s[i] == '\\') {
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
  bool ended_outside = r.final_state == State::Normal || r.final_state == State::LineComment;
  if (!ended_outside || !r.last_semicolon) return std::string(sql);
  std::size_t semi = *r.last_semicolon;
  std::string_view tail = sql.substr(semi + 1);
  if (!tail_is_blank(tail, rules)) return std::string(sql);
  std::string out(sql.substr(0, semi));
  out.append(tail);
  return out;
}

namespace {

constexpr std::string_view kPageHead = "SELECT * FROM (\n";

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string wrap_page(std::string_view sql, std::uint64_t limit, std::uint64_t offset, SqlDialect dialect) {
  std::string body = strip_trailing_semicolon(sql_text::trim(sql), dialect);
  return fmt::format("{}{}\n) AS {} LIMIT {} OFFSET {}", kPageHead, body, kPageAlias, limit, offset);
}

std::optional<std::size_t> unwrapped_position(std::string_view sql, std::size_t wrapped_position, SqlDialect dialect) {
  std::string_view trimmed = sql_text::trim(sql);
  const std::size_t lead = code_points(sql.substr(0, sql.size() - sql_text::trim_start(sql).size()));
  const std::size_t body = code_points(strip_trailing_semicolon(trimmed, dialect));
  const std::size_t head = code_points(kPageHead);
  if (wrapped_position <= head || wrapped_position - head > body) return std::nullopt;
  return wrapped_position - head + lead;
}

std::string wrap_if_select(std::string_view sql, std::uint64_t limit, SqlDialect classify_dialect,
                           SqlDialect wrap_dialect) {
  if (!sql_classifier::classify_select_shape(sql, classify_dialect).single_read_query) return std::string(sql);
  return wrap_page(sql, limit, 0, wrap_dialect);
}

std::string quote_identifier(SqlFlavor flavor, std::string_view name) {
  switch (flavor) {
    case SqlFlavor::Mssql: return "[" + escape_quoted(name, ']', "]]") + "]";
    case SqlFlavor::Mysql: return "`" + escape_quoted(name, '`', "``") + "`";
    default: return "\"" + escape_quoted(name, '"', "\"\"") + "\"";
  }
}

std::string escape_quoted(std::string_view text, char ch, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == ch) {
      out.append(replacement);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorvelin::providers::auto_limit_wrap
