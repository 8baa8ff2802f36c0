#include "services/mcp/mcp_lifecycle.h"

namespace quorvelin::services::mcp {

void ApprovalStore::insert(const std::string& id) {
  std::scoped_lock lock(mu_);
  approvals_.emplace(id, Approval{});
  changed_.notify_all();
}

bool ApprovalStore::mark_running(const std::string& id) {
  std::scoped_lock lock(mu_);
  auto it = approvals_.find(id);
  if (it == approvals_.end() || it->second.state != ApprovalState::Pending) return false;
  it->second.state = ApprovalState::Running;
  changed_.notify_all();
  return true;
}

std::optional<Approval> ApprovalStore::get(const std::string& id) const {
  std::scoped_lock lock(mu_);
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ApprovalStore::abandon_running(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> ids;
  std::scoped_lock lock(mu_);
  for (auto& [id, approval] : approvals_) {
    if (approval.state != ApprovalState::Running) continue;
    approval.state = ApprovalState::Abandoned;
    if (!approval.settled_at) approval.settled_at = now;
    ids.push_back(id);
  }
  if (!ids.empty()) changed_.notify_all();
  return ids;
}

void ApprovalStore::settle(const std::string& id, McpToolError failure) {
  std::scoped_lock lock(mu_);
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return;
  it->second.failure = std::move(failure);
  if (!it->second.settled_at) it->second.settled_at = std::chrono::steady_clock::now();
  changed_.notify_all();
}

std::optional<McpToolError> ApprovalStore::wait_outcome(const std::string& id, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] {
    auto it = approvals_.find(id);
    return it == approvals_.end() || it->second.failure.has_value();
  });
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return std::nullopt;
  return it->second.failure;
}

McpLifecycle::McpLifecycle(std::shared_ptr<lib::Services> services, std::shared_ptr<ServerState> state)
    : services_(std::move(services)), state_(std::move(state)) {}

void McpLifecycle::set_approval_notifier(Notifier notifier) {
  std::scoped_lock lock(mu_);
  notifier_ = std::move(notifier);
}

void McpLifecycle::notify_approvals() const {
  Notifier notifier;
  {
    std::scoped_lock lock(mu_);
    notifier = notifier_;
  }
  if (notifier) notifier();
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

void autostart(McpLifecycle& lifecycle) {
  std::scoped_lock lock(lifecycle.mu_);
  // The MCP server and the store of its settings come with their own service;
  // with neither present `mcp.enabled` cannot be on.
}

}  // namespace quorvelin::services::mcp
