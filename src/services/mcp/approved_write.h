// The run of a write the user approved: on a task of its own, apart from the
// agent call that waits for it, checked again against everything that could
// have changed since the user looked, started at most once, its outcome kept
// for get_approval and its history row written exactly once.
//
// Thread safety: every function may be called from any thread; what they share
// lives in the approval store and the limiter, which take their own locks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "services/mcp/approval_store.h"
#include "services/mcp/mcp_server.h"

namespace quorvelin::services::mcp {

/// Kept by the run; dropped unreported it marks the approval Abandoned.
class RunGuard {
 public:
  RunGuard(std::shared_ptr<ApprovalStore> store, std::string id) : store_(std::move(store)), id_(std::move(id)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard();

  ApprovalStore& store() const { return *store_; }
  const std::string& id() const { return id_; }
  void mark_reported() { reported_ = true; }

 private:
  std::shared_ptr<ApprovalStore> store_;
  std::string id_;
  bool reported_ = false;
};

namespace server {

inline constexpr std::size_t kKeptResultBytes = 8192;
inline constexpr std::string_view kKeptResultNotice = "\n[result truncated: the rest was not kept]";
inline constexpr std::chrono::seconds kRunBudgetGrace{20};

/// The answer when admission kept an approved write from starting.
McpToolError not_started_text(const std::string& id, const McpToolError& failure);
/// Keeps the outcome (at most 8192 bytes of it) for later get_approval calls.
void report_result(RunGuard& guard, bool ok, std::string text);
/// The history row of an approved write, written by the first report only; no
/// row for an APPROVAL_PENDING answer or a forgotten approval.
void record_approval_history(const McpDeps& deps, const std::string& id,
                             const std::variant<CallToolResult, McpToolError>& answer,
                             std::optional<std::uint64_t> count, std::chrono::nanoseconds duration);
/// Starts the detached run task; its one reply arrives on the receiver.
runtime::OneshotReceiver<RunReply> start_approved_write(std::shared_ptr<const McpDeps> deps, const std::string& id);
/// The run task's body (start_approved_write runs it on the runtime).
void run_approved_write(const McpDeps& deps, const std::string& id, runtime::OneshotSender<RunReply> reply);

/// At exit: every running write marked abandoned, each with its history row
/// (no "history-updated" is sent).
void abandon_running_writes(const McpDeps& deps);

}  // namespace server

}  // namespace quorvelin::services::mcp
