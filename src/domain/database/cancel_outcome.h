// CancelOutcome: what a cancel request achieved, as the query tracker and the
// engines' cancel operations report it.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvelin::domain {

enum class CancelOutcomeKind : std::uint8_t { Confirmed, Requested, TooLate, Unconfirmed, NotTracked };
/// "confirmed", "requested", "too_late", "unconfirmed", "not_tracked".
std::string_view cancel_outcome_kind_name(CancelOutcomeKind kind);

struct CancelOutcome {
  CancelOutcomeKind outcome = CancelOutcomeKind::Requested;
  bool partial_execution_possible = true;
  bool transaction_rolled_back = false;

  /// Recorded, not confirmed by the server.
  static CancelOutcome requested() { return {CancelOutcomeKind::Requested, true, false}; }
  static CancelOutcome unconfirmed() { return {CancelOutcomeKind::Unconfirmed, true, false}; }
  static CancelOutcome not_tracked() { return {CancelOutcomeKind::NotTracked, false, false}; }

  /// {"outcome", "partialExecutionPossible", "transactionRolledBack"} in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const CancelOutcome&) const = default;
};

}  // namespace quorvelin::domain
