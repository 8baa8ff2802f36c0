// The MCP streamable HTTP transport: JSON-RPC over POST, sessions, version
// negotiation and the standard answers of a server that offers tools only. What the
// server is, what it lists and what a call does come from three hooks.
//
// Thread safety: `handle` runs on the HTTP server's handler threads, several at
// once; the call hook may answer from any thread. The session table has its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "support/json/reader.h"
#include "support/mcp/http_server.h"

namespace quorvelin::support::mcp {

using Value = support::json::Value;

/// The revisions `initialize` can settle on, newest first.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
/// The revision whose requests carry their own `_meta` and need no session.
inline constexpr std::string_view kStatelessRevision = "2026-07-28";
const std::vector<std::string_view>& supported_protocol_versions();
/// Every revision served, oldest first (what `server/discover` lists).
const std::vector<std::string_view>& served_protocol_versions();
/// The client's requested revision when `initialize` can settle on it, else the latest.
std::string negotiate_protocol_version(const Value& requested);
/// The JSON-RPC answer (503) to a message whose body found no room among the
/// bodies the server already reads or holds, with the budget in its text.
Response bodies_over_budget(std::size_t budget_bytes);

/// What a hook sees of the request that carried a message.
struct RequestContext {
  const Request* http = nullptr;  // headers and peer address
  /// What is kept of the client's `initialize` (or its request's `_meta`):
  /// "protocolVersion", "clientInfo" ("name", "version", each at most 256 bytes)
  /// and "capabilities" (at most 32 names, a large value kept as {}).
  const Value* peer = nullptr;
  std::string session_id;  // empty for a request of the stateless revision
  /// Cancelled when the client withdraws the call (`notifications/cancelled`) or
  /// closes its connection; its answer is then dropped, but the call hook must
  /// still give one.
  runtime::CancellationToken cancel;
};

struct RpcError {
  int code = 0;
  std::string message;
};

using CallOutcome = std::variant<Value, RpcError>;
using CallDone = std::function<void(CallOutcome)>;

struct Hooks {
  /// The `initialize` result for the negotiated revision.
  std::function<Value(std::string_view protocol_version)> identity;
  /// The `tools/list` result.
  std::function<Value(const RequestContext&)> list_tools;
  /// A `tools/call`: tool name and its arguments object; answers through `done` once.
  std::function<void(const RequestContext&, std::string name, Value arguments, CallDone done)> call_tool;
};

struct TransportOptions {
  std::size_t max_sessions = 256;
  std::chrono::milliseconds session_idle{30 * 60 * 1000};
  /// A session whose event stream was open and has gone, with no call running,
  /// ends once it has been this long without a request and without its stream:
  /// its client has left. A client still there reopens its stream within a few
  /// seconds; one that does not is told 404 on its next request and opens a new
  /// session, losing nothing (a session holds no state a client relies on).
  std::chrono::milliseconds stream_gone_grace{15'000};
  /// Where session ages are read; a ManualClock in tests.
  runtime::Clock* clock = &runtime::Clock::system();
  /// A comment goes down an idle event stream this often.
  std::chrono::milliseconds stream_heartbeat{15'000};
  /// Fired: every session and stream ends (the server's stop).
  std::optional<runtime::CancellationToken> stop;
};

class Transport {
 public:
  Transport(Hooks hooks, TransportOptions options = {});
  ~Transport();

  /// The `/mcp` route's handler.
  void handle(Request request, Reply reply);
  Handler handler();
  /// Ends the sessions that expired (idle, or their client gone past the grace);
  /// the server's sweep calls it every second, so none waits for a new session.
  void expire_idle();
  /// `expire_idle` for the server's sweep, holding the transport alive.
  std::function<void()> sweeper();

  std::size_t session_count() const;
  /// Event streams still open (session streams and subscriptions).
  std::size_t open_streams() const;
  /// Ends every session and stream (a stop).
  void end_all();

 private:
  struct Impl;
  explicit Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvelin::support::mcp
