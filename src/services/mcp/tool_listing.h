// The `tools/list` answer of the local MCP server: the shared database tools,
// each given the arguments only agents pass (`connection`, `max_cell_chars` and,
// for a tool that can write, `reason`), then the two server-only tools.
//
// Thread safety: the shared registry is built once and read-only afterwards; the
// listing is built anew on every call from constant data.
#pragma once

#include <optional>
#include <string>

#include <cstdint>

#include "services/assistant/tools/registry.h"
#include "support/mcp/transport.h"

namespace quorvelin::services::mcp {

/// The default and the ceiling of `max_cell_chars`; the call path applies the same.
inline constexpr std::int64_t kDefaultMaxCellChars = 200;
inline constexpr std::int64_t kMaxCellCharsCeiling = 4000;
inline constexpr std::int64_t kReasonMaxLength = 1000;
/// How long one `get_approval` waits for the user, in whole seconds.
inline constexpr std::int64_t kApprovalWaitSeconds = 45;

/// The registry of every tool family, built on first use and kept for the
/// process; the listing and the call path look tools up in the same one.
const assistant::tools::ToolRegistry& shared_tool_registry();

/// `{"tools": [...]}` for `registry`: its tools in name order, rewritten for
/// agents, then `list_connections` and `get_approval`. Never fails: a malformed
/// schema is repaired.
support::mcp::Value build_tool_listing(const assistant::tools::ToolRegistry& registry);

/// The members of `arguments` the tool's agent schema names (its own
/// properties, `connection`, `max_cell_chars` and, for a writing tool,
/// `reason`); any other is dropped.
support::mcp::Value known_arguments(const assistant::tools::AssistantTool& tool, const support::mcp::Value& arguments);

/// The listing of the shared registry.
support::mcp::Value list_tools();

/// Why `arguments` do not fit the listed input schema of `tool`: a member the
/// schema does not name, or a value of another type or outside its bounds.
/// None when they fit, or for a tool that is not listed (the call path names it).
/// Members the schema requires are left to the tools' own messages.
std::optional<std::string> argument_mismatch(const std::string& tool, const support::mcp::Value& arguments);

}  // namespace quorvelin::services::mcp
