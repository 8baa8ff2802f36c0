// McpServer: what the local MCP server says about itself, and the hooks that hand
// its tool listing and tool calls to the protocol layer.
//
// The listing and the call path are given in, so this file decides only identity,
// the client label and how a request reaches them. Thread safety: immutable after
// construction; its hooks may run on any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/connections/connection.h"
#include "domain/events/app_event.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "services/assistant/tools/tool.h"
#include "services/mcp/approval_store.h"
#include "services/mcp/call_admission.h"
#include "services/mcp/tool_errors.h"
#include "support/mcp/transport.h"

namespace quorvelin::lib {
class Storage;
}
namespace quorvelin::services {
class SettingsService;
}
namespace quorvelin::services::schema {
class SchemaService;
}
namespace quorvelin::providers {
class QueryTracker;
}

namespace quorvelin::services::mcp {

/// The text given to agents at `initialize`.
extern const std::string_view kServerInstructions;

/// What the tool calls reach of the application: the shared state's members
/// under their names, the one call limiter and the one approval store.
/// The database service's event sink (history rows announce themselves through it).
std::shared_ptr<domain::EventHandle> events_of(const database::DatabaseService& database);

struct McpDeps {
  std::shared_ptr<lib::Storage> storage;
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<connections::ConnectionService> connections;
  std::shared_ptr<connections::ConnectionRuntime> connection_runtime;
  std::shared_ptr<providers::ConnectionPool> pool;
  std::shared_ptr<database::DatabaseService> database;
  std::shared_ptr<schema::SchemaService> schema;
  std::shared_ptr<providers::QueryTracker> tracker;
  std::shared_ptr<domain::EventHandle> events;
  std::shared_ptr<CallLimiter> limiter;
  std::shared_ptr<ApprovalStore> approvals;
  runtime::Runtime* runtime = &runtime::Runtime::global();
  /// Deadlines of the calls; a ManualClock in tests.
  runtime::Clock* clock = &runtime::Clock::system();

