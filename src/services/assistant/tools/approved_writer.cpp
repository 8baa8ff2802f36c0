/*
 * Runs one approved statement as a tracked background task and waits for its end, the time-out or
 * the caller's drop, whichever is first. If the task has not finished by then, it is cancelled
 * through the query tracker by its id, and both the cancel and the task get a short shared grace.
 * What is known afterwards decides between a normal result and an error that says whether the
 * write may have been applied.
 */
#include "services/assistant/tools/approved_writer.h"

#include "base/error/app_error.h"
#include "domain/connections/uuid.h"
#include "providers/database/utils/query_tracker.h"
#include "runtime/first_of.h"
#include "services/database/database_service.h"

namespace quorvelin::services::assistant::tools {

using lib::AppError;
using lib::ErrorCode;

namespace {

// The count is taken before the rows are cut, since the cut moves the result away: 500 rows under
// a limit of 100 return 100 rows and an affected count of 500.
WriteResult finished(domain::QueryResult result, std::uint32_t limit) {
  // A statement that returns rows counts them; others report the engine's count.
  const std::uint64_t affected = result.rows.size() > 0 ? result.rows.size() : result.total_rows;
  auto cut = domain::QueryResult::truncate_rows(std::move(result), limit);
  return WriteResult{to_statement_rows(cut, std::nullopt), affected};
}

}  // namespace

WriteResult ApprovedWriter::execute(const std::string& connection_id, const std::string& statement,
                                    std::uint32_t limit) const {
  return execute_until_dropped(connection_id, statement, limit, std::nullopt);
}

WriteResult ApprovedWriter::execute_until_dropped(const std::string& connection_id, const std::string& statement,
                                                  std::uint32_t limit,
                                                  const std::optional<runtime::CancellationToken>& dropped) const {
  if (statement != approved_) {
    throw AppError(ErrorCode::VALID_001, "only the statement the user approved can run");
  }
  // Nothing has been sent at this point, so this error carries no note on what was applied.
  if (dropped && dropped->is_cancelled()) throw AppError::from_code(ErrorCode::QUERY_002);
  auto database = services_.database;
  database::StatementRequest request;
  request.connection_id = connection_id;
  request.statement = statement;
  if (target_) {
    request.own_session = *target_;
    // Each run gets a fresh flag. A flag kept in target_ would be shared by all calls and could
    // report an earlier run's rollback.
    request.own_session->rolled_back = std::make_shared<std::atomic<bool>>(false);
  }
  const auto rolled_back = request.own_session ? request.own_session->rolled_back : nullptr;
  const std::string query_id = domain::new_uuid_v4();
  request.options.query_id = std::make_shared<const std::string>(query_id);
  // The run stays awaited past its cancel, so a write that still ends in the
  // grace below reports what it did.
  struct GiveUp {
    runtime::CancellationToken token;
    // Cancelling in the destructor ends the extended wait on every way out, by return or by throw.
    ~GiveUp() { token.cancel(); }
  } give_up;
  request.await_after_cancel = give_up.token;

  // The task holds its own copies of the service pointer and the request, so it can outlive this
  // call once abandoned.
  auto run = database->runtime().spawn([database, request] { return database->execute_tracked(request); });
  bool was_dropped = false;
  if (dropped) {
    const auto first = runtime::first_of({run, runtime::Waitable::timeout(timeout_), *dropped}, clock_);
    // The number is the position in the list above: 0 is the run, 1 the time-out, 2 the drop.
    was_dropped = first == 2;
  } else {
    runtime::first_of({run, runtime::Waitable::timeout(timeout_)}, clock_);
  }
  // Asks the task itself rather than the index, so a write that ended just as the time-out fired
  // still returns its result.
  if (run.is_finished()) return finished(run.get(), limit);

  auto tracker = services_.tracker;
  auto cancel = database->runtime().spawn([tracker, query_id] { return tracker->cancel(query_id); });
  // Both waits share one deadline, so with the default bound the grace is ten seconds in total,
  // not ten for each.
  const auto bound_end = clock_.steady_now() + std::chrono::duration_cast<runtime::SteadyTime::duration>(cancel_bound_);
  const bool cancel_done = runtime::first_of({cancel, runtime::Waitable::deadline(bound_end)}, clock_) == 0;
  const bool run_done = runtime::first_of({run, runtime::Waitable::deadline(bound_end)}, clock_) == 0;

  // Starts from the cautious answer: a cancel that did not finish in time proves nothing about the
  // write.
  bool may_have_applied = !cancel_done;
  if (cancel_done) {
    try {
      const auto outcome = cancel.get();
      may_have_applied = outcome.partial_execution_possible ||
                         outcome.outcome == domain::CancelOutcomeKind::NotTracked;
    } catch (const std::exception&) {
      may_have_applied = true;
    }
  } else {
    cancel.abandon();
  }
  auto timed_out = [&] {
    // A write whose own transaction was rolled back applied nothing, whatever
    // the cancel could confirm.
    if (rolled_back && rolled_back->load()) may_have_applied = false;
    const char* applied = may_have_applied ? " It may have been applied in part or in full." : " Nothing was applied.";
    if (was_dropped) {
      return AppError(ErrorCode::QUERY_002, std::string("the call was dropped and its write was cancelled.") + applied);
    }
    return AppError(ErrorCode::QUERY_006,
                    std::string(may_have_applied ? kTimedOutMayHaveApplied : kTimedOutNothingApplied));
  };
  if (!run_done) {
    run.abandon();
    throw timed_out();
  }
  try {
    return finished(run.get(), limit);
  } catch (const AppError& e) {
    // QUERY_002 from the run means the cancel reached it, so it is reported as the time-out or
    // drop that caused it. Other errors are the write's own and pass unchanged.
    if (e.is(ErrorCode::QUERY_002)) throw timed_out();
    throw;
  }
}

}  // namespace quorvelin::services::assistant::tools
