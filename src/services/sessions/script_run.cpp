// SessionService::run_script: a split, preflighted script run atomically in a
// private session.
#include <utility>

#include "domain/connections/uuid.h"
#include "base/error/app_error.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/query_tracker.h"
#include "runtime/first_of.h"
#include "services/database/database_service.h"
#include "services/sessions/session_service.h"

namespace quorvelin::services::sessions {
namespace {

using lib::AppError;
using lib::ErrorCode;

// Asks whether the provider can cancel a statement on its pinned session. Any failure counts as
// no, which only turns off cancelling in mid-statement.
bool pinned_cancel_supported(providers::ConnectionPool& pool, const std::string& connection_id) {
  try {
    auto handle = pool.get(connection_id);
    return handle.lock()->supports_pinned_cancel();
  } catch (const std::exception&) {
    // The session steps report a real connection problem.
    return false;
  }
}

}  // namespace

// Runs one statement and then publishes progress. A cancellable one runs as a spawned task raced
// against its cancel token; any other runs on the calling thread, and a cancel is then seen only
// between statements.
void SessionService::run_script_statement(const ScriptRun& run, const std::string& session_id,
                                          const std::string& statement, bool cancellable, std::uint64_t index) {
  domain::QueryResult result;
  if (!cancellable) {
    result = execute_query_transactional(session_id, statement, {}, false, std::nullopt);
  } else {
    const std::string query_id = domain::new_uuid_v4();
    auto token = tracker_->register_query(query_id, run.connection_id, std::nullopt, statement);
    auto handle = tracker_->cancel_handle(query_id);
    // From here a cancel aimed at the slot finds this statement's query id.
    tracker_->set_current_operation(*run.slot, query_id);
    // Clears the slot on every way out, exceptions included. It refers to query_id, which is
    // declared earlier and so outlives it.
    struct Clear {
      providers::QueryTracker& tracker;
      providers::CurrentOperationSlot& slot;
      const std::string& id;
      ~Clear() { tracker.clear_current_operation(slot, id); }
    } clear{*tracker_, *run.slot, query_id};
    // The task owns a reference to the service, because after a cancel it may still be running
    // when this method has returned.
    auto self = shared_from_this();
    // The run carries the query id so that the engine's own cancel reaches the
    // statement; otherwise the rollback after a cancel would wait for it to end.
    auto id = std::make_shared<const std::string>(query_id);
    auto task = rt_.spawn([self, session_id, statement, id] {
      return self->run_statement(session_id, statement, {}, false, std::nullopt, id);
    });
    // Index 0 is the task, so another value means that the token fired first.
    if (runtime::first_of({task, token}) != 0) {
      // The task is given up rather than awaited, and the settle step is handed the statement's
      // cancel handle and id.
      task.abandon();
      database_->spawn_cancel_settle(run.connection_id, statement, handle, query_id);
      throw AppError::from_code(ErrorCode::QUERY_002);
    }
    // Rethrows the statement's own error, which ends the script in run_script.
    result = task.get();
  }
  // Without progress cells on_progress is not called either.
  if (!run.progress) return;
  // Rows a statement changed; the rows a SELECT returns (a dump's set_config
  // calls) were not imported.
  if (result.columns.empty()) run.progress->rows_imported += result.total_rows;
  // The index is zero-based, so finishing statement 0 reports 1.
  run.progress->statements_done = index + 1;
  if (run.on_progress) {
    run.on_progress(ImportProgress{run.progress->rows_imported.load(), run.progress->rows_failed.load(),
                                   run.progress->total.load(), index + 1});
  }
}

// Opens a temporary session, runs the setup and then the statements, and commits. On failure it
// rolls back, closes the session and rethrows the first error. With run.transaction off, nothing
// here undoes the statements that have already run.
void SessionService::run_script(const ScriptRun& run) {
  const bool cancellable = run.slot && pinned_cancel_supported(*pool_, run.connection_id);
  const std::string session_id = "import-" + domain::new_uuid_v4();
  // Stands outside the try: if creation fails there is no session to close.
  create(session_id);
  try {
    set_connection(session_id, run.connection_id);
    if (run.transaction) begin_transaction(session_id);
    for (const auto& statement : run.setup) {
      try {
        execute_query_transactional(session_id, statement, {}, false, std::nullopt);
      } catch (AppError& e) {
        // The tag lets the caller tell a setup failure from one in the script itself.
        throw std::move(e.with_context("import_phase", "setup"));
      }
    }
    for (std::uint64_t i = 0; i < run.statements.size(); ++i) {
      // Checked before each statement, so a raised flag lets the current one finish and stops the
      // next.
      if (run.cancel && run.cancel->load(std::memory_order_relaxed)) throw AppError::from_code(ErrorCode::QUERY_002);
      run_script_statement(run, session_id, run.statements[i], cancellable, i);
    }
    // Inside the try, so that a failed commit is followed by a rollback.
    if (run.transaction) commit_transaction(session_id);
  } catch (...) {
    // Rollback and close are tried separately, so that a failed rollback still lets the session be
    // closed. Neither error replaces the original.
    try {
      if (run.transaction) rollback_transaction(session_id);
    } catch (const std::exception&) {
    }
    try {
      close(session_id);
    } catch (const std::exception&) {
    }
    // The inner handlers have ended by now, so this rethrows the error that stopped the run.
    throw;
  }
  // The work is already done, so a failing close must not turn it into an error.
  try {
    close(session_id);
  } catch (const std::exception&) {
  }
}

}  // namespace quorvelin::services::sessions