  template <class AppServices>
  static McpDeps of(const AppServices& services, std::shared_ptr<CallLimiter> limiter,
                    std::shared_ptr<ApprovalStore> approvals) {
    std::shared_ptr<domain::EventHandle> events;
    if (services.database) events = events_of(*services.database);
    return McpDeps{services.storage, services.settings, services.connections, services.connection_runtime,
                   services.pool,    services.database, services.schema,      services.query_tracker,
                   std::move(events), std::move(limiter), std::move(approvals)};
  }
};

using CallToolResult = support::mcp::Value;

namespace server {

/// The exposed connection whose id is the text, else the one exposed
/// connection of that name.
std::variant<domain::Connection, McpToolError> resolve_connection(connections::ConnectionService& connections,
                                                                  const std::string& text);
/// The statement argument, or "{tool} {arguments}" cut to 4096 bytes.
std::string call_summary(std::string_view tool_name, const support::mcp::Value& arguments);
/// Invisible characters dropped, lines trimmed, blank runs folded, 12 lines and
/// 1000 characters at most; none when nothing is left.
std::optional<std::string> clean_reason(std::string_view text);
/// One text item of the answer's compact JSON, isError false.
CallToolResult text_result(const support::mcp::Value& value);
/// The same for a tool's text answer.
CallToolResult plain_text_result(std::string text);

/// One history row of an agent call, origin "mcp"; a failed insert is dropped.
void record_call_history(const McpDeps& deps, const std::string& connection_id, const std::string& sql,
                         std::chrono::nanoseconds duration, const std::string& client, const std::string& tool,
                         std::optional<ApprovalOutcome> outcome,
                         const std::variant<CallToolResult, McpToolError>& result, std::optional<std::int64_t> count);
/// The current database of the connection's provider, else the stored one; never fails.
std::optional<std::string> current_database(const McpDeps& deps, const domain::Connection& connection);
/// PostgreSQL: the schema path a new session of the connection starts with;
/// absent for other engines or when it cannot be read.
std::optional<std::string> current_search_path(const McpDeps& deps, const domain::Connection& connection);
/// The read tools' context: read-only ports under the call's time-out, no writer;
/// reads cut their cells at `max_cell_chars` and stop once an answer is full.
assistant::tools::ToolContext agent_context(const McpDeps& deps, const domain::Connection& connection,
                                            std::chrono::seconds timeout, std::size_t max_cell_chars);

/// A tool's answer under the call's limits, and the count its history row keeps.
struct LimitedRun {
  std::variant<CallToolResult, McpToolError> result;
  std::optional<std::int64_t> count;
};

/// Runs the tool on its own task under the context's recording ports and stops
/// waiting after the query time-out plus 15 s, or once `hung_up` fires: the run
/// is then cancelled (its statement on its own session), given the stop wait
/// to end, and only then left to end in the background; the slot and lease go
/// back after that. A successful answer is shaped; a failure becomes the
/// agent's error, redacted.
LimitedRun run_with_limits(PreparedCall call, std::shared_ptr<const assistant::tools::AssistantTool> tool,
                           support::mcp::Value arguments, std::size_t max_cell_chars,
                           assistant::tools::ToolContext context, runtime::Runtime& rt, runtime::Clock& clock,
                           const std::optional<runtime::CancellationToken>& hung_up = std::nullopt);

}  // namespace server

/// What a call keeps of its arguments while it runs: the members its tool is
/// listed with. The JSON size of the rest is kept as a number only, so that a
/// padded request holds no more than its listed members while it runs or waits,
/// and a write is still refused for what it carried.
struct CallArguments {
  support::mcp::Value listed = support::mcp::Value::object();
  std::size_t unlisted_bytes = 0;
  /// Set when the arguments do not fit the tool's listed schema: the call is
  /// answered with JSON-RPC invalid params and never runs.
  std::optional<std::string> mismatch;
};
CallArguments listed_arguments(const std::string& tool, support::mcp::Value arguments);

class McpServer {
 public:
  /// The `tools/list` result.
  using Listing = std::function<support::mcp::Value()>;
  /// Runs one tool: name, arguments object, client label; answers through `done`.
  using CallPath = std::function<void(std::string name, support::mcp::Value arguments, std::string client,
                                      support::mcp::CallDone done)>;

  McpServer(Listing listing, CallPath call_path);
  /// Calls reach call_tool on a task of their own.
  McpServer(Listing listing, McpDeps deps);

  /// One `tools/call`: the tool's result (a failure is a result flagged as an
  /// error), or -32602 for a name no tool has. Blocks; run it as a task.
  /// `hung_up` is the transport's token for the call: fired while the call
  /// waits for the user, it withdraws the call's write request, so a later
  /// approval runs nothing.
  support::mcp::CallOutcome call_tool(const std::string& name, const support::mcp::Value& arguments,
                                      const std::string& client_label,
                                      const std::optional<runtime::CancellationToken>& hung_up = std::nullopt) const;
  /// The same, for arguments already cut to their listed members.
  support::mcp::CallOutcome call_tool(const std::string& name, const CallArguments& arguments,
                                      const std::string& client_label,
                                      const std::optional<runtime::CancellationToken>& hung_up) const;

  /// The BUSY answer call_tool would give now, decided without waiting on
  /// anything: a read naming a connection already resolved whose slot is taken
  /// (or all slots are), with its history row queued. None where call_tool would
  /// go further; the call then takes its task as any other. Never blocks, so the
  /// thread that read the request may ask it before handing the call on.
  std::optional<support::mcp::CallOutcome> refuse_if_busy(const std::string& name, const CallArguments& arguments,
                                                          const std::string& client_label) const;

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

  std::shared_ptr<const McpDeps> deps_;
};

}  // namespace quorvelin::services::mcp
