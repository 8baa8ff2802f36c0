// The read-only runner: statements an outside agent wrote, run with a row limit
// and a time limit. The query id of a deadline read is never registered with the
// tracker; it only names the engine-side statement so that it can be cancelled.
#include <limits>
#include <utility>

#include "domain/connections/uuid.h"
#include "providers/database/utils/pool_store.h"
#include "runtime/first_of.h"
#include "services/database/database_service.h"
#include "services/database/read_only_calls.h"
#include "services/database/read_only_functions.h"

namespace quorvelin::services::database {

using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;

namespace {

// Returns nothing, meaning no deadline, when now plus the timeout would not fit in a nanosecond
// count. It compares with the room left, because adding first would itself overflow. With the
// clock at 10 ns, a timeout of max - 10 still gives a deadline and max - 9 gives none. A zero or
// negative timeout gives a deadline that has already come.
std::optional<runtime::SteadyTime> deadline_for(runtime::SteadyTime now, std::chrono::nanoseconds timeout) {
  using Nanos = std::chrono::nanoseconds;
  const auto since_epoch = std::chrono::duration_cast<Nanos>(now.time_since_epoch());
  if (timeout.count() > 0 && timeout > Nanos::max() - since_epoch) return std::nullopt;
  return now + std::chrono::duration_cast<runtime::SteadyTime::duration>(timeout);
}

// Holds the provider's lock for the whole read. On a verdict of 0 the row limit is passed to the
// paginated read with offset 0; otherwise the statement runs as written and surplus rows are cut
// off afterwards.
QueryResult limited_read(const providers::ProviderHandle& handle, const std::string& statement,
                         const std::string& query_id, std::uint64_t row_limit) {
  auto guard = handle.lock();
  if (guard->auto_limit_verdict(statement) == 0) {
    return guard->execute_read_with_pagination_tracked(query_id, statement, {}, row_limit, 0);
  }
  auto result = guard->execute_read_tracked(query_id, statement, {});
  // A plain cast would wrap where size_t is narrower than 64 bits: with 32 bits, a limit of
  // 4294967296 would become 0.
  const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(row_limit, std::numeric_limits<std::size_t>::max()));
  return QueryResult::truncate_rows(std::move(result), cap);
}

// Until the run has registered its id the engine does not know it yet; once the
// run has ended there is nothing left to stop.
void cancel_until_ended(domain::DetachedCanceller& canceller, const std::string& query_id,
                        const runtime::CancellationToken& ended) {
  while (true) {
    try {
      if (canceller.cancel(query_id).outcome != domain::CancelOutcomeKind::NotTracked) return;
    } catch (const std::exception&) {
      return;
    }
    // Pauses up to 20 ms between tries and gives up once the run has ended, so the loop does not
    // keep polling for an id that is gone.
    if (ended.wait_for(std::chrono::milliseconds(20))) return;
  }
}

}  // namespace

// Gives a name only for a saved connection flagged read-only; the check_read_only_text overloads
// take nothing as "no check needed". Errors other than RES_001 are passed on, so a flag that
// cannot be read stops the statement.
std::optional<std::string> DatabaseService::read_only_connection_name(const std::string& connection_id) const {
  if (!deps_.storage) return std::nullopt;
  std::optional<providers::pool_store::ConnectionRow> row;
  try {
    row = providers::pool_store::load_connection_row(*deps_.storage, connection_id);
  } catch (const AppError& e) {
    // No saved connection, no read-only flag: the writes' own gate answers for it.
    if (e.is(ErrorCode::RES_001)) return std::nullopt;
    throw;
  }
  if (!row->read_only) return std::nullopt;
  return row->name;
}

// Takes the provider's lock itself and releases it on return, which is why the execute methods
// below call it before they lock.
void DatabaseService::check_read_only_text(const std::string& connection_id, const std::string& statement) const {
  const auto name = read_only_connection_name(connection_id);
  if (!name) return;
  auto handle = deps_.pool->get(connection_id);
  auto guard = handle.lock();
  refuse_on_read_only(*name, statement, *guard);
}

void DatabaseService::check_read_only_text(const std::string& connection_id, const std::string& statement,
                                           domain::DatabaseProvider& provider) const {
  if (const auto name = read_only_connection_name(connection_id)) refuse_on_read_only(*name, statement, provider);
}

void DatabaseService::check_read_only_text(const std::string& connection_id, const std::string& statement,
                                           domain::DatabaseProvider& provider, const domain::ParamList& params,
                                           const domain::ParamHints& hints) const {
  if (const auto name = read_only_connection_name(connection_id)) {
    refuse_on_read_only(*name, statement, provider, &params, &hints);
  }
}

// Works in two stages: the text is checked first, and the engine is asked to resolve it only if
// that passes. When resolve_calls gives nothing, the text check alone decides. A refusal is thrown
// as QUERY_010; a plain return means the statement was not refused.
void DatabaseService::refuse_on_read_only(const std::string& name, const std::string& statement,
                                          domain::DatabaseProvider& provider, const domain::ParamList* params,
                                          const domain::ParamHints* hints) const {
  const auto dialect = provider.sql_dialect();
  if (!dialect) return;
  std::optional<std::string> refused;
  if (auto named = read_only::refused_function(statement, *dialect)) {
    refused = read_only::refusal_sentence(*named);
  } else {
    auto resolution = params != nullptr && hints != nullptr ? provider.resolve_calls(statement, *params, *hints)
                                                            : provider.resolve_calls(statement);
    if (resolution) refused = read_only::refused_call(*resolution, *dialect);
  }
  if (refused) throw AppError(ErrorCode::QUERY_010, "Connection '" + name + "' is in read-only mode. " + *refused);
}

