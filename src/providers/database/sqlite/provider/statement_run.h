// The run of one statement on the provider's connection, shared by the read, write
// and streamed-read workers: the blocking-pool hand-off, and the protocol a tracked
// run follows in the cancel gate (begin, arm, classify, publish the end, release
// the lock, then report).
//
// Internal to the provider; used on blocking-pool threads.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error/app_error.h"
#include "providers/database/sqlite/provider/cancel_gate.h"
#include "providers/database/sqlite/provider/sqlite_connection.h"
#include "providers/database/sqlite/provider/statement.h"
#include "runtime/runtime.h"

namespace quorvelin::providers::sqlite {

/// Runs `fn` on the blocking pool and waits for it; a failure that is not an
/// AppError becomes QUERY_001 "Query task join error: {}".
template <class F>
auto on_blocking_pool(runtime::Runtime& runtime, F&& fn) -> decltype(fn()) {
  try {
    return runtime.spawn_blocking(std::forward<F>(fn)).get();
  } catch (const lib::AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw lib::AppError(lib::ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what()));
  }
}

/// A stage of a statement failed: the context names the stage.
struct StageFailure {
  std::string_view context;
  sqlite_helpers::SqliteFailure failure;
};

/// The run was stopped before it could finish: a cancel seen when arming, or the
/// receiver of a streamed read went away.
struct RunCancelled {};

/// What a statement body sees while it runs.
struct RunScope {
  sqlite3* db;
  ActiveStatement* active;  ///< null for untracked runs
  /// Statements of a several-statement text that ran to their end; a cancelled
  /// run reports it, since in autocommit those stay applied.
  std::size_t* applied = nullptr;
  /// Marks the prepared statement armed; throws RunCancelled when a cancel came first.
  void arm() const {
    if (active != nullptr && active->arm()) throw RunCancelled{};
  }
};

/// Locks the connection, begins the ticket's statement, runs `body(scope)`, then
/// publishes the outcome and releases the lock before returning or throwing:
/// QUERY_002 "Query cancelled" (naming the statements already applied) for a cancelled run (and for an interrupted tracked
/// one), `code` with "{context}: {text}" for any other failure.
template <class Body>
auto run_statement(SqliteConnection& connection, const CancelTicket* ticket, lib::ErrorCode code, Body&& body)
    -> decltype(body(std::declval<const RunScope&>())) {
  using R = decltype(body(std::declval<const RunScope&>()));
  auto guard = connection.lock();
  std::unique_ptr<ActiveStatement> active;
  if (ticket != nullptr) active = SqliteCancelGate::begin_statement(*ticket, guard->db());
  std::optional<R> result;
  std::optional<lib::AppError> error;
  StatementOutcome outcome = StatementOutcome::Completed;
  std::size_t applied = 0;
  const bool transaction_at_start = sqlite3_get_autocommit(guard->db()) == 0;
  try {
    result.emplace(body(RunScope{guard->db(), active.get(), &applied}));
  } catch (const RunCancelled&) {
    outcome = StatementOutcome::Cancelled;
  } catch (const StageFailure& stage) {
    bool interrupted = stage.failure.interrupted();
    outcome = interrupted ? StatementOutcome::Cancelled : StatementOutcome::Failed;
    if (!interrupted || ticket == nullptr) {
      error.emplace(code, fmt::format("{}: {}", stage.context, stage.failure.text()));
    }
  }
  // A rolled-back transaction took the earlier statements with it.
  if (transaction_at_start && sqlite3_get_autocommit(guard->db()) != 0) applied = 0;
  if (active) {
    active->finish(outcome);
    active.reset();
  }
  guard.reset();
  if (error) throw *error;
  if (outcome == StatementOutcome::Cancelled) throw query_cancelled(applied);
  return std::move(*result);
}

}  // namespace quorvelin::providers::sqlite

namespace quorvelin::providers::sqlite {

/// Runs `fn(db)` on the blocking pool with the connection locked.
template <class F>
auto with_locked_connection(runtime::Runtime& runtime, std::shared_ptr<SqliteConnection> connection, F&& fn)
    -> decltype(fn(std::declval<sqlite3*>())) {
  return on_blocking_pool(runtime, [connection = std::move(connection), &fn] {
    auto guard = connection->lock();
    return fn(guard->db());
  });
}

}  // namespace quorvelin::providers::sqlite
