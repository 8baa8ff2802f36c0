// The endpoint as real MCP clients meet it: the TypeScript SDK of the session
// revisions, the 2026-07-28 client and the inspector's command line, each against
// the routes, guards, protocol layer, identity and tool listing of one server run.
#include <fstream>
#include <sstream>

#include "endpoint_fixture.h"
#include "services/mcp/mcp_server.h"
#include "support/raw_http_client.h"

namespace quorvelin::testing {
namespace {

using nlohmann::json;

// Loads the listing that the tests below treat as the truth, read afresh from the source tree on
// each call. A missing or unreadable file leaves the buffer empty, and json::parse throws on empty
// input, so a test stops there instead of comparing against an empty list.
json listing_fixture() {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/data/mcp/tool_listing.json", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return json::parse(buffer.str());
}

// Names come out in file order, and JSON arrays compare element by element, so a test using this
// checks the order of the tools as well as their presence. The parsed listing is held in a local
// because the loop refers into it; a temporary could be gone before the first pass.
json listed_names() {
  json names = json::array();
  const json listing = listing_fixture();
  for (const auto& t : listing["tools"]) names.push_back(t["name"]);
  return names;
}

// QV_VERSION has to be a string literal: the compiler joins it with its two neighbours, so "1.2.3"
// would give {"name":"quorvelin","version":"1.2.3"}. The spaces around the macro matter too, since
// a name touching a closing quote is read as a literal suffix.
const json kIdentity = json::parse(R"({"name":"quorvelin","version":")" QV_VERSION R"("})");

TEST_F(McpEndpointFixture, SdkClientInitialisesListsCallsCancelsAndEndsItsSession) {
  start();
  const auto seen = run_peer("sdk-session.mjs");
  EXPECT_EQ(seen["server"], kIdentity);
  EXPECT_EQ(seen["capabilities"], json::parse(R"({"tools":{}})"));
  EXPECT_EQ(seen["instructions"], std::string(services::mcp::kServerInstructions));
  EXPECT_EQ(seen["protocolVersion"], "2025-11-25");
  EXPECT_EQ(seen["tools"], listed_names());
  EXPECT_EQ(seen["executeStatement"]["annotations"], json::parse(R"({"readOnlyHint":false,"destructiveHint":true})"));
  EXPECT_EQ(seen["executeStatement"]["inputSchema"]["required"], json::parse(R"(["connection","statement"])"));
  // A tool's result carries its rows as JSON inside a text field, hence the second parse before
  // indexing.
  EXPECT_EQ(json::parse(seen["call"]["content"][0]["text"].get<std::string>())[0]["name"], "local");
  // The SDK's fetch names itself "node"; the label never comes from clientInfo.
  EXPECT_EQ(json::parse(seen["read"]["content"][0]["text"].get<std::string>()),
            json::parse(R"({"arguments":{"connection":"local","statement":"SELECT 1"},"client":"node"})"));
  EXPECT_EQ(seen["ping"], json::object());
  EXPECT_EQ(seen["abandoned"], "rejected");
  EXPECT_EQ(seen["sessionEnded"], true);
  EXPECT_EQ(seen["afterDelete"], 404);
  EXPECT_NE(seen["wrongToken"].get<std::string>().find("Unauthorized"), std::string::npos) << seen["wrongToken"];

  // The this-> is needed: the new variable hides the method of the same name within its own
  // initialiser.
  const auto calls = this->calls();
  // Fatal, because the checks below index up to calls[2].
  ASSERT_EQ(calls.size(), 3u);
  // The SDK opened its event stream after initialising, and it was open during the calls.
  EXPECT_EQ(calls[0].open_streams, 1u);
  EXPECT_EQ(calls[2].tool, "hold");
  EXPECT_TRUE(calls[2].cancelled) << "the withdrawn call was told so";
  EXPECT_EQ(transport_->session_count(), 0u);
  EXPECT_EQ(transport_->open_streams(), 0u);
}

TEST_F(McpEndpointFixture, ASessionTheSdkLeftWithoutEndingItEndsAfterTheGraceAndItsIdAnswers404) {
  support::mcp::TransportOptions options;
  // Must be set before start() takes the options. With a 300 ms grace and a sweep each second, the
  // session is gone after about 1300 ms, well within the 3000 handed to the peer script.
  options.stream_gone_grace = std::chrono::milliseconds(300);
  start(options);
  // Past the grace and the next once-a-second sweep; no other session opens meanwhile.
  const auto seen = run_peer("left-session.mjs", std::chrono::seconds(90), {"3000"});
  // Fatal, because reading an absent key from a const json is undefined, and a peer that reports
  // an error may lack the keys read below.
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  // Gives the later freshTools comparison its meaning: two empty listings would also be equal.
  EXPECT_GT(seen["firstTools"].get<int>(), 0);
  EXPECT_EQ(seen["expiredStatus"], 404);
  EXPECT_EQ(seen["expiredError"]["code"], -32001) << seen.dump();
  // The SDK reads the status: what tells its caller to start a new session.
  EXPECT_EQ(seen["resumedCode"], 404) << seen.dump();
  EXPECT_NE(seen["resumed"].get<std::string>().find("Session not found"), std::string::npos) << seen.dump();
  EXPECT_EQ(seen["newSession"], true);
  EXPECT_EQ(seen["freshTools"], seen["firstTools"]);
  EXPECT_EQ(transport_->session_count(), 0u);
}

TEST_F(McpEndpointFixture, ClientOfThe20260728RevisionDiscoversListsAndCallsWithoutASession) {
  start();
  // This client is a package of its own, so its absence fails here by name and not as an unclear
  // peer error.
  ASSERT_TRUE(mcp_fixture::fs::exists(mcp_fixture::kPeer / "node_modules/@modelcontextprotocol/client"));
  const auto seen = run_peer("v2-session.mjs");
  EXPECT_EQ(seen["protocolVersion"], "2026-07-28");
  EXPECT_EQ(seen["server"], kIdentity);
  EXPECT_EQ(seen["capabilities"], json::parse(R"({"tools":{}})"));
  EXPECT_EQ(seen["instructions"], std::string(services::mcp::kServerInstructions));
  EXPECT_EQ(seen["tools"], listed_names());
  EXPECT_EQ(json::parse(seen["call"]["content"][0]["text"].get<std::string>())[0]["id"], "c1");
  EXPECT_EQ(json::parse(seen["read"]["content"][0]["text"].get<std::string>()),
            json::parse(R"({"arguments":{"connection":"local","statement":"SELECT 1"},"client":"node"})"));
  EXPECT_EQ(seen["honoredFilter"], json::object());
  EXPECT_EQ(transport_->session_count(), 0u);
}

TEST_F(McpEndpointFixture, InspectorCommandLineListsAndCalls) {
  start();
  ASSERT_TRUE(mcp_fixture::fs::exists(mcp_fixture::kPeer / "node_modules/.bin/inspector"));
  // One HOME serves all three runs and outlives them, as the lambda captures it by reference.
  TempDir home;
  const auto inspector = [&](std::vector<std::string> extra, const std::string& token) {
    std::vector<std::string> argv{mcp_fixture::find_node(), "node_modules/.bin/inspector", "--cli", url(),
                                  "--transport", "http", "--header", "Authorization: Bearer " + token};
    argv.insert(argv.end(), extra.begin(), extra.end());
    TempDir scratch;
    // The inspector keeps its state under HOME.
    return run_child({.argv = argv, .env = {{"HOME", home.path().string()}}, .work_dir = mcp_fixture::kPeer},
                     scratch.path(), std::chrono::seconds(60));
  };
  const auto listed = inspector({"--method", "tools/list"}, token_);
  ASSERT_EQ(listed.status, 0) << listed.err << listed.out;
  json names = json::array();
  const json tools = json::parse(listed.out);
  for (const auto& t : tools["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, listed_names());

  const auto called = inspector({"--method", "tools/call", "--tool-name", "execute_statement", "--tool-arg",
                                 "connection=local", "--tool-arg", "statement=SELECT 1"},
                                token_);
  ASSERT_EQ(called.status, 0) << called.err << called.out;
  const auto text = json::parse(called.out)["content"][0]["text"].get<std::string>();
  EXPECT_EQ(json::parse(text)["arguments"], json::parse(R"({"connection":"local","statement":"SELECT 1"})"));

  const auto refused = inspector({"--method", "tools/list"}, std::string(64, '0'));
  // The status is the raw wait status, so an exit code can be read only after a normal exit. On
  // Linux, exit code 3 arrives as 768, while a clean exit is plain 0, which is why the checks
  // above compare directly.
  ASSERT_TRUE(WIFEXITED(refused.status));
  EXPECT_EQ(WEXITSTATUS(refused.status), 3) << refused.out;
  // The two streams are joined so the message counts on either one.
  EXPECT_NE((refused.out + refused.err).find("auth_required"), std::string::npos) << refused.out << refused.err;
  // The inspector leaves its sessions to expire; the refused one never made one.
  EXPECT_EQ(transport_->session_count(), 2u);
}

TEST_F(McpEndpointFixture, ToolsListIgnoresTheCursorAndSendsTheWholeListOnEveryRevision) {
  start();
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nAuthorization: Bearer " + token_ +
                           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  // Extra headers are spliced in before Content-Length, so each must end with its own \r\n or it
  // would run into the next. The length is the body's size in bytes.
  const auto post = [&](const std::string& body, const std::string& headers = "") {
    return head + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  RawHttpClient c(port_);
  const auto init = c.roundtrip(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"));
  // The listing needs the id from this answer, so initialize has to come first. No initialized
  // notification is sent in between.
  const std::string session = "Mcp-Session-Id: " + std::string(init.headers["Mcp-Session-Id"]) + "\r\n";
  const auto listed =
      c.roundtrip(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"next"}})", session)).json();
  // Dumping and parsing again gives the fixture's own JSON type, whose comparison ignores key
  // order. The whole result is compared, so a member the fixture lacks would fail as well.
  EXPECT_EQ(json::parse(listed["result"].dump()), listing_fixture());

  // No session header here, though the same client has just opened a session; the revision is
  // stated in both the header and _meta.
  const auto modern = c.roundtrip(post(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"x","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"raw","version":"1"},"io.modelcontextprotocol/clientCapabilities":{}}}})",
      "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/list\r\n")).json();
  // The tools must match the session revision's exactly; the three members added here are the
  // whole permitted difference.
  json expected = listing_fixture();
  expected["ttlMs"] = 0;
  expected["cacheScope"] = "private";
  expected["resultType"] = "complete";
  EXPECT_EQ(json::parse(modern["result"].dump()), expected);
}

}  // namespace
}  // namespace quorvelin::testing
