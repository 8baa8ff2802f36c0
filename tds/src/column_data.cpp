/*
 * Holds the text forms of column values: decimals, GUIDs, dates, times and the debug output quoted
 * in conversion errors. Numeric and Guid write into a caller's buffer through to_chars(), which
 * their to_string() wraps, and both have a parse() that returns nullopt on bad text. Dates are day
 * counts from 0001-01-01, turned into calendar fields by two helper functions. ColumnData::debug()
 * joins the kind's name with the payload text from the PayloadDebug visitor.
 */
#include "tds/column_data.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "detail/debug.h"
#include "tds/error.h"

namespace quorvelin::tds {

namespace {
// The decimal digits of a magnitude, written backwards from `end`; returns the first.
// Values within 64 bits (nearly every decimal and all money) skip 128-bit division.
char* magnitude_digits(unsigned __int128 u, char* end) {
  char* p = end;
  // Splits off 19 digits at a time, the most for which every value fits 64 bits. All 19 are
  // written, zeros included, because more digits stand before them: 2 * 10^19 + 5 gives eighteen
  // zeros and a 5, then the 2.
  while (u > UINT64_MAX) {
    constexpr std::uint64_t kChunk = 10000000000000000000ULL;  // 10^19
    std::uint64_t low = static_cast<std::uint64_t>(u % kChunk);
    u /= kChunk;
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + low % 10);
      low /= 10;
    }
  }
  auto v = static_cast<std::uint64_t>(u);
  // A do loop, so that zero still produces one digit.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return p;
}

// n must not exceed 38, as 10^39 does not fit a signed 128-bit integer.
Int128 pow10(int n) {
  Int128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar. Years are counted from March, which
// puts the leap day last. For 1970-01-01 the year becomes 1969, era 4, day 135080 of the era, and
// 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, which keeps yoe within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil(), with the same March-based year.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March: 0 is March, 9 December, 10 January. January and February belong
  // to the next calendar year, hence the correction below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The offset between the 1970-based day numbers of the helpers and the 0001-based ones stored in
// Date.
const std::int64_t kDay1 = days_from_civil(1, 1, 1);

std::string float_text(double v, bool single) {
  char buf[64];
  // Narrowed back to float first, so the shortest round-trip digits are those of a float: 0.1 and
  // not 0.10000000149011612.
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                  : std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Whole numbers get ".0", so 1 prints as 1.0. The n in the set keeps inf and nan as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

Numeric::Numeric(Int128 value, std::uint8_t scale) : value_(value), scale_(scale) {
  // An excessive scale aborts the process instead of throwing, so callers must check it
  // beforehand, as parse() does.
  if (scale > MAX_NUMERIC_SCALE) {
    std::fputs("assertion failed: scale <= Self::MAX_NUMERIC_SCALE\n", stderr);
    std::abort();
  }
}

// Takes an optional sign, digits and at most one point. "-12.50" gives value -1250 with scale 2,
// and ".5" gives 5 with scale 1; an empty string or a lone point gives nullopt.
std::optional<Numeric> Numeric::parse(const std::string& text) {
  std::size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  Int128 v = 0;
  int digits = 0, scale = 0;
  bool point = false, any = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !point) { point = true; continue; }
    if (c < '0' || c > '9') return std::nullopt;
    any = true;
    // Leading zeros do not count towards the 38 digits, even after the point: "0.001" has one
    // digit but scale 3.
    if (digits > 0 || c != '0') ++digits;
    if (digits > 38) return std::nullopt;
    v = v * 10 + (c - '0');
    if (point) ++scale;
  }
  if (!any || scale > MAX_NUMERIC_SCALE) return std::nullopt;
  return Numeric(neg ? -v : v, static_cast<std::uint8_t>(scale));
}

// Truncates towards zero, so -12.50 gives -12.
Int128 Numeric::int_part() const { return value_ / pow10(scale_); }

std::uint8_t Numeric::precision() const {
  Int128 ip = int_part();
  if (ip < 0) ip = -ip;
  int digits = 0;
  while (ip > 0) { ++digits; ip /= 10; }
  // A value below one still counts one integer digit: 0.05 with scale 2 has precision 3.
  if (digits == 0) digits = 1;
  return static_cast<std::uint8_t>(digits + scale_);
}

// Writes no terminator and returns the end of the text; out needs room for kMaxText characters.
char* Numeric::to_chars(char* out) const {
  const bool neg = value_ < 0;
  const unsigned __int128 u =
      neg ? static_cast<unsigned __int128>(-(value_ + 1)) + 1 : static_cast<unsigned __int128>(value_);
  char digits[kMaxText];
  char* const end = digits + sizeof digits;
  char* first = magnitude_digits(u, end);
  const std::size_t n = static_cast<std::size_t>(end - first);
  char* p = out;
  if (neg) *p++ = '-';
  // Scale 0 still prints a fraction, so 5 becomes "5.0".
  if (scale_ == 0) {
    p = std::copy(first, end, p);
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  // With more digits than the scale, the point falls inside them: 1250 at scale 2 is "12.50".
  // Otherwise a zero leads and the gap is padded: 5 at scale 3 is "0.005".
  if (n > scale_) {
    p = std::copy(first, end - scale_, p);
  } else {
    *p++ = '0';
  }
  *p++ = '.';
  if (n < scale_) p = std::fill_n(p, scale_ - n, '0');
  return std::copy(n > scale_ ? end - scale_ : first, end, p);
}

std::string Numeric::to_string() const {
  char buf[kMaxText];
  return std::string(buf, to_chars(buf));
}

char* Guid::to_chars(char* out) const {
  static const char* hexd = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping; bytes are printed in stored order.
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = hexd[bytes[i] >> 4];
    *out++ = hexd[bytes[i] & 15];
  }
  return out;
}

