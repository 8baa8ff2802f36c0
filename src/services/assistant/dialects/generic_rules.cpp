/*
 * Judges one parsed statement by handing the shared classify_with() the caller's blocked predicate
 * and the reason texts for these dialects.
 */
#include "services/assistant/dialects/rule_set.h"
#include "services/assistant/dialects/statement_rules.h"

namespace quorvelin::services::assistant::dialects {

// ClickHouse and Oracle: the same rows, written with an ASCII hyphen.
StatementVerdict classify_generic_statement(const sqlparse::Statement& statement, BlockedPredicate is_blocked) {
  // Designated initialisers must follow the order in which RuleSet declares its members, so a new
  // entry has to go in its declared place.
  const detail::RuleSet rules{
      .is_blocked = is_blocked,
      .dml = "Write statement (DML). Propose as text - user will confirm and run via UI.",
      .call = "Stored procedure call. Side effects unknown - blocked.",
      .set_use = "Session state mutation (SET/USE). Blocked - would pollute connection.",
      .privilege = detail::kPrivilege,
  };
  return detail::classify_with(rules, statement);
}

}  // namespace quorvelin::services::assistant::dialects
