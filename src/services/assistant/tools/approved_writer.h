// ApprovedWriter: runs the one write the user approved, exactly as approved,
// under the connection's query time-out. Made by the agent server for one run;
// the assistant never has one. A write that outlives its time-out is
// cancelled, and the error says whether it may have been applied.
#pragma once

#include <chrono>
#include <string>

#include "runtime/clock.h"
#include "services/assistant/tools/sql_ports.h"
#include "services/database/database_service.h"

namespace quorvelin::services::assistant::tools {

class ApprovedWriter final : public ApprovedWritePort {
 public:
  static constexpr std::chrono::seconds kCancelBound{10};
  /// The two messages of a write cancelled at its time-out (QUERY_006).
  static constexpr std::string_view kTimedOutNothingApplied =
      "the write ran past the connection's query timeout and was cancelled. Nothing was applied.";
  static constexpr std::string_view kTimedOutMayHaveApplied =
      "the write ran past the connection's query timeout and was cancelled. It may have been applied in part or in "
      "full.";

  using Target = database::StatementRequest::Target;

  ApprovedWriter(std::string approved_statement, std::chrono::nanoseconds timeout, ToolServices services,
                 runtime::Clock& clock = runtime::Clock::system())
      : approved_(std::move(approved_statement)), timeout_(timeout), services_(std::move(services)), clock_(clock) {}
  /// The write runs on a session of its own that sets `target` first (see
  /// DatabaseService::execute_on_own_session).
  ApprovedWriter(std::string approved_statement, std::chrono::nanoseconds timeout, ToolServices services,
                 Target target, runtime::Clock& clock = runtime::Clock::system())
      : approved_(std::move(approved_statement)),
        timeout_(timeout),
        services_(std::move(services)),
        target_(std::move(target)),
        clock_(clock) {}

  /// VALID_001 for any statement but the approved one, byte for byte.
  WriteResult execute(const std::string& connection_id, const std::string& statement,
                      std::uint32_t limit) const override;
  /// A call dropped while its write runs cancels the write as a time-out does;
  /// the error (QUERY_002) then says whether it may have been applied.
  WriteResult execute_until_dropped(const std::string& connection_id, const std::string& statement,
                                    std::uint32_t limit,
                                    const std::optional<runtime::CancellationToken>& dropped) const override;

  /// Shorter bounds for the cancellation and the grace run (tests).
  void set_cancel_bound(std::chrono::nanoseconds bound) { cancel_bound_ = bound; }

 private:
  std::string approved_;
  std::chrono::nanoseconds timeout_;
  ToolServices services_;
  std::optional<Target> target_;
  runtime::Clock& clock_;
  std::chrono::nanoseconds cancel_bound_ = kCancelBound;
};

}  // namespace quorvelin::services::assistant::tools
