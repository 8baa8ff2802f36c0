/*
 * Turns the row a statement stands on into cells of a result page, and turns marked JSON values
 * back into SQLite values. cell_forms looks at the columns once per statement; read_row then
 * passes each column's form to value_to_json, which combines it with the storage class of the
 * value at hand, as a SQLite column can hold values of several classes. Where a plain cell would
 * hide the class or the exact bytes, a small object with a key such as $blob or $real is written,
 * and typed_value reads those objects back. Exports take a separate path without marks.
 */
#include "providers/database/sqlite/provider/cells.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cmath>

#include "base/crypto/base64.h"
#include "base/error/app_error.h"
#include "providers/database/sqlite/provider/columns.h"
#include "providers/database/sqlite/provider/statement.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

namespace {

using domain::JsonValue;

// SQLite's own text for the infinities, which it reads back as the same REAL.
constexpr std::string_view kPlusInfinity = "1e999";
constexpr std::string_view kMinusInfinity = "-1e999";

bool has(std::string_view upper, std::string_view word) { return upper.find(word) != std::string_view::npos; }

// SQLite's affinity rules, in their order: only "no affinity" matters here.
bool blob_affinity(std::string_view declared) {
  const std::string upper = sql_text::ascii_upper(declared);
  // These names win over BLOB, as in SQLite: a type containing both TEXT and BLOB has text
  // affinity. An empty type counts as no affinity, while REAL or DECIMAL passes neither test and
  // returns false.
  if (has(upper, "INT") || has(upper, "CHAR") || has(upper, "CLOB") || has(upper, "TEXT")) return false;
  return has(upper, "BLOB") || sql_text::trim(upper).empty();
}

void append_marked(domain::RowPage& out, JsonValue object) { out.append_raw_json(object.dump()); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* text = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past the whole character or the ill-formed sequence, so the loop always
    // advances. The bytes 61 FF 62 come out as a, U+FFFD, b.
    U8_NEXT(text, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::string base64_of(std::span<const std::uint8_t> bytes) { return lib::base64::encode(bytes); }

[[noreturn]] void unreadable(std::string_view what, std::string_view reason) {
  throw lib::AppError(lib::ErrorCode::VALID_001, fmt::format("The value marked {} cannot be read: {}", what, reason));
}

// The returned string is a container for raw bytes and need not be valid UTF-8.
std::string decoded_base64(const JsonValue& text, std::string_view what) {
  if (!text.is_string()) unreadable(what, "it must be Base64 text");
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!lib::base64::decode(text.get<std::string>(), bytes, error)) unreadable(what, error);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

bool valid_utf8(const unsigned char* text, std::int32_t length) {
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(text, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::vector<CellForm> cell_forms(sqlite3_stmt* stmt) {
  const int count = sqlite3_column_count(stmt);
  std::vector<CellForm> forms;
  forms.reserve(static_cast<std::size_t>(count));
  for (int c = 0; c < count; ++c) {
    // Without column metadata a table column cannot be told from a computed one, so all columns
    // are then treated as expressions.
    const bool table_column = has_column_metadata() && sqlite3_column_origin_name(stmt, c) != nullptr;
    if (!table_column) {
      forms.push_back(CellForm::Expression);
      continue;
    }
    const char* declared = sqlite3_column_decltype(stmt, c);
    // A column declared without a type has no declared text; the empty view then counts as no
    // affinity below.
    const std::string_view type = declared != nullptr ? std::string_view(declared) : std::string_view();
    const auto cls = declared_type_class(type);
    // Tested before blob_affinity, which would also accept a type name containing BLOB and make
    // the column Plain.
    if (cls && cls->first == domain::ParamKind::Bytes) {
      forms.push_back(CellForm::Bytes);
    } else if (blob_affinity(type)) {
      forms.push_back(CellForm::Plain);
    } else {
      // SQLite may change a value's class on its way into such a column: the text 12 written to an
      // INTEGER column is stored as a number.
      forms.push_back(CellForm::Converting);
    }
  }
  return forms;
}

// $text is for reading and has replacement characters where bytes were ill-formed; $bytes holds
// the exact content, and typed_value uses it when both are present.
void append_invalid_text(domain::RowPage& out, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  JsonValue marked = JsonValue::object();
  marked["$text"] = lossy_utf8(bytes);
  marked["$bytes"] = base64_of(std::span<const std::uint8_t>(data, bytes.size()));
  append_marked(out, std::move(marked));
}

namespace {

// An export's cells: each storage class in the page's own cell type (the writers
// give each its literal), a TEXT as its bytes, with no marks.
void export_cell(sqlite3_stmt* stmt, int column, domain::RowPage& out) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: out.append_int64(sqlite3_column_int64(stmt, column)); return;
    case SQLITE_FLOAT: {
      // The page has no double for an infinity: it goes as the number's text,
      // a REAL again wherever SQLite reads it.
      const double value = sqlite3_column_double(stmt, column);
      if (std::isinf(value)) out.append_raw_json(value > 0 ? kPlusInfinity : kMinusInfinity);
      else out.append_double(value);
      return;
    }
    case SQLITE_TEXT:
      out.append_text(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
      return;
    case SQLITE_BLOB:
      out.append_bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column)),
                                                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
      return;
    default: out.append_null(); return;
  }
}

}  // namespace

void value_to_json(sqlite3_stmt* stmt, int column, domain::RowPage& out, CellForm form, bool native_integers) {
  // An export ignores the column's form, so its integers stay integers and nothing is marked.
  if (native_integers) {
    export_cell(stmt, column, out);
    return;
  }
  // True for columns that store a value in the class it arrives in. There the cell has to show the
  // class itself, because the column will not convert a text back to a number.
  const bool own_class = form == CellForm::Plain || form == CellForm::Bytes;
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
      if (own_class) {
        out.append_int64(sqlite3_column_int64(stmt, column));
        return;
      }
      // Shown as text: a JSON number would lose digits past 2^53 in the page.
      std::array<char, 24> digits{};
      // The longest value, -9223372036854775808, has 20 characters, so the 24 are enough and the
      // error code can be ignored.
      auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), sqlite3_column_int64(stmt, column));
      out.append_text(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
      return;
    }
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(stmt, column);
      if (!std::isinf(value)) {
        out.append_double(value);
        return;
      }
      const std::string_view text = value > 0 ? kPlusInfinity : kMinusInfinity;
      // Written back as plain text, 1e999 would stay TEXT in a column that does not convert, so
      // the mark records that it is a REAL.
      if (own_class) {
        append_marked(out, JsonValue{{"$real", text}});
      } else {
        out.append_plain_text(text);
      }
      return;
    }
    case SQLITE_TEXT: {
      // The text is fetched before its length: fetching may convert it to UTF-8, and the byte
      // count must describe the converted form.
      const auto* text = sqlite3_column_text(stmt, column);
      const int length = sqlite3_column_bytes(stmt, column);
      const std::string_view view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
      if (!valid_utf8(text, length)) {
        append_invalid_text(out, view);
      } else if (form == CellForm::Bytes) {
        append_marked(out, JsonValue{{"$text", view}});
      } else {
        out.append_text(view);
      }
      return;
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for an empty blob; with a length of 0 that still makes a
      // valid empty span.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      if (form == CellForm::Bytes || form == CellForm::Expression) {
        out.append_bytes(bytes);
      } else {
        append_marked(out, JsonValue{{"$blob", base64_of(bytes)}});
      }
      return;
    }
    default: out.append_null(); return;
  }
}

