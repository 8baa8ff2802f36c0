/*
 * Turns an instant into text by peeling off days, hours, minutes and seconds in turn, then
 * printing whatever fraction is left.
 */
#include "domain/events/timestamp.h"

#include <fmt/format.h>

namespace quorvelin::domain {

std::string rfc3339_utc(UtcTime time) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(time.time_since_epoch());
  // Floor rather than truncation keeps the time of day non-negative before 1970: -1 s becomes day
  // -1 at 23:59:59.
  auto days_part = floor<days>(ns_total);
  const year_month_day ymd{sys_days{days_part}};
  auto in_day = ns_total - days_part;
  const auto h = duration_cast<hours>(in_day);
  in_day -= h;
  const auto m = duration_cast<minutes>(in_day);
  in_day -= m;
  const auto s = duration_cast<seconds>(in_day);
  const auto frac = (in_day - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  // A remainder of 250000000 ns gives ".250", 250000 gives ".000250" and 1 gives ".000000001".
  if (frac != 0) {
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out.push_back('Z');
  return out;
}

}  // namespace quorvelin::domain
