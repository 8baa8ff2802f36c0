// The guards in front of the local MCP endpoint: the bearer token, and the Origin
// and Host checks that keep web pages and DNS rebinding away from a loopback port.
//
// Thread safety: `McpAuthState` is shared between the lifecycle (writer) and every
// request (readers); guards hold its read lock only while their checks run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "domain/connections/secret_string.h"
#include "support/mcp/http_server.h"

namespace quorvelin::services::mcp {

struct McpAuthState {
  mutable std::shared_mutex mu;
  /// None while no server runs.
  std::optional<domain::SecretString> token;
  std::uint16_t port = 0;
};

namespace auth {

/// Replaces the token; the replaced text is wiped before its memory is released.
void set_token(McpAuthState& state, std::optional<domain::SecretString> token);
void set_port(McpAuthState& state, std::uint16_t port);

/// "http://" or "https://", then exactly localhost, 127.0.0.1 or [::1], then an
/// optional ":port" (1-65535); nothing else. Which port is not looked at.
bool is_local_origin(std::string_view origin);
/// One Host header naming localhost, 127.0.0.1 or [::1] with exactly `port`.
bool host_matches(const support::mcp::Request& request, std::uint16_t port);

/// No token: 404; foreign Origin or Host: 403; missing or wrong bearer token: 401.
support::mcp::Guard require_bearer(std::shared_ptr<const McpAuthState> state);
/// The Origin and Host checks only; answers while no token is set.
support::mcp::Guard require_local(std::shared_ptr<const McpAuthState> state);

}  // namespace auth
}  // namespace quorvelin::services::mcp
