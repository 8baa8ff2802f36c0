/*
 * Turns one PostgreSQL column value, in the server's binary or text wire form, into calls on a
 * CellOut sink. CellDecoder::make settles the scalar kind, the array flag and the element type
 * once per column, and decode then routes each value to the binary or text path, scalar or array.
 * Both paths share the number, json and timestamp writers, so a value tends to come out alike
 * whichever form the server sent. Malformed binary input ends as a null cell, and arrays are
 * checked or parsed in full before the first call on the sink. The codec functions at the end
 * expose the same formatting, base64 and UTF-8 checks to other callers.
 */
#include "providers/database/postgres/provider/cell_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "providers/database/postgres/provider/pg_types.h"
#include "support/json/byte_scan.h"

namespace quorvelin::providers::postgres {
namespace {

namespace t = pg_types;

// 2^53 - 1, the largest integer a double holds with no neighbour rounding onto it: 2^53 and 2^53 +
// 1 already share one double.
constexpr std::int64_t kMaxSafe = 9007199254740991;

// Picked by overload on the unsigned width. There is no one-byte version, which is why
// Reader::read guards its call with sizeof(T) > 1.
std::uint16_t swapped(std::uint16_t v) { return __builtin_bswap16(v); }
std::uint32_t swapped(std::uint32_t v) { return __builtin_bswap32(v); }
std::uint64_t swapped(std::uint64_t v) { return __builtin_bswap64(v); }

// Big-endian reads that never go past `end`.
struct Reader {
  // `at` only moves forward, and `ok` never returns to true once a read has failed. A caller can
  // therefore do several reads in a row and test `ok` once at the end.
  const unsigned char* at;
  const unsigned char* end;
  bool ok = true;

  template <typename T>
  T read() {
    // Compares the bytes left instead of forming at + sizeof(T), which could point past the
    // buffer. A failed read leaves `at` where it was and gives zero.
    if (static_cast<std::size_t>(end - at) < sizeof(T)) {
      ok = false;
      return T{};
    }
    // The value is held unsigned so that it matches a swapped() overload, and copied with memcpy
    // because wire bytes have no alignment. The cast back restores the sign: FF FF FF FE read as
    // int32 is -2.
    std::make_unsigned_t<T> v = 0;
    std::memcpy(&v, at, sizeof(T));
    if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) v = swapped(v);
    at += sizeof(T);
    return static_cast<T>(v);
  }
  std::size_t left() const { return static_cast<std::size_t>(end - at); }
};

// The Reader borrows the bytes, so the view's buffer must outlive it.
Reader reader_of(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return Reader{p, p + bytes.size()};
}

// Integers a JSON reader using doubles would round go out as decimal text: 9007199254740991 is a
// number, 9007199254740992 is a string.
void safe_integer(std::int64_t v, CellOut& out) {
  if (v >= -kMaxSafe && v <= kMaxSafe) {
    out.int64(v);
  } else {
    out.text(std::to_string(v));
  }
}

// NaN, the infinities and -0 have no JSON number that keeps them: they go as
// the text the server prints and reads back.
void float_cell(double v, CellOut& out) {
  if (std::isnan(v)) return out.text("NaN");
  if (std::isinf(v)) return out.text(v > 0 ? "Infinity" : "-Infinity");
  // -0.0 compares equal to 0, so only the sign bit tells the two apart.
  if (v == 0 && std::signbit(v)) return out.text("-0");
  out.float64(v);
}

// The size must match exactly, so trailing bytes are refused as well as missing ones, and the read
// that follows cannot fail.
template <typename T>
std::optional<T> exact(std::string_view bytes) {
  if (bytes.size() != sizeof(T)) return std::nullopt;
  Reader r = reader_of(bytes);
  return r.read<T>();
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths need no leap-year case. Day 0 (1970-01-01) becomes 719468: era 4, day 135080 of the
  // era, year 369 of the era, day 306 of the year, then month index 10, which is January 1 of
  // 1970.
  z += 719468;
  // Division truncates toward zero, so negative values are moved down first: z = -1 must land in
  // era -1, not era 0. This keeps the day of the era within 0 to 146096, as its unsigned type
  // needs.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that a plain division by 365 gives the year within
  // the 400-year era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, month lengths repeat in runs of five months with 153 days, so this linear
  // formula finds the month index, 0 for March and 11 for February.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began in the previous calendar year.
  if (m <= 2) ++y;
}

// The inverse of civil_from_days, on the same March-based eras. For 2000-01-01 the year becomes
// 1999, the day of the year 306 and the day of the era 146037, so the result is 584388 + 146037 -
// 719468 = 10957, the value of kEpochShiftDays.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Server dates and timestamps count from 2000-01-01 while the civil conversions count from
// 1970-01-01. It is added on the way to a civil date and subtracted on the way back.
constexpr std::int64_t kEpochShiftDays = 10957;  // 1970-01-01 to 2000-01-01
constexpr std::int64_t kMicrosPerDay = 86400000000LL;

// Signed astronomical years, in contrast to put_pg_date with its BC suffix: 44 BC is year -43 and
// gives "-0043", and year 10000 gives "+10000".
std::string year_text(std::int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("+{}", y);
}

// Rounds toward negative infinity, where `/` rounds toward zero. One microsecond before 2000 must
// be day -1 with 86399999999 left over (23:59:59.999999), not day 0 with a negative time.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A cell's text built on the stack: dates, times, uuids and short numerics are
// written straight into it, with no string made per cell.
class Chars {
 public:
  // None of the writers checks this limit, so whoever fills a Chars must know that the text fits.
  // The numeric branch of binary_scalar uses the same figure for a buffer of its own and compares
  // the length first.
  static constexpr std::size_t kRoom = 96;
  void put(char c) { buf_[n_++] = c; }
  void put(std::string_view s) {
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  /// `v` in decimal, zero-padded to at least `width` digits.
  void digits(std::uint64_t v, int width) {
    // 20 places hold the largest 64-bit value, 18446744073709551615. Digits come out lowest first
    // and are copied back in reverse; the do-while makes 0 give one digit.
    char tmp[20];
    int k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = k; i < width; ++i) buf_[n_++] = '0';
    while (k > 0) buf_[n_++] = tmp[--k];
  }
  // Needs v below 100; a larger value would give a character that is no digit.
  void two(unsigned v) {
    buf_[n_++] = static_cast<char>('0' + v / 10);
    buf_[n_++] = static_cast<char>('0' + v % 10);
  }
  // Points into this object, so it is valid only while the Chars lives and is not written to.
  std::string_view view() const { return {buf_, n_}; }
  std::string str() const { return std::string(buf_, n_); }

