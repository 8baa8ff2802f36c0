// The mcp_ commands the page sends: the local MCP server's switch, port, status
// and token, and the outside agents' write requests that wait for the user.
#include <cstdint>
#include <string>

#include "base/dispatcher/command_table.h"
#include "base/dispatcher/invocation.h"
#include "base/error/app_error.h"
#include "base/store/storage.h"
#include "services/mcp/access_token.h"
#include "services/mcp/approval_store.h"
#include "services/mcp/mcp_lifecycle.h"

namespace quorvelin::support::json {

template <>
struct EnumWireNames<services::mcp::ApprovalDecision> {
  static constexpr std::array<std::string_view, 2> kNames{"approve", "deny"};
};

}  // namespace quorvelin::support::json

namespace quorvelin::api {

using lib::AppError;
using lib::ErrorCode;
using lib::Invocation;
using lib::Json;

namespace {

namespace lc = services::mcp::lifecycle;
using services::mcp::McpLifecycle;

Json status_of(McpLifecycle& lifecycle) { return lc::status_json(lc::build_status(lifecycle)); }

Json set_enabled(McpLifecycle& lifecycle, bool enabled) {
  if (enabled) {
    {
      auto guard = lifecycle.operation_lock().lock();
      lifecycle.approvals().revoke_all();
      const auto settings = lc::load_settings(*lifecycle.deps().storage);
      const auto [running, port] = lc::is_running(lifecycle);
      if (!running || port != settings.port) lc::start_server(lifecycle, settings.port);
      try {
        lc::persist_settings(lifecycle.deps(), settings.port, true);
      } catch (...) {
        // "On" is saved only for a server that runs.
        lc::stop_server(lifecycle);
        throw;
      }
    }
    lc::ensure_supervisor(lifecycle);
    return status_of(lifecycle);
  }
  // First, so a supervisor check waiting for the lock ends instead of restarting.
  lc::stop_supervisor(lifecycle);
  {
    auto guard = lifecycle.operation_lock().lock();
    lc::stop_server(lifecycle);
    const auto settings = lc::load_settings(*lifecycle.deps().storage);
    lc::persist_settings(lifecycle.deps(), settings.port, false);
  }
  return status_of(lifecycle);
}

Json set_port(McpLifecycle& lifecycle, std::uint16_t port) {
  lc::validate_port(port);
  {
    auto guard = lifecycle.operation_lock().lock();
    lifecycle.approvals().revoke_all();
    const auto settings = lc::load_settings(*lifecycle.deps().storage);
    const auto [was_running, old_port] = lc::is_running(lifecycle);
    // The new port is bound before the old server stops, so a busy port keeps it.
    if (settings.enabled) lc::start_server(lifecycle, port);
    try {
      lc::persist_settings(lifecycle.deps(), port, settings.enabled);
    } catch (...) {
      if (settings.enabled && was_running) {
        try {
          lc::start_server(lifecycle, old_port);
        } catch (const AppError& e) {
          lc::log_error(lifecycle,
                        "could not restore the server on port " + std::to_string(old_port) + ": " + e.message());
        }
      }
      throw;
    }
  }
  return status_of(lifecycle);
}

Json rotate_token(McpLifecycle& lifecycle) {
  {
    auto guard = lifecycle.operation_lock().lock();
    const auto& storage = *lifecycle.deps().storage;
    domain::SecretString token = services::mcp::commands::generate_token();
    const std::string envelope = services::mcp::commands::encrypt_token(storage.cipher().get(), token.view());
    services::mcp::commands::replace_token(storage, envelope);
    // Requests already admitted go on; every later one needs the new token.
    if (lc::is_running(lifecycle).first) services::mcp::auth::set_token(*lifecycle.auth(), std::move(token));
    // Withdrawn only now: an agent told of it at once must not get its next
    // request in under the old token.
    lifecycle.approvals().revoke_all();
    lc::log_line(lifecycle, "access token regenerated");
  }
  return status_of(lifecycle);
}

}  // namespace

void register_mcp_commands(lib::CommandTable& table) {
  table.add("mcp_get_status", [](Invocation& call) -> Json { return status_of(call.lifecycle()); });

  table.add("mcp_set_enabled", [](Invocation& call) -> Json {
    auto& lifecycle = call.lifecycle();
    return set_enabled(lifecycle, call.required<bool>("enabled"));
  });

  table.add("mcp_set_port", [](Invocation& call) -> Json {
    auto& lifecycle = call.lifecycle();
    return set_port(lifecycle, call.required<std::uint16_t>("port"));
  });

  table.add("mcp_get_token", [](Invocation& call) -> Json {
    auto& lifecycle = call.lifecycle();
    domain::SecretString token = services::mcp::commands::read_or_create_token(*lifecycle.deps().storage);
    return Json(std::string(token.view()));
  });

  table.add("mcp_rotate_token", [](Invocation& call) -> Json { return rotate_token(call.lifecycle()); });

  table.add("mcp_approvals_list", [](Invocation& call) -> Json {
    return services::mcp::to_json(call.lifecycle().approvals().list_pending());
  });

  table.add("mcp_approvals_answer", [](Invocation& call) -> Json {
    auto& approvals = call.lifecycle().approvals();
    auto id = call.required<std::string>("id");
    auto decision = call.required<services::mcp::ApprovalDecision>("decision");
    // An agent's write is approved only where the user sees the whole request.
    if (call.window_label() != "main") throw AppError::from_code(ErrorCode::MCP_005);
    bool answered = approvals.answer(id, decision);
    // The page gets a fresh list even when the answer came too late.
    approvals.notify();
    if (!answered) throw AppError::from_code(ErrorCode::MCP_004);
    return nullptr;
  });
}

}  // namespace quorvelin::api
