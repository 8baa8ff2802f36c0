/*
 * Turns parameter values into PostgreSQL arguments, which hold a type OID, the value's bytes or
 * nothing for NULL, and a mark for text format. bind_all pairs values with column descriptors and
 * bind_one picks a route by the column's type structure. For base and domain types
 * bind_for_column_type fits the value to the column, and what it has no rule for falls to
 * bind_param, which declares the value by its own kind. Binary forms are built here in big-endian
 * order, while text forms leave the parsing to the server. Bad input throws an AppError while
 * binding, but oversized arguments are found separately by encoding_failure.
 */
#include "providers/database/postgres/provider/param_codec.h"

#include <fmt/format.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <algorithm>

#include "base/crypto/base64.h"
#include "providers/database/postgres/provider/pg_types.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::postgres::postgres_query {
namespace {

namespace t = pg_types;
using domain::ParamKind;
using domain::ParamValue;
using lib::AppError;
using lib::ErrorCode;

constexpr std::string_view kEngine = "Postgres";

// Writes the high byte first, as the PostgreSQL protocol expects whatever the host's byte order.
// Going through the unsigned type keeps the shifts free of sign bits: int16 -2 becomes FF FE.
template <typename T>
void put(std::string& out, T value) {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

template <typename T>
std::string be(T value) {
  std::string out;
  put(out, value);
  return out;
}

// Leaves the text flag at its default, so the bytes must already be in the binary form of the
// given type; as_text is the counterpart for text.
PgParam typed(Oid type, std::string bytes) { return PgParam{type, std::move(bytes)}; }

// Gregorian day number with 1970-01-01 as day 0. The year is counted from March, so a leap day
// comes last and month lengths follow one formula. For 2000-01-01, y becomes 1999, era 4, yoe 399,
// doy 306 and doe 146037, giving 584388 + 146037 - 719468 = 10957.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years. Year -1 gives era -1 and yoe
  // 399; plain division would give era 0 and a negative yoe, which wraps when cast to unsigned.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
// Days from 1970-01-01 to 2000-01-01, the day from which PostgreSQL's binary dates and timestamps
// count.
constexpr std::int64_t kEpochShiftDays = 10957;

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be 1 to 12, since it indexes the table. Both callers test the month earlier in
// the same condition, so short-circuiting protects the lookup.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// ---- text parsing of dates and times ----

struct Cursor {
  // A view, not a copy: the text must outlive the cursor.
  std::string_view s;
  std::size_t i = 0;
  bool end() const { return i >= s.size(); }
  // Reads exactly n digits. On failure neither the position nor out changes, which lets a caller
  // use end() afterwards to tell missing input from wrong input.
  bool digits(std::size_t n, int& out) {
    if (s.size() - i < n) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool lit(char c) {
    if (end() || s[i] != c) return false;
    ++i;
    return true;
  }
};

struct Date {
  int y, m, d;
};
struct Clock {
  int h = 0, mi = 0, s = 0;
  std::int64_t micros = 0;  // fraction
};

// "%Y-%m-%d": the date parser's own texts on failure.
std::optional<std::string> parse_date(Cursor& c, Date& out) {
  // The result is the error text, so an engaged optional means failure and callers test it as
  // such. out is written on success alone, and anything after the day is left for the caller to
  // judge.
  int y = 0, m = 0, d = 0;
  if (c.end()) return "premature end of input";
  if (!c.digits(4, y)) return "input contains invalid characters";
  if (!c.lit('-')) return c.end() ? "premature end of input" : "input contains invalid characters";
  // The cursor has not moved when digits fails, so "2024-" reports a premature end, while "2024-1"
  // still has a character left and reports invalid characters.
  if (!c.digits(2, m)) return c.end() ? "premature end of input" : "input contains invalid characters";
  if (!c.lit('-')) return c.end() ? "premature end of input" : "input contains invalid characters";
  if (!c.digits(2, d)) return c.end() ? "premature end of input" : "input contains invalid characters";
  // The month is checked before the day's upper bound, which depends on it. 2023-02-29 fails here
  // because February has 28 days that year.
  if (m < 1 || m > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, static_cast<unsigned>(m))) {
    return "input is out of range";
  }
  out = {y, m, d};
  return std::nullopt;
}

// A missing fraction is fine and gives 0, but a point with no digit after it fails. Digits past
// the sixth are read and dropped without rounding: ".5" gives 500000 and ".1234567" gives 123456.
bool parse_fraction(Cursor& c, std::int64_t& micros) {
  micros = 0;
  if (!c.lit('.')) return true;
  int n = 0;
  std::int64_t scale = 100000;
  while (!c.end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
    if (n < 6) micros += (c.s[c.i] - '0') * scale;
    scale /= 10;
    ++n;
    ++c.i;
  }
  return n > 0;
}

// HH:MM, then optionally :SS and a fraction.
bool parse_clock(Cursor& c, Clock& out, bool seconds_required, bool fraction_allowed) {
  // A failed parse can leave out partly filled and the cursor moved, so callers that try several
  // forms start with a fresh Clock and Cursor for each one.
  if (!c.digits(2, out.h) || !c.lit(':') || !c.digits(2, out.mi)) return false;
  if (c.lit(':')) {
    if (!c.digits(2, out.s)) return false;
    // When fractions are not allowed, a ".5" stays unread and the caller's end-of-input check
    // turns the text down.
    if (fraction_allowed && !parse_fraction(c, out.micros)) return false;
  } else if (seconds_required) {
    return false;
  }
  // Hour 24 and second 60 are refused. The time column's "24:00:00" is picked out earlier by
  // server_form.
  return out.h < 24 && out.mi < 60 && out.s < 60;
}

std::int64_t micros_of(const Date& d, const Clock& k) {
  std::int64_t days = days_from_civil(d.y, static_cast<unsigned>(d.m), static_cast<unsigned>(d.d)) - kEpochShiftDays;
  // The day count is negative before 2000, but the time of day is still added forwards. 1999-12-31
  // 23:59:59.5 is day -1, so -86400 + 86399 = -1 second, plus 500000 microseconds, giving -500000.
  return ((days * 86400 + k.h * 3600 + k.mi * 60 + k.s) * 1000000) + k.micros;
}

// The timestamp forms without zone, in order.
std::optional<std::int64_t> parse_naive_timestamp(std::string_view text) {
  struct Form {
    char separator;
    bool seconds;
    bool fraction;
  };
  // With a space the seconds are required and a fraction may follow. With "T" the seconds may be
  // left out, but a fraction stays unread and fails the end check.
  static constexpr Form kForms[] = {{' ', true, true}, {'T', true, false}, {'T', false, false}};
  for (const Form& form : kForms) {
    Cursor c{text};
    Date d{};
    Clock k;
    if (parse_date(c, d) || !c.lit(form.separator) || !parse_clock(c, k, form.seconds, form.fraction) || !c.end()) {
      continue;
    }
    return micros_of(d, k);
  }
  return std::nullopt;
}

// RFC 3339: date, "T"/"t"/" ", time with seconds and optional fraction, then
// "Z" or an offset; the offset also as "+HH" or "+HHMM", the forms the server
// itself prints and reads.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  Date d{};
  Clock k;
  // The end check also guards the next line, which reads a character without testing. The check
  // after parse_clock does the same for the zone character.
  if (parse_date(c, d) || c.end()) return std::nullopt;
  char sep = c.s[c.i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!parse_clock(c, k, true, true) || c.end()) return std::nullopt;
  std::int64_t offset = 0;
  char z = c.s[c.i++];
  if (z == 'Z' || z == 'z') {
    offset = 0;
  } else if (z == '+' || z == '-') {
    int oh = 0, om = 0;
    if (!c.digits(2, oh)) return std::nullopt;
    if (!c.end()) {
      // The result is ignored on purpose of the grammar, as the colon is optional: "+05:30" and
      // "+0530" both pass. "+05:" fails, because two digits must follow once the text goes on past
      // the hours.
      c.lit(':');
      if (!c.digits(2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!c.end()) return std::nullopt;
  // Taking the offset away turns local time into UTC: 2000-01-01T02:00:00+02:00 is 7200 seconds
  // minus 7200, hence 0.
  return micros_of(d, k) - offset * 1000000;
}

AppError timestamp_error(std::size_t length) {
  return domain::invalid_value_error("timestamp", length,
                                     "expected `YYYY-MM-DD HH:MM:SS` or `YYYY-MM-DDTHH:MM[:SS]`");
}

// Structured values skip the text parsers, so the ranges those would enforce for month, day and
// clock are checked here before the shared arithmetic in micros_of.
std::int64_t datetime_micros(const domain::DateTimeValue& v) {
  const auto& d = v.date;
  const auto& k = v.time;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || k.hour > 23 ||
      k.minute > 59 || k.second > 59 || d.year < -4713 || d.year > 294276) {
    throw domain::invalid_value_error("timestamp", 0, "date and time out of range");
  }
  // Integer division drops what is finer than a microsecond, so 1999 nanoseconds become 1.
  return micros_of(Date{d.year, d.month, d.day}, Clock{k.hour, k.minute, k.second, k.nanosecond / 1000});
}

// Gives the 36-character lowercase form, with hyphens before bytes 4, 6, 8 and 10, which makes
// groups of 8, 4, 4, 4 and 12 digits.
std::string uuid_text(const domain::UuidValue& u) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u.bytes[i] >> 4]);
    out.push_back(kHex[u.bytes[i] & 15]);
  }
  return out;
}

