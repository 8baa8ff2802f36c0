/*
 * Writes the result as a JSON object whose keys appear in the order they are assigned here.
 */
#include "domain/database/apply_changes_result.h"

namespace quorvelin::domain {

JsonValue to_json(const ApplyChangesResult& r) {
  JsonValue out = JsonValue::object();
  out["success"] = r.success;
  out["statementsExecuted"] = r.statements_executed;
  out["statementsTotal"] = r.statements_total;
  // The optional is tested, not the number, so index 0 is written as 0 and not null.
  out["failedStatementIndex"] = r.failed_statement_index ? JsonValue(*r.failed_statement_index) : JsonValue();
  out["error"] = r.error ? JsonValue(*r.error) : JsonValue();
  return out;
}

}  // namespace quorvelin::domain
