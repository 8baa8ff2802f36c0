#include "providers/database/mysql/provider/cells.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::mysql::helpers {
namespace {

using domain::JsonValue;
constexpr std::int64_t kMaxSafe = 9007199254740991;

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
    if (auto v = parse_u64(cell.bytes)) return *v != 0;
  }
  return std::nullopt;
}

std::optional<double> read_double(const ColumnMeta& c, const RawCell& cell) {
  if (c.value_class != ValueClass::Float) return std::nullopt;
  if (cell.form == RawCell::Form::Double) return cell.d;
  if (cell.form == RawCell::Form::Bytes && !cell.bytes.empty()) {
    char* end = nullptr;
    double v = std::strtod(cell.bytes.c_str(), &end);
    if (end == cell.bytes.c_str() + cell.bytes.size()) return v;
  }
  return std::nullopt;
}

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
    if (*s == '-') {
      f.negative = true;
      ++s;
    }
    if (std::sscanf(s, "%d:%2d:%2d%n", &f.hour, &f.minute, &f.second, &consumed) != 3) return std::nullopt;
    return f;
  }
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d", &f.year, &f.month, &f.day) != 3) return std::nullopt;
  if (c.value_class != ValueClass::Date &&
      std::sscanf(t.c_str() + std::min<std::size_t>(t.size(), 10), " %2d:%2d:%2d", &f.hour, &f.minute, &f.second) != 3) {
    return std::nullopt;
  }
  return f;
}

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
  bool want_datetime = u == "TIMESTAMP" || u.find("DATETIME") != std::string_view::npos;
  bool want_date = !want_datetime && u.find("DATE") != std::string_view::npos;
  if (want_datetime) {
    if (c.value_class != ValueClass::Datetime && c.value_class != ValueClass::Timestamp) return nullptr;
    if (!valid_date(*f)) return nullptr;
    return format_date(*f) + " " + format_time(*f);
  }
  if (want_date) {
    if (c.value_class != ValueClass::Date || !valid_date(*f)) return nullptr;
    return format_date(*f);
  }
  if (c.value_class != ValueClass::Time || f->negative || f->hour >= 24) return nullptr;
  return format_time(*f);
}

bool contains(std::string_view u, std::string_view part) { return u.find(part) != std::string_view::npos; }

JsonValue finite(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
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

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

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
    if (auto v = read_json(c, cell)) return *v;
    if (auto t = read_text(c, cell)) return *t;
    if (cell.form == RawCell::Form::Bytes && (c.value_class == ValueClass::Bytes || c.value_class == ValueClass::Json)) {
      return replace_invalid_utf8(cell.bytes);
    }
    return nullptr;
  }
  if (auto t = read_text(c, cell)) return *t;
  if (auto v = read_i64(c, cell)) return *v;
  if (auto v = read_double(c, cell)) return finite(*v);
  if (auto v = read_bool(c, cell)) return *v;
  return nullptr;
}

}  // namespace quorvelin::providers::mysql::helpers
