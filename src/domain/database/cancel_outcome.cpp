/*
 * Gives cancel outcomes their wire form: the kind is turned into its fixed text, and the two flags
 * are written beside it.
 */
#include "domain/database/cancel_outcome.h"

#include <array>

namespace quorvelin::domain {

std::string_view cancel_outcome_kind_name(CancelOutcomeKind kind) {
  // Indexed by the enum's value, so the names must stay in the order of CancelOutcomeKind; a new
  // kind needs its name at the same position.
  static constexpr std::array<std::string_view, 5> kNames{"confirmed", "requested", "too_late", "unconfirmed",
                                                          "not_tracked"};
  return kNames[static_cast<std::size_t>(kind)];
}

nlohmann::ordered_json CancelOutcome::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["outcome"] = cancel_outcome_kind_name(outcome);
  out["partialExecutionPossible"] = partial_execution_possible;
  out["transactionRolledBack"] = transaction_rolled_back;
  return out;
}

}  // namespace quorvelin::domain
