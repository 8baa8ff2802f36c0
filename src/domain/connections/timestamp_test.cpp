/*
 * Checks that timestamps are written and read back without loss, and that reading accepts several
 * spellings of one instant but refuses malformed text. The first test runs both directions on each
 * case, so the writer and the reader are held to the same text.
 */
#include "domain/connections/timestamp.h"

#include <gtest/gtest.h>

namespace quorvelin::domain {
namespace {

using namespace std::chrono;

TEST(Timestamp, WritesTheFewestFractionDigits) {
  const Timestamp base = sys_days{2025y / March / 1} + 9h + 30min;
  const struct {
    nanoseconds offset;
    const char* text;
  } cases[] = {
      {0ns, "2025-03-01T09:30:00+00:00"},
      {123ms, "2025-03-01T09:30:00.123+00:00"},
      {500ms, "2025-03-01T09:30:00.500+00:00"},
      {123456us, "2025-03-01T09:30:00.123456+00:00"},
      {1ns, "2025-03-01T09:30:00.000000001+00:00"},
      {120000ns, "2025-03-01T09:30:00.000120+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_timestamp(base + c.offset), c.text);
    EXPECT_EQ(parse_timestamp(c.text), base + c.offset);
  }
  EXPECT_EQ(format_timestamp(base + 5ms, ' '), "2025-03-01 09:30:00.005+00:00");
}

TEST(Timestamp, ReadsTheStoredVariants) {
  const Timestamp expected = sys_days{2025y / March / 1} + 10h + 20min + 30s;
  // An offset is subtracted to reach UTC: 12:20:30+02:00 and 05:20:30-05:00 both mean 10:20:30.
  for (const char* text : {"2025-03-01T10:20:30+00:00", "2025-03-01 10:20:30", "2025-03-01T10:20:30Z",
                           "2025-03-01T12:20:30+02:00", "2025-03-01T05:20:30-05:00", "2025-03-01 10:20:30.000"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_timestamp(text), expected);
  }
  // Refused: no time, month 13, a point without digits, a cut offset, a zone name.
  for (const char* text : {"", "2025-03-01", "2025-13-01T00:00:00", "2025-03-01T10:20:30.", "2025-03-01T10:20:30+0",
                           "yesterday", "2025-03-01T10:20:30 UTC"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_timestamp(text).has_value());
  }
}

}  // namespace
}  // namespace quorvelin::domain
