/*
 * Turns the failure of an agent's tool call into a code and a sentence, and wraps that pair as a
 * tool result. from_app_error picks the pair by testing specific error codes first, then the
 * connection category, and lets what is left through with its message redacted. display joins code
 * and message, and into_tool_result puts that same text in the result. PortErrorRecorder holds a
 * single error under its mutex, so a later failure replaces an earlier one until take empties it.
 */
#include "services/mcp/tool_errors.h"

#include <fmt/format.h>

#include <array>

#include "services/assistant/tools/approved_writer.h"

namespace quorvelin::services::mcp {

namespace {
// Indexed by the enum's numeric value, so the entries must stand in the order of ToolErrorCode:
// Timeout is 6 and finds the seventh text. A code added in the middle needs its text at the same
// place.
constexpr std::array<std::string_view, kToolErrorCodeCount> kTextForms = {
    "UNKNOWN_CONNECTION", "UNSUPPORTED_FOR_ENGINE", "REJECTED",         "NEEDS_APPROVAL",   "TX_ACTIVE",
    "BUSY",               "TIMEOUT",                "INVALID_ARGUMENT", "CONNECTION_FAILED", "QUERY_FAILED",
    "TOOL_FAILED",        "TOO_MANY_PENDING",       "APPROVAL_PENDING", "DENIED",           "APPROVAL_EXPIRED",
    "REVOKED",            "UNKNOWN_APPROVAL",       "ABANDONED",
};
}  // namespace

std::string_view text_form(ToolErrorCode code) {
  auto index = static_cast<std::size_t>(code);
  // A value cast from outside the enum reads as TOOL_FAILED instead of indexing past the table.
  return index < kTextForms.size() ? kTextForms[index] : std::string_view("TOOL_FAILED");
}

std::string McpToolError::display() const { return fmt::format("Error [{}]: {}", text_form(code_), message_); }

nlohmann::ordered_json McpToolError::into_tool_result() && {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["type"] = "text";
  item["text"] = display();
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["content"] = nlohmann::ordered_json::array({std::move(item)});
  result["isError"] = true;
  return result;
}

namespace errors {

McpToolError from_app_error(const lib::AppError& error, const RedactionContext& context) {
  using lib::ErrorCode;
  const std::string& code = error.code();
  if (code == lib::error_code_str(ErrorCode::QUERY_006)) {
    // An approved write's writer knows what the cancel left behind; its two
    // texts are ours, so nothing of the engine's passes here.
    using Writer = assistant::tools::ApprovedWriter;
    // The match is on the writer's whole text, so any other wording falls to the general timeout
    // sentence and the agent no longer learns whether data changed.
    if (error.message() == Writer::kTimedOutNothingApplied) {
      return {ToolErrorCode::Timeout,
              "the write ran past the connection's query timeout and was cancelled; nothing was applied"};
    }
    if (error.message() == Writer::kTimedOutMayHaveApplied) {
      return {ToolErrorCode::Timeout,
              "the write ran past the connection's query timeout and was cancelled; it may have been applied in "
              "part or in full, check the data"};
    }
    return {ToolErrorCode::Timeout, "the statement ran past the connection's query timeout and was stopped"};
  }
  if (code == lib::error_code_str(ErrorCode::QUERY_010)) {
    return {ToolErrorCode::Rejected, "the connection is read-only"};
  }
  if (code == lib::error_code_str(ErrorCode::TX_001)) {
    return {ToolErrorCode::TxActive,
            "a transaction is open on this connection in Quorvelin; commit or roll it back and retry"};
  }
  if (error.category() == lib::ErrorCategory::Connection) {
    return {ToolErrorCode::ConnectionFailed,
            fmt::format("the database could not be reached or refused the login ({})", code)};
  }
  return {ToolErrorCode::QueryFailed, fmt::format("{} ({})", redact(context, error.message()), code)};
}

}  // namespace errors

void PortErrorRecorder::record(const lib::AppError& error) {
  std::scoped_lock lock(mu_);
  error_ = error;
}

std::optional<lib::AppError> PortErrorRecorder::take() {
  std::scoped_lock lock(mu_);
  std::optional<lib::AppError> out = std::move(error_);
  // Moving from an optional leaves it engaged, so without the reset a second take would hand out a
  // moved-from error.
  error_.reset();
  return out;
}

}  // namespace quorvelin::services::mcp
