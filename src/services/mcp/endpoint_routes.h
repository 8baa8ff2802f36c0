// The routes of one run of the local MCP server: `/healthz` behind the local
// checks and `/mcp` behind the bearer token.
#pragma once

#include <memory>

#include "services/mcp/endpoint_auth.h"
#include "support/mcp/http_server.h"

namespace quorvelin::services::mcp::http {

/// Answers "ok" as plain text.
void healthz(support::mcp::Request request, support::mcp::Reply reply);

/// `mcp_transport` serves `/mcp` once its guard passes.
support::mcp::Router build_router(std::shared_ptr<const McpAuthState> auth_state,
                                  support::mcp::Handler mcp_transport);

}  // namespace quorvelin::services::mcp::http
