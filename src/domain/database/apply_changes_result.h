// ApplyChangesResult: how far a list of structure-changing statements got. A run
// that stops at a failing statement is still an answer, not a command failure.
//
// Thread safety: plain value. Never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/database/query_result.h"

namespace quorvelin::domain {

struct ApplyChangesResult {
  bool success = false;
  std::uint64_t statements_executed = 0;
  std::uint64_t statements_total = 0;
  std::optional<std::uint64_t> failed_statement_index;
  std::optional<std::string> error;
  bool operator==(const ApplyChangesResult&) const = default;
};

/// Every key always present, absent optionals as null, in wire order.
JsonValue to_json(const ApplyChangesResult& result);

}  // namespace quorvelin::domain
