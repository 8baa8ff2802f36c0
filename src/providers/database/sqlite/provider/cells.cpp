#include "providers/database/sqlite/provider/cells.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>

#include "providers/database/sqlite/provider/statement.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

bool valid_utf8(const unsigned char* text, std::int32_t length) {
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(text, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void value_to_json(sqlite3_stmt* stmt, int column, domain::RowPage& out, bool native_integers) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
      if (native_integers) {
        out.append_int64(sqlite3_column_int64(stmt, column));
        return;
      }
      // Shown as text: a JSON number would lose digits past 2^53 in the page.
      std::array<char, 24> digits{};
      auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), sqlite3_column_int64(stmt, column));
      out.append_text(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
      return;
    }
    case SQLITE_FLOAT: out.append_double(sqlite3_column_double(stmt, column)); return;
    case SQLITE_TEXT: {
      const auto* text = sqlite3_column_text(stmt, column);
      int length = sqlite3_column_bytes(stmt, column);
      if (!valid_utf8(text, length)) {
        throw SqliteFailure(SQLITE_MISMATCH, fmt::format("Invalid UTF-8 text in column {}", column));
      }
      out.append_text(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
      return;
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      out.append_bytes(std::span<const std::uint8_t>(data, length));
      return;
    }
    default: out.append_null(); return;
  }
}

void read_row(sqlite3_stmt* stmt, int column_count, domain::RowPage& out, bool native_integers) {
  for (int c = 0; c < column_count; ++c) value_to_json(stmt, c, out, native_integers);
  out.end_row();
}

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