// ---- arrays ----

struct ArrayTarget {
  Oid array;
  Oid element;
};

// Maps a column's array type to the type that is really sent. The character arrays go as text[]
// and json[] goes as jsonb[], so one element encoding serves several column types. An array type
// not listed gives nothing, and the caller then ends in bind_param, which refuses arrays.
std::optional<ArrayTarget> array_target(Oid type) {
  switch (type) {
    case t::kBoolArray: return ArrayTarget{t::kBoolArray, t::kBool};
    case t::kInt2Array: return ArrayTarget{t::kInt2Array, t::kInt2};
    case t::kInt4Array: return ArrayTarget{t::kInt4Array, t::kInt4};
    case t::kInt8Array: return ArrayTarget{t::kInt8Array, t::kInt8};
    case t::kFloat4Array: return ArrayTarget{t::kFloat4Array, t::kFloat4};
    case t::kFloat8Array: return ArrayTarget{t::kFloat8Array, t::kFloat8};
    case t::kNumericArray: return ArrayTarget{t::kNumericArray, t::kNumeric};
    case t::kTextArray:
    case t::kBpcharArray:
    case t::kVarcharArray: return ArrayTarget{t::kTextArray, t::kText};
    case t::kUuidArray: return ArrayTarget{t::kUuidArray, t::kUuid};
    case t::kJsonArray:
    case t::kJsonbArray: return ArrayTarget{t::kJsonbArray, t::kJsonb};
    default: return std::nullopt;
  }
}

