#include "providers/database/mysql/provider/cells.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  // The document as stored: spacing, key order and long numbers are what a
  // write back must give again.
  if (!is_valid_utf8(cell.bytes) || !nlohmann::json::accept(cell.bytes)) return std::nullopt;
  return cell.bytes;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  // nlohmann's replacing dump turns every invalid sequence into U+FFFD.
  std::string dumped = JsonValue(std::string(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return JsonValue::parse(dumped).get<std::string>();
}

// A temporal value as the server prints it: a text-protocol cell is that text
// already; a binary one is written the same way, with the column's digits of a
// fraction of seconds, zero dates and TIME's whole range (-838:59:59.999999 to
// 838:59:59.999999) included.
std::string temporal_text(const ColumnMeta& c, const MYSQL_TIME& t) {
  char buf[64];
  std::string out;
  if (c.value_class == ValueClass::Time) {
    const unsigned long hours = t.hour + 24UL * t.day;
    std::snprintf(buf, sizeof buf, "%s%02lu:%02u:%02u", t.neg ? "-" : "", hours, t.minute, t.second);
    out = buf;
  } else {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
    out = buf;
    if (c.value_class == ValueClass::Date) return out;
    std::snprintf(buf, sizeof buf, " %02u:%02u:%02u", t.hour, t.minute, t.second);
    out += buf;
  }
  if (c.decimals > 0) {
    std::snprintf(buf, sizeof buf, ".%06lu", static_cast<unsigned long>(t.second_part % 1000000));
    out.append(buf, 1 + c.decimals);
  }
  return out;
}

bool is_temporal(ValueClass v) {
  return v == ValueClass::Date || v == ValueClass::Datetime || v == ValueClass::Timestamp || v == ValueClass::Time;
}

JsonValue temporal_value(const ColumnMeta& c, const RawCell& cell) {
  if (!is_temporal(c.value_class)) return nullptr;
  if (cell.form == RawCell::Form::Temporal) return temporal_text(c, cell.time);
  if (cell.form == RawCell::Form::Bytes && is_valid_utf8(cell.bytes)) return cell.bytes;
  return nullptr;
}

// BIT(n) as its n binary digits ("00101"); a BIT(1) stays true or false.
JsonValue bit_value(const ColumnMeta& c, const RawCell& cell) {
  if (cell.form != RawCell::Form::Bytes) return nullptr;
  std::uint64_t v = 0;
  for (char b : cell.bytes) v = (v << 8) | static_cast<unsigned char>(b);
  if (cell.bytes.size() > 8) return nullptr;
  const unsigned long bits = std::min<unsigned long>(c.length == 0 ? cell.bytes.size() * 8 : c.length, 64);
  if (bits <= 1) return v != 0;
  std::string out(bits, '0');
  for (unsigned long i = 0; i < bits; ++i) {
    if ((v >> i) & 1U) out[bits - 1 - i] = '1';
  }
  return out;
}

// A geometry as its well-known text, from the stored form: a 4-byte SRID and
// the well-known binary. Nothing past the value is read; a malformed value is
// null.
class WkbReader {
 public:
  explicit WkbReader(std::string_view bytes) : bytes_(bytes) {}
  bool geometry(std::string& out, int depth) {
    if (depth > 32 || !byte_order()) return false;
    std::uint32_t type = 0;
    if (!u32(type)) return false;
    static constexpr const char* kNames[] = {nullptr, "POINT", "LINESTRING", "POLYGON", "MULTIPOINT",
                                             "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};
    if (type < 1 || type > 7) return false;
    out += kNames[type];
    switch (type) {
      case 1: return point_body(out, true);
      case 2: return points(out);
      case 3: return rings(out);
      default: {
        std::uint32_t n = 0;
        if (!u32(n) || n > bytes_.size()) return false;
        out += '(';
        for (std::uint32_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          std::string part;
          if (!geometry(part, depth + 1)) return false;
          // Members of a multi-geometry are written without their type name,
          // the points of a MULTIPOINT without their parentheses too.
          if (type == 4) part = part.substr(part.find('(') + 1, part.size() - part.find('(') - 2);
          else if (type != 7) part.erase(0, part.find('('));
          out += part;
        }
        out += ')';
        return true;
      }
    }
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  bool byte_order() {
    if (at_ >= bytes_.size()) return false;
    little_ = bytes_[at_++] == 1;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (bytes_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<unsigned char>(bytes_[at_ + (little_ ? 3 - i : i)]);
      v = (v << 8) | b;
    }
    at_ += 4;
    return true;
  }
  bool f64(double& v) {
    if (bytes_.size() - at_ < 8) return false;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      const auto b = static_cast<unsigned char>(bytes_[at_ + (little_ ? 7 - i : i)]);
      bits = (bits << 8) | b;
    }
    at_ += 8;
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  bool coordinate(std::string& out) {
    double x = 0, y = 0;
    if (!f64(x) || !f64(y)) return false;
    out += fmt::format("{} {}", x, y);
    return true;
  }
  bool point_body(std::string& out, bool parens) {
    if (parens) out += '(';
    if (!coordinate(out)) return false;
    if (parens) out += ')';
    return true;
  }
  bool points(std::string& out) {
    std::uint32_t n = 0;
    if (!u32(n) || n > bytes_.size()) return false;
    out += '(';
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      if (!coordinate(out)) return false;
    }
    out += ')';
    return true;
  }
  bool rings(std::string& out) {
    std::uint32_t n = 0;
    if (!u32(n) || n > bytes_.size()) return false;
    out += '(';
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      if (!points(out)) return false;
    }
    out += ')';
    return true;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool little_ = true;
};

JsonValue geometry_value(const RawCell& cell) {
  if (cell.form != RawCell::Form::Bytes || cell.bytes.size() < 4) return nullptr;
  WkbReader reader(std::string_view(cell.bytes).substr(4));
  std::string out;
  if (!reader.geometry(out, 0) || !reader.done()) return nullptr;
  return out;
}

// YEAR as the server prints it: four digits, "0000" for the zero year.
JsonValue year_value(const RawCell& cell) {
  std::optional<std::int64_t> v;
  if (cell.form == RawCell::Form::Int) v = cell.i;
  if (cell.form == RawCell::Form::UInt) v = static_cast<std::int64_t>(cell.u);
  if (cell.form == RawCell::Form::Bytes) v = parse_i64(cell.bytes);
  if (!v || *v < 0 || *v > 9999) return nullptr;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(*v));
  return std::string(buf);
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
    return temporal_value(c, cell);
  }
  if (c.value_class == ValueClass::Year) return year_value(cell);
  if (c.value_class == ValueClass::Bit) return bit_value(c, cell);
  if (c.value_class == ValueClass::Geometry) return geometry_value(cell);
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