 private:
  char buf_[kRoom];
  std::size_t n_ = 0;
};

// ".5", ".123456" or nothing: the fraction of a second as the server prints it.
void put_fraction(Chars& out, std::int64_t micros) {
  // Zero has to leave here, since the loop below strips trailing zeros and would never end on it.
  if (micros == 0) return;
  auto v = static_cast<unsigned>(micros);
  int width = 6;
  // Width shrinks along with the value so that leading zeros survive: 5000 micros becomes 5 with
  // width 3, written ".005", and 120000 becomes ".12".
  while (v % 10 == 0) {
    v /= 10;
    --width;
  }
  out.put('.');
  out.digits(v, width);
}

// "HH:MM:SS" of whole seconds.
void put_clock(Chars& out, std::int64_t seconds) {
  // Hours are not wrapped at a day, so 86400 seconds gives "24:00:00", a time the Time and Timetz
  // branches accept. Seconds must not be negative.
  out.digits(static_cast<std::uint64_t>(seconds / 3600), 2);
  out.put(':');
  out.two(static_cast<unsigned>(seconds / 60 % 60));
  out.put(':');
  out.two(static_cast<unsigned>(seconds % 60));
}

// Years before 1 are written as the server does: 1 BC is year 0 here.
bool put_pg_date(Chars& out, std::int64_t y, unsigned m, unsigned d) {
  // Year 0 is written as 0001 and year -43 as 0044. The suffix is left to the caller, told by the
  // return value, because " BC" goes after any time and zone.
  const bool bc = y <= 0;
  out.digits(static_cast<std::uint64_t>(bc ? 1 - y : y), 4);
  out.put('-');
  out.two(m);
  out.put('-');
  out.two(d);
  return bc;
}

void put_pg_date_days(Chars& out, std::int32_t days) {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  // Widened before the shift is added, since a day count near the top of int32 would overflow.
  civil_from_days(static_cast<std::int64_t>(days) + kEpochShiftDays, y, m, d);
  if (put_pg_date(out, y, m, d)) out.put(" BC");
}

void put_pg_timestamp(Chars& out, std::int64_t micros, std::string_view zone) {
  // Floor division keeps `rest` between 0 and one day less a microsecond, also before 2000, so the
  // clock and the fraction never see a negative number.
  const std::int64_t days = floor_div(micros, kMicrosPerDay);
  const std::int64_t rest = micros - days * kMicrosPerDay;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days + kEpochShiftDays, y, m, d);
  const bool bc = put_pg_date(out, y, m, d);
  out.put(' ');
  put_clock(out, rest / 1000000);
  put_fraction(out, rest % 1000000);
  // The zone stands before the era, as in "0044-03-15 12:00:00+00 BC"; timestamptz_from_text takes
  // the parts off in the reverse order.
  out.put(zone);
  if (bc) out.put(" BC");
}

void put_pg_time(Chars& out, std::int64_t micros) {
  put_clock(out, micros / 1000000);
  put_fraction(out, micros % 1000000);
}

// `east` is in seconds, positive east of UTC. Minutes and seconds appear only when needed: 7200
// gives "+02", 19800 gives "+05:30" and 3630 gives "+01:00:30". Seconds never appear without
// minutes, as a remainder of 60 is also one of 3600.
void put_pg_offset(Chars& out, std::int64_t east) {
  out.put(east < 0 ? '-' : '+');
  const std::int64_t a = east < 0 ? -east : east;
  out.digits(static_cast<std::uint64_t>(a / 3600), 2);
  if (a % 3600 != 0) {
    out.put(':');
    out.two(static_cast<unsigned>(a / 60 % 60));
  }
  if (a % 60 != 0) {
    out.put(':');
    out.two(static_cast<unsigned>(a % 60));
  }
}

