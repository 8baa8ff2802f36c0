// The state of a pooled connection as the page sees it, and the snapshot the
// pool publishes as "conn://status".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/events/timestamp.h"

namespace quorvelin::domain {

enum class ConnectionState : std::uint8_t { Idle, Connecting, Connected, Reconnecting, Error, Disconnected };
/// "idle", "connecting", "connected", "reconnecting", "error", "disconnected".
std::string_view connection_state_name(ConnectionState state);

enum class StatusOrigin : std::uint8_t { System, User, Api, Scheduler, HealthCheck };
/// "system", "user", "api", "scheduler", "health-check".
std::string_view status_origin_name(StatusOrigin origin);

struct ConnectionStatusSnapshot {
  std::string connection_id;
  ConnectionState state = ConnectionState::Idle;
  std::uint64_t state_version = 0;
  std::uint32_t attempt = 0;
  std::optional<UtcTime> lease_expiry;
  StatusOrigin origin = StatusOrigin::System;
  UtcTime ts{};
  std::optional<std::string> error_message;
  std::optional<nlohmann::ordered_json> metadata;

  /// connectionId, state, stateVersion, [leaseExpiry], attempt, origin, ts,
  /// [errorMessage], [metadata].
  nlohmann::ordered_json to_json() const;
};

}  // namespace quorvelin::domain
