/*
 * Converts raw result cells into JSON values and builds the column descriptions and row pages of a
 * query result. A ColumnMeta gives a column its type name and value class; cell_to_json picks a
 * conversion by the name, and the typed reads then check the class and the form of the cell before
 * decoding. row_to_json and row_to_cut_json run this over whole result sets, the second one
 * shortening long cells. A value that cannot be decoded generally becomes null and raises no
 * error, so one bad cell does not fail the page.
 */
#include "providers/database/mysql/provider/helpers.h"

#include "domain/database/read_bounds.h"

#include <mariadb_ctype.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "providers/database/mysql/provider/schema_loader.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::mysql::helpers {
namespace {

using domain::JsonValue;
constexpr unsigned kBinaryCharset = 63;
// This is 2^53 - 1, the largest integer up to which a double holds each whole number exactly.
// Larger ones leave as strings, so that a reader with double-based numbers does not round them.
constexpr std::int64_t kMaxSafe = 9007199254740991;

bool has_json_format(const MYSQL_FIELD& field) {
  MARIADB_CONST_STRING attr{};
  if (mariadb_field_attr(&attr, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) != 0 || attr.str == nullptr) return false;
  return sql_text::ascii_lower(std::string_view(attr.str, attr.length)) == "json";
}

unsigned max_char_bytes(unsigned charset) {
  const MARIADB_CHARSET_INFO* info = mariadb_get_charset_by_nr(charset);
  return info == nullptr || info->char_maxlen == 0 ? 1 : info->char_maxlen;
}

std::string blob_name(const MYSQL_FIELD& field, bool binary) {
  // Converts bytes to characters before comparing with the size limits; a binary field counts one
  // byte as one.
  unsigned long long chars = field.length / (binary ? 1 : max_char_bytes(field.charsetnr));
  const char* size = chars <= 255 ? "TINY" : chars <= 65535 ? "" : chars <= 16777215 ? "MEDIUM" : "LONG";
  return std::string(size) + (binary ? "BLOB" : "TEXT");
}

std::string integer_name(const char* base, bool is_unsigned) {
  return is_unsigned ? std::string(base) + " UNSIGNED" : std::string(base);
}

// Takes the text as a number only if it is used up to the end. "12a", " 12", "+12", the empty
// string and values outside 64 bits give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// 9007199254740991 stays a number, while 9007199254740992 becomes the string "9007199254740992".
JsonValue safe_signed(std::int64_t v) {
  if (v >= -kMaxSafe && v <= kMaxSafe) return v;
  return std::to_string(v);
}

bool is_integer_class(ValueClass c) { return c == ValueClass::SignedInt || c == ValueClass::UnsignedInt; }

// The typed reads: each accepts only the columns Connector/C types for it and
// answers nothing for NULL, a refused type or an undecodable value.
std::optional<std::string> read_text(const ColumnMeta& c, const RawCell& cell) {
  if (c.value_class != ValueClass::Text || cell.form != RawCell::Form::Bytes) return std::nullopt;
  if (!is_valid_utf8(cell.bytes)) return std::nullopt;
  return cell.bytes;
}

// An integer may come in binary form or as text, depending on the protocol used, so both are
// accepted. Unsigned columns are refused here and belong to read_u64.
std::optional<std::int64_t> read_i64(const ColumnMeta& c, const RawCell& cell) {
  if (c.value_class != ValueClass::SignedInt) return std::nullopt;
  if (cell.form == RawCell::Form::Int) return cell.i;
  if (cell.form == RawCell::Form::Bytes) return parse_i64(cell.bytes);
  return std::nullopt;
}

std::optional<std::uint64_t> read_u64(const ColumnMeta& c, const RawCell& cell) {
  if (c.value_class != ValueClass::UnsignedInt) return std::nullopt;
  if (cell.form == RawCell::Form::UInt) return cell.u;
  if (cell.form == RawCell::Form::Bytes) return parse_u64(cell.bytes);
  return std::nullopt;
}

std::optional<bool> read_bool(const ColumnMeta& c, const RawCell& cell) {
  if (c.value_class == ValueClass::Bit && cell.form == RawCell::Form::Bytes) {
    // A BIT value arrives as raw bytes, not digits, so one non-zero byte is enough for true.
    for (char b : cell.bytes) {
      if (b != 0) return true;
    }
    return false;
  }
  if (!is_integer_class(c.value_class)) return std::nullopt;
  if (cell.form == RawCell::Form::Int) return cell.i != 0;
  if (cell.form == RawCell::Form::UInt) return cell.u != 0;
  if (cell.form == RawCell::Form::Bytes) {
    if (auto v = parse_i64(cell.bytes)) return *v != 0;
    // Reached for text beyond the signed range, such as 18446744073709551615.
    if (auto v = parse_u64(cell.bytes)) return *v != 0;
  }
  return std::nullopt;
}

std::optional<double> read_double(const ColumnMeta& c, const RawCell& cell) {
  if (c.value_class != ValueClass::Float) return std::nullopt;
  if (cell.form == RawCell::Form::Double) return cell.d;
  // Empty text has to be excluded: strtod would stop at its start, which is also its end, and the
  // check below would accept it as 0.
  if (cell.form == RawCell::Form::Bytes && !cell.bytes.empty()) {
    char* end = nullptr;
    double v = std::strtod(cell.bytes.c_str(), &end);
    if (end == cell.bytes.c_str() + cell.bytes.size()) return v;
  }
  return std::nullopt;
}

// The number stays text, because a double could not hold the digits of a long DECIMAL exactly.
std::optional<std::string> read_decimal(const ColumnMeta& c, const RawCell& cell) {
  if (c.value_class != ValueClass::Decimal || cell.form != RawCell::Form::Bytes) return std::nullopt;
  if (!sql_text::is_plain_decimal(cell.bytes)) return std::nullopt;
  return cell.bytes;
}

std::optional<std::string> read_bytes(const ColumnMeta& c, const RawCell& cell) {
  if (c.value_class != ValueClass::Bytes || cell.form != RawCell::Form::Bytes) return std::nullopt;
  return cell.bytes;
}

std::optional<std::string> read_json(const ColumnMeta& c, const RawCell& cell) {
  if (c.value_class != ValueClass::Json || cell.form != RawCell::Form::Bytes) return std::nullopt;
  // The last argument turns exceptions off, so a broken document comes back as discarded. Writing
  // the parsed document out again yields compact text with sorted keys, not the server's own
  // spacing.
  nlohmann::json doc = nlohmann::json::parse(cell.bytes, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string replace_invalid_utf8(std::string_view bytes) {
  // nlohmann's replacing dump turns every invalid sequence into U+FFFD.
  std::string dumped = JsonValue(std::string(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return JsonValue::parse(dumped).get<std::string>();
}

// A temporal value as date and time fields, from MYSQL_TIME or the server's text.
struct Fields {
  // For a TIME value the hour may exceed 23, and the sign is kept apart from the numbers.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool negative = false;
};

std::optional<Fields> temporal_fields(const ColumnMeta& c, const RawCell& cell) {
  bool temporal = c.value_class == ValueClass::Date || c.value_class == ValueClass::Datetime ||
                  c.value_class == ValueClass::Timestamp || c.value_class == ValueClass::Time;
  if (!temporal) return std::nullopt;
  Fields f;
  if (cell.form == RawCell::Form::Temporal) {
    f.year = static_cast<int>(cell.time.year);
    f.month = static_cast<int>(cell.time.month);
    f.day = static_cast<int>(cell.time.day);
    // MYSQL_TIME can hold whole days of a TIME value separately. They are folded into the hours,
    // so 1 day and 2 hours become 26.
    f.hour = static_cast<int>(cell.time.hour) + (c.value_class == ValueClass::Time ? 24 * f.day : 0);
    f.minute = static_cast<int>(cell.time.minute);
    f.second = static_cast<int>(cell.time.second);
    f.negative = cell.time.neg != 0;
    return f;
  }
  if (cell.form != RawCell::Form::Bytes) return std::nullopt;
  const std::string& t = cell.bytes;
  if (c.value_class == ValueClass::Time) {
    int consumed = 0;
    const char* s = t.c_str();
    // The sign is taken off first, because "-00:30:00" would lose it: its hour reads as plain 0.
    if (*s == '-') {
      f.negative = true;
      ++s;
    }
    if (std::sscanf(s, "%d:%2d:%2d%n", &f.hour, &f.minute, &f.second, &consumed) != 3) return std::nullopt;
    return f;
  }
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d", &f.year, &f.month, &f.day) != 3) return std::nullopt;
  // A date and time needs its second half too. The date takes 10 characters, and the minimum keeps
  // the pointer inside a shorter text, where the scan then fails. A fraction of a second after the
  // seconds is not read.
  if (c.value_class != ValueClass::Date &&
      std::sscanf(t.c_str() + std::min<std::size_t>(t.size(), 10), " %2d:%2d:%2d", &f.hour, &f.minute, &f.second) != 3) {
    return std::nullopt;
  }
  return f;
}

// Turns away zero dates such as 0000-00-00, which MySQL can store. It checks ranges, not the
// calendar, so February 31 passes.
bool valid_date(const Fields& f) { return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31; }

std::string format_date(const Fields& f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", f.year, f.month, f.day);
  return buf;
}
std::string format_time(const Fields& f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", f.hour, f.minute, f.second);
  return buf;
}

JsonValue temporal_value(const ColumnMeta& c, const RawCell& cell, std::string_view u) {
  auto f = temporal_fields(c, cell);
  if (!f) return nullptr;
  // DATETIME is tested before DATE, because its name contains "DATE" as well.
  bool want_datetime = u == "TIMESTAMP" || u.find("DATETIME") != std::string_view::npos;
  bool want_date = !want_datetime && u.find("DATE") != std::string_view::npos;
  if (want_datetime) {
    // The type name and the value class must agree; if they do not, the result is null.
    if (c.value_class != ValueClass::Datetime && c.value_class != ValueClass::Timestamp) return nullptr;
    if (!valid_date(*f)) return nullptr;
    return format_date(*f) + " " + format_time(*f);
  }
  if (want_date) {
    if (c.value_class != ValueClass::Date || !valid_date(*f)) return nullptr;
    return format_date(*f);
  }
  // The result is a time of day, so negative values and those of 24 hours or more become null.
  // MySQL's TIME reaches 838:59:59, so such values do occur.
  if (c.value_class != ValueClass::Time || f->negative || f->hour >= 24) return nullptr;
  return format_time(*f);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four characters, rounded up to a full group: 4 bytes give (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char matter: a negative char would spread its sign bits over the other
    // bytes.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over, and the output is filled up to four characters. The single
  // byte "M" gives "TQ==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool contains(std::string_view u, std::string_view part) { return u.find(part) != std::string_view::npos; }

// JSON has no way to write NaN or infinity, so these become null.
JsonValue finite(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Names that count as natively editable in result_column even when no parameter kind is found. The
// match is exact, so "INT" does not cover "INT UNSIGNED".
constexpr std::string_view kKnownNames[] = {"INT",     "CHAR",    "TEXT",     "BOOL",     "JSON",      "FLOAT",
                                            "BIGINT",  "DOUBLE",  "VARCHAR",  "TINYINT",  "DECIMAL",   "NUMERIC",
                                            "BOOLEAN", "LONGTEXT", "SMALLINT", "MEDIUMINT", "MEDIUMTEXT"};

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length of the sequence. A stray continuation
    // byte or an impossible lead byte gives 0 and fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses sequences longer than the code point needs, surrogates and values above U+10FFFF. C0
    // 80, for example, decodes to 0 in two bytes and is rejected.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

ColumnMeta column_meta(const MYSQL_FIELD& field) {
  ColumnMeta m;
  m.name = field.name == nullptr ? std::string() : std::string(field.name, field.name_length);
  m.field_type = field.type;
  m.is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
  // The key flag counts only together with a stored table name, which a computed column does not
  // have.
  m.primary_key = (field.flags & PRI_KEY_FLAG) != 0 && field.org_table != nullptr && field.org_table_length > 0;
  bool binary = field.charsetnr == kBinaryCharset;
  auto set = [&](std::string name, ValueClass cls) {
    m.type_name = std::move(name);
    m.value_class = cls;
  };
  ValueClass integer = m.is_unsigned ? ValueClass::UnsignedInt : ValueClass::SignedInt;
  switch (field.type) {
    case MYSQL_TYPE_NULL: set("NULL", ValueClass::Null); break;
    // A signed TINYINT of length 1 is shown as BOOLEAN. That name contains no "INT", which is what
    // leads cell_to_json to its boolean branch.
    case MYSQL_TYPE_TINY:
      set(field.length == 1 && !m.is_unsigned ? "BOOLEAN" : integer_name("TINYINT", m.is_unsigned), integer);
      break;
    case MYSQL_TYPE_SHORT: set(integer_name("SMALLINT", m.is_unsigned), integer); break;
    case MYSQL_TYPE_INT24: set(integer_name("MEDIUMINT", m.is_unsigned), integer); break;
    case MYSQL_TYPE_LONG: set(integer_name("INT", m.is_unsigned), integer); break;
    case MYSQL_TYPE_LONGLONG: set(integer_name("BIGINT", m.is_unsigned), integer); break;
    case MYSQL_TYPE_FLOAT: set("FLOAT", ValueClass::Float); break;
    case MYSQL_TYPE_DOUBLE: set("DOUBLE", ValueClass::Float); break;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: set("DECIMAL", ValueClass::Decimal); break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: set("DATE", ValueClass::Date); break;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: set("TIME", ValueClass::Time); break;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: set("DATETIME", ValueClass::Datetime); break;
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: set("TIMESTAMP", ValueClass::Timestamp); break;
    case MYSQL_TYPE_YEAR: set("YEAR", ValueClass::Year); break;
    case MYSQL_TYPE_BIT: set("BIT", ValueClass::Bit); break;
    case MYSQL_TYPE_JSON: set("JSON", ValueClass::Json); break;
    case MYSQL_TYPE_GEOMETRY: set("GEOMETRY", ValueClass::Geometry); break;
    case MYSQL_TYPE_ENUM: set("ENUM", ValueClass::Text); break;
    case MYSQL_TYPE_SET: set("SET", ValueClass::Text); break;
    case MYSQL_TYPE_STRING:
      // ENUM and SET arrive under the string type and are recognised by their flags alone.
      if (field.flags & ENUM_FLAG) {
        set("ENUM", ValueClass::Text);
      } else if (field.flags & SET_FLAG) {
        set("SET", ValueClass::Text);
      } else {
        set(binary ? "BINARY" : "CHAR", binary ? ValueClass::Bytes : ValueClass::Text);
      }
      break;
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      set(binary ? "VARBINARY" : "VARCHAR", binary ? ValueClass::Bytes : ValueClass::Text);
      break;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      // MariaDB's JSON columns arrive as text blobs, so the format attribute is asked before a
      // size name is chosen.
      if (!binary && has_json_format(field)) {
        set("JSON", ValueClass::Json);
      } else {
        set(blob_name(field, binary), binary ? ValueClass::Bytes : ValueClass::Text);
      }
      break;
    default: set("UNKNOWN", ValueClass::Other); break;
  }
  return m;
}

// Chooses the conversion by looking for parts of the upper-case type name, so the order of the
// tests is part of the logic. Within a branch the typed reads are tried in turn, and null is the
// answer when none accepts the cell.
JsonValue cell_to_json(const ColumnMeta& c, const RawCell& cell) {
  if (cell.form == RawCell::Form::Null) return nullptr;
  std::string u = sql_text::ascii_upper(c.type_name);
  if (u == "NULL") return nullptr;
  if (contains(u, "VARCHAR") || contains(u, "CHAR") || contains(u, "TEXT") || u == "STRING") {
    if (auto t = read_text(c, cell)) return *t;
    return nullptr;
  }
  if (contains(u, "INT")) {
    if (contains(u, "UNSIGNED")) {
      if (auto v = read_u64(c, cell)) {
        // Unsigned values above the exact range of a double leave as text, as safe_signed does for
        // signed ones.
        if (*v <= static_cast<std::uint64_t>(kMaxSafe)) return *v;
        return std::to_string(*v);
      }
    }
    if (auto v = read_i64(c, cell)) return safe_signed(*v);
    return nullptr;
  }
  if (contains(u, "TIMESTAMP") || contains(u, "DATETIME") || contains(u, "DATE") || contains(u, "TIME")) {
    return temporal_value(c, cell, u);
  }
  if (contains(u, "FLOAT") || contains(u, "DOUBLE")) {
    if (auto v = read_double(c, cell)) return finite(*v);
    return nullptr;
  }
  if (contains(u, "DECIMAL") || contains(u, "NUMERIC")) {
    // Decimals leave as strings to keep their digits; the other two reads serve a column whose
    // class is text or signed integer despite its name.
    if (auto v = read_decimal(c, cell)) return *v;
    if (auto t = read_text(c, cell)) return *t;
    if (auto v = read_i64(c, cell)) return std::to_string(*v);
    return nullptr;
  }
  if (contains(u, "BOOL")) {
    if (auto v = read_bool(c, cell)) return *v;
    return nullptr;
  }
  if (contains(u, "BINARY") || contains(u, "BLOB")) {
    if (auto v = read_bytes(c, cell)) return base64(*v);
    return nullptr;
  }
  if (contains(u, "JSON")) {
    // Goes from strict to lenient: a valid document is returned as normalised text, then plain
    // text is accepted, and at last the raw bytes with invalid UTF-8 replaced. A broken document
    // is thus still shown.
    if (auto v = read_json(c, cell)) return *v;
    if (auto t = read_text(c, cell)) return *t;
    if (cell.form == RawCell::Form::Bytes && (c.value_class == ValueClass::Bytes || c.value_class == ValueClass::Json)) {
      return replace_invalid_utf8(cell.bytes);
    }
    return nullptr;
  }
  // Names that matched no branch end here. ENUM and SET leave as text; BIT passes the first three
  // reads by and becomes a boolean.
  if (auto t = read_text(c, cell)) return *t;
  if (auto v = read_i64(c, cell)) return *v;
  if (auto v = read_double(c, cell)) return finite(*v);
  if (auto v = read_bool(c, cell)) return *v;
  return nullptr;
}

domain::ResultColumn result_column(const ColumnMeta& c) {
  domain::ResultColumn rc;
  rc.name = c.name;
  rc.type = sql_text::ascii_upper(c.type_name);
  rc.nullable = true;
  rc.primary_key = c.primary_key;
  auto kind = schema_loader::lookup_param_kind(rc.type);
  bool known = false;
  for (std::string_view name : kKnownNames) known = known || name == rc.type;
  // The primary key is tested first, so a key column is read-only even when its type could be
  // edited. Its kind is still looked up, with String as the fallback.
  if (rc.primary_key) {
    rc.editability = domain::Editability::ReadOnly;
    rc.kind = domain::ColumnKind::of(kind ? kind->param_kind : domain::ParamKind::String);
  } else if (kind) {
    rc.kind = domain::ColumnKind::of(kind->param_kind);
    rc.editability = domain::Editability::Native;
  } else {
    rc.kind = domain::ColumnKind::of(domain::ParamKind::String);
    rc.editability = known ? domain::Editability::Native : domain::Editability::ReadOnly;
  }
  return rc;
}

// Follows the type the JSON value has, not the type of the column, so a large integer that
// cell_to_json turned into a string is stored as text. Null and the structured types land in the
// default branch.
void append_cell(domain::RowPage& page, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::boolean: page.append_bool(value.get<bool>()); break;
    case JsonValue::value_t::number_integer: page.append_int64(value.get<std::int64_t>()); break;
    case JsonValue::value_t::number_unsigned: page.append_uint64(value.get<std::uint64_t>()); break;
    case JsonValue::value_t::number_float: page.append_double(value.get<double>()); break;
    case JsonValue::value_t::string: page.append_text(value.get_ref<const std::string&>()); break;
    default: page.append_null(); break;
  }
}

domain::QueryResult row_to_json(const std::vector<ColumnMeta>& columns, std::vector<RawRow> rows) {
  domain::QueryResult result;
  // An empty result reports no columns either; the descriptions are filled in only when there is a
  // row.
  if (!rows.empty()) {
    result.columns.reserve(columns.size());
    for (const ColumnMeta& c : columns) result.columns.push_back(result_column(c));
  }
  for (const RawRow& raw : rows) {
    // Stops at the shorter of row and column list, so neither is read past its end.
    for (std::size_t i = 0; i < raw.size() && i < columns.size(); ++i) append_cell(result.rows, cell_to_json(columns[i], raw[i]));
    result.rows.end_row();
  }
  // Has to follow the loop, since the keys are computed from the finished rows and columns.
  result.row_keys = domain::row_keys::build_row_keys(result.rows, result.columns, 0);
  result.total_rows = result.rows.size();
  result.page_size = result.rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  return result;
}

namespace {

// The cut of a value of which only the first bytes were fetched, in the words
// domain::append_cut_cell uses for a whole one.
std::string cut_partial(const ColumnMeta& c, const RawCell& cell, std::size_t cell_chars) {
  const auto more = [](std::uint64_t n) { return "... [" + std::to_string(n) + " more chars]"; };
  std::string_view prefix = cell.bytes;
  if (c.value_class != ValueClass::Bytes) {
    std::size_t chars = 0, cut = prefix.size();
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      // Continuation bytes are skipped, so the cut falls at the start of a character and does not
      // split one.
      if ((static_cast<unsigned char>(prefix[i]) & 0xC0) == 0x80) continue;
      if (chars == cell_chars) {
        cut = i;
        break;
      }
      ++chars;
    }
    std::string text(prefix.substr(0, cut));
    // The text form needs a full count of characters, valid UTF-8 and more characters to report.
    // The validity check also catches a last character that the partial fetch broke off. With a
    // limit of 3, a prefix "abcde" and 10 characters in full, the result is "abc... [7 more
    // chars]".
    if (chars == cell_chars && is_valid_utf8(text) && cell.full_chars > cell_chars) {
      return text + more(cell.full_chars - cell_chars);
    }
  }
  // Binary values, and text that failed the check above, are shown as base64. The remainder is
  // counted in base64 characters of the full value: 100 bytes make 136, so with 8 shown, 128 are
  // left.
  std::string text = base64(prefix);
  text.resize(std::min(text.size(), cell_chars));
  return text + more((cell.full_length + 2) / 3 * 4 - text.size());
}

}  // namespace

domain::QueryResult row_to_cut_json(const std::vector<ColumnMeta>& columns, std::vector<RawRow> rows,
                                    std::size_t cell_chars) {
  domain::QueryResult result;
  if (!rows.empty()) {
    result.columns.reserve(columns.size());
    for (const ColumnMeta& c : columns) result.columns.push_back(result_column(c));
  }
  // A scratch page of one cell, reused for the whole result: append_cut_cell takes a page cell, so
  // the JSON value is first stored here.
  domain::RowPage one;
  for (const RawRow& raw : rows) {
    for (std::size_t i = 0; i < raw.size() && i < columns.size(); ++i) {
      const RawCell& cell = raw[i];
      // Applies when fewer bytes were fetched than the value has, so the full lengths must come
      // from the cell's own counters. A limit of 0 skips this path, and the cell is converted from
      // the bytes at hand.
      if (cell.form == RawCell::Form::Bytes && cell.full_length > cell.bytes.size() && cell_chars != 0) {
        result.rows.append_text(cut_partial(columns[i], cell, cell_chars));
        continue;
      }
      one.clear();
      append_cell(one, cell_to_json(columns[i], cell));
      one.end_row();
      domain::append_cut_cell(result.rows, one[0][0], cell_chars);
    }
    result.rows.end_row();
  }
  result.row_keys = domain::row_keys::build_row_keys(result.rows, result.columns, 0);
  result.total_rows = result.rows.size();
  result.page_size = result.rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  return result;
}

}  // namespace quorvelin::providers::mysql::helpers
