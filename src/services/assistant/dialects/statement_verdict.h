// StatementVerdict: what the statement checks make of one SQL text a model sent.
// Ordered by severity: read, propose as text, blocked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelin::services::assistant::dialects {

enum class VerdictKind : std::uint8_t { Read = 0, ProposeAsText = 1, Blocked = 2 };

struct StatementVerdict {
  VerdictKind kind = VerdictKind::Blocked;
  /// A complete sentence for the model; empty for a read.
  std::string reason;

  static StatementVerdict read() { return {VerdictKind::Read, {}}; }
  static StatementVerdict propose(std::string reason) { return {VerdictKind::ProposeAsText, std::move(reason)}; }
  static StatementVerdict blocked(std::string reason) { return {VerdictKind::Blocked, std::move(reason)}; }

  int severity() const { return static_cast<int>(kind); }
  bool is_read() const { return kind == VerdictKind::Read; }
  bool operator==(const StatementVerdict&) const = default;
};

/// The second only when it is strictly more severe: on a tie the first wins.
inline StatementVerdict more_severe(StatementVerdict first, StatementVerdict second) {
  return second.severity() > first.severity() ? std::move(second) : std::move(first);
}

/// "read", "propose", "blocked" (test output and logs).
std::string_view verdict_kind_name(VerdictKind kind);

/// Decides whether a name, as written, is a function that must never run.
using BlockedPredicate = bool (*)(std::string_view name);

}  // namespace quorvelin::services::assistant::dialects
