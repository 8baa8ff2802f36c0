/*
 * Starts the MCP autostart in the background once the application is ready, and settles approvals
 * still running when exit is requested.
 */
#include "lib/run_events.h"

#include <chrono>
#include <thread>

#include "lib/services.h"
#include "services/mcp/mcp_lifecycle.h"

namespace quorvelin::lib {

void on_ready(const std::shared_ptr<Services>&, const std::shared_ptr<services::mcp::McpLifecycle>& lifecycle) {
  if (lifecycle) {
    // Nothing joins this thread; its own copy of the pointer keeps the lifecycle alive until
    // `autostart` returns.
    std::thread([lifecycle] { services::mcp::autostart(*lifecycle); }).detach();
  }
}

void on_exit_requested(const std::shared_ptr<Services>&,
                       const std::shared_ptr<services::mcp::McpLifecycle>& lifecycle) {
  using services::mcp::McpToolError;
  using services::mcp::ToolErrorCode;
  if (lifecycle) {
    auto now = std::chrono::steady_clock::now();
    // Each id returned here is settled below with an Abandoned error.
    auto ids = lifecycle->approvals().abandon_running(now);
    for (const auto& id : ids) {
      lifecycle->approvals().settle(id, McpToolError::make(ToolErrorCode::Abandoned, services::mcp::kAbandonedMessage));
    }
  }
  // Closing the pooled connections joins here once the connection service exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace quorvelin::lib
