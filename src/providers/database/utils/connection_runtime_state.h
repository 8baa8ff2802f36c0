// ConnectionRuntimeState: the pool's runtime record of one connection (state,
// version, counters, times, last error) and its primitive changes. The pool
// keeps one per connection id for the life of the process.
//
// A plain value; the pool changes it only under its map's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/events/connection_status.h"

namespace quorvelin::providers {

using domain::ConnectionState;
using domain::StatusOrigin;
using domain::UtcTime;

struct ConnectionRuntimeState {
  std::optional<std::string> error_message;
  std::string connection_id;
  std::uint64_t state_version = 0;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::uint32_t attempt_count = 0;
  std::optional<UtcTime> lease_expiry;
  std::optional<UtcTime> last_ping;
  std::uint32_t retry_count = 0;
  std::uint32_t consecutive_failures = 0;
  std::optional<UtcTime> next_retry_at;
  ConnectionState state = ConnectionState::Idle;

  /// Idle, version 0, no counters, no times but created/updated = now.
  static ConnectionRuntimeState make(std::string id, UtcTime now);
  void mark_error(std::string message, UtcTime now);
  void reset_failures(UtcTime now);
  void renew_lease(std::int64_t millis, UtcTime now);

  /// The runtime-info form: connectionId, state, stateVersion, attemptCount,
  /// leaseExpiry, lastPing, errorMessage, retryCount, consecutiveFailures,
  /// nextRetryAt, createdAt, updatedAt (absent values as null).
  nlohmann::ordered_json to_json() const;
};

}  // namespace quorvelin::providers