// Widens both integer kinds to 64 bits so that range checks need one path. Floats and decimals are
// not converted, so they do not pass as integers.
std::optional<std::int64_t> integer_of(const ParamValue& v) {
  if (auto* i = std::get_if<std::int32_t>(&v.value)) return *i;
  if (auto* l = std::get_if<std::int64_t>(&v.value)) return *l;
  return std::nullopt;
}

// The sign alone picks the wording, which is enough because the callers have already found v
// outside a range that spans zero.
AppError range_error(const char* type, std::int64_t v) {
  return domain::invalid_value_error(type, 0, v > 0 ? "number too large to fit in target type"
                                                    : "number too small to fit in target type");
}

// The binary form of jsonb is a version byte of 1 followed by the JSON text.
std::string jsonb_bytes(const nlohmann::json& value) {
  std::string out(1, '\x01');
  out += value.dump();
  return out;
}

// One element's bytes for the element type; throws the element's failure.
std::string element_bytes(Oid element, const ParamValue& v) {
  // A case whose value has the wrong kind breaks out of the switch and reaches the common throw at
  // the end, as a string in an int4 array does.
  const ParamKind kind = v.kind();
  switch (element) {
    case t::kBool:
      if (auto* b = std::get_if<bool>(&v.value)) return std::string(1, *b ? '\1' : '\0');
      break;
    case t::kInt2:
      if (auto i = integer_of(v)) {
        if (*i < INT16_MIN || *i > INT16_MAX) throw range_error("int2", *i);
        return be(static_cast<std::int16_t>(*i));
      }
      break;
    case t::kInt4:
      if (auto i = integer_of(v)) {
        if (*i < INT32_MIN || *i > INT32_MAX) throw range_error("int4", *i);
        return be(static_cast<std::int32_t>(*i));
      }
      break;
    case t::kInt8:
      if (auto i = integer_of(v)) return be(*i);
      break;
    case t::kFloat4:
    case t::kFloat8: {
      // Integers and both float kinds meet in a double first. An integer beyond 2^53 may therefore
      // lose low digits, as float8 cannot hold them.
      std::optional<double> d;
      if (auto i = integer_of(v)) d = static_cast<double>(*i);
      if (auto* f = std::get_if<float>(&v.value)) d = *f;
      if (auto* f = std::get_if<double>(&v.value)) d = *f;
      if (!d) break;
      if (element == t::kFloat8) return be(std::bit_cast<std::uint64_t>(*d));
      auto single = static_cast<float>(*d);
      // Refuses a finite number that becomes infinite in single precision, such as 1e39. NaN and
      // the infinities themselves are let through.
      if (std::isfinite(*d) && !std::isfinite(single)) {
        throw domain::invalid_value_error("real", 0, fmt::format("{} is out of range for real (f32)", *d));
      }
      return be(std::bit_cast<std::uint32_t>(single));
    }
    case t::kNumeric:
      if (auto* dec = std::get_if<domain::DecimalValue>(&v.value)) return encode_numeric(dec->text);
      break;
    case t::kText:
      if (auto* s = std::get_if<std::string>(&v.value)) return *s;
      break;
    case t::kUuid:
      if (auto* u = std::get_if<domain::UuidValue>(&v.value)) return std::string(u->bytes.begin(), u->bytes.end());
      break;
    case t::kJsonb:
      if (auto* j = std::get_if<domain::JsonParam>(&v.value)) return jsonb_bytes(j->value);
      break;
    default:
      break;
  }
  throw domain::param_kind::unsupported_error(kEngine, kind);
}

