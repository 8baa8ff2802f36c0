// McpLifecycle: the process's handle on the local MCP server. It owns what the
// server commands, the supervisor and the start at launch share: the running
// server, its supervisor, the operation lock that serialises starts, stops and
// settings changes, the guards' auth state, the short log, and the call limiter
// and approval store handed on to the tool calls.
//
// Thread safety: the operation lock is held across a whole start, stop or change
// (callers of start_server and stop_server hold it); the slots and the log have
// plain mutexes, each held for a few statements and never two at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/join_handle.h"
#include "runtime/mutex.h"
#include "services/mcp/approval_store.h"
#include "services/mcp/call_admission.h"
#include "services/mcp/endpoint_auth.h"
#include "services/mcp/mcp_server.h"
#include "support/mcp/http_server.h"
#include "support/mcp/transport.h"

namespace quorvelin::lib {
class EventEmitter;
class Storage;
}  // namespace quorvelin::lib

namespace quorvelin::services::mcp {

inline constexpr std::uint16_t kDefaultPort = 5225;
inline constexpr std::size_t kLogLines = 100;

struct McpSettings {
  bool enabled = false;
  std::uint16_t port = kDefaultPort;
};

struct McpStatus {
  bool enabled = false;
  bool running = false;
  std::uint16_t port = kDefaultPort;
  std::optional<std::string> endpoint;
  std::optional<std::string> last_error;
  std::vector<std::string> recent_logs;
};

struct McpLog {
  std::deque<std::string> recent;
  std::optional<std::string> last_error;
};

struct LifecycleOptions {
  /// Where the supervisor waits and the log reads the time; a ManualClock in tests.
  runtime::Clock* clock = &runtime::Clock::system();
  std::chrono::seconds supervisor_interval{15};
  /// How long a stop waits for the serve task before it cuts open requests.
  std::chrono::milliseconds stop_grace{3000};
  support::mcp::TransportOptions transport = {};
  support::mcp::ServerOptions server = {};
};

/// One running server.
struct ServerHandle {
  runtime::JoinHandle<void> task;
  runtime::CancellationToken stop;
  /// Fired when the grace after `stop` has run out: open requests are cut.
  runtime::CancellationToken abort;
  std::uint16_t port = 0;
};

class McpLifecycle : public std::enable_shared_from_this<McpLifecycle> {
 public:
  /// `deps` carries the limiter and the approval store (made here when absent).
  explicit McpLifecycle(McpDeps deps, LifecycleOptions options = {});
  ~McpLifecycle();
  McpLifecycle(const McpLifecycle&) = delete;
  McpLifecycle& operator=(const McpLifecycle&) = delete;

  ApprovalStore& approvals() { return *deps_.approvals; }
  const std::shared_ptr<ApprovalStore>& approvals_shared() const { return deps_.approvals; }
  /// The one call limiter every agent connection shares.
  const std::shared_ptr<CallLimiter>& limiter() const { return deps_.limiter; }
  std::chrono::seconds supervisor_interval() const { return options_.supervisor_interval; }
  const McpDeps& deps() const { return deps_; }
  const LifecycleOptions& options() const { return options_; }
  runtime::Clock& clock() const { return *options_.clock; }

  runtime::Mutex& operation_lock() { return operation_lock_; }
  const std::shared_ptr<McpAuthState>& auth() const { return auth_; }

  /// Copies of the log under its lock.
  McpLog log_snapshot() const;

  /// The log, shared with the serve tasks, which log a server that ended by itself.
  struct LogBox {
    std::mutex mu;
    McpLog log;
  };

 private:
  friend struct LifecycleAccess;

  McpDeps deps_;
  LifecycleOptions options_;
  runtime::Mutex operation_lock_;
  std::shared_ptr<McpAuthState> auth_ = std::make_shared<McpAuthState>();
  std::shared_ptr<const McpServer> server_;

  std::mutex server_mu_;
  std::optional<ServerHandle> server_slot_;

  std::mutex supervisor_mu_;
  std::optional<std::pair<runtime::CancellationToken, std::uint64_t>> supervisor_slot_;
  std::atomic<std::uint64_t> supervisor_generation_{1};

  std::shared_ptr<LogBox> log_ = std::make_shared<LogBox>();
};

/// Makes the store send "mcp://approvals" with the whole pending list to the
/// page, after "mcp://approvals-withdrawn" with the requests withdrawn since the
/// last list and why. The shell's only window is "main", so the emitter reaches exactly it.
void install_approval_listener(ApprovalStore& store, std::weak_ptr<lib::EventEmitter> events);

namespace lifecycle {

/// `mcp.port` as stored: decimal with an optional "+", 1024 to 65535; anything
/// else (or no row) is the default port.
std::uint16_t read_port(const std::optional<std::string>& text);
/// `mcp.enabled`: on only for exactly "true".
bool read_enabled(const std::optional<std::string>& text);

McpSettings load_settings(const lib::Storage& storage);
/// MCP_002 with `port` below 1024.
void validate_port(std::uint16_t port);
/// Both keys in one transaction; the settings' write generation advances
/// whether or not the write succeeds.
void persist_settings(const McpDeps& deps, std::uint16_t port, bool enabled);

/// Whether a server runs and on which port; a finished serve task empties the slot.
std::pair<bool, std::uint16_t> is_running(McpLifecycle& lifecycle);
/// Callers hold the operation lock. Binds the new port before stopping a server
/// on another one; MCP_001 (`port`, `reason`) when it cannot be bound.
void start_server(McpLifecycle& lifecycle, std::uint16_t port);
/// Callers hold the operation lock. Revokes the approvals and clears the token
/// even when nothing runs; never fails.
void stop_server(McpLifecycle& lifecycle);

void push_log(McpLog& log, const runtime::Clock& clock, const std::string& message);
void record_error(McpLog& log, const runtime::Clock& clock, const std::string& message);
void log_error(McpLifecycle& lifecycle, const std::string& message);
void log_line(McpLifecycle& lifecycle, const std::string& message);

McpStatus build_status(McpLifecycle& lifecycle);
nlohmann::ordered_json status_json(const McpStatus& status);

void ensure_supervisor(McpLifecycle& lifecycle);
void stop_supervisor(McpLifecycle& lifecycle);
/// Whether a supervisor is recorded (for tests and the status of the commands).
bool supervisor_running(McpLifecycle& lifecycle);

/// The start at launch: starts the server when `mcp.enabled` is on, then leaves
/// a supervisor that keeps retrying. Never throws.
void autostart(McpLifecycle& lifecycle);

}  // namespace lifecycle

}  // namespace quorvelin::services::mcp
