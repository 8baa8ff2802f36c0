#include "domain/events/connection_status.h"

#include <array>

namespace quorvelin::domain {

std::string_view connection_state_name(ConnectionState state) {
  static constexpr std::array<std::string_view, 6> kNames{"idle",         "connecting", "connected",
                                                          "reconnecting", "error",      "disconnected"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view status_origin_name(StatusOrigin origin) {
  static constexpr std::array<std::string_view, 5> kNames{"system", "user", "api", "scheduler", "health-check"};
  return kNames[static_cast<std::size_t>(origin)];
}

nlohmann::ordered_json ConnectionStatusSnapshot::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connectionId"] = connection_id;
  out["state"] = connection_state_name(state);
  out["stateVersion"] = state_version;
  if (lease_expiry) out["leaseExpiry"] = rfc3339_utc(*lease_expiry);
  out["attempt"] = attempt;
  out["origin"] = status_origin_name(origin);
  out["ts"] = rfc3339_utc(ts);
  if (error_message) out["errorMessage"] = *error_message;
  if (metadata) out["metadata"] = *metadata;
  return out;
}

}  // namespace quorvelin::domain
