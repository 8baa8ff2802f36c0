// The binding of a write approval to the connection the user looked at: an
// approved write runs only while the connection's saved settings, the statement
// and the active database are what they were when the user approved.
//
// The fingerprint is a SHA-256 digest of the settings (secrets included, so that
// a changed password also counts); it never leaves the process.
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "domain/connections/connection.h"

namespace quorvelin::services::mcp {

struct ApprovalBinding {
  std::string connection_id;
  /// 64 lower-case hex digits.
  std::string settings_fingerprint;
  std::string statement;
  std::optional<std::string> database;

  friend bool operator==(const ApprovalBinding&, const ApprovalBinding&) = default;
};

namespace approvals {

/// `connection` as ConnectionService::list gives it (the same form at request and
/// at start, or every fingerprint would differ).
ApprovalBinding connection_summary(const domain::Connection& connection, const std::optional<std::string>& database,
                                   const std::string& statement);

/// Tests only: the text that is hashed. It holds the connection's secrets.
std::string summary_text_for_tests(const domain::Connection& connection);

}  // namespace approvals

}  // namespace quorvelin::services::mcp
