/*
 * Joins the two guarded routes of a server run to the protocol layer. The overload taking
 * RouterInputs fills the hooks, creates the Transport from them and hands its handler and a
 * combined sweep to the other overload, which pairs each path with its guard. A tool call passes
 * the bearer guard and the transport before the hook repackages it as a ToolCall for the supplied
 * handler.
 */
#include "services/mcp/endpoint_routes.h"

#include "services/mcp/mcp_server.h"
#include "services/mcp/tool_listing.h"

namespace quorvelin::services::mcp::http {

namespace bhttp = boost::beast::http;

void healthz(support::mcp::Request, support::mcp::Reply reply) {
  support::mcp::Response r;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "ok";
  reply(std::move(r));
}

support::mcp::Router build_router(std::shared_ptr<const McpAuthState> auth_state,
                                  support::mcp::Handler mcp_transport, std::function<void()> mcp_sweep) {
  support::mcp::Router health;
  // auth_state is copied here because the `/mcp` guard below takes it by move; in the other order
  // this guard would get a null pointer.
  health.add({"/healthz", {bhttp::verb::get, bhttp::verb::head}, auth::require_local(auth_state), healthz});
  support::mcp::Router mcp;
  // Passing the bearer check makes a connection an agent's: it no longer counts
  // among the strangers' share of the server's connections.
  mcp.add({"/mcp", {}, auth::require_bearer(std::move(auth_state)), std::move(mcp_transport), true,
           support::mcp::bodies_over_budget, std::move(mcp_sweep)});
  health.merge(std::move(mcp));
  return health;
}

Routes build_router(RouterInputs inputs) {
  support::mcp::Hooks hooks;
  hooks.identity = [](std::string_view) { return McpServer::get_info(); };
  hooks.list_tools = [](const support::mcp::RequestContext&) { return list_tools(); };
  hooks.call_tool = [call = std::move(inputs.call_tool)](const support::mcp::RequestContext& context,
                                                         std::string name, support::mcp::Value arguments,
                                                         support::mcp::CallDone done) {
    call(ToolCall{std::move(name), std::move(arguments), McpServer::client_label(context), context.cancel},
         std::move(done));
  };
  // Must come before the Transport is built from these options, or the run's stop signal would not
  // reach it.
  inputs.transport.stop = inputs.stop;
  auto transport = std::make_shared<support::mcp::Transport>(std::move(hooks), inputs.transport);
  auto sweep = [sessions = transport->sweeper(), more = std::move(inputs.every_second)] {
    sessions();
    // every_second may be empty, and calling an empty std::function throws.
    if (more) more();
  };
  return Routes{build_router(std::move(inputs.auth), transport->handler(), std::move(sweep)), transport};
}

}  // namespace quorvelin::services::mcp::http
