// The liveness probe: after an operation failed with an error marked
// "probe_liveness", a quick TCP reachability test of the connection's server
// turns the failure into the uniform "connection lost" error when the server is
// gone. The marker never reaches the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/app_error.h"

namespace quorvelin::providers {

class ConnectionPool;

namespace liveness_probe {

enum class Reachability { Reachable, Unreachable, NotProbed };

inline constexpr std::string_view kMarker = "probe_liveness";

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

bool wants_probe(const std::optional<lib::AppError::Context>& context);
/// Host and port of a connection URL's authority; absent when it has none.
std::optional<ProbeTarget> probe_target(std::string_view url);
/// TCP connect to host:port, resolution included, within `deadline`.
Reachability probe_address(const ProbeTarget& target, std::chrono::milliseconds deadline);
/// Probes the server of the connection's kept URL (2 s); never fails.
Reachability probe_server(const ConnectionPool& pool, const std::string& connection_id);
/// CONN_011 when unreachable; otherwise the error without the marker.
lib::AppError fail_if_unreachable(lib::AppError error, Reachability outcome);
/// The whole service-side step for a failed operation: probe when marked,
/// rewrite, and mark a connected connection as lost on CONN_011.
lib::AppError check_failure(ConnectionPool& pool, const std::string& connection_id, lib::AppError error);

}  // namespace liveness_probe

namespace idle_probe {
/// The check-out hook of the engine client pools: a connection idle strictly
/// longer than the threshold is pinged first. Answers true, or throws the
/// ping's failure.
template <typename Ping>
bool probe_if_idle(std::chrono::milliseconds idle, std::uint64_t threshold_ms, Ping&& ping) {
  if (idle.count() < 0 || static_cast<std::uint64_t>(idle.count()) <= threshold_ms) return true;
  ping();
  return true;
}
inline constexpr std::uint64_t kIdleThresholdMs = 60000;
}  // namespace idle_probe

}  // namespace quorvelin::providers
