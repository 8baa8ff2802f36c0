/*
 * Pins down the two text forms of a UTC time by writing each sample instant, comparing the exact
 * text and reading it back. A second group feeds the reader looser spellings of one instant, then
 * malformed text that must give an empty result. The blank check is exercised on its own.
 */
#include "domain/queries/stored_time.h"

#include <gtest/gtest.h>

namespace quorvelin::domain {
namespace {

using namespace std::chrono;

TEST(StoredTime, WritesBothFormsWithTheShortestExactFraction) {
  const UtcTime base = sys_days{2025y / March / 1} + 14h + 5min + 9s;
  struct Case {
    nanoseconds frac;
    const char* stored;
  };
  const Case cases[] = {
      {0ns, "2025-03-01 14:05:09+00:00"},
      {120ms, "2025-03-01 14:05:09.120+00:00"},
      {123456us, "2025-03-01 14:05:09.123456+00:00"},
      {123456789ns, "2025-03-01 14:05:09.123456789+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const UtcTime t = base + c.frac;
    EXPECT_EQ(stored_time(t), c.stored);
    std::string json = c.stored;
    // Index 10 is the separator, right after the ten characters of "2025-03-01".
    json[10] = 'T';
    EXPECT_EQ(json_time(t), json);
    EXPECT_EQ(parse_stored_time(c.stored), t);
    EXPECT_EQ(parse_stored_time(json), t);
  }
}

TEST(StoredTime, ReadsOlderAndLooserFormsAndRefusesGarbage) {
  const UtcTime at = sys_days{2025y / March / 1} + 14h + 5min + 9s + 500ms;
  // The last text names the same instant: 16:05:09.5 less its +02:00 offset is 14:05:09.5 UTC.
  for (const char* text : {"2025-03-01 14:05:09.5", "2025-03-01T14:05:09.500Z", "2025-03-01 14:05:09.500000+00:00",
                           "2025-03-01 16:05:09.5+02:00"}) {
    EXPECT_EQ(parse_stored_time(text), at) << text;
  }
  // Month 13, 30 February, hour 24, a dot without digits and a tenth fraction digit are refused,
  // not rounded or rolled over.
  for (const char* text : {"", "garbage", "2025-13-01 14:05:09", "2025-02-30 14:05:09", "2025-03-01 24:00:00",
                           "2025-03-01 14:05:09.", "2025-03-01 14:05:09.1234567890", "2025-03-01 14:05:09 ",
                           "2025-03-01 14:05:09+0000", "2025-03-01X14:05:09"}) {
    EXPECT_FALSE(parse_stored_time(text).has_value()) << text;
  }
}

TEST(StoredTime, BlankMeansOnlyUnicodeWhiteSpace) {
  EXPECT_TRUE(blank_after_trim(""));
  EXPECT_TRUE(blank_after_trim(" \t\n\u00a0\u2003\u3000"));
  EXPECT_FALSE(blank_after_trim("  a  "));
  EXPECT_FALSE(blank_after_trim("\xff"));  // not UTF-8: not blank, stored as given
}

}  // namespace
}  // namespace quorvelin::domain