std::string array_bytes(const ArrayTarget& target, const domain::ParamArray& items) {
  // The null flag belongs to the header, so the items are scanned once before the first element is
  // written.
  bool has_null = false;
  for (const auto& item : items) has_null = has_null || item.kind() == ParamKind::Null;
  std::string out;
  // The header is five 32-bit words: one dimension, null flag, element type, item count and a
  // lower bound of 1. For int4 items 7 and NULL it takes 20 bytes, then 8 for the length and value
  // of 7 and 4 for the NULL, 32 in total. An empty list is the header with count 0.
  put(out, static_cast<std::int32_t>(1));
  put(out, static_cast<std::int32_t>(has_null ? 1 : 0));
  put(out, static_cast<std::uint32_t>(target.element));
  put(out, static_cast<std::int32_t>(items.size()));
  put(out, static_cast<std::int32_t>(1));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind() == ParamKind::Null) {
      // Length -1 marks a NULL and no bytes follow it.
      put(out, static_cast<std::int32_t>(-1));
      continue;
    }
    std::string bytes;
    try {
      bytes = element_bytes(target.element, items[i]);
    } catch (const AppError& e) {
      // The resource code RES_002 is kept, while other element failures become validation errors.
      // The index put before the message counts from 0.
      const ErrorCode code = e.is(ErrorCode::RES_002) ? ErrorCode::RES_002 : ErrorCode::VALID_001;
      throw AppError(code, fmt::format("array element [{}]: {}", i, e.message()));
    }
    // The clamp keeps the cast within int32. An element that large also pushes the whole argument
    // over the limit that encoding_failure tests.
    put(out, static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX)));
    out += bytes;
  }
  return out;
}


// Type 0, meaning no known type, counts as text here, so a string for it goes through bind_param
// and is declared as text.
bool text_like(Oid type) {
  return type == 0 || type == t::kText || type == t::kVarchar || type == t::kBpchar || type == t::kName ||
         type == t::kUnknown;
}

// The true flag marks the bytes as text, which the server reads with the input function of the
// given type.
PgParam as_text(Oid type, std::string text) { return PgParam{type, std::move(text), true}; }

std::string bytea_of_text(const std::string& text);

