// The endpoint as a real MCP client meets it: the official TypeScript SDK's
// streamable HTTP client against our routes, guards, transport and server identity.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/mcp/endpoint_auth.h"
#include "services/mcp/endpoint_routes.h"
#include "services/mcp/mcp_server.h"
#include "support/child_process.h"
#include "support/mcp/transport.h"
#include "support/test_env.h"

namespace quorvelin {
namespace {

using support::mcp::Value;
namespace fs = std::filesystem;

const fs::path kPeer = fs::path(QV_SOURCE_DIR) / "tests/peers/mcp-clients";

std::string find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "node";
}

TEST(SdkClientTest, InitialisesListsCallsAndEndsItsSession) {
  ASSERT_TRUE(fs::exists(kPeer / "node_modules/@modelcontextprotocol/sdk"))
      << "run scripts/install-node-peers.sh first";
  auto state = std::make_shared<services::mcp::McpAuthState>();
  const std::string token(64, 'd');
  services::mcp::McpServer handler(
      [] {
        return Value{{"tools", Value::array({Value{{"name", "list_connections"},
                                                   {"inputSchema", Value{{"type", "object"}}}}})}};
      },
      [](std::string name, Value arguments, std::string client, support::mcp::CallDone done) {
        const Value echoed{{"name", name}, {"arguments", arguments}, {"client", client}};
        done(Value{{"content", Value::array({Value{{"type", "text"}, {"text", echoed.dump()}}})}});
      });
  support::mcp::Transport transport(handler.hooks());
  auto listener = support::mcp::Listener::bind(0);
  const auto port = listener.port();
  services::mcp::auth::set_port(*state, port);
  services::mcp::auth::set_token(*state, domain::SecretString(token));
  auto server = support::mcp::Server::serve(std::move(listener),
                                            services::mcp::http::build_router(state, transport.handler()));

  testing::TempDir scratch;
  auto result = testing::run_child(
      {.argv = {find_node(), "sdk-session.mjs", "http://127.0.0.1:" + std::to_string(port) + "/mcp", token},
       .work_dir = kPeer},
      scratch.path(), std::chrono::seconds(60));
  server->stop();
  ASSERT_EQ(result.status, 0) << result.err;
  const auto seen = nlohmann::json::parse(result.out);
  ASSERT_FALSE(seen.contains("error")) << seen["error"];
  EXPECT_EQ(seen["server"], nlohmann::json::parse(R"({"name":"quorvelin","version":")" QV_VERSION R"("})"));
  EXPECT_EQ(seen["capabilities"], nlohmann::json::parse(R"({"tools":{}})"));
  EXPECT_EQ(seen["instructions"], std::string(services::mcp::kServerInstructions));
  EXPECT_EQ(seen["protocolVersion"], "2025-11-25");
  EXPECT_EQ(seen["tools"], nlohmann::json::parse(R"(["list_connections"])"));
  const auto echoed = nlohmann::json::parse(seen["call"]["content"][0]["text"].get<std::string>());
  // The SDK's fetch names itself "node"; the label never comes from clientInfo.
  EXPECT_EQ(echoed, nlohmann::json::parse(R"({"name":"list_connections","arguments":{"filter":"x"},"client":"node"})"));
  EXPECT_EQ(seen["ping"], nlohmann::json::object());
  EXPECT_EQ(seen["sessionEnded"], true);
  EXPECT_EQ(seen["afterDelete"], 404);
  EXPECT_NE(seen["wrongToken"].get<std::string>().find("Unauthorized"), std::string::npos) << seen["wrongToken"];
  EXPECT_EQ(transport.session_count(), 0u);
}

}  // namespace
}  // namespace quorvelin
