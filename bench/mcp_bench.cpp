// Our MCP endpoint as one server run builds it (routes, guards, protocol layer,
// identity and the real tool listing) on a free loopback port, with a tool-call
// service that answers the same fixed bytes as the SDK server bench.mjs runs, so
// the figures compare the endpoints, not the tools. Prints "PORT <n> PID <pid>"
// and serves until standard input closes.
// Run: bench/mcp_bench.sh (configure with -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release).
#include <unistd.h>

#include <iostream>
#include <string>

#include "services/mcp/endpoint_auth.h"
#include "services/mcp/endpoint_routes.h"
#include "support/mcp/http_server.h"

namespace {

using quorvelin::support::mcp::Value;

Value text(std::string s) { return Value{{"content", Value::array({Value{{"type", "text"}, {"text", std::move(s)}}})}}; }

}  // namespace

int main(int argc, char** argv) {
  namespace mcp = quorvelin::services::mcp;
  const std::string token = argc > 1 ? argv[1] : std::string(64, 'b');
  const std::string connections =
      R"([{"id":"c1","name":"bench1","engine":"sqlite","tool_family":"sql"},{"id":"c2","name":"bench2","engine":"sqlite","tool_family":"sql"},{"id":"c3","name":"bench3","engine":"sqlite","tool_family":"sql"},{"id":"c4","name":"bench4","engine":"sqlite","tool_family":"sql"}])";
  std::string rows = R"({"columns":["id","name","value"],"rows":[)";
  for (int i = 1; i <= 10; ++i) {
    rows += (i > 1 ? "," : "") + std::string("[") + std::to_string(i) + ",\"row " + std::to_string(i) + "\"," +
            std::to_string(i * 1.5) + "]";
  }
  rows += R"(],"row_count":10,"truncated":false})";

  auto auth = std::make_shared<mcp::McpAuthState>();
  auto listener = quorvelin::support::mcp::Listener::bind(0);
  mcp::auth::set_port(*auth, listener.port());
  mcp::auth::set_token(*auth, quorvelin::domain::SecretString(token));
  quorvelin::runtime::CancellationToken stop;
  auto routes = mcp::http::build_router(
      {.auth = auth,
       .call_tool =
           [&](mcp::ToolCall call, quorvelin::support::mcp::CallDone done) {
             if (call.name == "list_connections") return done(text(connections));
             if (call.name == "execute_statement") return done(text(rows));
             done(quorvelin::support::mcp::RpcError{-32602, "Unknown tool: " + call.name});
           },
       .stop = stop.child_token()});
  auto server = quorvelin::support::mcp::Server::serve(std::move(listener), std::move(routes.router));
  std::cout << "PORT " << server->port() << " PID " << ::getpid() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop.cancel();
  server->stop();
  return 0;
}
