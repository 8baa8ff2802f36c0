#include "services/mcp/prechecks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <sqlparse/parser.h>
#include <sqlparse/visitor.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include "providers/database/utils/sql/sql_classifier.h"
#include "services/assistant/dialects/engine_profile.h"
#include "services/assistant/dialects/statement_classifier.h"
#include "services/database/read_only_functions.h"

namespace quorvelin::services::mcp {

namespace {

namespace dialects = assistant::dialects;
namespace sp = sqlparse;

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

std::string code_point_text(char32_t c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
  return hex;
}

// Lines the engine ends but the dialog draws no break for. PostgreSQL ends a
// "--" comment at a lone carriage return; so, to be safe, do the engines whose
// lexers we cannot read. MySQL, MariaDB, SQLite and ClickHouse end a comment at a
// line feed only and read a lone carriage return as a blank.
bool lone_cr_ends_line(domain::SqlDialect dialect) {
  switch (dialect) {
    case domain::SqlDialect::MySql:
    case domain::SqlDialect::Sqlite:
    case domain::SqlDialect::ClickHouse:
      return false;
    default:
      return true;
  }
}

const char* line_break_name(char32_t c) {
  switch (c) {
    case 0x0d: return "a carriage return without a line feed";
    case 0x0b: return "a vertical tab";
    case 0x0c: return "a form feed";
    case 0x85: return "a next-line character";
    case 0x2028: return "a line separator";
    case 0x2029: return "a paragraph separator";
    default: return nullptr;
  }
}

// ICU's spoof checker holds Unicode's confusables table; one checker serves every
// thread, as skeletons only read it.
const USpoofChecker* spoof_checker() {
  static const std::unique_ptr<USpoofChecker, void (*)(USpoofChecker*)> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = uspoof_open(&status);
    if (U_FAILURE(status)) made = nullptr;
    return std::unique_ptr<USpoofChecker, void (*)(USpoofChecker*)>(made, [](USpoofChecker* c) {
      if (c) uspoof_close(c);
    });
  }();
  return checker.get();
}

char punctuation_in_skeleton(const USpoofChecker* checker, const std::string& text) {
  char skeleton[64];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uspoof_getSkeletonUTF8(checker, 0, text.data(), static_cast<int32_t>(text.size()), skeleton,
                                           sizeof skeleton, &status);
  if (U_FAILURE(status)) return '?';
  for (int32_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(skeleton[i]);
    if (b < 0x80 && b != '_' && std::ispunct(b)) return static_cast<char>(b);
  }
  return 0;
}

// The SQL punctuation a character is confusable with, or 0: by its skeleton,
// and by the skeleton of its compatibility form (the confusables table leaves
// fullwidth and small forms to that normalisation). Without the tables every
// non-ASCII character outside a literal counts as one.
char confusable_syntax(std::string_view one_char) {
  const auto* checker = spoof_checker();
  if (checker == nullptr) return '?';
  const std::string text(one_char);
  if (const char found = punctuation_in_skeleton(checker, text)) return found;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return '?';
  std::string compatible;
  icu::StringByteSink<std::string> sink(&compatible);
  nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return '?';
  return compatible == text ? 0 : punctuation_in_skeleton(checker, compatible);
}

// Outside string literals and quoted names, as one reading of the statement
// finds them: a line break the dialog would not draw, or a look-alike of SQL's
// punctuation. Inside a literal either is data and shown as such.
std::optional<McpToolError> check_shown_as_run(std::string_view statement, sp::Dialect grammar,
                                               domain::SqlDialect dialect) {
  auto tokens = sp::tokenize(statement, grammar);
  if (!tokens) return rejected(std::string(kNotParsed));
  std::vector<sp::Span> quoted;
  for (const auto& t : tokens.value()) {
    if (t.kind == sp::TokenKind::String || t.kind == sp::TokenKind::QuotedIdentifier) quoted.push_back(t.span);
  }
  std::sort(quoted.begin(), quoted.end(), [](const sp::Span& a, const sp::Span& b) { return a.begin < b.begin; });
  const auto* bytes = reinterpret_cast<const uint8_t*>(statement.data());
  const auto length = static_cast<int32_t>(statement.size());
  std::size_t next_quoted = 0;
  for (int32_t i = 0; i < length;) {
    const auto at = static_cast<std::size_t>(i);
    while (next_quoted < quoted.size() && quoted[next_quoted].end <= at) ++next_quoted;
    if (next_quoted < quoted.size() && quoted[next_quoted].begin <= at) {
      i = static_cast<int32_t>(quoted[next_quoted].end);
      continue;
    }
    UChar32 cp;
    U8_NEXT(bytes, i, length, cp);
    if (cp < 0) continue;
    const auto c = static_cast<char32_t>(cp);
    const bool lone_cr = c == 0x0d && (static_cast<std::size_t>(i) >= statement.size() || statement[i] != '\n');
    if ((c != 0x0d || (lone_cr && lone_cr_ends_line(dialect))) && line_break_name(c) != nullptr) {
      return rejected("the statement contains a line break the user would not see (" + code_point_text(c) + ", " +
                      line_break_name(c) + "); end its lines with a line feed only");
    }
    if (c < 0x80) continue;
    if (const char looks = confusable_syntax(statement.substr(at, static_cast<std::size_t>(i) - at))) {
      return rejected("the statement contains " + code_point_text(c) + ", which looks like '" + std::string(1, looks) +
                      "' but is not; outside strings and quoted names write SQL's own characters");
    }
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
    if (auto refused = check_functions(statement, *profile.dialect)) return *refused;
  }
  if (!is_write) return PrecheckPassed{false};

  if (!tool.may_write()) {
    return McpToolError(ToolErrorCode::NeedsApproval,
                        "'" + std::string(tool.name()) + "' only reads; run a write through execute_statement");
  }
  if (read_only) return rejected("the connection is read-only; writes never run on it");
  if (profile.dialect) {
    const auto dialect = *profile.dialect;
    if (auto refused = check_shown_as_run(statement, providers::sql_classifier::dialect_for(dialect), dialect)) {
      return *refused;
    }
    if (dialect == domain::SqlDialect::MySql) {
      if (auto refused = check_shown_as_run(statement, sp::Dialect::MySqlNoBackslashEscapes, dialect)) return *refused;
    }
  }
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