// An array literal element: quoted, with the two characters the literal escapes.
// A bytea element is shown as Base64, and goes back as the bytes it stands for.
void append_array_element(std::string& out, const nlohmann::json& item, Oid element) {
  // NULL must stay unquoted. The JSON string "NULL" goes through the quoting branch and so remains
  // ordinary text.
  if (item.is_null()) {
    out += "NULL";
  } else if (item.is_array()) {
    out.push_back('{');
    for (std::size_t i = 0; i < item.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_array_element(out, item[i], element);
    }
    out.push_back('}');
  } else {
    // Numbers, booleans and objects use their JSON text and are then quoted like strings, so
    // commas or braces inside an object cannot split the element. The array [1,null] becomes
    // {"1",NULL}.
    std::string text = item.is_string() ? item.get<std::string>() : item.dump();
    // This must come before the escaping loop, because the hex form starts with a backslash that
    // has to be doubled. "AQI=" becomes \x0102 and is written as "\\x0102".
    if (element == t::kBytea && item.is_string()) text = bytea_of_text(text);
    out.push_back('"');
    for (char c : text) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
}

// The grid shows arrays as JSON arrays; the same text typed back means that array.
std::optional<std::string> array_literal_of_json(std::string_view text, Oid element) {
  // Returning nothing means the text is no JSON array, and the caller sends it as typed. That
  // keeps PostgreSQL's own literals working, both {1,2} and [0:1]={5,6}; the latter starts with a
  // bracket but does not parse as JSON.
  std::string_view trimmed = sql_text::trim(text);
  if (!trimmed.starts_with('[')) return std::nullopt;
  // The false argument turns off exceptions, so bad JSON comes back as a discarded value.
  nlohmann::json parsed = nlohmann::json::parse(trimmed, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::string out;
  append_array_element(out, parsed, element);
  return out;
}

// The grid shows bytea as base64; PostgreSQL's own "\x" hex form is taken too.
std::string bytea_of_text(const std::string& text) {
  // A backslash is not in the Base64 alphabet, so this prefix cannot be mistaken for encoded data.
  // The digits after it are left for the server to check.
  if (text.starts_with("\\x")) return text;
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!lib::base64::decode(text, bytes, why)) {
    throw domain::invalid_value_error("bytea", text.size(), "expected base64 or \\x followed by hex digits");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool server_form(std::string_view text, Oid type) {
  if (text.ends_with(" BC") || text == "infinity" || text == "-infinity") return true;
  // Years past 9999 (up to the seven digits of a date's last year).
  const std::size_t year_end = text.find_first_not_of("0123456789");
  // "10000-01-01" has its first non-digit at index 5 and qualifies. "2024-05-01" has it at 4 and
  // goes on to the parsers here, which read four-digit years.
  if (type != t::kTime && year_end != std::string_view::npos && year_end >= 5 && text[year_end] == '-') return true;
  return type == t::kTime && text.starts_with("24:00:00");
}

// The text form of a scalar that has no binary form for the column's type.
std::optional<std::string> scalar_text(const ParamValue& v) {
  if (auto* s = std::get_if<std::string>(&v.value)) return *s;
  if (auto* b = std::get_if<bool>(&v.value)) return std::string(*b ? "true" : "false");
  if (auto i = integer_of(v)) return std::to_string(*i);
  // NaN and the infinities yield no text, so the caller passes them to bind_param as real float
  // values.
  if (auto* f = std::get_if<double>(&v.value)) {
    if (std::isfinite(*f)) return fmt::format("{}", *f);
  }
  // A float is formatted as a float, not widened first, so 0.1f gives "0.1" and not the longer
  // digits of its double value.
  if (auto* f = std::get_if<float>(&v.value)) {
    if (std::isfinite(*f)) return fmt::format("{}", *f);
  }
  if (auto* d = std::get_if<domain::DecimalValue>(&v.value)) return d->text;
  return std::nullopt;
}
}  // namespace

// Builds the binary numeric: group count, weight, sign and display scale, then base-10000 groups.
// For "12345.678" the groups are 1, 2345 and 6780 with weight 1 and scale 3, which reads as 1 *
// 10000 + 2345 + 6780 / 10000. Working on digit strings avoids the rounding a double would bring.
std::string encode_numeric(std::string_view text) {
  auto fail = [&](std::string_view why) { return domain::invalid_decimal_value(text.size(), why); };
  {
    // NaN and the infinities have a sign word of their own and no digits (the
    // infinities from PostgreSQL 14 on; an older server refuses them itself).
    std::string word;
    // The cast to unsigned char is needed because tolower is undefined for negative char values,
    // which non-ASCII bytes can be.
    for (char c : text) word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::optional<std::uint16_t> special;
    if (word == "nan" || word == "+nan" || word == "-nan") special = 0xC000;
    if (word == "infinity" || word == "+infinity" || word == "inf" || word == "+inf") special = 0xD000;
    if (word == "-infinity" || word == "-inf") special = 0xF000;
    if (special) {
      std::string out;
      put(out, std::int16_t{0});
      put(out, std::int16_t{0});
      put(out, *special);
      put(out, std::uint16_t{0});
      return out;
    }
  }
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string whole, fraction;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') whole.push_back(text[i++]);
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') fraction.push_back(text[i++]);
  }
  // One side of the point may be empty, so "5." and ".5" pass. Text that starts with a letter also
  // stops here, as no digit has been read.
  if (whole.empty() && fraction.empty()) throw fail("Invalid decimal: empty");
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    std::int64_t exponent = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      exponent = exponent * 10 + (text[i++] - '0');
      // Four digits cap the exponent at 9999, which bounds how far the strings below can grow.
      // Leading zeros count too, so "1e00001" is refused.
      if (++digits > 4) throw fail("Invalid decimal: exponent out of range");
    }
    if (digits == 0) throw fail("Invalid decimal: missing exponent");
    if (exp_negative) {
      // Moves the point left, adding zeros when the whole part is too short. In "12.5e-3" the
      // whole part "12" becomes "012", all three digits move to the fraction, and the result is
      // "0125" after the point. With a longer whole part the difference is negative once converted
      // to int64, and max makes it 0.
      std::string all = std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, exponent - whole.size())), '0') + whole;
      fraction = all.substr(all.size() - static_cast<std::size_t>(exponent)) + fraction;
      whole = all.substr(0, all.size() - static_cast<std::size_t>(exponent));
    } else {
      // Moves the point right. The fraction is padded first so that it has enough digits to move:
      // "1.5e3" turns "5" into "500", and the whole part becomes "1500".
      fraction.resize(std::max<std::size_t>(fraction.size(), static_cast<std::size_t>(exponent)), '0');
      whole += fraction.substr(0, static_cast<std::size_t>(exponent));
      fraction = fraction.substr(static_cast<std::size_t>(exponent));
    }
  }
  if (i != text.size()) throw fail("Invalid decimal: unknown character");
  // Counts the digits after the point, trailing zeros included, so "1.50" keeps a scale of 2
  // although its groups would be the same as for 1.5. The cap is the largest value of 14 bits.
  const auto dscale = static_cast<std::uint16_t>(std::min<std::size_t>(fraction.size(), 0x3FFF));
  // The whole part is padded on the left and the fraction on the right, so groups of four line up
  // at the point. The outer modulo avoids adding four zeros when the length already fits.
  std::size_t lead = (4 - whole.size() % 4) % 4;
  std::string padded_whole = std::string(lead, '0') + whole;
  std::string padded_fraction = fraction + std::string((4 - fraction.size() % 4) % 4, '0');
  std::vector<std::int16_t> groups;
  auto group_of = [](std::string_view four) {
    return static_cast<std::int16_t>((four[0] - '0') * 1000 + (four[1] - '0') * 100 + (four[2] - '0') * 10 +
                                     (four[3] - '0'));
  };
  for (std::size_t k = 0; k < padded_whole.size(); k += 4) groups.push_back(group_of(std::string_view(padded_whole).substr(k, 4)));
  for (std::size_t k = 0; k < padded_fraction.size(); k += 4) groups.push_back(group_of(std::string_view(padded_fraction).substr(k, 4)));
  // The weight is the power of 10000 of the first group. ".5" has no whole group, so its weight is
  // -1 and its group 5000 stands for 5000 / 10000.
  std::int64_t weight = static_cast<std::int64_t>(padded_whole.size() / 4) - 1;
  std::size_t first = 0;
  // Dropping a leading zero group moves the start one place down, so the weight goes down with it.
  // "0.5" ends with weight -1, the same as ".5".
  while (first < groups.size() && groups[first] == 0) {
    ++first;
    --weight;
  }
  // Trailing zero groups can go without touching the weight: "10000" is sent as the single group 1
  // with weight 1.
  std::size_t last = groups.size();
  while (last > first && groups[last - 1] == 0) --last;
  // Zero has no groups left, so weight and sign are reset. "-0.00" is sent as plain zero with
  // scale 2.
  if (first == last) {
    weight = 0;
    negative = false;
  }
  // The group count and the weight travel as 16-bit integers, and the casts below would cut off
  // larger numbers without notice.
  if (weight > INT16_MAX || weight < INT16_MIN || last - first > static_cast<std::size_t>(INT16_MAX)) {
    throw fail("Invalid decimal: out of range");
  }
  std::string out;
  put(out, static_cast<std::int16_t>(last - first));
  put(out, static_cast<std::int16_t>(weight));
  put(out, static_cast<std::uint16_t>(negative ? 0x4000 : 0));
  put(out, dscale);
  for (std::size_t k = first; k < last; ++k) put(out, groups[k]);
  return out;
}

