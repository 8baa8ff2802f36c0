#include "services/mcp/endpoint_routes.h"

namespace quorvelin::services::mcp::http {

namespace bhttp = boost::beast::http;

void healthz(support::mcp::Request, support::mcp::Reply reply) {
  support::mcp::Response r;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "ok";
  reply(std::move(r));
}

support::mcp::Router build_router(std::shared_ptr<const McpAuthState> auth_state,
                                  support::mcp::Handler mcp_transport) {
  support::mcp::Router health;
  health.add({"/healthz", {bhttp::verb::get, bhttp::verb::head}, auth::require_local(auth_state), healthz});
  support::mcp::Router mcp;
  mcp.add({"/mcp", {}, auth::require_bearer(std::move(auth_state)), std::move(mcp_transport)});
  health.merge(std::move(mcp));
  return health;
}

}  // namespace quorvelin::services::mcp::http
