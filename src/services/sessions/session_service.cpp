/*
 * Keeps the session registry and ties each session to a pooled connection and at most one open
 * transaction. A transaction is recorded twice, as the session's state and as the connection's
 * owner in the pool, and begin, end and close keep the two in step. Locks are taken in the order
 * session, connection, provider, registry; the registry lock is held only briefly and no other
 * lock is taken under it. Because of that, methods read a session, wait for the connection lock
 * and then read the session again. Statements go through run_statement, which hands them to the
 * database service.
 */
#include "services/sessions/session_service.h"

#include <utility>

#include "base/error/app_error.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/query_tracker.h"
#include "services/database/database_service.h"
#include "support/log/span.h"

namespace quorvelin::services::sessions {
namespace {

using domain::Session;
using domain::TransactionState;
using lib::AppError;
using lib::ErrorCode;

constexpr std::string_view kTarget = "quorvelin::services::sessions";

}  // namespace

// Throws TX_006 at once if an agent read is in progress on the connection.
void ensure_no_agent_read(providers::ConnectionPool& pool, const std::string& connection_id) {
  // Agent reads hold the gate's read side; taking the write side for an instant
  // tells whether one is in progress without waiting for it.
  auto gate = pool.agent_gate(connection_id);
  // The guard from try_write is a temporary, so the write side is given back as soon as the test
  // is done.
  if (!gate->try_write()) throw AppError::from_code(ErrorCode::TX_006);
}

SessionService::SessionService(std::shared_ptr<providers::ConnectionPool> pool,
                               std::shared_ptr<database::DatabaseService> database,
                               std::shared_ptr<providers::QueryTracker> tracker, runtime::Clock& clock,
                               runtime::Runtime& rt)
    : pool_(std::move(pool)),
      database_(std::move(database)),
      tracker_(std::move(tracker)),
      clock_(clock),
      rt_(rt) {}

// Copies the connection and state out under the read lock. The copy can be out of date once the
// lock is gone, so callers that go on to wait for another lock look again.
std::optional<SessionService::Found> SessionService::find(const std::string& session_id) const {
  auto guard = registry_lock_.read();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return Found{it->second.connection_id, it->second.transaction_state};
}

SessionService::Found SessionService::require(const std::string& session_id) const {
  auto found = find(session_id);
  if (!found) throw AppError::from_code(ErrorCode::SESSION_002);
  return *found;
}

// Records a transaction state and counts as activity, which puts off the idle sweep. Throws
// SESSION_002 if the session is gone.
void SessionService::mark(const std::string& session_id, TransactionState state) {
  const auto now = clock_.system_now();
  auto guard = registry_lock_.write();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
  it->second.transaction_state = state;
  it->second.last_activity = now;
}

Session SessionService::create(const std::string& session_id) {
  support::log::Span span("create", kTarget, {{"session_id", session_id}});
  const auto now = clock_.system_now();
  auto guard = registry_lock_.write();
  // A duplicate id is refused, so an existing session and its transaction state are not
  // overwritten.
  if (sessions_.count(session_id)) throw AppError::from_code(ErrorCode::SESSION_001);
  // Creation and last activity start from the same instant. The session is not yet bound to a
  // connection.
  Session session{session_id, std::nullopt, TransactionState::Idle, now, now};
  sessions_.emplace(session_id, session);
  return session;
}

// Binds the session to a connection. Moving away from a connection on which this session still
// owns a transaction is refused with TX_001; binding to the same connection again skips that
// check.
void SessionService::set_connection(const std::string& session_id, const std::string& connection_id) {
  support::log::Span span("set_connection", kTarget, {{"session_id", session_id}, {"connection_id", connection_id}});
  auto session_lock = pool_->session_lock(session_id);
  auto session_guard = session_lock->lock();
  const auto old = require(session_id).connection_id;
  // The handle is not kept; the call is there to throw when the new connection has no live
  // provider.
  pool_->get(connection_id);

  // Declared before the guard, so the guard is released first, while the lock object still exists.
  std::shared_ptr<providers::ConnectionPool::Lock> old_lock;
  std::optional<runtime::Mutex::Guard> old_guard;
  if (old && *old != connection_id) {
    // Held to the end of the method, so no transaction can begin on the old connection between the
    // owner check and the rebinding.
    old_lock = pool_->connection_op_lock(*old);
    old_guard.emplace(old_lock->lock());
    auto owner = pool_->transaction_owner(*old);
    // An owner recorded for a connection that is no longer in the pool does not stop the move.
    if (owner && *owner == session_id && pool_->pooled_provider(*old)) {
      throw AppError::from_code(ErrorCode::TX_001);
    }
  }
  const auto now = clock_.system_now();
  auto guard = registry_lock_.write();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
  it->second.bind_connection(connection_id, now);
}

void SessionService::touch(const std::string& session_id) {
  const auto now = clock_.system_now();
  auto guard = registry_lock_.write();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
  it->second.last_activity = now;
}

// Ends the session's open transaction, if it has one, and removes the session. The caller must
// hold the session's lock. Returns false when the session was already gone, and with no connection
// it only erases the entry.
bool SessionService::close_locked(const std::string& session_id, const std::optional<std::string>& connection_id) {
  std::shared_ptr<providers::ConnectionPool::Lock> conn_lock;
  std::optional<runtime::Mutex::Guard> conn_guard;
  if (connection_id) {
    conn_lock = pool_->connection_op_lock(*connection_id);
    conn_guard.emplace(conn_lock->lock());
    // The state is read under the connection lock, since it may have changed while this call
    // waited.
    auto now = find(session_id);
    const bool active = now && now->state == TransactionState::Active;
    auto owner = pool_->transaction_owner(*connection_id);
    // Both records must agree. A session marked Active whose connection now belongs to another
    // owner must not roll back that owner's work.
    if (active && owner && *owner == session_id) {
      bool rolled_back = false;
      try {
        auto handle = pool_->get(*connection_id);
        auto provider = handle.lock();
        // The false argument asks for a rollback, not a commit.
        database_->end_transaction_tracked(*provider, false, *connection_id);
        rolled_back = true;
      } catch (const std::exception&) {
      }
      if (!rolled_back) {
        try {
          // If the rollback failed, the server may still have the transaction open. The connection
          // is dropped, so that no later user inherits it. The provider lock was already released
          // when the try block ended.
          pool_->remove_and_disconnect(*connection_id);
        } catch (const std::exception&) {
          // The connection is gone from the pool either way.
        }
      }
      // Cleared after a rollback and after a disconnect alike, since neither leaves this session a
      // transaction.
      pool_->clear_transaction_owner(*connection_id);
    }
  }
  // Erased last, so the session stays visible until its transaction has been dealt with.
  auto guard = registry_lock_.write();
  return sessions_.erase(session_id) > 0;
}

void SessionService::close(const std::string& session_id) {
  support::log::Span span("close", kTarget, {{"session_id", session_id}});
  auto session_lock = pool_->session_lock(session_id);
  auto session_guard = session_lock->lock();
  const auto found = require(session_id);
  // The session's queries are told to cancel before close_locked starts waiting for the connection
  // lock.
  tracker_->cancel_session(session_id);
  if (!close_locked(session_id, found.connection_id)) throw AppError::from_code(ErrorCode::SESSION_002);
}

// Closes sessions idle beyond the threshold and returns how many were removed. Candidates are
// collected first and closed one by one afterwards.
std::uint32_t SessionService::cleanup_inactive(std::int64_t threshold_seconds) {
  support::log::Span span("cleanup_inactive", kTarget, {{"threshold_seconds", threshold_seconds}});
  // A copied list, because close_locked takes the registry lock for writing and would block on a
  // read lock held by this same call.
  std::vector<std::pair<std::string, std::optional<std::string>>> idle;
  {
    const auto now = clock_.system_now();
    auto guard = registry_lock_.read();
    for (const auto& [id, session] : sessions_) {
      if (session.is_inactive(threshold_seconds, now)) idle.emplace_back(id, session.connection_id);
    }
  }
  // All cancels go out before the first close, so that waiting on one session does not delay the
  // cancel of the next.
  for (const auto& item : idle) tracker_->cancel_session(item.first);
  std::uint32_t removed = 0;
  for (const auto& [id, connection] : idle) {
    try {
      auto session_lock = pool_->session_lock(id);
      auto session_guard = session_lock->lock();
      // A session that somebody else closed in the meantime is not counted.
      if (close_locked(id, connection)) ++removed;
    } catch (const std::exception&) {
      // One session's failure never stops the sweep.
    }
  }
  span.record("removed", removed);
  return removed;
}

// Returns a copy, so later changes to the session do not show in it. An unknown id gives nullopt,
// not an error.
std::optional<Session> SessionService::get(const std::string& session_id) const {
  support::log::Span span("get", kTarget, {{"session_id", session_id}});
  std::optional<Session> out;
  {
    auto guard = registry_lock_.read();
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) out = it->second;
  }
  span.record("found", out.has_value());
  return out;
}

