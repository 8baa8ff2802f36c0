#include "services/mcp/prechecks.h"

#include <cstdio>
#include <functional>
#include <span>
#include <vector>

#include <sqlparse/parser.h>
#include <sqlparse/visitor.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "providers/database/utils/sql/sql_classifier.h"
#include "services/assistant/dialects/engine_profile.h"
#include "services/assistant/dialects/safe_functions.h"
#include "services/assistant/dialects/statement_classifier.h"
#include "services/mcp/builtin_functions.h"

namespace quorvelin::services::mcp {

namespace {

namespace sp = sqlparse;
namespace dialects = assistant::dialects;

McpToolError rejected(std::string message) { return {ToolErrorCode::Rejected, std::move(message)}; }

constexpr std::string_view kNotParsed = "The statement could not be parsed, so it is refused.";
constexpr std::string_view kQuoteNote =
    "Write a quote inside a string as '' (two single quotes), not \\' ; MCP reads MySQL statements both ways.";

// SQLite's eponymous virtual tables answer a bare table reference as a call
// without arguments (FROM dbstat is dbstat()): such a table name goes through the
// allowlist as its function form does. The others (json_each, json_tree, the
// pragma_ tables) are already judged by the list or the classifier.
class EponymousTableScan : public sp::Visitor {
 public:
  explicit EponymousTableScan(std::function<bool(std::span<const sp::Ident>)> visit) : visit_(std::move(visit)) {}
  sp::Visit table_factor(const sp::TableFactor& t) override {
    if (t.kind != sp::TableFactorKind::Table) return sp::Visit::Continue;
    const auto& ref = t.as<sp::TableRef>();
    if (ref.has_args || ref.name.empty()) return sp::Visit::Continue;
    std::string last = ref.name.last().value;
    for (char& c : last) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (last != "dbstat" && last != "sqlite_stmt") return sp::Visit::Continue;
    return visit_(ref.name.parts) ? sp::Visit::Continue : sp::Visit::Stop;
  }

 private:
  std::function<bool(std::span<const sp::Ident>)> visit_;
};

// One reading of the statement: a parse failure, or the first called name the
// allowlist refuses.
std::optional<McpToolError> check_reading(std::string_view statement, sp::Dialect grammar, domain::SqlDialect dialect,
                                          std::string_view parse_failure) {
  auto parsed = sp::parse(statement, grammar);
  if (!parsed) return rejected(std::string(parse_failure));
  std::optional<std::string> refused;
  const auto allowed = [&](std::span<const sp::Ident> parts) {
    std::vector<sql_functions::NamePart> named;
    named.reserve(parts.size());
    for (const auto& part : parts) named.push_back({part.value, static_cast<char>(part.quote)});
    refused = sql_functions::is_allowed_function(dialect, named);
    return !refused.has_value();
  };
  for (const auto& one : parsed.value()) {
    dialects::safe_functions::visit_called_names(*one, allowed);
    if (!refused && dialect == domain::SqlDialect::Sqlite) {
      EponymousTableScan tables(allowed);
      sp::walk(*one, tables);
    }
    if (refused) return rejected("'" + *refused + "' is refused: only built-in functions may be called over MCP");
  }
  return std::nullopt;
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
    const auto dialect = *profile.dialect;
    if (auto refused = check_reading(statement, providers::sql_classifier::dialect_for(dialect), dialect, kNotParsed)) {
      return *refused;
    }
    // The engine's sql_mode decides whether a backslash escapes a quote; a text
    // that reads differently under the two modes could hide a call from us.
    if (dialect == domain::SqlDialect::MySql) {
      if (auto refused = check_reading(statement, sp::Dialect::MySqlNoBackslashEscapes, dialect, kQuoteNote)) {
        return *refused;
      }
    }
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
