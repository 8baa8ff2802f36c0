/*
 * Checks the record's primitive changes and its exact JSON text, using fixed times instead of a
 * clock.
 */
#include "providers/database/utils/connection_runtime_state.h"

#include <gtest/gtest.h>

namespace quorvelin::providers {
namespace {

TEST(ConnectionRuntimeState, PrimitivesAndRuntimeInfoForm) {
  // These epoch seconds are 2024-05-01T10:20:30Z, the time expected in the text below.
  const UtcTime t0{std::chrono::seconds(1714558830)};
  auto rec = ConnectionRuntimeState::make("c1", t0);
  // Comparing the dumped text also pins the key order, which ordered_json keeps as inserted.
  EXPECT_EQ(rec.to_json().dump(),
            R"({"connectionId":"c1","state":"idle","stateVersion":0,"attemptCount":0,"leaseExpiry":null,)"
            R"("lastPing":null,"errorMessage":null,"retryCount":0,"consecutiveFailures":0,"nextRetryAt":null,)"
            R"("createdAt":"2024-05-01T10:20:30Z","updatedAt":"2024-05-01T10:20:30Z"})");

  const UtcTime t1 = t0 + std::chrono::seconds(5);
  rec.retry_count = 3;
  rec.consecutive_failures = 4;
  rec.next_retry_at = t1;
  rec.mark_error("lost", t1);
  EXPECT_EQ(rec.state, ConnectionState::Error);
  EXPECT_EQ(rec.state_version, 1u);
  rec.reset_failures(t1);
  EXPECT_EQ(rec.retry_count, 0u);
  EXPECT_EQ(rec.consecutive_failures, 0u);
  EXPECT_FALSE(rec.next_retry_at.has_value());
  // 3600000 ms is one hour, so from t1 at 10:20:35 the lease ends at 11:20:35.
  rec.renew_lease(3600000, t1);
  auto j = rec.to_json();
  EXPECT_EQ(j["leaseExpiry"], "2024-05-01T11:20:35Z");
  // Neither reset_failures nor renew_lease clears the message.
  EXPECT_EQ(j["errorMessage"], "lost");
  EXPECT_EQ(j["updatedAt"], "2024-05-01T10:20:35Z");
}

}  // namespace
}  // namespace quorvelin::providers
