/*
 * Converts setting timestamps between nanosecond time points and their two text forms, and builds
 * a setting's JSON from them. Writing goes through one formatter that differs only in separator
 * and zone suffix. Reading moves a cursor strictly from left to right, then checks the calendar
 * and clock ranges, and last applies the offset to reach UTC. Text that does not fit gives an
 * absent result, not an exception.
 */
#include "services/settings/user_setting.h"

#include <charconv>
#include <cstdio>

namespace quorvelin::services {
namespace {

using namespace std::chrono;

std::string format(Timestamp time, char separator, std::string_view zone) {
  // `floor` rounds towards the past, so times before 1970 also get a non-negative clock part. Half
  // a second before the epoch becomes 1969-12-31 plus 23:59:59.5.
  const auto day = floor<days>(time);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> clock(time - day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  const long long nanos = clock.subseconds().count();
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    // Picks the shortest group that loses nothing: 123000000 gives 3 digits, 123456000 gives 6,
    // and 1 gives 9. The extra character appended below is the dot.
    std::size_t digits = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    out.append(buf, digits + 1);
  }
  out += zone;
  return out;
}

// A cursor over text it does not own, so the text must outlive it. `number` and `literal` leave
// the position unchanged when they fail.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool number(std::size_t digits, int& out) {
    if (pos_ + digits > text_.size()) return false;
    for (std::size_t i = 0; i < digits; ++i) {
      if (text_[pos_ + i] < '0' || text_[pos_ + i] > '9') return false;
    }
    // The digits were checked one by one above, so signs and blanks never reach the conversion.
    std::from_chars(text_.data() + pos_, text_.data() + pos_ + digits, out);
    pos_ += digits;
    return true;
  }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool done() const { return pos_ == text_.size(); }

  // Up to nine fraction digits after the dot, scaled to nanoseconds.
  bool fraction(long long& nanos) {
    std::size_t digits = 0;
    nanos = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // A tenth digit is refused rather than rounded away.
      if (++digits > 9) return false;
      nanos = nanos * 10 + (text_[pos_++] - '0');
    }
    // Pads to nanoseconds: ".5" reads as 5 with one digit, and eight multiplications by ten make
    // it 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    return digits > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "Z", "+HH:MM" or "-HH:MM"; nothing at all means UTC.
bool read_offset(Reader& in, minutes& offset) {
  offset = minutes(0);
  if (in.done()) return true;
  if (in.literal('Z')) return in.done();
  // The sign must be noted before the next line consumes it.
  const bool negative = in.peek('-');
  if (!in.literal('+') && !in.literal('-')) return false;
  int hh = 0, mm = 0;
  if (!in.number(2, hh) || !in.literal(':') || !in.number(2, mm) || !in.done()) return false;
  if (hh > 23 || mm > 59) return false;
  offset = hours(hh) + minutes(mm);
  if (negative) offset = -offset;
  return true;
}

}  // namespace

nlohmann::ordered_json UserSetting::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["key"] = key;
  out["value"] = value;
  out["updated_at"] = format_rfc3339(updated_at);
  return out;
}

std::string format_store_time(Timestamp time) { return format(time, ' ', "+00:00"); }
std::string format_rfc3339(Timestamp time) { return format(time, 'T', "Z"); }

std::optional<Timestamp> parse_store_time(std::string_view text) {
  if (text.size() < 19 || (text[10] != 'T' && text[10] != ' ')) return std::nullopt;
  Reader in(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!in.number(4, y) || !in.literal('-') || !in.number(2, mo) || !in.literal('-') || !in.number(2, d)) {
    return std::nullopt;
  }
  // The ten date characters are consumed by now, so this steps over the separator already checked
  // at index 10.
  in.literal(text[10]);
  if (!in.number(2, h) || !in.literal(':') || !in.number(2, mi) || !in.literal(':') || !in.number(2, s)) {
    return std::nullopt;
  }
  long long nanos = 0;
  if (in.literal('.') && !in.fraction(nanos)) return std::nullopt;
  minutes offset;
  if (!read_offset(in, offset)) return std::nullopt;

  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // `ok` refuses dates such as 30 February. A seconds value of 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // The offset is subtracted because local time is UTC plus offset: 00:30 at -01:30 becomes 02:00
  // UTC.
  return Timestamp(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos) - offset;
}

}  // namespace quorvelin::services
