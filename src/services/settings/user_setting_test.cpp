/*
 * Checks the timestamp formatters and parser against each other and against fixed texts, and the
 * JSON layout of a setting. Expected times are built from calendar parts, not parsed from text, so
 * a parser error cannot hide itself.
 */
#include "services/settings/user_setting.h"

#include <gtest/gtest.h>

namespace quorvelin::services {
namespace {

using namespace std::chrono;

// Takes its parts as UTC; `ns` is the whole fraction in nanoseconds, so half a second is
// 500000000.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return Timestamp(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

TEST(UserSettingTime, WritesTheFewestFractionDigitsThatKeepEveryNanosecond) {
  struct Case {
    Timestamp time;
    const char* store;
    const char* rfc3339;
  };
  // A tenth of a second is written ".100", never ".1". The 1969 case lies before the epoch, where
  // the count of nanoseconds is negative.
  const Case cases[] = {
      {at(2026, 12, 16, 21, 2, 51), "2026-12-16 21:02:51+00:00", "2026-12-16T21:02:51Z"},
      {at(2026, 12, 16, 21, 2, 51, 123000000), "2026-12-16 21:02:51.123+00:00", "2026-12-16T21:02:51.123Z"},
      {at(2026, 12, 16, 21, 2, 51, 100000000), "2026-12-16 21:02:51.100+00:00", "2026-12-16T21:02:51.100Z"},
      {at(2026, 12, 16, 21, 2, 51, 123456000), "2026-12-16 21:02:51.123456+00:00", "2026-12-16T21:02:51.123456Z"},
      {at(2026, 12, 16, 21, 2, 51, 1), "2026-12-16 21:02:51.000000001+00:00", "2026-12-16T21:02:51.000000001Z"},
      {at(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31 23:59:59.500+00:00", "1969-12-31T23:59:59.500Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    EXPECT_EQ(format_store_time(c.time), c.store);
    EXPECT_EQ(format_rfc3339(c.time), c.rfc3339);
    // Both forms must read back to the same instant, so no precision is lost on the way.
    EXPECT_EQ(parse_store_time(c.store), c.time);
    EXPECT_EQ(parse_store_time(c.rfc3339), c.time);
  }
}

TEST(UserSettingTime, ReadsBothTableFormsAndOffsets) {
  struct Case {
    const char* text;
    std::optional<Timestamp> expected;
  };
  // The last text is 19 characters long with a blank at index 10, so it passes the first length
  // and separator check and fails only at the year digits.
  const Case cases[] = {
      {"2026-01-02 03:04:05", at(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02T03:04:05", at(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02 03:04:05.5", at(2026, 1, 2, 3, 4, 5, 500000000)},
      {"2026-01-02T03:04:05.123456789Z", at(2026, 1, 2, 3, 4, 5, 123456789)},
      {"2026-01-02 03:04:05+02:00", at(2026, 1, 2, 1, 4, 5)},
      {"2026-01-02T00:30:00-01:30", at(2026, 1, 2, 2, 0, 0)},
      {"2026-01-02", std::nullopt},
      {"2026-01-02x03:04:05", std::nullopt},
      {"2026-02-30 03:04:05", std::nullopt},
      {"2026-01-02 24:00:00", std::nullopt},
      {"2026-01-02 03:04:05.", std::nullopt},
      {"2026-01-02 03:04:05.1234567890", std::nullopt},
      {"2026-01-02 03:04:05+0200", std::nullopt},
      {"2026-01-02 03:04:05 ", std::nullopt},
      {"not a time at all!!", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_store_time(c.text), c.expected);
  }
}

TEST(UserSettingTime, JsonHasExactlyTheThreeMembersInOrder) {
  const UserSetting row{"logging.level", "debug", at(2026, 1, 2, 3, 4, 5, 123000000)};
  // Comparing the dumped text, not parsed JSON, makes the member order part of the check.
  EXPECT_EQ(row.to_json().dump(),
            R"({"key":"logging.level","value":"debug","updated_at":"2026-01-02T03:04:05.123Z"})");
}

}  // namespace
}  // namespace quorvelin::services