void read_row(sqlite3_stmt* stmt, int column_count, domain::RowPage& out, const std::vector<CellForm>& forms,
              bool native_integers) {
  for (int c = 0; c < column_count; ++c) {
    const auto i = static_cast<std::size_t>(c);
    // A column beyond the end of `forms` is read as an expression, so an empty list is accepted.
    value_to_json(stmt, c, out, i < forms.size() ? forms[i] : CellForm::Expression, native_integers);
  }
  out.end_row();
}

// Returns nullopt for anything that does not have the exact shape of a mark, such as {"$blob":
// "...", "x": 1}. An object with the right keys but unreadable content throws VALID_001 instead.
std::optional<JsonValue> typed_value(const JsonValue& value) {
  if (!value.is_object() || value.empty() || value.size() > 2) return std::nullopt;
  if (value.size() == 1 && value.contains("$blob")) {
    const std::string bytes = decoded_base64(value["$blob"], "$blob");
    return JsonValue::binary(JsonValue::binary_t::container_type(bytes.begin(), bytes.end()));
  }
  if (value.size() == 1 && value.contains("$real")) {
    const auto& text = value["$real"];
    if (!text.is_string()) unreadable("$real", "it must be the number's text");
    const std::string t = text.get<std::string>();
    // Both infinities are matched by their text first, because from_chars reports 1e999 as out of
    // range. Other numbers too large for a double, such as 1e400, are refused below.
    if (t == kPlusInfinity) return JsonValue(HUGE_VAL);
    if (t == kMinusInfinity) return JsonValue(-HUGE_VAL);
    double parsed = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    // The whole text must be consumed: for 1.5x parsing stops after 1.5, and the value is refused.
    if (ec != std::errc() || end != t.data() + t.size()) unreadable("$real", fmt::format("\"{}\" is not a number", t));
    return JsonValue(parsed);
  }
  if (value.contains("$text") && (value.size() == 1 || value.contains("$bytes"))) {
    // With two keys the exact bytes decide and $text is not looked at, as it may have lost content
    // to replacement characters.
    if (value.size() == 2) return JsonValue(decoded_base64(value["$bytes"], "$bytes"));
    if (!value["$text"].is_string()) unreadable("$text", "it must be text");
    return value["$text"];
  }
  return std::nullopt;
}

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
