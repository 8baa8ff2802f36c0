/*
 * Turns one MySQL result cell into a JSON value or an entry of a row page. cell_read picks the way
 * of reading from the column's type name and value class; decode then applies the matching typed
 * readers, which check the value class and the cell's form again. The result goes to an output
 * object, JsonOut or PageOut, with exactly one call per cell, so a page never gains or loses a
 * position. A value that cannot be read ends as null instead of an error. Cells may hold native
 * values or the server's text, and most readers accept both.
 */
#include "providers/database/mysql/provider/cells.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/crypto/base64.h"
#include "providers/database/utils/sql/sql_text.h"
#include "support/json/byte_scan.h"

namespace quorvelin::providers::mysql::helpers {
namespace {

using domain::JsonValue;
// 2^53 - 1, the largest range in which every integer is exact in a double, as JavaScript readers
// of JSON hold their numbers.
constexpr std::int64_t kMaxSafe = 9007199254740991;

// The whole text must be a number: "12a", a leading blank or plus sign, an empty text and a value
// outside 64 bits all give nothing.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Follows the same rules for the unsigned range, so a minus sign is refused as well.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool is_integer_class(ValueClass c) { return c == ValueClass::SignedInt || c == ValueClass::UnsignedInt; }

// The typed reads: each accepts only the columns Connector/C types for it and
// answers nothing for NULL, a refused type or an undecodable value. Texts are
// views of the cell's bytes.
std::optional<std::string_view> read_text(const ColumnMeta& c, const CellRef& cell) {
  if (c.value_class != ValueClass::Text || cell.form != RawCell::Form::Bytes) return std::nullopt;
  if (!is_valid_utf8(cell.bytes)) return std::nullopt;
  return cell.bytes;
}

std::optional<std::int64_t> read_i64(const ColumnMeta& c, const CellRef& cell) {
  if (c.value_class != ValueClass::SignedInt) return std::nullopt;
  // The cell holds either a native integer or the digits as text; both are accepted.
  if (cell.form == RawCell::Form::Int) return cell.i;
  if (cell.form == RawCell::Form::Bytes) return parse_i64(cell.bytes);
  return std::nullopt;
}

std::optional<std::uint64_t> read_u64(const ColumnMeta& c, const CellRef& cell) {
  if (c.value_class != ValueClass::UnsignedInt) return std::nullopt;
  if (cell.form == RawCell::Form::UInt) return cell.u;
  if (cell.form == RawCell::Form::Bytes) return parse_u64(cell.bytes);
  return std::nullopt;
}

std::optional<bool> read_bool(const ColumnMeta& c, const CellRef& cell) {
  // A BIT is true when at least one of its bytes is not zero, whatever its width.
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
    // Signed is tried first; the unsigned parse then catches values above 2^63 - 1, which overflow
    // the first.
    if (auto v = parse_i64(cell.bytes)) return *v != 0;
    if (auto v = parse_u64(cell.bytes)) return *v != 0;
  }
  return std::nullopt;
}

std::optional<double> read_double(const ColumnMeta& c, const CellRef& cell) {
  if (c.value_class != ValueClass::Float) return std::nullopt;
  if (cell.form == RawCell::Form::Double) return cell.d;
  // An empty text is kept out because strtod would consume nothing and the end test below would
  // accept it as 0.
  if (cell.form == RawCell::Form::Bytes && !cell.bytes.empty()) {
    // strtod wants a terminated text; a server's double is short.
    char small[64];
    std::string large;
    const char* text = small;
    // Strictly less leaves one byte for the terminator, so up to 63 characters avoid a heap
    // string.
    if (cell.bytes.size() < sizeof small) {
      std::memcpy(small, cell.bytes.data(), cell.bytes.size());
      small[cell.bytes.size()] = '\0';
    } else {
      large.assign(cell.bytes);
      text = large.c_str();
    }
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // The number must use up the whole text; "1.5x" is refused.
    if (end == text + cell.bytes.size()) return v;
  }
  return std::nullopt;
}

// The digits are handed on as text and never pass through a double, so scale and precision are
// kept.
std::optional<std::string_view> read_decimal(const ColumnMeta& c, const CellRef& cell) {
  if (c.value_class != ValueClass::Decimal || cell.form != RawCell::Form::Bytes) return std::nullopt;
  if (!sql_text::is_plain_decimal(cell.bytes)) return std::nullopt;
  return cell.bytes;
}

std::optional<std::string_view> read_bytes(const ColumnMeta& c, const CellRef& cell) {
  if (c.value_class != ValueClass::Bytes || cell.form != RawCell::Form::Bytes) return std::nullopt;
  return cell.bytes;
}

std::optional<std::string_view> read_json(const ColumnMeta& c, const CellRef& cell) {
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

// Two digits at `out`, for the fields of a temporal value (0 to 99).
inline char* two_digits(char* out, unsigned v) {
  // The second remainder keeps the character a digit even when the value is above 99.
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
  // Returning the next free position lets the calls be chained.
  return out + 2;
}

// At least `width` digits of `v` at `out`, zero-padded on the left.
inline char* padded(char* out, unsigned long v, int width) {
  // The fields of a valid date or time: two digits, or a year's four.
  if (width == 2 && v < 100) return two_digits(out, static_cast<unsigned>(v));
  // A year is written as two pairs: 2024 gives 20 and then 24.
  if (width == 4 && v < 10000) return two_digits(two_digits(out, static_cast<unsigned>(v / 100)), static_cast<unsigned>(v % 100));
  char digits[24];
  // Digits come out lowest first, so they are collected, the zeros are written, and then the
  // digits are copied backwards. With width 2, 838 hours stay "838": the width is a minimum and
  // never cuts.
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int k = n; k < width; ++k) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// A temporal value as the server prints it: a text-protocol cell is that text
// already; a binary one is written the same way, with the column's digits of a
// fraction of seconds, zero dates and TIME's whole range (-838:59:59.999999 to
// 838:59:59.999999) included. Written into `buf` (64 bytes); its length is answered.
std::size_t temporal_text(const ColumnMeta& c, const MYSQL_TIME& t, char* buf) {
  char* out = buf;
  if (c.value_class == ValueClass::Time) {
    if (t.neg) *out++ = '-';
    // Days are folded into the hours, as TIME has no day field in its text: 34 days and 22 hours
    // give 816 + 22 = 838.
    out = padded(out, t.hour + 24UL * t.day, 2);
    *out++ = ':';
    out = padded(out, t.minute, 2);
    *out++ = ':';
    out = padded(out, t.second, 2);
  } else {
    out = padded(out, t.year, 4);
    *out++ = '-';
    out = padded(out, t.month, 2);
    *out++ = '-';
    out = padded(out, t.day, 2);
    if (c.value_class == ValueClass::Date) return static_cast<std::size_t>(out - buf);
    *out++ = ' ';
    out = padded(out, t.hour, 2);
    *out++ = ':';
    out = padded(out, t.minute, 2);
    *out++ = ':';
    out = padded(out, t.second, 2);
  }
  // second_part holds microseconds. All six digits are written and then cut to the column's count,
  // without rounding: 250000 with three decimals gives ".250".
  if (c.decimals > 0) {
    char fraction[8];
    fraction[0] = '.';
    unsigned long f = t.second_part % 1000000;
    char* p = fraction + 1;
    p = two_digits(p, static_cast<unsigned>(f / 10000));
    p = two_digits(p, static_cast<unsigned>(f / 100 % 100));
    two_digits(p, static_cast<unsigned>(f % 100));
    std::memcpy(out, fraction, 1 + c.decimals);
    out += 1 + c.decimals;
  }
  return static_cast<std::size_t>(out - buf);
}

// BIT(n) as its n binary digits ("00101"); a BIT(1) stays true or false.
template <class Out>
void bit_value(const ColumnMeta& c, const CellRef& cell, Out& out) {
  // BIT has at most 64 bits, so more than 8 bytes cannot be such a value.
  if (cell.form != RawCell::Form::Bytes || cell.bytes.size() > 8) return out.null();
  std::uint64_t v = 0;
  // The bytes arrive with the highest first. The cast to unsigned keeps a byte of 0x80 or more
  // from spreading its sign over the bits already gathered.
  for (char b : cell.bytes) v = (v << 8) | static_cast<unsigned char>(b);
  // An unknown length falls back to the bytes received, and the cap of 64 matches the text buffer
  // below.
  const unsigned long bits = std::min<unsigned long>(c.length == 0 ? cell.bytes.size() * 8 : c.length, 64);
  if (bits <= 1) return out.boolean(v != 0);
  char text[64];
  std::memset(text, '0', bits);
  // Bit i counts from the right end: for BIT(5) the value 5 sets positions 4 and 2, giving
  // "00101".
  for (unsigned long i = 0; i < bits; ++i) {
    if ((v >> i) & 1U) text[bits - 1 - i] = '1';
  }
  out.plain(std::string_view(text, bits));
}

// A geometry as its well-known text, from the stored form: a 4-byte SRID and
// the well-known binary. Nothing past the value is read; a malformed value is
// null.
class WkbReader {
 public:
  explicit WkbReader(std::string_view bytes) : bytes_(bytes) {}
  // Reads one geometry with its own header (byte order, then type) and appends its text. Members
  // of a multi-geometry or collection are complete geometries, so the function calls itself; the
  // depth limit of 32 bounds that recursion. On false, out may hold a partial text that the caller
  // must drop.
  bool geometry(std::string& out, int depth) {
    if (depth > 32 || !byte_order()) return false;
    std::uint32_t type = 0;
    if (!u32(type)) return false;
    static constexpr const char* kNames[] = {nullptr, "POINT", "LINESTRING", "POLYGON", "MULTIPOINT",
                                             "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};
    // Only the seven two-dimensional types are known; other codes, including those with further
    // coordinates, are refused.
    if (type < 1 || type > 7) return false;
    out += kNames[type];
    switch (type) {
      case 1: return point_body(out, true);
      case 2: return points(out);
      case 3: return rings(out);
      default: {
        std::uint32_t n = 0;
        // Every member takes at least one byte, so a count above the size of the input cannot be
        // true and is refused before the loop.
        if (!u32(n) || n > bytes_.size()) return false;
        out += '(';
        for (std::uint32_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          // Each member is written apart and then trimmed: "POINT(1 2)" becomes "1 2" in a
          // MULTIPOINT, a member of a MULTIPOLYGON keeps only its parentheses, and one in a
          // GEOMETRYCOLLECTION stays whole.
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
  // Lets the caller refuse a value with bytes left over after the geometry.
  bool done() const { return at_ == bytes_.size(); }

 private:
  bool byte_order() {
    if (at_ >= bytes_.size()) return false;
    // 1 means little-endian; any other value is read as big-endian.
    little_ = bytes_[at_++] == 1;
    return true;
  }
  bool u32(std::uint32_t& v) {
    // The position never passes the end, so this subtraction cannot wrap.
    if (bytes_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      // Walks from the most significant byte down in either order: little-endian 01 00 00 00 is
      // read from its last byte and gives 1.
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
    // Copying the bits is the defined way to view them as a double.
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  bool coordinate(std::string& out) {
    double x = 0, y = 0;
    if (!f64(x) || !f64(y)) return false;
    // fmt prints the shortest digits that read back as the same double.
    out += fmt::format("{} {}", x, y);
    return true;
  }
  bool point_body(std::string& out, bool parens) {
    if (parens) out += '(';
    if (!coordinate(out)) return false;
    if (parens) out += ')';
    return true;
  }
  // Reads a count and then bare coordinate pairs, which have no header of their own, unlike the
  // members of a MULTIPOINT.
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
  // A polygon is a count of rings, each in the form points() reads, which gives the doubled
  // parentheses of "POLYGON((...))".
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
  // The next unread byte; it moves only after a length check.
  std::size_t at_ = 0;
  // Set by each geometry's header and not restored after a member. That is enough, because a
  // parent reads nothing but further members afterwards, and each of those sets it again.
  bool little_ = true;
};

template <class Out>
void geometry_value(const CellRef& cell, Out& out) {
  // The first four bytes are the SRID, which does not appear in the text, so a shorter value
  // cannot be a geometry.
  if (cell.form != RawCell::Form::Bytes || cell.bytes.size() < 4) return out.null();
  WkbReader reader(cell.bytes.substr(4));
  std::string text;
  // The text is built apart and passed on only when the whole value was valid, so a partial text
  // never gets out.
  if (!reader.geometry(text, 0) || !reader.done()) return out.null();
  out.text(text);
}

// YEAR as the server prints it: four digits, "0000" for the zero year.
template <class Out>
void year_value(const CellRef& cell, Out& out) {
  std::optional<std::int64_t> v;
  if (cell.form == RawCell::Form::Int) v = cell.i;
  // A number too large for the signed type turns negative here and is refused by the range test.
  if (cell.form == RawCell::Form::UInt) v = static_cast<std::int64_t>(cell.u);
  if (cell.form == RawCell::Form::Bytes) v = parse_i64(cell.bytes);
  // The range also guarantees exactly four characters for the buffer: 5 becomes "0005".
  if (!v || *v < 0 || *v > 9999) return out.null();
  char buf[4];
  padded(buf, static_cast<unsigned long>(*v), 4);
  out.plain(std::string_view(buf, 4));
}

bool contains(std::string_view u, std::string_view part) { return u.find(part) != std::string_view::npos; }

bool is_temporal(ValueClass v) {
  return v == ValueClass::Date || v == ValueClass::Datetime || v == ValueClass::Timestamp || v == ValueClass::Time;
}

// A number past JSON's exact integers is shown as its digits.
template <class Out>
void safe_signed(std::int64_t v, Out& out) {
  if (v >= -kMaxSafe && v <= kMaxSafe) return out.i64(v);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.plain(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Every path makes one call on out and returns. The readers answer nothing when the column's value
// class does not fit the chosen reading, which then leads to the next attempt or to null.
template <class Out>
void decode(const ColumnMeta& c, CellRead how, const CellRef& cell, Out& out) {
  if (cell.form == RawCell::Form::Null) return out.null();
  switch (how) {
    case CellRead::Null: return out.null();
    case CellRead::Text:
      // Most texts need no escape in JSON, and ASCII needs no UTF-8 check: one scan.
      if (c.value_class == ValueClass::Text && cell.form == RawCell::Form::Bytes &&
          support::json::byte_scan::plain_prefix(cell.bytes.data(), cell.bytes.size()) == cell.bytes.size()) {
        // plain promises that no byte needs escaping, which the scan has just shown for the whole
        // text; other texts take the checked path below.
        return out.plain(cell.bytes);
      }
      if (auto t = read_text(c, cell)) return out.text(*t);
      return out.null();
    case CellRead::Unsigned:
      if (auto v = read_u64(c, cell)) {
        // Above the exact range the digits are given as text: 9007199254740991 stays a number,
        // 9007199254740992 becomes a string.
        if (*v <= static_cast<std::uint64_t>(kMaxSafe)) return out.u64(*v);
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, *v);
        return out.plain(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
      }
      // A column named unsigned whose value class is signed is still read, by the signed reader.
      [[fallthrough]];
    case CellRead::Signed:
      if (auto v = read_i64(c, cell)) return safe_signed(*v, out);
      return out.null();
    case CellRead::Temporal:
      if (!is_temporal(c.value_class)) return out.null();
      if (cell.form == RawCell::Form::Temporal) {
        char buf[128];
        // Digits and separators never need escaping, so the plain form fits.
        return out.plain(std::string_view(buf, temporal_text(c, *cell.time, buf)));
      }
      // Over the text protocol the server has already formatted the value, so it only needs to be
      // valid UTF-8.
      if (cell.form == RawCell::Form::Bytes && is_valid_utf8(cell.bytes)) return out.text(cell.bytes);
      return out.null();
    case CellRead::Year: return year_value(cell, out);
    case CellRead::Bit: return bit_value(c, cell, out);
    case CellRead::Geometry: return geometry_value(cell, out);
    case CellRead::Float:
      if (auto v = read_double(c, cell)) return out.dbl(*v);
      return out.null();
    case CellRead::Decimal:
      // Decimals go out as text in every case, even when the column turns out to hold an integer,
      // so the consumer sees one type.
      if (auto v = read_decimal(c, cell)) return out.plain(*v);
      if (auto t = read_text(c, cell)) return out.text(*t);
      if (auto v = read_i64(c, cell)) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, *v);
        return out.text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
      }
      return out.null();
    case CellRead::Bool:
      if (auto v = read_bool(c, cell)) return out.boolean(*v);
      return out.null();
    case CellRead::Bytes:
      if (auto v = read_bytes(c, cell)) {
        // One buffer per thread for the Base64 text, which the page copies; a
        // long value's is not kept.
        thread_local std::string scratch;
        // Clearing keeps the capacity, so the next binary cell on this thread can reuse the
        // memory.
        scratch.clear();
        lib::base64::encode_into(scratch, byte_span(*v));
        out.plain(scratch);
        if (scratch.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch);
        return;
      }
      return out.null();
    case CellRead::Json:
      // A valid document is passed on byte for byte. Next comes plain text for columns not typed
      // as JSON, and last the bytes with invalid sequences replaced, which still shows something
      // but no longer equals the stored value.
      if (auto v = read_json(c, cell)) return out.text(*v);
      if (auto t = read_text(c, cell)) return out.text(*t);
      if (cell.form == RawCell::Form::Bytes && (c.value_class == ValueClass::Bytes || c.value_class == ValueClass::Json)) {
        return out.text(replace_invalid_utf8(cell.bytes));
      }
      return out.null();
    case CellRead::Other: break;
  }
  // For a type name without a reading of its own the readers are tried in turn, and the value
  // class decides which one answers.
  if (auto t = read_text(c, cell)) return out.text(*t);
  if (auto v = read_i64(c, cell)) return out.i64(*v);
  if (auto v = read_double(c, cell)) return out.dbl(*v);
  if (auto v = read_bool(c, cell)) return out.boolean(*v);
  out.null();
}

// The value as a JSON tree; a double that is not finite is null.
struct JsonOut {
  JsonValue value;
  void null() { value = nullptr; }
  void boolean(bool v) { value = v; }
  void i64(std::int64_t v) { value = v; }
  void u64(std::uint64_t v) { value = v; }
  void dbl(double v) {
    // JSON has no infinity or NaN.
    if (std::isfinite(v)) value = v;
    else value = nullptr;
  }
  void text(std::string_view v) { value = std::string(v); }
  // The JSON tree does its own escaping when it is written out, so both kinds of text are stored
  // alike.
  void plain(std::string_view v) { text(v); }
};

// The value appended to a page, copied once into its arena.
struct PageOut {
  domain::RowPage& page;
  void null() { page.append_null(); }
  void boolean(bool v) { page.append_bool(v); }
  void i64(std::int64_t v) { page.append_int64(v); }
  void u64(std::uint64_t v) { page.append_uint64(v); }
  void dbl(double v) { page.append_double(v); }
  void text(std::string_view v) { page.append_text(v); }
  /// A text of only the bytes a JSON string holds as they are.
  void plain(std::string_view v) { page.append_plain_text(v); }
};

}  // namespace

// Chooses by parts of the type name, so the order of the tests matters: the character types are
// matched before the binary ones, and "UNSIGNED" is looked for only in a name that contains "INT".
// The result depends on the column alone, so it can be worked out once and used for all of its
// cells.
CellRead cell_read(const ColumnMeta& c) {
  const std::string u = sql_text::ascii_upper(c.type_name);
  if (u == "NULL") return CellRead::Null;
  if (contains(u, "VARCHAR") || contains(u, "CHAR") || contains(u, "TEXT") || u == "STRING") return CellRead::Text;
  if (contains(u, "INT")) return contains(u, "UNSIGNED") ? CellRead::Unsigned : CellRead::Signed;
  if (contains(u, "TIMESTAMP") || contains(u, "DATETIME") || contains(u, "DATE") || contains(u, "TIME")) {
    return CellRead::Temporal;
  }
  // These three go by value class, and only after the name tests above have found nothing.
  if (c.value_class == ValueClass::Year) return CellRead::Year;
  if (c.value_class == ValueClass::Bit) return CellRead::Bit;
  if (c.value_class == ValueClass::Geometry) return CellRead::Geometry;
  if (contains(u, "FLOAT") || contains(u, "DOUBLE")) return CellRead::Float;
  if (contains(u, "DECIMAL") || contains(u, "NUMERIC")) return CellRead::Decimal;
  if (contains(u, "BOOL")) return CellRead::Bool;
  if (contains(u, "BINARY") || contains(u, "BLOB")) return CellRead::Bytes;
  if (contains(u, "JSON")) return CellRead::Json;
  return CellRead::Other;
}

JsonValue cell_to_json(const ColumnMeta& c, const RawCell& cell) {
  JsonOut out;
  decode(c, cell_read(c), CellRef::of(cell), out);
  // A member of a local object is not moved implicitly on return; without the move the tree would
  // be copied.
  return std::move(out.value);
}

// Takes the reading as an argument so that it need not be worked out for every cell; it should be
// what cell_read gives for this same column. Appends one entry, null included, so the caller must
// go through the cells in the page's order.
void append_cell(domain::RowPage& page, const ColumnMeta& c, CellRead how, const CellRef& cell) {
  PageOut out{page};
  decode(c, how, cell, out);
}

}  // namespace quorvelin::providers::mysql::helpers
