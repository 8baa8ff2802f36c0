/*
 * Splits the description text at semicolons and decodes the pieces one after another into a type
 * code and a column name. The helpers report bad input as nullopt, which decode_column_description
 * turns into the malformed flag while keeping the columns read so far.
 */
#include "providers/database/utils/sql/oracle_column_description.h"

#include <charconv>
#include <optional>

#include "providers/database/utils/sql/sql_text.h"
#include "support/json/utf8.h"

namespace quorvelin::providers::oracle_columns {
namespace {

std::optional<std::int32_t> parse_type_code(std::string_view text) {
  text = sql_text::trim(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // std::from_chars accepts a minus but no plus, so the plus is removed by hand; without this
    // check "+-5" would be read as -5.
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses trailing characters and values outside int32, such as 2147483648.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> decode_hex_name(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  // Valid hex can still spell bytes that are not text: C328 decodes to two bytes but is refused
  // here.
  if (!support::json::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<DescribedColumn> decode_entry(std::string_view piece) {
  std::size_t colon = piece.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto code = parse_type_code(piece.substr(0, colon));
  if (!code) return std::nullopt;
  auto name = decode_hex_name(piece.substr(colon + 1));
  if (!name) return std::nullopt;
  return DescribedColumn{std::move(*name), *code};
}

}  // namespace

ColumnDescription decode_column_description(std::string_view text) {
  ColumnDescription out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t semi = text.find(';', start);
    std::string_view piece = text.substr(start, semi == std::string_view::npos ? semi : semi - start);
    auto entry = decode_entry(piece);
    if (!entry) {
      out.malformed = true;
      return out;
    }
    out.columns.push_back(std::move(*entry));
    // After a final semicolon start equals the text's size and the loop ends, so "2:4944;" and
    // "2:4944" both give one column.
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

}  // namespace quorvelin::providers::oracle_columns