// Declares the type from the value's kind alone, with no regard to the column. It serves both
// values without a descriptor and those for which bind_for_column_type has no rule.
void bind_param(Arguments& args, const ParamValue& value) {
  const ParamKind kind = value.kind();
  switch (kind) {
    // Type 0 leaves the type open, so the server infers it from the statement.
    case ParamKind::Null: args.push_back(PgParam{0, std::nullopt}); return;
    case ParamKind::Bool: args.push_back(typed(t::kBool, std::string(1, std::get<bool>(value.value) ? '\1' : '\0'))); return;
    case ParamKind::Int32: args.push_back(typed(t::kInt4, be(std::get<std::int32_t>(value.value)))); return;
    case ParamKind::Int64: args.push_back(typed(t::kInt8, be(std::get<std::int64_t>(value.value)))); return;
    case ParamKind::Float32:
      args.push_back(typed(t::kFloat4, be(std::bit_cast<std::uint32_t>(std::get<float>(value.value)))));
      return;
    case ParamKind::Float64:
      args.push_back(typed(t::kFloat8, be(std::bit_cast<std::uint64_t>(std::get<double>(value.value)))));
      return;
    case ParamKind::String: args.push_back(typed(t::kText, std::get<std::string>(value.value))); return;
    case ParamKind::Bytes: {
      const auto& bytes = std::get<std::vector<std::uint8_t>>(value.value);
      args.push_back(typed(t::kBytea, std::string(bytes.begin(), bytes.end())));
      return;
    }
    case ParamKind::Decimal:
      args.push_back(typed(t::kNumeric, encode_numeric(std::get<domain::DecimalValue>(value.value).text)));
      return;
    case ParamKind::Uuid: {
      const auto& u = std::get<domain::UuidValue>(value.value);
      args.push_back(typed(t::kUuid, std::string(u.bytes.begin(), u.bytes.end())));
      return;
    }
    case ParamKind::Json: args.push_back(typed(t::kJsonb, jsonb_bytes(std::get<domain::JsonParam>(value.value).value))); return;
    // Array and Datetime values end here, because they can be encoded only when the column's type
    // is known.
    default: throw domain::param_kind::unsupported_error(kEngine, kind);
  }
}

// Arguments keep the order of the values, so the value at index i answers to placeholder i + 1.
Arguments bind_all_values(const domain::ParamList& values) {
  Arguments args;
  args.reserve(values.size());
  for (const auto& value : values) bind_param(args, value);
  return args;
}

