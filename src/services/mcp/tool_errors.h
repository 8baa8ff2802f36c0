// What an outside agent gets when one of its tool calls fails: a code it can act
// on and one sentence written for it. A failed call is an ordinary tool result
// with isError set, never a protocol error.
//
// Thread safety: plain values, except PortErrorRecorder, which any port of one
// call may use from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error/app_error.h"
#include "services/mcp/redaction.h"

namespace quorvelin::services::mcp {

enum class ToolErrorCode : std::uint8_t {
  UnknownConnection,
  UnsupportedForEngine,
  Rejected,
  NeedsApproval,
  TxActive,
  Busy,
  Timeout,
  InvalidArgument,
  ConnectionFailed,
  QueryFailed,
  ToolFailed,
  TooManyPending,
  ApprovalPending,
  Denied,
  ApprovalExpired,
  Revoked,
  UnknownApproval,
  Abandoned,
};

inline constexpr std::size_t kToolErrorCodeCount = 18;

inline constexpr std::string_view kAbandonedMessage =
    "the approved write started but its call ended before it reported; check the data";

/// "UNKNOWN_CONNECTION", ... as agents read it.
std::string_view text_form(ToolErrorCode code);

class McpToolError {
 public:
  McpToolError(ToolErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
  static McpToolError make(ToolErrorCode code, std::string_view message) { return {code, std::string(message)}; }

  ToolErrorCode code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  /// "Error [CODE]: message"; also the form written to the call history.
  std::string display() const;
  /// The tool result of the failed call: one text item with the display form,
  /// no structured content, isError true.
  nlohmann::ordered_json into_tool_result() &&;

  friend bool operator==(const McpToolError&, const McpToolError&) = default;

 private:
  ToolErrorCode code_;
  std::string message_;
};

namespace errors {

/// The agent's form of an application error. Only the last rule passes database
/// text on, and only redacted.
McpToolError from_app_error(const lib::AppError& error, const RedactionContext& context);

}  // namespace errors

/// The latest application error any port of one tool call failed with; the tools
/// flatten port failures into their own text, and this keeps the structured error
/// beside it. Shared by the recording ports of one call.
class PortErrorRecorder {
 public:
  /// Replaces whatever was recorded before.
  void record(const lib::AppError& error);
  /// Removes and returns the recorded error.
  std::optional<lib::AppError> take();

 private:
  std::mutex mu_;
  std::optional<lib::AppError> error_;
};

/// Runs one port operation for a recording port: a failure with an AppError is
/// copied into the recorder and rethrown unchanged; a success records nothing.
template <class Operation>
decltype(auto) record_port_errors(PortErrorRecorder& recorder, Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const lib::AppError& error) {
    recorder.record(error);
    throw;
  }
}

}  // namespace quorvelin::services::mcp
