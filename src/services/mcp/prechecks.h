// The checks an outside agent's call passes before anything reaches a database:
// the engine may be read, the tool accepts the arguments, and a statement is
// classified, parsed in the engine's grammar (MySQL both ways), calls only
// built-in functions and, when it writes, can be shown to the user as it is.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "domain/connections/database_type.h"
#include "services/assistant/tools/tool.h"
#include "services/mcp/tool_errors.h"

namespace quorvelin::services::mcp {

inline constexpr std::size_t kMaxWriteBytes = 65536;

struct PrecheckPassed {
  bool is_write = false;
};
using PrecheckOutcome = std::variant<PrecheckPassed, McpToolError>;

/// Controls other than tab, line feed and carriage return, line and paragraph
/// separators, and by ICU's properties every default-ignorable, format (Cf),
/// private-use (Co) and bidirectional control character.
bool is_invisible_char(char32_t code_point);
/// The first invisible character of the UTF-8 text; malformed bytes are skipped.
std::optional<char32_t> find_invisible_char(std::string_view text);

namespace server {

PrecheckOutcome precheck_call(bool read_only, domain::DatabaseType type, const assistant::tools::AssistantTool& tool,
                              const assistant::tools::Json& arguments);

}  // namespace server

}  // namespace quorvelin::services::mcp
