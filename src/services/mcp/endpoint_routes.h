// The routes of one run of the local MCP server: `/healthz` behind the local
// checks and `/mcp` behind the bearer token, with the protocol layer, the
// server's identity and tool listing, and the tool-call service behind it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/cancellation_token.h"
#include "services/mcp/endpoint_auth.h"
#include "support/mcp/http_server.h"
#include "support/mcp/transport.h"

namespace quorvelin::services::mcp {

/// One `tools/call` as the endpoint hands it on.
struct ToolCall {
  std::string name;
  support::mcp::Value arguments;  // an object; {} when the request had none
  std::string client;             // the agent's label for the user
  /// Cancelled when the agent withdraws the call or hangs up; the answer is then
  /// dropped, but `done` must still be called.
  runtime::CancellationToken cancel;
};

/// The tool-call service behind `/mcp`: answers each call through `done` exactly
/// once, from any thread.
using ToolCallHandler = std::function<void(ToolCall call, support::mcp::CallDone done)>;

namespace http {

/// Answers "ok" as plain text.
void healthz(support::mcp::Request request, support::mcp::Reply reply);

/// `mcp_transport` serves `/mcp` once its guard passes.
support::mcp::Router build_router(std::shared_ptr<const McpAuthState> auth_state,
                                  support::mcp::Handler mcp_transport, std::function<void()> mcp_sweep = nullptr);

struct RouterInputs {
  std::shared_ptr<const McpAuthState> auth;
  ToolCallHandler call_tool;
  /// A child of the server run's stop signal: firing it ends every agent's
  /// session and stream.
  runtime::CancellationToken stop;
  support::mcp::TransportOptions transport = {};
  /// Run beside the sessions' sweep, once a second on the server's own thread.
  std::function<void()> every_second = nullptr;
};

struct Routes {
  support::mcp::Router router;
  /// The protocol layer behind `/mcp`, kept alive by the router as well.
  std::shared_ptr<support::mcp::Transport> transport;
};

/// The routes of one server run.
Routes build_router(RouterInputs inputs);

}  // namespace http
}  // namespace quorvelin::services::mcp