// The checks run from special to general and return once one matches. Their order matters: date
// and time strings must be handled before the general string branch, which would send them as they
// are.
void bind_for_column_type(Arguments& args, const ParamValue& value, Oid type, bool array_type) {
  const ParamKind kind = value.kind();
  if (kind == ParamKind::Null) {
    // Declared as the column's type, so a NULL fits date, uuid or enum columns.
    args.push_back(PgParam{type, std::nullopt});
    return;
  }
  if (kind == ParamKind::Uuid && (type == t::kText || type == t::kVarchar)) {
    args.push_back(typed(t::kText, uuid_text(std::get<domain::UuidValue>(value.value))));
    return;
  }
  if (kind == ParamKind::String &&
      (type == t::kDate || type == t::kTime || type == t::kTimestamp || type == t::kTimestamptz)) {
    // The view points into value's own string, which outlives this call.
    std::string_view text = sql_text::trim(std::get<std::string>(value.value));
    // Forms the cells show that the parsers here do not take (BC years, the
    // infinities, the end of a day) go as the server's own text, read by the
    // column type's input function.
    if (server_form(text, type)) {
      args.push_back(as_text(type, std::string(text)));
      return;
    }
    if (type == t::kDate) {
      Cursor c{text};
      Date d{};
      std::optional<std::string> error = parse_date(c, d);
      // parse_date stops after the day, so leftover text such as the "x" in "2024-05-01x" has to
      // be caught here.
      if (!error && !c.end()) error = "trailing input";
      if (error) throw domain::invalid_date_value(text.size(), *error);
      auto days = days_from_civil(d.y, static_cast<unsigned>(d.m), static_cast<unsigned>(d.d)) - kEpochShiftDays;
      args.push_back(typed(t::kDate, be(static_cast<std::int32_t>(days))));
      return;
    }
    if (type == t::kTime) {
      // The pairs say whether seconds are required and whether a fraction may follow. The last
      // pair is the one that accepts "10:30".
      static constexpr std::pair<bool, bool> kForms[] = {{true, true}, {true, false}, {false, false}};
      for (auto [seconds, fraction] : kForms) {
        Cursor c{text};
        Clock k;
        if (parse_clock(c, k, seconds, fraction) && c.end()) {
          // Time is sent as microseconds since midnight: 01:02:03.5 is 3723 seconds plus 500000,
          // so 3723500000. The LL suffix makes the multiplication 64-bit.
          std::int64_t micros = (k.h * 3600 + k.mi * 60 + k.s) * 1000000LL + k.micros;
          args.push_back(typed(t::kTime, be(micros)));
          return;
        }
      }
      throw domain::invalid_value_error("time", text.size(), "expected `HH:MM[:SS]`");
    }
    std::optional<std::int64_t> micros;
    // Text with a zone is tried first and converted to UTC. Text without one falls to the naive
    // parser, which applies no shift, so its clock time is taken as UTC. For a plain timestamp
    // column a zone is not accepted.
    if (type == t::kTimestamptz) micros = parse_rfc3339(text);
    if (!micros) micros = parse_naive_timestamp(text);
    if (!micros) throw timestamp_error(text.size());
    args.push_back(typed(type, be(*micros)));
    return;
  }
  if (kind == ParamKind::Datetime && (type == t::kDate || type == t::kTimestamp || type == t::kTimestamptz)) {
    std::int64_t micros = datetime_micros(std::get<domain::DateTimeValue>(value.value));
    if (type == t::kDate) {
      // Division rounds towards zero, so a negative remainder takes off one more day. Noon on
      // 1999-12-31 is -43200000000 microseconds: the quotient is 0 and the result is day -1.
      const std::int64_t days = micros / 86400000000LL - (micros % 86400000000LL < 0 ? 1 : 0);
      args.push_back(typed(t::kDate, be(static_cast<std::int32_t>(days))));
    } else {
      args.push_back(typed(type, be(micros)));
    }
    return;
  }
  if (kind == ParamKind::Array) {
    if (auto target = array_target(type)) {
      args.push_back(typed(target->array, array_bytes(*target, std::get<domain::ParamArray>(value.value))));
      return;
    }
  }
  // Other strings go as text under the column's type, so "42" reaches an int4 column through the
  // server's parser. For a JSON column the string must itself be JSON text, since no quotes are
  // added.
  if (kind == ParamKind::String && !text_like(type)) {
    const auto& text = std::get<std::string>(value.value);
    if (type == t::kBytea) {
      args.push_back(as_text(type, bytea_of_text(text)));
      return;
    }
    if (array_type) {
      // An unknown element type becomes 0, in which case strings are quoted as they are and not
      // treated as bytea.
      if (auto literal = array_literal_of_json(text, pg_types::builtin_element(type).value_or(0))) {
        args.push_back(as_text(type, std::move(*literal)));
        return;
      }
    }
    args.push_back(as_text(type, text));
    return;
  }
  // A number or a flag for a JSON or text column is that JSON or that text.
  if (type == t::kJson || type == t::kJsonb || (text_like(type) && type != 0)) {
    // The number 42 for a jsonb column is sent as the text 42. Kinds without a scalar text, such
    // as Uuid, go on to bind_param.
    if (kind != ParamKind::String && kind != ParamKind::Json) {
      if (auto text = scalar_text(value)) {
        args.push_back(as_text(type, std::move(*text)));
        return;
      }
    }
  }
  bind_param(args, value);
}

