// McpLifecycle: the process's handle on the local MCP server (start, stop,
// status, approvals). Built once at start-up with `Services` and registered as
// managed state before it.
//
// Until the server itself exists this holds what start-up and exit rely on: the
// server-state record with its fixed durations, the approvals store, the
// approval notifier (sends "mcp://approvals" to the main window) and the
// autostart hook. Thread safety: all members are guarded by their own locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvelin::lib {
struct Services;
}

namespace quorvelin::services::mcp {

enum class ToolErrorCode { Abandoned };

struct McpToolError {
  ToolErrorCode code;
  std::string message;
  static McpToolError make(ToolErrorCode code, std::string message) { return {code, std::move(message)}; }
};

enum class ApprovalState { Pending, Running, Approved, Denied, Abandoned };

struct Approval {
  ApprovalState state = ApprovalState::Pending;
  std::optional<std::chrono::steady_clock::time_point> settled_at;
  std::optional<McpToolError> failure;
};

/// Approvals by id behind one plain mutex; waiters are woken on every change.
class ApprovalStore {
 public:
  void insert(const std::string& id);
  /// Pending -> Running: the user approved and the write started.
  bool mark_running(const std::string& id);
  std::optional<Approval> get(const std::string& id) const;

  /// Moves every running approval to abandoned with settle time `now`; returns their ids in map order.
  std::vector<std::string> abandon_running(std::chrono::steady_clock::time_point now);
  /// Records the final outcome and wakes every waiter on the approval.
  void settle(const std::string& id, McpToolError failure);
  /// Waits until the approval has an outcome or the time passes.
  std::optional<McpToolError> wait_outcome(const std::string& id, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, Approval> approvals_;
};

/// The server's state record: a lock, an empty map and four fixed durations.
struct ServerState {
  std::mutex mu;
  std::map<std::string, std::string> sessions;
  std::chrono::seconds d1{45}, d2{300}, d3{90}, d4{50};
};

class McpLifecycle {
 public:
  using Notifier = std::function<void()>;

  McpLifecycle(std::shared_ptr<lib::Services> services, std::shared_ptr<ServerState> state);

  void set_approval_notifier(Notifier notifier);
  /// Sends "mcp://approvals" through the installed notifier, if any.
  void notify_approvals() const;

  ApprovalStore& approvals() { return approvals_; }
  ServerState& server_state() { return *state_; }
  std::chrono::seconds own_duration() const { return own_duration_; }
  const std::shared_ptr<lib::Services>& services() const { return services_; }

  std::optional<std::string> last_error() const;
  void set_last_error(std::string text);
  bool running() const;

 private:
  friend void autostart(McpLifecycle& lifecycle);

  mutable std::mutex mu_;
  std::shared_ptr<lib::Services> services_;
  std::shared_ptr<ServerState> state_;
  std::chrono::seconds own_duration_{15};
  Notifier notifier_;
  ApprovalStore approvals_;
  std::optional<std::string> last_error_;
  bool running_ = false;
};

/// The ready-event hook: starts the server when `mcp.enabled` is on. The server
/// and its settings do not exist yet, so there is nothing to start; never fails.
void autostart(McpLifecycle& lifecycle);

inline constexpr const char* kAbandonedMessage =
    "the approved write started but its call ended before it reported; check the data";

}  // namespace quorvelin::services::mcp
