// The mcp_ commands the page sends: the outside agents' write requests that wait
// for the user, and the user's answers. The server's own commands join them here.
#include <string>

#include "base/dispatcher/command_table.h"
#include "base/dispatcher/invocation.h"
#include "base/error/app_error.h"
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

void register_mcp_commands(lib::CommandTable& table) {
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