// The parts of a binary numeric that decide its text, checked.
struct NumericHead {
  // The value is a row of base-10000 groups; `weight` is the power of 10000 of the first group and
  // `dscale` the number of decimals to show. 12345.67 has the groups 1, 2345 and 6700, weight 1
  // and dscale 2. `digits` points into the caller's bytes and owns nothing.
  std::int16_t ndigits = 0;
  std::int16_t weight = 0;
  std::uint16_t sign = 0;
  std::uint16_t dscale = 0;
  const unsigned char* digits = nullptr;

  // Groups outside the stored ones count as 0, because zero groups at either end may be left out:
  // 10000 can be the single group 1 with weight 1, and digit(1) supplies the four zeros.
  int digit(int i) const {
    if (i < 0 || i >= ndigits) return 0;
    const unsigned char* p = digits + static_cast<std::ptrdiff_t>(i) * 2;
    return (p[0] << 8) | p[1];
  }
  /// Bytes of the text: sign, integer groups, point and fraction.
  std::size_t length() const {
    // Must agree with write_numeric, which writes without a limit check. -12345.67 gives 1 for the
    // sign, 1 for the first group, 4 for the second and 3 for ".67", 9 in all. It is an upper
    // bound, as the sign may be dropped later.
    std::size_t n = sign == 0x4000 ? 1 : 0;
    if (weight < 0) {
      n += 1;
    } else {
      const int first = digit(0);
      n += first >= 1000 ? 4 : first >= 100 ? 3 : first >= 10 ? 2 : 1;
      n += static_cast<std::size_t>(weight) * 4;
    }
    if (dscale > 0) n += 1 + dscale;
    return n;
  }
};

// Fills `head` and returns true only for a well-formed finite number. NaN and the infinities also
// give false; binary_scalar tells them from malformed input by the sign word.
bool numeric_head(std::string_view bytes, NumericHead& head) {
  Reader r = reader_of(bytes);
  head.ndigits = r.read<std::int16_t>();
  head.weight = r.read<std::int16_t>();
  head.sign = r.read<std::uint16_t>();
  head.dscale = r.read<std::uint16_t>();
  // A negative count is ruled out before the cast to an unsigned size, and the bytes left must be
  // just the groups, two bytes each.
  if (!r.ok || head.ndigits < 0 || r.left() != static_cast<std::size_t>(head.ndigits) * 2) return false;
  if (head.sign != 0x0000 && head.sign != 0x4000) return false;  // NaN, infinities, garbage
  if (head.dscale > 0x3FFF) return false;
  head.digits = r.at;
  for (int i = 0; i < head.ndigits; ++i) {
    if (head.digit(i) > 9999) return false;  // read unsigned: a negative group is past 9999 too
  }
  return true;
}

// Writes the text into `out`, which holds head.length() bytes; gives the bytes
// used (a minus sign before a zero is dropped).
std::size_t write_numeric(const NumericHead& head, char* out) {
  char* at = out;
  if (head.sign == 0x4000) *at++ = '-';
  // Groups after the first keep their leading zeros: 1 followed by 23 is 10023, not 123.
  auto four = [&](int v) {
    at[0] = static_cast<char>('0' + v / 1000);
    at[1] = static_cast<char>('0' + v / 100 % 10);
    at[2] = static_cast<char>('0' + v / 10 % 10);
    at[3] = static_cast<char>('0' + v % 10);
    at += 4;
  };
  if (head.weight < 0) {
    *at++ = '0';
  } else {
    // The first group goes without leading zeros, and a zero group still gives one '0', the same
    // count length() makes.
    const int first = head.digit(0);
    char tmp[4];
    int k = 0;
    int v = first;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k > 0) *at++ = tmp[--k];
    for (int i = 1; i <= head.weight; ++i) four(head.digit(i));
  }
  if (head.dscale > 0) {
    *at++ = '.';
    int left = head.dscale;
    // Starts at the first group after the point. For 0.00001234 (group 1234, weight -2, dscale 8)
    // that is index -1, which digit() reads as 0, so "0000" comes before "1234".
    for (int i = head.weight + 1; left > 0; ++i) {
      const int v = head.digit(i);
      const char group[4] = {static_cast<char>('0' + v / 1000), static_cast<char>('0' + v / 100 % 10),
                             static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
      // The last group is cut to the decimals still due: with dscale 2, the group 6700 adds only
      // "67".
      const int take = std::min(left, 4);
      std::memcpy(at, group, static_cast<std::size_t>(take));
      at += take;
      left -= take;
    }
  }
  const auto n = static_cast<std::size_t>(at - out);
  // "-0.00" becomes "0.00" and the result shrinks from 5 to 4 bytes, so callers must use the
  // returned count and not length(). The ranges overlap, hence memmove.
  if (head.sign == 0x4000 && std::all_of(out + 1, at, [](char c) { return c == '0' || c == '.'; })) {
    std::memmove(out, out + 1, n - 1);
    return n - 1;
  }
  return n;
}

// ---- text-form helpers ----

