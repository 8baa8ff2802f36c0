// The run-event hook: what the application does when the window shell reports
// that it is ready and when exit has been requested.
//
// Both run on the shell's main thread. The exit clean-up blocks that thread until
// it is done; nothing it waits for ever needs the GTK loop, so it cannot deadlock.
#pragma once

#include <memory>

namespace quorvelin::services::mcp {
class McpLifecycle;
}

namespace quorvelin::lib {

struct Services;

/// Ready: starts the MCP server's start at launch as a runtime task. (The pool monitor start
/// joins it once the pool registry exists.)
void on_ready(const std::shared_ptr<Services>& services,
              const std::shared_ptr<services::mcp::McpLifecycle>& lifecycle);

/// Exit requested: marks every running MCP write approval abandoned (without
/// notifying the page), closes the connections, then pauses 100 ms. May run more
/// than once.
void on_exit_requested(const std::shared_ptr<Services>& services,
                       const std::shared_ptr<services::mcp::McpLifecycle>& lifecycle);

}  // namespace quorvelin::lib