void bind_one(Arguments& args, const ParamValue& value, const std::optional<domain::ColumnDescriptor>& descriptor) {
  if (!descriptor || !descriptor->type_structure) {
    bind_param(args, value);
    return;
  }
  switch (*descriptor->type_structure) {
    case domain::TypeStructure::Pseudo:
      throw AppError(ErrorCode::VALID_001,
                     fmt::format("Postgres does not accept bind for pseudo type '{}' (structure: Pseudo)",
                                 descriptor->type_name));
    case domain::TypeStructure::Composite:
    case domain::TypeStructure::Range:
      // A string is taken as the type's own literal and parsed by the server. Other kinds, NULL
      // included, are declared without the column's type.
      if (value.kind() == ParamKind::String) {
        args.push_back(as_text(descriptor->type_oid, std::get<std::string>(value.value)));
      } else {
        bind_param(args, value);
      }
      break;
    case domain::TypeStructure::Base:
      // PostgreSQL names its array types with a leading underscore, as in _int4.
      bind_for_column_type(args, value, descriptor->type_oid, descriptor->type_name.starts_with('_'));
      break;
    // The value is encoded for the base type, or under the domain's own OID when no base is known.
    // The array test looks for "[]" because the base name comes in that spelling and not with an
    // underscore.
    case domain::TypeStructure::Domain:
      // A domain over an array takes the grid's JSON array as its base type does.
      bind_for_column_type(args, value, descriptor->base_type_oid.value_or(descriptor->type_oid),
                           descriptor->base_type_name && descriptor->base_type_name->ends_with("[]"));
      break;
    case domain::TypeStructure::Enum: {
      const ParamKind kind = value.kind();
      if (kind == ParamKind::Null) {
        args.push_back(PgParam{descriptor->type_oid, std::nullopt});
        break;
      }
      if (kind != ParamKind::String) {
        throw AppError(ErrorCode::VALID_001, fmt::format("Enum column '{}' expects a string value; got kind {}",
                                                         descriptor->type_name, domain::param_kind_name(kind)));
      }
      const auto& text = std::get<std::string>(value.value);
      // With no label list the text is sent unchecked and the server decides whether it is valid.
      if (descriptor->enum_labels) {
        const auto& labels = *descriptor->enum_labels;
        if (std::find(labels.begin(), labels.end(), text) == labels.end()) {
          std::string listed;
          // Lists at most ten labels to keep the message short. With twelve labels the tail says
          // that 2 more exist.
          for (std::size_t k = 0; k < labels.size() && k < 10; ++k) {
            if (k > 0) listed += ", ";
            listed += labels[k];
          }
          std::string tail = labels.size() > 10 ? fmt::format(", … ({} more)", labels.size() - 10) : "";
          throw AppError(ErrorCode::VALID_001, fmt::format("Invalid value '{}' for enum '{}'. Valid: [{}{}]", text,
                                                           descriptor->type_name, listed, tail));
        }
      }
      // The binary form of an enum value is its label text, so the string can be sent without the
      // text flag.
      args.push_back(typed(descriptor->type_oid, text));
      break;
    }
  }
}

// Values and descriptors are matched by position, so a difference in count is refused before
// anything is bound; otherwise values could be encoded for the wrong column or read past the end.
Arguments bind_all(const domain::ParamList& values, const domain::ParamHints& descriptors) {
  if (values.size() != descriptors.size()) {
    throw AppError(ErrorCode::SYS_009,
                   fmt::format("pg bind_all: {} params vs {} descriptors", values.size(), descriptors.size()));
  }
  Arguments args;
  args.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) bind_one(args, values[i], descriptors[i]);
  return args;
}

// Gives the types in argument order. A 0 from an untyped NULL stays in the list, which keeps the
// positions aligned.
std::vector<Oid> declared_types(const Arguments& args) {
  std::vector<Oid> types;
  types.reserve(args.size());
  for (const auto& arg : args) types.push_back(arg.type);
  return types;
}

// The protocol sends an argument's length as a signed 32-bit number, so larger values cannot be
// described. Returns the message for the first such argument, numbered from 1 like the
// placeholders, and skips NULLs because they have no bytes.
std::optional<std::string> encoding_failure(const Arguments& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].bytes && args[i].bytes->size() > static_cast<std::size_t>(INT32_MAX)) {
      return fmt::format("Encoding argument ${} failed: value of {} bytes exceeds the protocol's limit of {} bytes",
                         i + 1, args[i].bytes->size(), INT32_MAX);
    }
  }
  return std::nullopt;
}

}  // namespace quorvelin::providers::postgres::postgres_query
