// The frame the five rule sets share: what differs between them is the wording
// of a few reasons, the blocked list and a handful of rows of the kind table.
#pragma once

#include <string_view>

#include <sqlparse/ast.h>

#include "services/assistant/dialects/statement_verdict.h"

namespace quorvelin::services::assistant::dialects::detail {

struct RuleSet {
  BlockedPredicate is_blocked;
  std::string_view dml;
  std::string_view call;
  std::string_view set_use;
  std::string_view privilege;
  bool copy_row = false;        // COPY has its own reason
  bool sqlite_rows = false;     // ATTACH and PRAGMA have their own reasons
  bool locking_hints = false;   // SQL Server table hints
  bool user_variables = false;  // MySQL @name assignments are proposed
};

inline constexpr std::string_view kDmlDash =
    "Write statement (DML). Propose as text \u2014 user will confirm and run via UI.";
inline constexpr std::string_view kCallDash = "Stored procedure call. Side effects unknown \u2014 blocked.";
inline constexpr std::string_view kSetUseDash =
    "Session state mutation (SET/USE). Blocked \u2014 would pollute connection.";
inline constexpr std::string_view kPrivilege = "Privilege statement (GRANT/REVOKE). Blocked.";

StatementVerdict classify_with(const RuleSet& rules, const sqlparse::Statement& statement);

}  // namespace quorvelin::services::assistant::dialects::detail