bool parse_int(std::string_view s, std::int64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<double> parse_double(std::string_view s) {
  // from_chars would accept these words, so they are turned away here; text_scalar sends them on
  // as text before it calls this.
  if (s == "NaN" || s == "Infinity" || s == "-Infinity") return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "YYYY-MM-DD HH:MM:SS[.f][+HH[:MM[:SS]]][ BC]" (ISO date style), shifted to
// UTC and written as the binary form would be.
void timestamptz_from_text(std::string_view s, CellOut& out) {
  if (s == "infinity" || s == "-infinity") return out.text(s);
  bool bc = false;
  // The era is the last part of the text, behind the zone, so it comes off first and the zone
  // parser never sees it.
  if (s.ends_with(" BC")) {
    bc = true;
    s.remove_suffix(3);
  }
  const std::size_t space = s.find(' ');
  // After the space there must be the eight characters of HH:MM:SS; the fixed substr positions
  // below depend on it.
  if (space == std::string_view::npos || s.size() < space + 9) return out.null();
  const std::string_view date = s.substr(0, space);
  const std::string_view clock = s.substr(space + 1, 8);
  std::size_t at = space + 9;
  std::int64_t micros = 0;
  if (at < s.size() && s[at] == '.') {
    // The first decimal is worth 100000 micros, so ".5" gives 500000 and ".05" gives 50000. After
    // six digits the scale is 0 and further digits add nothing.
    std::int64_t scale = 100000;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      micros += (s[at] - '0') * scale;
      scale /= 10;
    }
  }
  std::int64_t offset = 0;
  if (at < s.size()) {
    if (s[at] != '+' && s[at] != '-') return out.null();
    std::string_view zone = s.substr(at + 1);
    // Hours, then minutes and seconds if present; those left out stay 0.
    std::int64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3 && !zone.empty(); ++i) {
      const std::size_t colon = zone.find(':');
      if (!parse_int(zone.substr(0, colon), parts[i])) return out.null();
      zone = colon == std::string_view::npos ? std::string_view() : zone.substr(colon + 1);
    }
    offset = parts[0] * 3600 + parts[1] * 60 + parts[2];
    // The sign is applied to the sum, so "-03:30" is -12600 seconds, not minus three hours plus
    // thirty minutes.
    if (s[at] == '-') offset = -offset;
  }
  std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The search starts at 1 so that a dash in first place is not taken for the separator after the
  // year.
  const std::size_t dash1 = date.find('-', 1);
  const std::size_t dash2 = dash1 == std::string_view::npos ? dash1 : date.find('-', dash1 + 1);
  if (dash2 == std::string_view::npos || !parse_int(date.substr(0, dash1), y) ||
      !parse_int(date.substr(dash1 + 1, dash2 - dash1 - 1), mo) || !parse_int(date.substr(dash2 + 1), d) ||
      !parse_int(clock.substr(0, 2), h) || !parse_int(clock.substr(3, 2), mi) || !parse_int(clock.substr(6, 2), se) ||
      mo < 1 || mo > 12 || d < 1 || d > 31) {
    return out.null();
  }
  // The same year numbering as put_pg_date, reversed: 44 BC is year -43.
  if (bc) y = 1 - y;
  // Taking off the offset turns local time into UTC: 2000-01-01 00:00:00+02 is -7200 seconds,
  // printed as 1999-12-31 22:00:00+00. The micros are added afterwards as a positive part, also
  // for times before 2000.
  const std::int64_t seconds =
      (days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - kEpochShiftDays) * 86400 + h * 3600 +
      mi * 60 + se - offset;
  out.text(codec::pg_timestamp_text(seconds * 1000000 + micros, "+00"));
}

// A json cell is the document as stored (spacing, key order, repeated keys and
// long numbers kept) and a jsonb cell as the server prints it: parsing either
// into a value would lose what a write back must give again. The server has
// checked the document; a parser of ours would refuse numbers it keeps (1e400).
void json_document(std::string_view text, CellOut& out) {
  if (!codec::valid_utf8(text)) return out.null();
  out.text(text);
}

void bytea_from_text(std::string_view s, CellOut& out) {
  // Only the hex form is read: "\x6869" is the two bytes of "hi" and leaves as "aGk=". The prefix
  // is two characters long, so a text of whole bytes has an even size.
  if (!s.starts_with("\\x") || s.size() % 2 != 0) return out.null();
  std::string bytes;
  bytes.reserve((s.size() - 2) / 2);
  for (std::size_t i = 2; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // from_chars stops quietly at the first character that is no hex digit, so "4g" would pass as
    // 4 without the check on the end pointer.
    if (ec != std::errc() || p != s.data() + i + 2) return out.null();
    bytes.push_back(static_cast<char>(v));
  }
  out.text(codec::base64(bytes));
}

// CellDecoder keeps this as a uint8 in `kind` and decode casts it back, so the enumerators must
// fit in one byte.
enum class Decode {
  Bool, Int2, Int4, Int8, Float4, Float8, Numeric, Json, Jsonb, Date, Time, Timetz, Timestamp, Timestamptz, Uuid,
  Bytea, Array, NullArray, Fallback,
};

// A listed OID wins over the name; the name only serves to spot array types by their "[]" ending.
// Callers that pass an empty name therefore never get Array.
Decode decode_kind(Oid oid, std::string_view name) {
  switch (oid) {
    case t::kBool: return Decode::Bool;
    case t::kInt2: return Decode::Int2;
    case t::kInt4: return Decode::Int4;
    case t::kInt8: return Decode::Int8;
    case t::kFloat4: return Decode::Float4;
    case t::kFloat8: return Decode::Float8;
    case t::kNumeric: return Decode::Numeric;
    case t::kJson: return Decode::Json;
    case t::kJsonb: return Decode::Jsonb;
    case t::kDate: return Decode::Date;
    case t::kTime: return Decode::Time;
    case t::kTimetz: return Decode::Timetz;
    case t::kTimestamp: return Decode::Timestamp;
    case t::kTimestamptz: return Decode::Timestamptz;
    case t::kUuid: return Decode::Uuid;
    case t::kBytea: return Decode::Bytea;
    default: break;
  }
  if (name.ends_with("[]")) return Decode::Array;
  return Decode::Fallback;
}

