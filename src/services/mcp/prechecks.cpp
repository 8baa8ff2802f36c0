#include "services/mcp/prechecks.h"

#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "services/assistant/dialects/engine_profile.h"
#include "services/assistant/dialects/statement_classifier.h"
#include "services/database/read_only_functions.h"

namespace quorvelin::services::mcp {

namespace {

namespace dialects = assistant::dialects;

McpToolError rejected(std::string message) { return {ToolErrorCode::Rejected, std::move(message)}; }

constexpr std::string_view kNotParsed = "The statement could not be parsed, so it is refused.";
constexpr std::string_view kQuoteNote =
    "Write a quote inside a string as '' (two single quotes), not \\' ; MCP reads MySQL statements both ways.";

// The shared function check, with the refusals agents are told.
std::optional<McpToolError> check_functions(std::string_view statement, domain::SqlDialect dialect) {
  using Why = database::read_only::FunctionRefusal::Why;
  auto refused = database::read_only::refused_function(statement, dialect);
  if (!refused) return std::nullopt;
  switch (refused->why) {
    case Why::NotParsed: return rejected(std::string(kNotParsed));
    case Why::QuotesAmbiguous: return rejected(std::string(kQuoteNote));
    case Why::NotKnownHarmless: break;
  }
  return rejected("'" + refused->name + "' is refused: only built-in functions may be called over MCP");
}

}  // namespace

bool is_invisible_char(char32_t c) {
  if (c == 0x09 || c == 0x0a || c == 0x0d) return false;
  if (c > 0x10ffff) return true;
  const auto cp = static_cast<UChar32>(c);
  // ICU's tables rather than a list of our own: a character the window draws
  // as nothing (or that turns the text's direction) could hide part of what the
  // user approves, and Unicode adds such characters in new versions.
  if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(cp, UCHAR_BIDI_CONTROL)) {
    return true;
  }
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::optional<char32_t> find_invisible_char(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 cp;
    U8_NEXT(bytes, i, length, cp);
    if (cp >= 0 && is_invisible_char(static_cast<char32_t>(cp))) return static_cast<char32_t>(cp);
  }
  return std::nullopt;
}

namespace server {

PrecheckOutcome precheck_call(bool read_only, domain::DatabaseType type, const assistant::tools::AssistantTool& tool,
                              const assistant::tools::Json& arguments) {
  const auto profile = dialects::engine_profile(type);
  if (tool.reads_data() && profile.caveat) {
    return McpToolError(ToolErrorCode::UnsupportedForEngine,
                        std::string(profile.display_name) + " cannot be read safely over MCP yet: " +
                            std::string(*profile.caveat) + ". Its schema tools still work.");
  }
  if (auto complaint = tool.validate_arguments(assistant::tools::Json(arguments))) return rejected(*complaint);

  const auto it = arguments.is_object() ? arguments.find("statement") : arguments.end();
  if (it == arguments.end() || !it->is_string()) return PrecheckPassed{false};
  const std::string& statement = it->get_ref<const std::string&>();

  const auto verdict = dialects::classifier_for(type)->classify(statement);
  if (verdict.kind == dialects::VerdictKind::Blocked) return rejected(verdict.reason);
  const bool is_write = verdict.kind == dialects::VerdictKind::ProposeAsText;

  if (profile.dialect) {
    if (auto refused = check_functions(statement, *profile.dialect)) return *refused;
  }
  if (!is_write) return PrecheckPassed{false};

  if (!tool.may_write()) {
    return McpToolError(ToolErrorCode::NeedsApproval,
                        "'" + std::string(tool.name()) + "' only reads; run a write through execute_statement");
  }
  if (read_only) return rejected("the connection is read-only; writes never run on it");
  if (auto hidden = find_invisible_char(statement)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(*hidden));
    return rejected(std::string("the statement contains an invisible or text-direction character (U+") + hex +
                    "); send it with plain characters only");
  }
  if (statement.size() > kMaxWriteBytes) {
    return rejected("the statement is too long for the user to review (" + std::to_string(statement.size()) +
                    " bytes, at most " + std::to_string(kMaxWriteBytes) + "); split it");
  }
  return PrecheckPassed{true};
}

}  // namespace server

}  // namespace quorvelin::services::mcp
