/*
 * Classifies one parsed MySQL statement by passing the shared classify_with a rule set that holds
 * MySQL's blocked names and reason texts.
 */
#include "services/assistant/dialects/rule_set.h"
#include "services/assistant/dialects/safe_functions.h"
#include "services/assistant/dialects/statement_rules.h"

namespace quorvelin::services::assistant::dialects {

StatementVerdict classify_mysql_statement(const sqlparse::Statement& statement) {
  // copy_row, sqlite_rows and locking_hints aren't set here, so they keep their false defaults.
  static constexpr detail::RuleSet kRules{
      .is_blocked = &safe_functions::is_blocked_mysql,
      .dml = detail::kDmlDash,
      .call = detail::kCallDash,
      .set_use = detail::kSetUseDash,
      .privilege = detail::kPrivilege,
      .user_variables = true,
  };
  return detail::classify_with(kRules, statement);
}

}  // namespace quorvelin::services::assistant::dialects