std::string Guid::to_string() const {
  char buf[kTextSize];
  return std::string(buf, to_chars(buf));
}

// Hyphens are skipped wherever they stand, so what counts is exactly 32 hex digits in either case.
// nibble holds the high half of a byte, or -1 when none is waiting.
std::optional<Guid> Guid::parse(const std::string& text) {
  Guid g;
  int n = 0;
  int nibble = -1;
  for (char c : text) {
    if (c == '-') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (n >= 16) return std::nullopt;
    if (nibble < 0) nibble = v;
    else { g.bytes[n++] = static_cast<std::uint8_t>(nibble << 4 | v); nibble = -1; }
  }
  // Rejects short input as well as an odd digit left over.
  if (n != 16 || nibble >= 0) return std::nullopt;
  return g;
}

// The date must not lie before 0001-01-01, which is day 0, because the difference is stored
// unsigned. Month and day are not checked.
Date Date::from_ymd(int year, unsigned month, unsigned day) {
  return Date{static_cast<std::uint32_t>(days_from_civil(year, month, day) - kDay1)};
}

std::string Date::to_string() const {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(static_cast<std::int64_t>(days) + kDay1, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// increments counts units of 10^-scale seconds: 3661005 at scale 3 is 3661 seconds and 5
// thousandths, printed as 01:01:01.005. The padding restores the zeros that to_string() drops from
// the fraction.
std::string Time::to_string() const {
  std::uint64_t p = 1;
  for (int i = 0; i < scale; ++i) p *= 10;
  const std::uint64_t secs = increments / p, frac = increments % p;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(secs / 3600),
                static_cast<unsigned long long>(secs / 60 % 60), static_cast<unsigned long long>(secs % 60));
  std::string out = buf;
  if (scale) {
    std::string f = std::to_string(frac);
    out += "." + std::string(scale - f.size(), '0') + f;
  }
  return out;
}

const char* kind_name(ColumnData::Kind kind) {
  // Indexed by the enumerator's value, so the names must stay in the order of Kind, and a new kind
  // needs its name at the same position.
  static const char* const names[] = {"U8", "I16", "I32", "I64", "F32", "F64", "Bit", "String", "Guid",
                                      "Binary", "Numeric", "Xml", "DateTime", "SmallDateTime", "Time",
                                      "Date", "DateTime2", "DateTimeOffset"};
  return names[static_cast<int>(kind)];
}

namespace {
std::string date_debug(const Date& d) { return "Date(" + std::to_string(d.days) + ")"; }
std::string time_debug(const Time& t) {
  return "Time { increments: " + std::to_string(t.increments) + ", scale: " + std::to_string(t.scale) + " }";
}
std::string dt2_debug(const DateTime2& v) {
  return "DateTime2 { date: " + date_debug(v.date) + ", time: " + time_debug(v.time) + " }";
}

struct PayloadDebug {
  // std::visit requires an overload for this alternative too, though debug() answers nulls before
  // visiting.
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(std::uint8_t v) const { return std::to_string(v); }
  std::string operator()(std::int16_t v) const { return std::to_string(v); }
  std::string operator()(std::int32_t v) const { return std::to_string(v); }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(float v) const { return float_text(v, true); }
  std::string operator()(double v) const { return float_text(v, false); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(const std::string& v) const { return detail::quoted(v); }
  std::string operator()(const Guid& v) const { return v.to_string(); }
  std::string operator()(const Bytes& v) const {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
  }
  std::string operator()(const Numeric& v) const { return v.to_string(); }
  std::string operator()(const XmlData& v) const {
    std::string schema = "None";
    if (v.schema) {
      schema = "Some(XmlSchema { db_name: " + detail::quoted(v.schema->db_name) + ", owner: " +
               detail::quoted(v.schema->owner) + ", collection: " + detail::quoted(v.schema->collection) + " })";
    }
    return "XmlData { data: " + detail::quoted(v.data) + ", schema: " + schema + " }";
  }
  std::string operator()(const DateTime& v) const {
    return "DateTime { days: " + std::to_string(v.days) + ", seconds_fragments: " + std::to_string(v.seconds_fragments) + " }";
  }
  std::string operator()(const SmallDateTime& v) const {
    return "SmallDateTime { days: " + std::to_string(v.days) + ", seconds_fragments: " + std::to_string(v.seconds_fragments) + " }";
  }
  std::string operator()(const Time& v) const { return time_debug(v); }
  std::string operator()(const Date& v) const { return date_debug(v); }
  std::string operator()(const DateTime2& v) const { return dt2_debug(v); }
  std::string operator()(const DateTimeOffset& v) const {
    return "DateTimeOffset { datetime2: " + dt2_debug(v.datetime2) + ", offset: " + std::to_string(v.offset) + " }";
  }
};
}  // namespace

// An I32 holding 42 prints as I32(Some(42)), a null one as I32(None).
std::string ColumnData::debug() const {
  std::string out = kind_name(kind_);
  if (is_null()) return out + "(None)";
  return out + "(Some(" + std::visit(PayloadDebug{}, payload_) + "))";
}

namespace column_data {
std::optional<std::string> as_text(const ColumnData& value) {
  // The kind is checked before null, so a null in a non-String column is an error and not nullopt.
  if (value.kind() != ColumnData::Kind::String) {
    fail(TdsError::conversion("cannot interpret " + value.debug() + " as a String value"));
  }
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}
}  // namespace column_data

}  // namespace quorvelin::tds
