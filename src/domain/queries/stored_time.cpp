/*
 * Writes instants as text with a "+00:00" offset and reads such text back, converting other
 * offsets to UTC. A separate check tells whether text holds nothing but Unicode white space.
 */
#include "domain/queries/stored_time.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorvelin::domain {
namespace {

// rfc3339_utc writes "…T…Z"; the stored and JSON forms only differ in the
// separator and the offset.
std::string with(UtcTime time, char separator) {
  std::string text = rfc3339_utc(time);
  // Index 10 is the 'T' after a ten-character date with a four-digit year.
  text[10] = separator;
  text.pop_back();
  text += "+00:00";
  return text;
}

// Checks the bounds itself, so short input is refused and not read past its end; out may hold a
// partial number on failure.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string stored_time(UtcTime time) { return with(time, ' '); }
std::string json_time(UtcTime time) { return with(time, 'T'); }

std::optional<UtcTime> parse_stored_time(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test comes before the first direct index, so s[4] to s[16] are within the text.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t at = 19;
  std::int64_t frac_ns = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (++n > 9) return std::nullopt;
      frac_ns = frac_ns * 10 + (s[at] - '0');
      ++at;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".25" reads as 25 and seven more steps make it 250000000.
    for (std::size_t i = n; i < 9; ++i) frac_ns *= 10;
  }
  // Text without a suffix keeps this zero offset and so reads as UTC, like "Z".
  minutes offset{0};
  const std::string_view rest = s.substr(at);
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (!digits(rest, 1, 2, oh) || !digits(rest, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = minutes{(rest[0] == '-' ? -1 : 1) * (oh * 60 + om)};
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac_ns};
  // Subtracting the offset gives UTC: 10:00+02:00 becomes 08:00.
  return time_point_cast<UtcTime::duration>(local - offset);
}

bool blank_after_trim(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    // Advances i past one code point and gives a negative c for malformed UTF-8, which counts as
    // not blank. Empty text never gets here and is blank.
    U8_NEXT(text.data(), i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace quorvelin::domain
