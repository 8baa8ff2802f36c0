// Properties every statement-check verdict must keep, whatever the text: shared
// by the bounded run in the unit tests and the libFuzzer target.
#pragma once

#include <string>
#include <string_view>

#include <sqlparse/parser.h>

#include "services/assistant/dialects/engine_profile.h"
#include "services/assistant/dialects/keyword_scan.h"
#include "services/assistant/dialects/safe_functions.h"
#include "services/assistant/dialects/statement_classifier.h"

namespace quorvelin::testing {

namespace checks = services::assistant::dialects;

inline sqlparse::Dialect classifier_grammar(domain::SqlDialect d) {
  switch (d) {
    case domain::SqlDialect::Postgres: return sqlparse::Dialect::PostgreSql;
    case domain::SqlDialect::MySql: return sqlparse::Dialect::MySql;
    case domain::SqlDialect::Sqlite: return sqlparse::Dialect::Sqlite;
    case domain::SqlDialect::SqlServer: return sqlparse::Dialect::MsSql;
    case domain::SqlDialect::ClickHouse: return sqlparse::Dialect::ClickHouse;
    default: return sqlparse::Dialect::Generic;
  }
}

inline checks::BlockedPredicate scan_predicate(domain::SqlDialect d) {
  namespace sf = checks::safe_functions;
  switch (d) {
    case domain::SqlDialect::Postgres: return &sf::is_blocked_postgres;
    case domain::SqlDialect::MySql: return &sf::is_blocked_mysql;
    case domain::SqlDialect::Sqlite: return &sf::is_blocked_sqlite;
    case domain::SqlDialect::SqlServer: return &sf::is_blocked_mssql;
    case domain::SqlDialect::ClickHouse: return &sf::is_blocked_clickhouse;
    case domain::SqlDialect::Oracle: break;
  }
  return &sf::is_blocked_oracle;
}

/// Empty when every property holds for the text, else what broke.
inline std::string classifier_property_failure(domain::DatabaseType type, std::string_view text) {
  auto classifier = checks::classifier_for(type);
  checks::StatementVerdict v = classifier->classify(text);
  auto dialect = checks::engine_profile(type).dialect;
  if (!dialect) return v.kind == checks::VerdictKind::Blocked ? "" : "an engine without a dialect was not blocked";
  if (!v.is_read() && v.reason.empty()) return "a refusal without a reason";
  int scan_severity = 0;
  for (bool escapes : {false, true}) {
    auto scan = checks::keyword_scan::check_locking_and_sequences(
        checks::keyword_scan::tokenize(text, escapes, *dialect), scan_predicate(*dialect));
    scan_severity = std::max(scan_severity, scan.severity());
  }
  if (v.severity() < scan_severity) return "the verdict is below the keyword scan's";
  if (v.is_read()) {
    if (!v.reason.empty()) return "a read with a reason";
    auto parsed = sqlparse::parse(checks::keyword_scan::trim_unicode(text), classifier_grammar(*dialect));
    if (!parsed || parsed.value().size() != 1) return "a read that is not exactly one parsed statement";
  }
  // A write keyword put in front (outside any quote or comment) adds to what the
  // scan sees, so the verdict never drops below propose nor below the scan's.
  for (std::string_view word : {"DELETE ", "UPDATE\n", "DROP "}) {
    auto raised = classifier->classify(std::string(word) + std::string(text));
    if (raised.severity() < std::max(scan_severity, 1)) {
      return "a write keyword in front lowered the verdict: " + std::string(word) + " gives " + raised.reason;
    }
  }
  return "";
}

}  // namespace quorvelin::testing
