#include "services/database/read_only_functions.h"

#include <functional>
#include <span>
#include <vector>

#include <sqlparse/parser.h>
#include <sqlparse/visitor.h>

#include "providers/database/utils/sql/sql_classifier.h"
#include "services/assistant/dialects/safe_functions.h"
#include "services/mcp/builtin_functions.h"

namespace quorvelin::services::database::read_only {

namespace {

namespace sp = sqlparse;
namespace functions = mcp::sql_functions;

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

std::optional<FunctionRefusal> check_reading(std::string_view statement, sp::Dialect grammar,
                                             domain::SqlDialect dialect, FunctionRefusal::Why parse_failure) {
  auto parsed = sp::parse(statement, grammar);
  if (!parsed) return FunctionRefusal{parse_failure, {}};
  std::optional<std::string> refused;
  const auto allowed = [&](std::span<const sp::Ident> parts) {
    std::vector<functions::NamePart> named;
    named.reserve(parts.size());
    for (const auto& part : parts) named.push_back({part.value, static_cast<char>(part.quote)});
    refused = functions::is_allowed_function(dialect, named);
    return !refused.has_value();
  };
  for (const auto& one : parsed.value()) {
    assistant::dialects::safe_functions::visit_called_names(*one, allowed);
    if (!refused && dialect == domain::SqlDialect::Sqlite) {
      EponymousTableScan tables(allowed);
      sp::walk(*one, tables);
    }
    if (refused) return FunctionRefusal{FunctionRefusal::Why::NotKnownHarmless, std::move(*refused)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<FunctionRefusal> refused_function(std::string_view statement, domain::SqlDialect dialect) {
  using Why = FunctionRefusal::Why;
  if (auto refused = check_reading(statement, providers::sql_classifier::dialect_for(dialect), dialect,
                                   Why::NotParsed)) {
    return refused;
  }
  // The engine's sql_mode decides whether a backslash escapes a quote; a text
  // that reads differently under the two modes could hide a call from us.
  if (dialect == domain::SqlDialect::MySql) {
    return check_reading(statement, sp::Dialect::MySqlNoBackslashEscapes, dialect, Why::QuotesAmbiguous);
  }
  return std::nullopt;
}

std::string refusal_sentence(const FunctionRefusal& refusal) {
  switch (refusal.why) {
    case FunctionRefusal::Why::NotParsed:
      return "The statement could not be parsed, so the functions it calls cannot be checked.";
    case FunctionRefusal::Why::QuotesAmbiguous:
      return "Write a quote inside a string as '' (two single quotes), not \\' ; the statement is read both ways "
             "to check the functions it calls.";
    case FunctionRefusal::Why::NotKnownHarmless:
      break;
  }
  return "'" + refusal.name + "' is not a built-in function known to be free of side effects.";
}

}  // namespace quorvelin::services::database::read_only
