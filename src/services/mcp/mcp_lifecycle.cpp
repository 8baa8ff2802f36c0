#include "services/mcp/mcp_lifecycle.h"

#include "base/dispatcher/transport.h"

namespace quorvelin::services::mcp {

McpLifecycle::McpLifecycle(std::shared_ptr<lib::Services> services, std::shared_ptr<ApprovalStore> approvals)
    : services_(std::move(services)), approvals_(std::move(approvals)) {
  if (!approvals_) approvals_ = std::make_shared<ApprovalStore>();
}

std::optional<std::string> McpLifecycle::last_error() const {
  std::scoped_lock lock(mu_);
  return last_error_;
}

void McpLifecycle::set_last_error(std::string text) {
  std::scoped_lock lock(mu_);
  last_error_ = std::move(text);
}

bool McpLifecycle::running() const {
  std::scoped_lock lock(mu_);
  return running_;
}

void install_approval_listener(ApprovalStore& store, std::weak_ptr<lib::EventEmitter> events) {
  store.set_listener([events = std::move(events)](const std::vector<PendingApproval>& pending) {
    if (auto emitter = events.lock()) emitter->emit("mcp://approvals", to_json(pending));
  });
}

void autostart(McpLifecycle& lifecycle) {
  std::scoped_lock lock(lifecycle.mu_);
  // The MCP server and the store of its settings come with their own service;
  // with neither present `mcp.enabled` cannot be on.
}

}  // namespace quorvelin::services::mcp
