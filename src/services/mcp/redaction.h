// Redaction of texts that go to an outside agent: connection secrets, host and
// user names, URLs, user-at-host pairs, paths and addresses become "[redacted]".
//
// Not the logs' rules (support::redact): these are stricter and know the call's
// connection. Thread safety: pure functions over immutable inputs; the fixed
// patterns are compiled once per process on first use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::services::mcp {

inline constexpr std::string_view kRedactedMarker = "[redacted]";

/// A regular expression compiled for redaction (UTF-8, Unicode classes, invalid
/// UTF-8 in the subject tolerated). Immutable once built; shareable across threads.
class RedactionPattern {
 public:
  /// Absent when the pattern does not compile.
  static std::optional<RedactionPattern> compile(std::string_view pattern);

  /// Every non-overlapping match replaced by the marker. A search that runs into
  /// the engine's limits replaces everything from where it started: text that was
  /// not checked is not passed on.
  std::string replace_all(std::string_view text) const;

 private:
  struct Code;
  explicit RedactionPattern(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

struct RedactionContext {
  /// Replaced wherever they occur, in this order.
  std::vector<std::string> secrets;
  /// Replaced only where they stand as whole words, in this order.
  std::vector<std::string> terms;
  /// The call's own pattern (its port), compiled by the caller.
  std::optional<RedactionPattern> extra;
};

namespace errors {

/// The text with every piece the agent must not see replaced; never throws.
std::string redact(const RedactionContext& context, std::string_view text);

}  // namespace errors

}  // namespace quorvelin::services::mcp
