/*
 * Creates, changes and serialises the runtime record of one connection. Each change gets the
 * current time from its caller and stamps it into updated_at, so no clock is read here. Only
 * mark_error moves the state and its version; reset_failures and renew_lease leave both alone.
 */
#include "providers/database/utils/connection_runtime_state.h"

namespace quorvelin::providers {
namespace {
nlohmann::ordered_json time_or_null(const std::optional<UtcTime>& t) {
  return t ? nlohmann::ordered_json(domain::rfc3339_utc(*t)) : nlohmann::ordered_json(nullptr);
}
}  // namespace

ConnectionRuntimeState ConnectionRuntimeState::make(std::string id, UtcTime now) {
  ConnectionRuntimeState s;
  s.connection_id = std::move(id);
  s.created_at = now;
  s.updated_at = now;
  return s;
}

// Raises the version on every call, even when the state is already Error. The failure counters are
// left to the caller.
void ConnectionRuntimeState::mark_error(std::string message, UtcTime now) {
  state = ConnectionState::Error;
  error_message = std::move(message);
  ++state_version;
  updated_at = now;
}

// Clears the retry schedule but keeps state and error_message, so a record in Error stays in
// Error.
void ConnectionRuntimeState::reset_failures(UtcTime now) {
  retry_count = 0;
  consecutive_failures = 0;
  next_retry_at.reset();
  updated_at = now;
}

void ConnectionRuntimeState::renew_lease(std::int64_t millis, UtcTime now) {
  lease_expiry = now + std::chrono::milliseconds(millis);
  updated_at = now;
}

nlohmann::ordered_json ConnectionRuntimeState::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connectionId"] = connection_id;
  out["state"] = domain::connection_state_name(state);
  out["stateVersion"] = state_version;
  out["attemptCount"] = attempt_count;
  out["leaseExpiry"] = time_or_null(lease_expiry);
  out["lastPing"] = time_or_null(last_ping);
  out["errorMessage"] = error_message ? nlohmann::ordered_json(*error_message) : nlohmann::ordered_json(nullptr);
  out["retryCount"] = retry_count;
  out["consecutiveFailures"] = consecutive_failures;
  out["nextRetryAt"] = time_or_null(next_retry_at);
  out["createdAt"] = domain::rfc3339_utc(created_at);
  out["updatedAt"] = domain::rfc3339_utc(updated_at);
  return out;
}

}  // namespace quorvelin::providers