// Element types an array cell is converted for; the others keep the server's
// array text.
Oid converted_element(Oid element) { return t::has_binary_decoder(element) ? element : 0; }

// An array in the server's own literal form, for bounds other than 1, which
// nested JSON arrays cannot carry.
class ArrayTextOut final : public CellOut {
 public:
  // Bare NULL is the null element; a text that reads "null" in any letter case is put in quotes by
  // quoted() to keep the two apart.
  void null() override { item("NULL"); }
  void boolean(bool v) override { item(v ? "t" : "f"); }
  void int64(std::int64_t v) override { item(std::to_string(v)); }
  void float64(double v) override { item(fmt::format("{}", v)); }
  void text(std::string_view v) override { quoted(v); }
  void json(std::string_view document) override { quoted(document); }
  // The comma goes to the enclosing level before the new brace opens, giving "{{1,2},{3,4}}". The
  // outermost brace has no enclosing level and gets none.
  void begin_array() override {
    separate();
    text_.push_back('{');
    first_.push_back(true);
  }
  void end_array() override {
    text_.push_back('}');
    first_.pop_back();
  }
  std::string& result() { return text_; }

 private:
  void separate() {
    if (first_.empty()) return;
    if (!first_.back()) text_.push_back(',');
    first_.back() = false;
  }
  void item(std::string_view v) {
    separate();
    text_.append(v);
  }
  void quoted(std::string_view v) {
    separate();
    // Empty text and the word null must be quoted to be read back as text. Setting bit 0x20 folds
    // ASCII letters to lower case.
    bool quote = v.empty() || (v.size() == 4 && (v[0] | 0x20) == 'n' && (v[1] | 0x20) == 'u' &&
                                    (v[2] | 0x20) == 'l' && (v[3] | 0x20) == 'l');
    for (char c : v) {
      // The range from tab to carriage return also covers line feed, vertical tab and form feed.
      if (c == '"' || c == '\\' || c == '{' || c == '}' || c == ',' || c == ' ' || (c >= '\t' && c <= '\r')) {
        quote = true;
      }
    }
    if (!quote) {
      text_.append(v);
      return;
    }
    text_.push_back('"');
    for (char c : v) {
      if (c == '"' || c == '\\') text_.push_back('\\');
      text_.push_back(c);
    }
    text_.push_back('"');
  }
  std::string text_;
  // One entry per open brace, true until that level has its first element.
  std::vector<bool> first_;
};

void binary_scalar(Decode kind, std::string_view bytes, CellOut& out);

struct ArrayShape {
  // Length and lower bound of each dimension, outermost first; both vectors have the same size.
  std::vector<std::int32_t> dims;
  std::vector<std::int32_t> lower;
};

// Elements lie one after another with the last dimension running fastest, so one Reader shared by
// all levels walks them in order: dims {2,3} give two inner arrays of three. Lengths are not
// checked here, so binary_array must have scanned the same bytes first.
void emit_level(Oid element, const ArrayShape& shape, std::size_t level, Reader& r, CellOut& out) {
  out.begin_array();
  for (std::int32_t i = 0; i < shape.dims[level]; ++i) {
    if (level + 1 < shape.dims.size()) {
      emit_level(element, shape, level + 1, r, out);
      continue;
    }
    const auto len = r.read<std::int32_t>();
    if (len < 0) {
      out.null();
      continue;
    }
    std::string_view item(reinterpret_cast<const char*>(r.at), static_cast<std::size_t>(len));
    r.at += len;
    binary_scalar(decode_kind(element, {}), item, out);
  }
  out.end_array();
}

