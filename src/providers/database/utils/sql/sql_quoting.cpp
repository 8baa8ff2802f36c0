/*
 * Writes names and strings as SQL tokens in two styles: doubling a character, or putting a
 * backslash before it. The public functions only choose the style and the quote characters.
 * Working byte by byte is enough for UTF-8, because the special characters are ASCII and never
 * occur inside a longer character.
 */
#include "providers/database/utils/sql/sql_quoting.h"

namespace quorvelin::providers::sql_quoting {
namespace {

// `text` between `open` and `close` with every `close` inside doubled.
std::string doubled(std::string_view text, char open, char close) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(open);
  for (char c : text) {
    // Only the closing character is doubled: a]b in brackets becomes [a]]b], while a[b becomes
    // [a[b].
    if (c == close) out.push_back(c);
    out.push_back(c);
  }
  out.push_back(close);
  return out;
}

// Adds no quotes around the text. Passing the same character twice doubles just that one.
std::string doubled_inside(std::string_view text, char a, char b) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == a || c == b) out.push_back(c);
    out.push_back(c);
  }
  return out;
}

std::string backslashed(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    // The backslash must be escaped too, or one at the end of the text would swallow the closing
    // quote.
    if (c == '\\' || c == quote) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string quote_standard_identifier(std::string_view name) { return doubled(name, '"', '"'); }

std::string quote_identifier(SqlFlavor flavor, std::string_view name) {
  switch (flavor) {
    case SqlFlavor::Mssql: return doubled(name, '[', ']');
    case SqlFlavor::Mysql: return doubled(name, '`', '`');
    default: return quote_standard_identifier(name);
  }
}

std::string quote_clickhouse_identifier(std::string_view name) { return "`" + backslashed(name, '`') + "`"; }

std::string escape_literal(std::string_view text) { return doubled_inside(text, '\'', '\''); }

std::string quote_literal(std::string_view text) { return doubled(text, '\'', '\''); }

std::string escape_mysql_literal(std::string_view text) { return doubled_inside(text, '\'', '\\'); }

std::string escape_clickhouse_literal(std::string_view text) { return backslashed(text, '\''); }

std::string quote_clickhouse_literal(std::string_view text) { return "'" + escape_clickhouse_literal(text) + "'"; }

}  // namespace quorvelin::providers::sql_quoting
