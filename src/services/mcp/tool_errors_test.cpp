/*
 * Pins down what agents read when a tool call fails and how the error recorder behaves. The first
 * tests fix the code texts, the display form and the JSON of a failed result; a table then sends
 * application errors through from_app_error and compares code and sentence. The last test drives
 * PortErrorRecorder through record_port_errors and checks replacing, removal and rethrowing.
 */
#include "services/mcp/tool_errors.h"

#include <gtest/gtest.h>


namespace quorvelin::services::mcp {
namespace {

using lib::AppError;
using lib::ErrorCode;

TEST(ToolErrors, CodesHaveTheirAgentFacingNamesInOrder) {
  // A separate copy of the table: swapping two enum members or two texts shifts an index and fails
  // here, which a size check alone would not catch.
  const std::vector<std::string_view> names = {
      "UNKNOWN_CONNECTION", "UNSUPPORTED_FOR_ENGINE", "REJECTED",          "NEEDS_APPROVAL",
      "TX_ACTIVE",          "BUSY",                   "TIMEOUT",           "INVALID_ARGUMENT",
      "CONNECTION_FAILED",  "QUERY_FAILED",           "TOOL_FAILED",       "TOO_MANY_PENDING",
      "APPROVAL_PENDING",   "DENIED",                 "APPROVAL_EXPIRED",  "REVOKED",
      "UNKNOWN_APPROVAL",   "ABANDONED"};
  // Stops the test on a differing count, since the loop below walks this list and would leave a
  // surplus code untested.
  ASSERT_EQ(names.size(), kToolErrorCodeCount);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(text_form(static_cast<ToolErrorCode>(i)), names[i]);
  static_assert(sizeof(ToolErrorCode) == 1);
}

TEST(ToolErrors, DisplayFormAndToolResult) {
  auto busy = McpToolError::make(ToolErrorCode::Busy, "too many MCP calls are running");
  EXPECT_EQ(busy.display(), "Error [BUSY]: too many MCP calls are running");
  // ordered_json compares objects member by member in order, so this also fixes content before
  // isError and type before text.
  EXPECT_EQ(std::move(busy).into_tool_result(),
            nlohmann::ordered_json::parse(
                R"({"content":[{"type":"text","text":"Error [BUSY]: too many MCP calls are running"}],"isError":true})"));
}

TEST(ToolErrors, ApplicationErrorsMapInOrder) {
  RedactionContext context;
  // The one term to redact; it occurs in several messages below, so a sentence that let it through
  // would show up as a difference.
  context.terms = {"db.internal"};
  struct Case {
    AppError error;
    ToolErrorCode code;
    std::string message;
  };
  // Each row is the input error, the expected code and the whole expected sentence. In the
  // redacted rows a URL goes as one piece, query included, and a path takes the blank before it
  // along, so "bad /etc/qv/conf path" becomes "bad[redacted] path".
  const std::vector<Case> cases = {
      // Fixed texts win over whatever the message says.
      {AppError(ErrorCode::QUERY_006, "timeout at postgres://u:p@db.internal/x"), ToolErrorCode::Timeout,
       "the statement ran past the connection's query timeout and was stopped"},
      // An approved write's outcome, as its writer learned it from the cancel.
      {AppError(ErrorCode::QUERY_006,
                "the write ran past the connection's query timeout and was cancelled. Nothing was applied."),
       ToolErrorCode::Timeout, "the write ran past the connection's query timeout and was cancelled; nothing was applied"},
      {AppError(ErrorCode::QUERY_006,
                "the write ran past the connection's query timeout and was cancelled. It may have been applied in part "
                "or in full."),
       ToolErrorCode::Timeout,
       "the write ran past the connection's query timeout and was cancelled; it may have been applied in part or in "
       "full, check the data"},
      {AppError::from_code(ErrorCode::QUERY_010), ToolErrorCode::Rejected, "the connection is read-only"},
      {AppError::from_code(ErrorCode::TX_001), ToolErrorCode::TxActive,
       "a transaction is open on this connection in Quorvelin; commit or roll it back and retry"},
      // The connection category hides the message, which may name the host.
      {AppError(ErrorCode::CONN_002, "could not reach db.internal:5432 as admin"), ToolErrorCode::ConnectionFailed,
       "the database could not be reached or refused the login (CONN_002)"},
      {AppError::from_code(ErrorCode::SSH_001), ToolErrorCode::ConnectionFailed,
       "the database could not be reached or refused the login (SSH_001)"},
      {AppError::from_code(ErrorCode::IAM_001), ToolErrorCode::ConnectionFailed,
       "the database could not be reached or refused the login (IAM_001)"},
      // Everything else passes the message on, redacted.
      {AppError(ErrorCode::QUERY_001, "relation missing, see https://db.internal/docs?id=7 for more"),
       ToolErrorCode::QueryFailed, "relation missing, see [redacted] for more (QUERY_001)"},
      {AppError(ErrorCode::QUERY_001, "host db.internal refused"), ToolErrorCode::QueryFailed,
       "host [redacted] refused (QUERY_001)"},
      {AppError::uncatalogued("INVALID_CONFIG", "bad /etc/qv/conf path"), ToolErrorCode::QueryFailed,
       "bad[redacted] path (INVALID_CONFIG)"},
  };
  for (const auto& c : cases) {
    auto mapped = errors::from_app_error(c.error, context);
    // Both checks carry on after a failure, and the printed error code tells which row it was.
    EXPECT_EQ(mapped.code(), c.code) << c.error.code();
    EXPECT_EQ(mapped.message(), c.message) << c.error.code();
  }
}

TEST(ToolErrors, TheRecorderKeepsTheLastFailureOfACall) {
  PortErrorRecorder recorder;
  EXPECT_FALSE(recorder.take());
  // Gives back an operation that throws the chosen code when run, not when built, so the throw
  // happens inside record_port_errors.
  auto fail = [](ErrorCode code) { return [code]() -> int { throw AppError(code, "failed"); }; };
  EXPECT_THROW(record_port_errors(recorder, fail(ErrorCode::QUERY_001)), AppError);
  EXPECT_THROW(record_port_errors(recorder, fail(ErrorCode::CONN_002)), AppError);
  // A success afterwards records nothing and returns its answer unchanged.
  EXPECT_EQ(record_port_errors(recorder, [] { return 7; }), 7);
  // QUERY_001 was recorded first and CONN_002 second; the later one is what is left, and the
  // success after them did not clear it.
  auto recorded = recorder.take();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->code(), "CONN_002");
  EXPECT_EQ(recorded->category(), lib::ErrorCategory::Connection);
  EXPECT_FALSE(recorder.take()) << "taking removes it";

  // The error comes out of the wrapper exactly as the port threw it, context included.
  try {
    // with_context adds a pair to the error before it is thrown; finding it again in the caught
    // error and in the recorder shows that neither the rethrow nor the copy drops it.
    record_port_errors(recorder, []() -> int { throw AppError(ErrorCode::QUERY_001, "m").with_context("k", "v"); });
    // Reached only if the wrapper swallowed the error.
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.context_value("k"), "v");
  }
  EXPECT_EQ(recorder.take()->context_value("k"), "v");
}

}  // namespace
}  // namespace quorvelin::services::mcp