// Any number of dimensions: nested JSON arrays when every lower bound is 1,
// else the server's literal with its bounds ("[0:1]={1,2}").
void binary_array(Oid element, std::string_view bytes, CellOut& out) {
  Reader r = reader_of(bytes);
  // The header is the number of dimensions, a flag for nulls and the element type, followed by a
  // length and a lower bound per dimension.
  const auto ndim = r.read<std::int32_t>();
  const auto flags = r.read<std::int32_t>();
  const auto elem_oid = r.read<std::uint32_t>();
  if (!r.ok || flags < 0 || flags > 1 || ndim < 0 || ndim > 6) return out.null();
  // An empty array has no dimensions at all and becomes [], before the element type is compared.
  if (ndim == 0) {
    out.begin_array();
    return out.end_array();
  }
  if (elem_oid != element) return out.null();
  ArrayShape shape;
  std::int64_t count = 1;
  bool default_bounds = true;
  for (std::int32_t d = 0; d < ndim; ++d) {
    shape.dims.push_back(r.read<std::int32_t>());
    shape.lower.push_back(r.read<std::int32_t>());
    if (!r.ok || shape.dims.back() < 0) return out.null();
    count *= shape.dims.back();
    // Each element takes at least its four-byte length, so a count above the byte size cannot be
    // true. Testing after each dimension also keeps the product small before the next
    // multiplication.
    if (count > static_cast<std::int64_t>(bytes.size())) return out.null();
    default_bounds = default_bounds && shape.lower.back() == 1;
  }
  // Check the element lengths first, so a malformed array yields one null cell
  // rather than a half-written array.
  Reader scan = r;
  for (std::int64_t i = 0; i < count; ++i) {
    auto len = scan.read<std::int32_t>();
    // -1 marks a null element; other negative lengths are refused.
    if (!scan.ok || len < -1 || (len > 0 && static_cast<std::size_t>(len) > scan.left())) return out.null();
    if (len > 0) scan.at += len;
  }
  if (scan.left() != 0) return out.null();
  // `r` still stands at the first element, as the check moved only its copy.
  if (default_bounds) return emit_level(element, shape, 0, r, out);
  ArrayTextOut literal;
  for (std::size_t d = 0; d < shape.dims.size(); ++d) {
    // The upper bound is inclusive: lower bound 0 and length 2 give "[0:1]".
    literal.result() += fmt::format("[{}:{}]", shape.lower[d], shape.lower[d] + shape.dims[d] - 1);
  }
  literal.result().push_back('=');
  emit_level(element, shape, 0, r, literal);
  out.text(literal.result());
}

// Each case hands the sink one cell, and a value of the wrong size or range becomes null.
void binary_scalar(Decode kind, std::string_view bytes, CellOut& out) {
  switch (kind) {
    case Decode::Bool:
      if (bytes.size() != 1) return out.null();
      return out.boolean(bytes[0] != 0);
    case Decode::Int2:
      if (auto v = exact<std::int16_t>(bytes)) return out.int64(*v);
      return out.null();
    case Decode::Int4:
      if (auto v = exact<std::int32_t>(bytes)) return out.int64(*v);
      return out.null();
    case Decode::Int8:
      if (auto v = exact<std::int64_t>(bytes)) return safe_integer(*v, out);
      return out.null();
    case Decode::Float4:
      // Reader handles integers only, so the bits are read as an unsigned integer and then
      // reinterpreted as a float.
      if (auto v = exact<std::uint32_t>(bytes)) return float_cell(static_cast<double>(std::bit_cast<float>(*v)), out);
      return out.null();
    case Decode::Float8:
      if (auto v = exact<std::uint64_t>(bytes)) return float_cell(std::bit_cast<double>(*v), out);
      return out.null();
    case Decode::Numeric: {
      NumericHead head;
      if (numeric_head(bytes, head)) {
        // length() is the room needed, so it picks between the stack buffer and a string; the
        // count from write_numeric then sets the real size.
        const std::size_t length = head.length();
        if (length <= Chars::kRoom) {
          char text[Chars::kRoom];
          return out.plain_text(std::string_view(text, write_numeric(head, text)));
        }
        std::string text(length, '\0');
        text.resize(write_numeric(head, text.data()));
        return out.plain_text(text);
      }
      // The sign word sits at bytes 4 and 5, after the group count and the weight. Here it marks
      // the three special values; whatever else numeric_head refused is null.
      if (bytes.size() >= 6) {
        const auto sign = static_cast<unsigned>(static_cast<unsigned char>(bytes[4])) << 8 |
                          static_cast<unsigned char>(bytes[5]);
        if (sign == 0xC000) return out.text("NaN");
        if (sign == 0xD000) return out.text("Infinity");
        if (sign == 0xF000) return out.text("-Infinity");
      }
      return out.null();
    }
    case Decode::Json:
      return json_document(bytes, out);
    case Decode::Jsonb:
      // Binary jsonb is a version byte, 1, followed by the document text, so the byte is checked
      // and cut off.
      if (bytes.empty() || bytes[0] != 1) return out.null();
      return json_document(bytes.substr(1), out);
    case Decode::Date: {
      auto v = exact<std::int32_t>(bytes);
      if (!v) return out.null();
      // The two extreme int32 values stand for the infinities and must be caught before they are
      // taken as day counts; timestamps do the same with int64.
      if (*v == std::numeric_limits<std::int32_t>::max()) return out.text("infinity");
      if (*v == std::numeric_limits<std::int32_t>::min()) return out.text("-infinity");
      Chars text;
      put_pg_date_days(text, *v);
      return out.plain_text(text.view());
    }
    case Decode::Time: {
      auto v = exact<std::int64_t>(bytes);
      // The upper limit is included, since 24:00:00 is a valid time.
      if (!v || *v < 0 || *v > kMicrosPerDay) return out.null();
      Chars text;
      put_pg_time(text, *v);
      return out.plain_text(text.view());
    }
    case Decode::Timetz: {
      // Eight bytes of time and four of zone. The zone counts seconds west of UTC, so it is
      // negated for printing: -19800 is "+05:30". It is widened first because the lowest int32 has
      // no positive counterpart.
      if (bytes.size() != 12) return out.null();
      auto v = exact<std::int64_t>(bytes.substr(0, 8));
      auto west = exact<std::int32_t>(bytes.substr(8));
      if (!v || !west || *v < 0 || *v > kMicrosPerDay) return out.null();
      Chars text;
      put_pg_time(text, *v);
      put_pg_offset(text, -static_cast<std::int64_t>(*west));
      return out.plain_text(text.view());
    }
    case Decode::Timestamp:
    case Decode::Timestamptz: {
      auto v = exact<std::int64_t>(bytes);
      if (!v) return out.null();
      if (*v == std::numeric_limits<std::int64_t>::max()) return out.text("infinity");
      if (*v == std::numeric_limits<std::int64_t>::min()) return out.text("-infinity");
      Chars text;
      put_pg_timestamp(text, *v, kind == Decode::Timestamptz ? "+00" : "");
      return out.plain_text(text.view());
    }
    case Decode::Uuid: {
      if (bytes.size() != 16) return out.null();
      char text[36];
      std::size_t n = 0;
      static constexpr char kHex[] = "0123456789abcdef";
      for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before these bytes give the 8-4-4-4-12 grouping; 32 hex digits and 4 dashes fill
        // the 36 characters exactly.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
        auto b = static_cast<unsigned char>(bytes[i]);
        text[n++] = kHex[b >> 4];
        text[n++] = kHex[b & 15];
      }
      return out.plain_text(std::string_view(text, n));
    }
    case Decode::Bytea:
      return out.text(codec::base64(bytes));
    case Decode::Array:
    case Decode::NullArray:
      return out.null();
    case Decode::Fallback: {
      // Most texts are plain ASCII: one scan then vouches for them in JSON too.
      const std::size_t plain = support::json::byte_scan::plain_prefix(bytes.data(), bytes.size());
      if (plain == bytes.size()) return out.plain_text(bytes);
      // The prefix already scanned is ASCII, so only the rest needs the full check.
      if (!codec::valid_utf8(bytes.substr(plain))) return out.null();
      return out.text(bytes);
    }
  }
}

