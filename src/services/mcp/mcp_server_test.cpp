/*
 * Runs the hooks behind a real HTTP server and compares JSON answers, then checks client_label
 * directly for the case without HTTP. SetUp opens a session with an initialize request, and each
 * rpc call sends that session's header on a new connection. The fake call path echoes what the
 * hook passed on. Since initialize names a client, an "unknown client" label over HTTP shows that
 * this name was not used.
 */
#include "services/mcp/mcp_server.h"

#include <gtest/gtest.h>

#include "support/mcp/http_server.h"
#include "support/raw_http_client.h"

namespace quorvelin::services::mcp {
namespace {

using quorvelin::testing::RawHttpClient;
using support::mcp::Value;

// headers is empty or whole lines, each ended by CRLF, because Content-Length is appended straight
// after it.
std::string post(std::string_view body, const std::string& headers) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The handler behind a real transport on a loopback port; the call path answers
// with what it was given, so the test sees the label and arguments it received.
class McpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    McpServer server(
        [] { return Value{{"tools", Value::array({Value{{"name", "list_connections"}}})}}; },
        [](std::string name, Value arguments, std::string client, support::mcp::CallDone done) {
          done(Value{{"name", name}, {"arguments", arguments}, {"client", client}});
        });
    transport_ = std::make_unique<support::mcp::Transport>(server.hooks());
    support::mcp::Router router;
    router.add({"/mcp", {}, nullptr, transport_->handler()});
    server_ = support::mcp::Server::serve(support::mcp::Listener::bind(0), std::move(router));
    RawHttpClient c(server_->port());
    auto init = c.roundtrip(post(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"named-in-initialize","version":"1"}}})",
        ""));
    initialize_ = init.json();
    session_ = "Mcp-Session-Id: " + std::string(init.headers["Mcp-Session-Id"]) + "\r\n";
  }
  void TearDown() override { server_->stop(); }

  Value rpc(const std::string& body, const std::string& headers = "") {
    RawHttpClient c(server_->port());
    return c.roundtrip(post(body, session_ + headers)).json();
  }

  // Declared before server_ and so destroyed after it, since the server's router holds a handler
  // made by this transport.
  std::unique_ptr<support::mcp::Transport> transport_;
  std::unique_ptr<support::mcp::Server> server_;
  Value initialize_;
  std::string session_;
};

TEST_F(McpServerTest, InitializeNamesTheServerExactly) {
  // The answer carries the revision the client asked for, while get_info itself reports the
  // newest; the other members arrive as get_info built them.
  const Value expected{{"protocolVersion", "2025-06-18"},
                       {"capabilities", Value{{"tools", Value::object()}}},
                       {"serverInfo", Value{{"name", "quorvelin"}, {"version", QV_VERSION}}},
                       {"instructions", kServerInstructions}};
  EXPECT_EQ(initialize_["result"], expected);
  EXPECT_EQ(std::string_view(QV_VERSION), "0.14.1");
  // The comparison above has the same constant on both sides, so it cannot notice an edited text;
  // this one does when the length changes.
  EXPECT_EQ(kServerInstructions.size(), 363u);
  EXPECT_EQ(McpServer::get_info()["protocolVersion"], "2026-07-28");
}

TEST_F(McpServerTest, MethodsGetTheirStandardAnswers) {
  // Each answer gives only the member that varies; the loop adds jsonrpc and id. The cursor "abc"
  // still gets the whole list, and a call without arguments reaches the call path with an empty
  // object.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", R"({"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", R"({"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})", R"({"result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{}})",
       R"({"result":{"completion":{"values":[]}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"x"}})",
       R"({"error":{"code":-32601,"message":"resources/read"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tasks/cancel"})", R"({"error":{"code":-32601,"message":"tasks/cancel"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"abc"}})",
       R"({"result":{"tools":[{"name":"list_connections"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_connections"}})",
       R"({"result":{"name":"list_connections","arguments":{},"client":"unknown client"}})"},
  };
  for (const auto& [request, answer] : cases) {
    Value expected = Value::parse(answer);
    Value full{{"jsonrpc", "2.0"}, {"id", 1}};
    for (auto& [k, v] : expected.items()) full[k] = v;
    EXPECT_EQ(rpc(request), full) << request;
  }
}

TEST_F(McpServerTest, LabelComesFromTheUserAgentOnly) {
  const std::string hundred(100, 'x');
  // A hundred characters are cut to 64. The two bytes of U+00E9 refuse the whole header instead of
  // leaving "agent", and a tab is dropped without a space in its place.
  const std::pair<std::string, std::string> cases[] = {
      {"User-Agent: claude-code/1.2\r\n", "claude-code/1.2"},
      {"User-Agent: " + hundred + "\r\n", hundred.substr(0, 64)},
      {"User-Agent:    \r\n", "unknown client"},
      {"User-Agent: agent\xc3\xa9\r\n", "unknown client"},
      {"User-Agent: my\tagent\r\n", "myagent"},
      {"", "unknown client"},
  };
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"a":1}}})";
  for (const auto& [header, label] : cases) {
    const auto answer = rpc(call, header);
    EXPECT_EQ(answer["result"]["client"], label) << header;
    EXPECT_EQ(answer["result"]["arguments"], Value::parse(R"({"a":1})"));
  }
}

TEST(ClientLabelTest, PeerNameIsCleanedWhenNoHttpRequestIsKnown) {
  // In the first case U+200B is dropped and U+00A0 trimmed while the inner space stays. 70 'e'
  // lose the last six and the U+00E9; after 63 'e' the first U+00E9 is character 64 and stays
  // whole. One malformed byte discards even the readable "bad".
  const std::pair<std::string, std::string> cases[] = {
      {"  Claude\u200b Desktop\u00a0", "Claude Desktop"},
      {"\u202eevil\u2066", "evil"},
      {std::string(70, 'e') + "\u00e9", std::string(64, 'e')},
      {std::string(63, 'e') + "\u00e9\u00e9", std::string(63, 'e') + "\u00e9"},
      {"bad\xff", "unknown client"},
      {"\t\r\n", "unknown client"},
  };
  for (const auto& [name, label] : cases) {
    const Value peer{{"clientInfo", Value{{"name", name}}}};
    // The null HTTP request sends client_label to the peer, held by pointer, so peer must outlive
    // context.
    support::mcp::RequestContext context{nullptr, &peer, "s", {}};
    EXPECT_EQ(McpServer::client_label(context), label) << name;
  }
  support::mcp::RequestContext nothing;
  EXPECT_EQ(McpServer::client_label(nothing), "unknown client");
}

}  // namespace
}  // namespace quorvelin::services::mcp