std::vector<Session> SessionService::list() const {
  support::log::Span span("list", kTarget);
  std::vector<Session> out;
  {
    auto guard = registry_lock_.read();
    out.reserve(sessions_.size());
    for (const auto& entry : sessions_) out.push_back(entry.second);
  }
  span.record("count", out.size());
  return out;
}

// Gives nullopt both for an unknown session and for one that has no connection yet.
std::optional<std::string> SessionService::get_connection(const std::string& session_id) const {
  auto found = find(session_id);
  return found ? found->connection_id : std::nullopt;
}

// True only if the session is marked Active and the pool still names it as the connection's owner.
bool SessionService::is_in_transaction(const std::string& session_id) const {
  auto found = find(session_id);
  if (!found || found->state != TransactionState::Active || !found->connection_id) return false;
  // A disconnect (or a reconnect since) ended the transaction on the server, whatever was recorded.
  const auto owner = pool_->transaction_owner(*found->connection_id);
  return owner && *owner == session_id;
}

// Starts a transaction for the session on its connection. It refuses while the provider already
// has one open, whoever began it, and while an agent read is running.
void SessionService::begin_transaction(const std::string& session_id) {
  support::log::Span span("begin_transaction", kTarget, {{"session_id", session_id}});
  auto session_lock = pool_->session_lock(session_id);
  auto session_guard = session_lock->lock();
  const auto found = require(session_id);
  if (!found.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
  const std::string connection_id = *found.connection_id;

  // Serialises begin, end and close on one connection, even when they come from different
  // sessions.
  auto conn_lock = pool_->connection_op_lock(connection_id);
  auto conn_guard = conn_lock->lock();
  auto again = find(session_id);
  // The binding was read before the wait for the connection lock; a session that was closed or
  // moved since then must not go on.
  if (!again || again->connection_id != connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
  ensure_no_agent_read(*pool_, connection_id);

  auto handle = pool_->get(connection_id);
  auto provider = handle.lock();
  // The provider's own answer decides here, not the recorded state.
  if (provider->is_in_transaction()) throw AppError::from_code(ErrorCode::TX_001);
  {
    // The provider has just said no transaction is open: every recorded one is stale.
    const auto now = clock_.system_now();
    auto guard = registry_lock_.write();
    // Example: sessions a and b share a connection, a is still marked Active, but the server lost
    // its transaction. When b begins, a becomes RolledBack, so a later commit by a fails with
    // TX_005 at the state check.
    for (auto& [id, session] : sessions_) {
      if (session.connection_id == connection_id && session.transaction_state == TransactionState::Active) {
        session.transaction_state = TransactionState::RolledBack;
        session.last_activity = now;
      }
    }
  }
  // Cleared before the begin, so if that throws no old owner is left behind.
  pool_->clear_transaction_owner(connection_id);
  database_->with_tx_tracking(*provider, connection_id, [](domain::DatabaseProvider& p) { p.begin_transaction(); });
  // Set only after the begin succeeded. is_in_transaction needs both this owner and the Active
  // mark below.
  pool_->set_transaction_owner(connection_id, session_id);
  mark(session_id, TransactionState::Active);
}

void SessionService::commit_transaction(const std::string& session_id) {
  support::log::Span span("commit_transaction", kTarget, {{"session_id", session_id}});
  end_transaction(session_id, true);
}

void SessionService::rollback_transaction(const std::string& session_id) {
  support::log::Span span("rollback_transaction", kTarget, {{"session_id", session_id}});
  end_transaction(session_id, false);
}

// Commits or rolls back the session's transaction. It has to be marked Active, open at the
// provider and owned by this session; if one of these does not hold, the call throws TX_005 and
// ends nothing.
void SessionService::end_transaction(const std::string& session_id, bool commit) {
  auto session_lock = pool_->session_lock(session_id);
  auto session_guard = session_lock->lock();
  const auto found = require(session_id);
  // Covers a session that never began a transaction and one that already ended it.
  if (found.state != TransactionState::Active) throw AppError::from_code(ErrorCode::TX_005);
  if (!found.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
  const std::string connection_id = *found.connection_id;

  auto conn_lock = pool_->connection_op_lock(connection_id);
  auto conn_guard = conn_lock->lock();
  auto again = find(session_id);
  if (!again || again->connection_id != connection_id) throw AppError::from_code(ErrorCode::SESSION_003);

  auto handle = pool_->get(connection_id);
  auto provider = handle.lock();
  // The transaction has already ended on the server. The records are corrected to match, and the
  // caller still gets an error, because a requested commit did not happen.
  if (!provider->is_in_transaction()) {
    provider.unlock();
    pool_->clear_transaction_owner(connection_id);
    mark(session_id, TransactionState::RolledBack);
    throw AppError::from_code(ErrorCode::TX_005);
  }
  auto owner = pool_->transaction_owner(connection_id);
  // The open transaction belongs to another owner. Only this session's mark is corrected; the
  // owner record stays, unlike in the branch above.
  if (!owner || *owner != session_id) {
    provider.unlock();
    mark(session_id, TransactionState::RolledBack);
    throw AppError::from_code(ErrorCode::TX_005);
  }
  // If this throws, the lines below do not run and the session stays Active with its owner, so a
  // rollback after a failed commit still passes the checks above.
  database_->end_transaction_tracked(*provider, commit, connection_id);
  // The provider is needed no longer, so its lock is not held during the bookkeeping.
  provider.unlock();
  pool_->clear_transaction_owner(connection_id);
  mark(session_id, commit ? TransactionState::Committed : TransactionState::RolledBack);
}

// Shared path for statements run in a session: resolves the connection, checks the read-only rule,
// builds the request and executes it. It takes neither the session nor the connection lock itself.
domain::QueryResult SessionService::run_statement(const std::string& session_id, const std::string& statement,
                                                  std::vector<domain::QueryParamInput> params, bool save_to_history,
                                                  std::optional<std::string> tab_id, domain::SharedText query_id) {
  const auto found = require(session_id);
  if (!found.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
  // Checked before the request is built, so a refused statement does not reach execute_statement.
  database_->check_read_only_text(*found.connection_id, statement);
  database::StatementRequest request;
  request.connection_id = *found.connection_id;
  request.statement = statement;
  request.options.params = std::move(params);
  request.options.tab_id = std::move(tab_id);
  // Passes the session's id along, so the database service knows which session the statement
  // belongs to.
  request.options.session_id = std::make_shared<const std::string>(session_id);
  request.options.save_to_history = save_to_history;
  request.options.user_authored = true;
  // Set when the caller tracks the statement itself, as a cancellable script run does; the two
  // public execute methods pass none.
  request.options.query_id = std::move(query_id);
  auto result = database_->execute_statement(request);
  // Reached only after success; a statement that throws leaves the last activity as it was.
  touch(session_id);
  return result;
}

domain::QueryResult SessionService::execute_query(const std::string& session_id, const std::string& statement,
                                                  std::vector<domain::QueryParamInput> params, bool save_to_history,
                                                  std::optional<std::string> tab_id) {
  support::log::Span span("execute_query", kTarget,
                          {{"save_to_history", save_to_history}, {"tab_id", tab_id.value_or("")},
                           {"session_id", session_id}});
  auto result = run_statement(session_id, statement, std::move(params), save_to_history, std::move(tab_id));
  span.record("rows", result.rows.size());
  return result;
}

// Runs the same path as execute_query and differs only in the span it logs. It does not check that
// a transaction is open, and run_script also calls it when run.transaction is off.
domain::QueryResult SessionService::execute_query_transactional(const std::string& session_id,
                                                                const std::string& statement,
                                                                std::vector<domain::QueryParamInput> params,
                                                                bool save_to_history,
                                                                std::optional<std::string> tab_id) {
  support::log::Span span("execute_query_transactional", kTarget,
                          {{"save_to_history", save_to_history}, {"tab_id", tab_id.value_or("")},
                           {"session_id", session_id}});
  auto result = run_statement(session_id, statement, std::move(params), save_to_history, std::move(tab_id));
  span.record("rows", result.rows.size());
  return result;
}

}  // namespace quorvelin::services::sessions