// One level of an array's text form "{a,NULL,"b c",{...}}".
struct TextItem {
  // A nested level uses `items`; a plain element uses `value`.
  bool nested = false;
  std::optional<std::string> value;  // absent: NULL
  std::vector<TextItem> items;
};

// `i` is a cursor shared by all levels: it stands on '{' at entry and just past the matching '}'
// on success. Depth starts at 1, so the limit of 6 is the one binary_array sets on dimensions.
bool parse_text_level(std::string_view s, std::size_t& i, TextItem& level, int depth) {
  if (depth > 6 || i >= s.size() || s[i] != '{') return false;
  level.nested = true;
  ++i;
  if (i < s.size() && s[i] == '}') {
    ++i;
    return true;
  }
  while (i < s.size()) {
    TextItem item;
    if (s[i] == '{') {
      if (!parse_text_level(s, i, item, depth + 1)) return false;
    } else if (s[i] == '"') {
      std::string text;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // A backslash makes the next character literal, so "a\"b" gives a"b and the quote does not
        // end the element.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        text.push_back(s[i]);
      }
      if (i >= s.size()) return false;
      ++i;
      item.value = std::move(text);
    } else {
      std::string text;
      while (i < s.size() && s[i] != ',' && s[i] != '}') {
        if (s[i] == '{' || s[i] == '"') return false;
        text.push_back(s[i++]);
      }
      // Only a bare NULL is null. A quoted "NULL" takes the branch above and stays text.
      if (text != "NULL") item.value = std::move(text);
    }
    level.items.push_back(std::move(item));
    if (i >= s.size()) return false;
    if (s[i] == '}') {
      ++i;
      return true;
    }
    if (s[i] != ',') return false;
    ++i;
  }
  return false;
}

void text_scalar(Oid type, std::string_view s, CellOut& out);

void emit_text_level(Oid element, const TextItem& level, CellOut& out) {
  out.begin_array();
  for (const auto& item : level.items) {
    if (item.nested) {
      emit_text_level(element, item, out);
    } else if (!item.value) {
      out.null();
    } else {
      text_scalar(element, *item.value, out);
    }
  }
  out.end_array();
}

// Nested JSON arrays for bounds of 1; the server's text as it is for other
// bounds ("[0:2]={...}") or what does not parse.
void text_array(Oid element, std::string_view s, CellOut& out) {
  TextItem root;
  std::size_t i = 0;
  // Text after the closing brace counts as a failed parse. Parsing ends before the first call on
  // `out`, so the fallback never follows a half-written array.
  if (!parse_text_level(s, i, root, 1) || i != s.size()) return out.text(s);
  emit_text_level(element, root, out);
}

