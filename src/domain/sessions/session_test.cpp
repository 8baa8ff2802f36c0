/*
 * Checks the offset form of timestamps down to one nanosecond, then follows one session across its
 * inactivity threshold and through a new binding to its JSON.
 */
#include "domain/sessions/session.h"

#include <gtest/gtest.h>

namespace quorvelin::domain {
namespace {

using namespace std::chrono;

TEST(SessionTime, WritesOffsetAndShortestExactFraction) {
  // 2025-03-01T10:15:30 UTC
  const system_clock::time_point base = sys_days{year{2025} / 3 / 1} + hours{10} + minutes{15} + seconds{30};
  struct Case {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2025-03-01T10:15:30+00:00"},
      {milliseconds{120}, "2025-03-01T10:15:30.120+00:00"},
      {microseconds{123456}, "2025-03-01T10:15:30.123456+00:00"},
      {nanoseconds{123456789}, "2025-03-01T10:15:30.123456789+00:00"},
      {nanoseconds{1}, "2025-03-01T10:15:30.000000001+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The sum must have the clock's own duration; a clock coarser than nanoseconds would not
    // accept the uncast value.
    EXPECT_EQ(rfc3339_offset(base + duration_cast<system_clock::duration>(c.fraction)), c.text);
  }
}

TEST(SessionTime, InactiveOnlyStrictlyBeyondThreshold) {
  const system_clock::time_point now = sys_days{year{2025} / 1 / 1};
  Session s{"s", std::nullopt, TransactionState::Idle, now, now - seconds{1800}};
  // Exactly 1800 seconds without activity is still within the threshold; one nanosecond more tips
  // it over.
  EXPECT_FALSE(s.is_inactive(1800, now));
  s.last_activity -= nanoseconds{1};
  EXPECT_TRUE(s.is_inactive(1800, now));
  s.bind_connection("c", now);
  // Binding set last_activity to now, and now < now is false even with threshold 0.
  EXPECT_FALSE(s.is_inactive(0, now));
  EXPECT_EQ(s.to_json()["connection_id"], "c");
  EXPECT_EQ(s.to_json()["transaction_state"], "idle");
}

}  // namespace
}  // namespace quorvelin::domain
