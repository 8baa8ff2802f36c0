/*
 * Turns the text of a SQL statement into a verdict: read, propose as text, or blocked.
 * classifier_for picks the classifier for a database type and wraps it in a GuardedClassifier.
 * That one combines two views of the same text: the inner classifier parses it and applies its
 * dialect's rules through frame, and a token scan looks at it without the parser. Types without a
 * dialect get a classifier that blocks everything.
 */
#include "services/assistant/dialects/statement_classifier.h"

#include <sqlparse/parser.h>

#include "services/assistant/dialects/engine_profile.h"
#include "services/assistant/dialects/keyword_scan.h"
#include "services/assistant/dialects/safe_functions.h"
#include "services/assistant/dialects/statement_rules.h"

namespace quorvelin::services::assistant::dialects {
namespace {

namespace sp = sqlparse;

using Rules = StatementVerdict (*)(const sp::Statement&);

// Trim, parse, count; the single statement goes to the rules.
template <typename RulesFn>
StatementVerdict frame(std::string_view text, sp::Dialect grammar, RulesFn&& rules) {
  // Each check guards the next: the parser sees only non-empty, valid UTF-8 text, and front()
  // needs a statement to return. Every early exit is a blocked verdict, so text that can't be
  // parsed never reaches the rules.
  std::string_view trimmed = keyword_scan::trim_unicode(text);
  if (trimmed.empty()) return StatementVerdict::blocked("Empty statement.");
  if (!keyword_scan::is_valid_utf8(trimmed)) return StatementVerdict::blocked("Parse error: the text is not valid UTF-8");
  auto parsed = sp::parse(trimmed, grammar);
  if (!parsed) return StatementVerdict::blocked("Parse error: " + parsed.error().message);
  const sp::Statements& statements = parsed.value();
  if (statements.empty()) return StatementVerdict::blocked("Empty statement after parse.");
  // For SELECT 1; DROP TABLE t the count is two, and the whole text is blocked without looking at
  // either statement.
  if (statements.size() > 1) {
    return StatementVerdict::blocked("Multi-statement input not allowed. Send one statement per tool call.");
  }
  return rules(*statements.front());
}

}  // namespace

std::string_view verdict_kind_name(VerdictKind kind) {
  switch (kind) {
    case VerdictKind::Read: return "read";
    case VerdictKind::ProposeAsText: return "propose";
    // Blocked shares the final return with a value outside the enum, so an unknown kind reads as
    // blocked.
    case VerdictKind::Blocked: break;
  }
  return "blocked";
}

StatementVerdict PostgresClassifier::classify(std::string_view text) const {
  return frame(text, sp::Dialect::PostgreSql, classify_postgres_statement);
}

StatementVerdict MySqlClassifier::classify(std::string_view text) const {
  return frame(text, sp::Dialect::MySql, classify_mysql_statement);
}

StatementVerdict SqliteClassifier::classify(std::string_view text) const {
  return frame(text, sp::Dialect::Sqlite, classify_sqlite_statement);
}

StatementVerdict MsSqlClassifier::classify(std::string_view text) const {
  return frame(text, sp::Dialect::MsSql, classify_mssql_statement);
}

StatementVerdict ClickHouseClassifier::classify(std::string_view text) const {
  return frame(text, sp::Dialect::ClickHouse, [](const sp::Statement& s) {
    // Tested before the rules, so the clause blocks even a statement they would accept as a read.
    if (has_settings_clause(s)) {
      return StatementVerdict::blocked("A SETTINGS clause changes the session limits. Blocked.");
    }
    return classify_generic_statement(s, &safe_functions::is_blocked_clickhouse);
  });
}

StatementVerdict OracleClassifier::classify(std::string_view text) const {
  return frame(text, sp::Dialect::Generic, [](const sp::Statement& s) {
    return classify_generic_statement(s, &safe_functions::is_blocked_oracle);
  });
}

GuardedClassifier::GuardedClassifier(std::unique_ptr<StatementClassifier> inner, BlockedPredicate is_blocked,
                                     domain::SqlDialect dialect)
    : inner_(std::move(inner)), is_blocked_(is_blocked), dialect_(dialect) {}

// Scans the raw text even if the parse has already failed, and merges each result through
// more_severe. Text with a backslash is scanned twice, because a blocked name may be visible in
// just one of the two readings.
StatementVerdict GuardedClassifier::classify(std::string_view text) const {
  StatementVerdict v = inner_->classify(text);
  bool server_dependent = false;
  StatementVerdict s0 = keyword_scan::check_locking_and_sequences(
      keyword_scan::tokenize(text, false, dialect_, &server_dependent), is_blocked_);
  StatementVerdict out = more_severe(std::move(v), std::move(s0));
  // Without a backslash both passes read the text alike.
  if (text.find('\\') != std::string_view::npos) {
    out = more_severe(std::move(out), keyword_scan::check_locking_and_sequences(
                                          keyword_scan::tokenize(text, true, dialect_, &server_dependent), is_blocked_));
  }
  // Read after both scans, since either tokenize call may set the flag.
  if (server_dependent) out = more_severe(std::move(out), StatementVerdict::propose(keyword_scan::server_dependent_reason()));
  return out;
}

StatementVerdict UnsupportedEngineClassifier::classify(std::string_view) const {
  return StatementVerdict::blocked("AI assistant does not yet support database type '" +
                                   std::string(domain::wire_name(type_)) +
                                   "'. Tool execution disabled. Use propose-only flow.");
}

// Never returns null: a type without a dialect gets the unsupported classifier, so callers can use
// the result without a test.
std::unique_ptr<StatementClassifier> classifier_for(domain::DatabaseType type) {
  auto dialect = engine_profile(type).dialect;
  if (!dialect) return std::make_unique<UnsupportedEngineClassifier>(type);
  using D = domain::SqlDialect;
  std::unique_ptr<StatementClassifier> inner;
  BlockedPredicate predicate = nullptr;
  // Each case sets inner and predicate together, so the token scan gets the blocked list of the
  // dialect that inner parses.
  switch (*dialect) {
    case D::Postgres:
      inner = std::make_unique<PostgresClassifier>(), predicate = &safe_functions::is_blocked_postgres;
      break;
    case D::MySql: inner = std::make_unique<MySqlClassifier>(), predicate = &safe_functions::is_blocked_mysql; break;
    case D::Sqlite:
      inner = std::make_unique<SqliteClassifier>(), predicate = &safe_functions::is_blocked_sqlite;
      break;
    case D::SqlServer:
      inner = std::make_unique<MsSqlClassifier>(), predicate = &safe_functions::is_blocked_mssql;
      break;
    case D::ClickHouse:
      inner = std::make_unique<ClickHouseClassifier>(), predicate = &safe_functions::is_blocked_clickhouse;
      break;
    case D::Oracle:
      inner = std::make_unique<OracleClassifier>(), predicate = &safe_functions::is_blocked_oracle;
      break;
  }
  // True only for a dialect value outside the cases; returning here keeps a null inner and
  // predicate out of GuardedClassifier.
  if (!inner) return std::make_unique<UnsupportedEngineClassifier>(type);
  return std::make_unique<GuardedClassifier>(std::move(inner), predicate, *dialect);
}

}  // namespace quorvelin::services::assistant::dialects
