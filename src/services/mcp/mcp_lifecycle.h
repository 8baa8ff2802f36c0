// McpLifecycle: the process's handle on the local MCP server (start, stop,
// status, approvals). Built once at start-up with `Services` and the one
// approval store, and registered as managed state before it.
//
// The server itself is not built yet; this holds what start-up, the approval
// commands and exit rely on. Thread safety: all members are guarded by their own locks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/mcp/approval_store.h"
#include "services/mcp/call_admission.h"

namespace quorvelin::lib {
struct Services;
class EventEmitter;
}

namespace quorvelin::services::mcp {

class McpLifecycle {
 public:
  McpLifecycle(std::shared_ptr<lib::Services> services, std::shared_ptr<ApprovalStore> approvals);

  ApprovalStore& approvals() { return *approvals_; }
  const std::shared_ptr<ApprovalStore>& approvals_shared() const { return approvals_; }
  /// The one call limiter every agent connection shares.
  const std::shared_ptr<CallLimiter>& limiter() const { return limiter_; }
  std::chrono::seconds supervisor_interval() const { return supervisor_interval_; }
  const std::shared_ptr<lib::Services>& services() const { return services_; }

  std::optional<std::string> last_error() const;
  void set_last_error(std::string text);
  bool running() const;

 private:
  friend void autostart(McpLifecycle& lifecycle);

  mutable std::mutex mu_;
  std::shared_ptr<lib::Services> services_;
  std::shared_ptr<ApprovalStore> approvals_;
  std::shared_ptr<CallLimiter> limiter_ = std::make_shared<CallLimiter>();
  std::chrono::seconds supervisor_interval_{15};
  std::optional<std::string> last_error_;
  bool running_ = false;
};

/// Makes the store send "mcp://approvals" with the whole pending list to the
/// page. The shell's only window is "main", so the emitter reaches exactly it.
void install_approval_listener(ApprovalStore& store, std::weak_ptr<lib::EventEmitter> events);

/// The ready-event hook: starts the server when `mcp.enabled` is on. The server
/// and its settings do not exist yet, so there is nothing to start; never fails.
void autostart(McpLifecycle& lifecycle);

}  // namespace quorvelin::services::mcp