void text_scalar(Oid type, std::string_view s, CellOut& out) {
  switch (decode_kind(type, {})) {
    case Decode::Bool:
      if (s == "t") return out.boolean(true);
      if (s == "f") return out.boolean(false);
      return out.null();
    case Decode::Int2:
    case Decode::Int4:
    case Decode::Int8: {
      std::int64_t v = 0;
      if (!parse_int(s, v)) return out.null();
      return safe_integer(v, out);
    }
    case Decode::Float4: {
      // Caught here because parse_double gives no value for them, which would turn them into null.
      if (s == "NaN" || s == "Infinity" || s == "-Infinity") return out.text(s);
      auto v = parse_double(s);
      if (!v) return out.null();
      // Narrowing to float gives what the binary form holds: "0.1" becomes 0.10000000149011612 as
      // a double on both paths.
      return float_cell(static_cast<double>(static_cast<float>(*v)), out);
    }
    case Decode::Float8: {
      if (s == "NaN" || s == "Infinity" || s == "-Infinity") return out.text(s);
      auto v = parse_double(s);
      if (!v) return out.null();
      return float_cell(*v, out);
    }
    case Decode::Numeric:
      return out.text(s);
    case Decode::Json:
    case Decode::Jsonb:
      return json_document(s, out);
    case Decode::Date:
      return out.text(s);
    case Decode::Time:
    case Decode::Timetz:
    case Decode::Timestamp:
      return out.text(s);
    // This text carries an offset, unlike a plain timestamp, so it is shifted to UTC to match the
    // "+00" of the binary path.
    case Decode::Timestamptz:
      return timestamptz_from_text(s, out);
    case Decode::Uuid:
      return out.text(s);
    case Decode::Bytea:
      return bytea_from_text(s, out);
    case Decode::Array:
    case Decode::NullArray:
      return out.null();
    case Decode::Fallback:
      if (!codec::valid_utf8(s)) return out.null();
      return out.text(s);
  }
}

}  // namespace

CellDecoder CellDecoder::make(Oid oid, std::string type_name, bool binary) {
  CellDecoder decoder;
  decoder.oid = oid;
  decoder.binary = binary;
  // Taken without the name, so an array column gets Fallback here; decode looks at the `array`
  // flag before it uses `kind`.
  decoder.kind = static_cast<std::uint8_t>(decode_kind(oid, {}));
  if (decode_kind(oid, type_name) == Decode::Array) {
    decoder.array = true;
    if (auto element = t::builtin_element(oid)) decoder.element = converted_element(*element);
  }
  // Moved last, as decode_kind above still reads the name.
  decoder.type_name = std::move(type_name);
  return decoder;
}

void CellDecoder::decode(const char* value, std::size_t length, CellOut& out) const {
  // A null pointer is SQL NULL. An empty value has a pointer and length 0 and goes on to be
  // decoded.
  if (value == nullptr) return out.null();
  std::string_view bytes(value, length);
  // Without an element conversion, text form can pass as it is, while binary form has no readable
  // text to hand on and becomes null.
  if (array) {
    // Elements without a conversion here keep the server's own array text.
    if (element == 0) return binary ? out.null() : out.text(bytes);
    return binary ? binary_array(element, bytes, out) : text_array(element, bytes, out);
  }
  return binary ? binary_scalar(static_cast<Decode>(kind), bytes, out) : text_scalar(oid, bytes, out);
}

namespace codec {

// On false, `out` keeps its old content. That covers NaN and the infinities as well as malformed
// bytes.
bool numeric_text(std::string_view bytes, std::string& out) {
  NumericHead head;
  if (!numeric_head(bytes, head)) return false;
  out.assign(head.length(), '\0');
  out.resize(write_numeric(head, out.data()));
  return true;
}

std::string date_text(std::int32_t days) {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(static_cast<std::int64_t>(days) + kEpochShiftDays, y, m, d);
  return fmt::format("{}-{:02}-{:02}", year_text(y), m, d);
}

// Whole seconds only, with the fraction dropped after flooring to the day: -1 gives 1999-12-31
// 23:59:59. Years are signed, with no BC suffix.
std::string timestamp_text(std::int64_t micros) {
  const std::int64_t days = floor_div(micros, kMicrosPerDay);
  const std::int64_t rest = micros - days * kMicrosPerDay;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days + kEpochShiftDays, y, m, d);
  const std::int64_t seconds = rest / 1000000;
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year_text(y), m, d, seconds / 3600, seconds / 60 % 60,
                     seconds % 60);
}

std::string pg_date_text(std::int32_t days) {
  Chars out;
  put_pg_date_days(out, days);
  return out.str();
}

std::string pg_timestamp_text(std::int64_t micros, std::string_view zone) {
  Chars out;
  // The zone is inserted into the string afterwards, ahead of any " BC", so that a zone of any
  // length cannot overrun the fixed room of Chars.
  put_pg_timestamp(out, micros, "");
  std::string text = out.str();
  text.insert(text.ends_with(" BC") ? text.size() - 3 : text.size(), zone);
  return text;
}

std::string pg_time_text(std::int64_t micros) {
  Chars out;
  put_pg_time(out, micros);
  return out.str();
}

// Takes seconds east of UTC, the opposite sign to the zone in a binary timetz.
std::string pg_offset_text(std::int32_t east) {
  Chars out;
  put_pg_offset(out, east);
  return out.str();
}

std::string time_text(std::int64_t micros) {
  const std::int64_t seconds = micros / 1000000;
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three bytes, each giving four characters: 4 bytes need 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes remain, padded to a full group: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Skips a run of ASCII at once. It has to stop at the first non-ASCII byte, since an ASCII
    // byte matches none of the lead patterns below and would fail the text.
    p += support::json::byte_scan::ascii_prefix(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
    if (p == end) break;
    unsigned c = *p;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its n followers must all be present, so a sequence cut off at the end is
    // refused before it is read.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses code points written in more bytes than needed (C0 80 decodes to 0, below 0x80),
    // values past 0x10FFFF and the surrogate range.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

}  // namespace codec
}  // namespace quorvelin::providers::postgres