// Unlike refuse_on_read_only, this asks only the engine, ignores the connection's read-only flag
// and returns the sentence instead of throwing it.
std::optional<std::string> DatabaseService::refused_server_call(const std::string& statement,
                                                                domain::DatabaseProvider& provider) {
  const auto dialect = provider.sql_dialect();
  if (!dialect) return std::nullopt;
  auto resolution = provider.resolve_calls(statement);
  if (!resolution) return std::nullopt;
  return read_only::refused_call(*resolution, *dialect);
}

std::optional<std::string> DatabaseService::refused_server_call(const std::string& connection_id,
                                                                const std::string& statement) {
  auto handle = deps_.pool->get(connection_id);
  auto guard = handle.lock();
  return refused_server_call(statement, *guard);
}

bool DatabaseService::supports_read_only_execution(const std::string& connection_id) {
  auto handle = deps_.pool->get(connection_id);
  auto guard = handle.lock();
  return guard->supports_read_only_execution();
}

QueryResult DatabaseService::execute_read_only(const std::string& connection_id, const std::string& statement,
                                               std::uint64_t row_limit, std::chrono::nanoseconds timeout,
                                               const std::optional<runtime::CancellationToken>& dropped) {
  check_read_only_text(connection_id, statement);
  auto handle = deps_.pool->get(connection_id);
  if (!dropped) {
    auto guard = handle.lock();
    return guard->execute_read_only(statement, row_limit, timeout);
  }
  // A dropped read is stopped on the session it runs on, by its own id and
  // without the provider's lock (which the read holds): no other statement, no
  // transaction and no other session of the connection is touched.
  const std::string query_id = domain::new_uuid_v4();
  runtime::CancellationToken ended;
  // Cancels `ended` on every way out, exceptions included, so that a cancel_until_ended still
  // polling for this id stops.
  struct Ended {
    runtime::CancellationToken token;
    ~Ended() { token.cancel(); }
  } end{ended};
  runtime::CancelRegistration heard;
  if (auto canceller = deps_.pool->detached_canceller(connection_id)) {
    // The captures are copies where the detached task needs them, since it can outlive this call.
    // Without a detached canceller nothing is registered, and a drop is noticed only by the check
    // before the run.
    heard = dropped->on_cancel([&rt = rt_, canceller, query_id, ended] {
      // Off the hanging-up thread: a kill over another connection takes a round trip.
      rt.spawn_detached([canceller, query_id, ended] { cancel_until_ended(*canceller, query_id, ended); });
    });
  }
  auto guard = handle.lock();
  // The wait for the lock can be long; a drop during it ends here, before the statement is sent.
  if (dropped->is_cancelled()) throw AppError::from_code(ErrorCode::QUERY_002);
  return guard->execute_read_only_tracked(query_id, statement, row_limit, timeout);
}

// Runs the read on a task of its own and races it against the deadline and the drop token, so the
// caller gets an answer even while the read is stuck. The deadline is set after the read-only
// check, so that check is not counted, but the task's wait for the provider's lock is.
QueryResult DatabaseService::execute_read_with_deadline(const std::string& connection_id,
                                                        const std::string& statement, std::uint64_t row_limit,
                                                        std::chrono::nanoseconds timeout,
                                                        const std::optional<runtime::CancellationToken>& dropped) {
  check_read_only_text(connection_id, statement);
  auto handle = deps_.pool->get(connection_id);
  const std::string query_id = domain::new_uuid_v4();
  auto& clock = runtime::Clock::system();
  const auto deadline = deadline_for(clock.steady_now(), timeout);
  if (!deadline && !dropped) return limited_read(handle, statement, query_id, row_limit);

  auto run = rt_.spawn([handle, statement, query_id, row_limit] {
    return limited_read(handle, statement, query_id, row_limit);
  });
  std::size_t first = 0;
  bool was_dropped = false;
  // first_of gives the winner's position in its list: 0 is the run, and the drop token is 2 behind
  // a deadline but 1 without one.
  if (deadline && dropped) {
    first = runtime::first_of({run, runtime::Waitable::deadline(*deadline), *dropped}, clock);
    was_dropped = first == 2;
  } else if (deadline) {
    first = runtime::first_of({run, runtime::Waitable::deadline(*deadline)}, clock);
  } else {
    first = runtime::first_of({run, *dropped}, clock);
    was_dropped = first == 1;
  }
  if (first == 0) return run.get();
  run.abandon();

  // The abandoned read may still hold the provider; a detached canceller reaches
  // the engine without it, the provider's own cancel has to wait for it.
  auto canceller = deps_.pool->detached_canceller(connection_id);
  auto cancel = rt_.spawn([handle, canceller, query_id] {
    try {
      if (canceller) {
        canceller->cancel(query_id);
      } else {
        auto guard = handle.lock();
        guard->cancel_query(query_id);
      }
    } catch (const std::exception&) {
      // The run times out whatever became of the cancellation.
    }
  });
  const std::chrono::milliseconds grace(read_cancel_grace_ms_.load());
  // The cancellation gets only the grace period to finish; the error thrown next depends on what
  // ended the race, not on whether the cancel worked.
  if (runtime::first_of({cancel, runtime::Waitable::timeout(grace)}, clock) != 0) cancel.abandon();
  throw AppError::from_code(was_dropped ? ErrorCode::QUERY_002 : ErrorCode::QUERY_006);
}

}  // namespace quorvelin::services::database
