// McpServer: what the local MCP server says about itself, and the hooks that hand
// its tool listing and tool calls to the protocol layer.
//
// The listing and the call path are given in, so this file decides only identity,
// the client label and how a request reaches them. Thread safety: immutable after
// construction; its hooks may run on any thread at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/mcp/transport.h"

namespace quorvelin::services::mcp {

/// The text given to agents at `initialize`.
extern const std::string_view kServerInstructions;

class McpServer {
 public:
  /// The `tools/list` result.
  using Listing = std::function<support::mcp::Value()>;
  /// Runs one tool: name, arguments object, client label; answers through `done`.
  using CallPath = std::function<void(std::string name, support::mcp::Value arguments, std::string client,
                                      support::mcp::CallDone done)>;

  McpServer(Listing listing, CallPath call_path);

  /// protocolVersion (the newest this server speaks), capabilities, serverInfo,
  /// instructions; built anew on every call.
  static support::mcp::Value get_info();
  /// The calling agent's name for the user: User-Agent over HTTP, else the
  /// `clientInfo.name` of its `initialize`; "unknown client" when neither is usable.
  static std::string client_label(const support::mcp::RequestContext& context);

  support::mcp::Hooks hooks() const;

 private:
  Listing listing_;
  CallPath call_path_;
};

}  // namespace quorvelin::services::mcp
