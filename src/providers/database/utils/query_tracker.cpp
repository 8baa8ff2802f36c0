/*
 * Keeps a map from query id to two cancellation tokens and drives a cancel through three steps:
 * the requested token, the engine, then the abort token. Marking happens under the registry lock,
 * while the engine step works on copied ids and tokens with that lock released, so other
 * operations can register or end meanwhile. Cancelling never removes an entry; unregister does.
 * Single, session and current-operation cancels share the same engine step, which reaches the
 * engine through the linked pool.
 */
#include "providers/database/utils/query_tracker.h"

#include <spdlog/spdlog.h>

#include "providers/database/utils/connection_pool.h"

namespace quorvelin::providers {

using domain::CancelOutcome;
using domain::CancelOutcomeKind;

QueryTracker::QueryTracker(runtime::Runtime& rt, runtime::Clock& clock) : rt_(rt), clock_(clock) {}

void QueryTracker::set_pool(std::shared_ptr<ConnectionPool> pool) {
  std::scoped_lock lock(pool_mutex_);
  if (!pool_) pool_ = std::move(pool);
}

// Hands out a shared owner, so the pool stays alive for the caller after the mutex is released.
std::shared_ptr<ConnectionPool> QueryTracker::pool() const {
  std::scoped_lock lock(pool_mutex_);
  return pool_;
}

std::string QueryTracker::target_of(const std::string& connection_id) const {
  auto p = pool();
  return p ? p->log_target(connection_id) : std::string();
}

runtime::CancellationToken QueryTracker::register_query(const std::string& query_id,
                                                        const std::string& connection_id,
                                                        std::optional<std::string> session_id,
                                                        std::string_view statement) {
  TrackedQuery fresh;
  fresh.query_id = query_id;
  fresh.connection_id = connection_id;
  fresh.session_id = std::move(session_id);
  fresh.started_at = clock_.system_now();
  spdlog::debug("db_op register connection_id={} target={} query_len={}", connection_id, target_of(connection_id),
                statement.size());

  auto guard = registry_lock_.write();
  auto it = registry_.find(query_id);
  // A live entry is joined: it keeps its first start time and session, and the new values are
  // dropped. One already marked for cancel is replaced below, so a rerun under the same id does
  // not start out cancelled.
  if (it != registry_.end() && !it->second.cancel_requested) return it->second.requested_token;
  // Copied before the move below empties fresh.
  runtime::CancellationToken token = fresh.requested_token;
  registry_.insert_or_assign(query_id, std::move(fresh));
  return token;
}

std::optional<runtime::CancellationToken> QueryTracker::cancel_handle(const std::string& query_id) const {
  auto guard = registry_lock_.read();
  auto it = registry_.find(query_id);
  if (it == registry_.end()) return std::nullopt;
  // Gives the abort token, which fires after the engine step, not the requested token that
  // register_query returns.
  return it->second.abort_token;
}

std::optional<TrackedQuery> QueryTracker::entry(const std::string& query_id) const {
  auto guard = registry_lock_.read();
  auto it = registry_.find(query_id);
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

void QueryTracker::unregister(const std::string& query_id) {
  auto guard = registry_lock_.write();
  auto it = registry_.find(query_id);
  if (it == registry_.end()) return;
  // Copied because erase destroys the entry it lives in, and the trace record still needs it.
  const std::string connection_id = it->second.connection_id;
  registry_.erase(it);
  spdlog::debug("db_op unregister connection_id={} target={}", connection_id, target_of(connection_id));
}

void QueryTracker::spawn_unregister(const std::string& query_id) {
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr owns the tracker.
  rt_.spawn_detached([self = shared_from_this(), query_id] { self->unregister(query_id); });
}

domain::CancelOutcome QueryTracker::cancel(const std::string& query_id) {
  std::string connection_id;
  runtime::CancellationToken abort;
  {
    auto guard = registry_lock_.write();
    auto it = registry_.find(query_id);
    // Only the entry's presence is checked, so cancelling an id twice asks the engine twice.
    if (it == registry_.end()) return CancelOutcome::not_tracked();
    it->second.cancel_requested = true;
    it->second.requested_token.cancel();
    connection_id = it->second.connection_id;
    // The owner may unregister during the engine step, so the token is copied while the entry is
    // known to exist.
    abort = it->second.abort_token;
  }
  ProviderCancelAnswer answer = cancel_on_provider(query_id, connection_id);
  abort.cancel();
  switch (answer.kind) {
    case ProviderCancelAnswer::Kind::NoPool: return CancelOutcome::requested();
    case ProviderCancelAnswer::Kind::Failed: return CancelOutcome::unconfirmed();
    case ProviderCancelAnswer::Kind::Answered:
      // The engine does not know the id but the tracker did, and its token has been cancelled, so
      // the answer is requested rather than not tracked.
      if (answer.outcome.outcome == CancelOutcomeKind::NotTracked) return CancelOutcome::requested();
      return answer.outcome;
  }
  return CancelOutcome::unconfirmed();
}

ProviderCancelAnswer QueryTracker::cancel_on_provider(const std::string& query_id,
                                                      const std::string& connection_id) {
  auto p = pool();
  if (!p) return {ProviderCancelAnswer::Kind::NoPool, {}};
  try {
    // Tried first because it needs no provider lock and can therefore answer while a statement is
    // running.
    if (auto canceller = p->detached_canceller(connection_id)) {
      return {ProviderCancelAnswer::Kind::Answered, canceller->cancel(query_id)};
    }
    ProviderHandle handle = p->get(connection_id);
    // The temporary guard lasts to the end of the full expression, so the lock is held throughout
    // cancel_query. Taking it waits for the provider call in progress to finish.
    return {ProviderCancelAnswer::Kind::Answered, handle.lock()->cancel_query(query_id)};
  } catch (const lib::AppError& e) {
    spdlog::debug("db_op cancel failed connection_id={}: {}", connection_id, e.to_string());
    return {ProviderCancelAnswer::Kind::Failed, CancelOutcome::unconfirmed()};
  }
}

std::vector<CancelTarget> QueryTracker::cancel_many(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<CancelTarget> marked;
  auto guard = registry_lock_.write();
  for (const auto& [query_id, connection_id] : items) {
    auto it = registry_.find(query_id);
    // Also handles repeats within items: for {a, a} the first marks the entry and the second is
    // skipped.
    if (it == registry_.end() || it->second.cancel_requested) continue;
    it->second.cancel_requested = true;
    it->second.requested_token.cancel();
    marked.push_back({query_id, connection_id, it->second.abort_token});
  }
  return marked;
}

std::size_t QueryTracker::cancel_session(const std::string& session_id) {
  std::vector<std::pair<std::string, std::string>> items;
  {
    // Read lock in its own scope: cancel_many takes the same lock for writing and would otherwise
    // wait on this one forever.
    auto guard = registry_lock_.read();
    for (const auto& [id, q] : registry_) {
      if (q.session_id == session_id) items.emplace_back(id, q.connection_id);
    }
  }
  if (items.empty()) return 0;
  auto marked = cancel_many(items);
  // The requested tokens of the whole session are already cancelled here; engine steps follow one
  // at a time, and their answers are not reported. Entries that ended since the scan are not in
  // marked.
  for (const auto& target : marked) {
    cancel_on_provider(target.query_id, target.connection_id);
    target.abort_token.cancel();
  }
  return marked.size();
}

std::vector<std::pair<std::string, std::string>> QueryTracker::expired(std::chrono::nanoseconds max_age) const {
  const domain::UtcTime cutoff =
      clock_.system_now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(max_age);
  std::vector<std::pair<std::string, std::string>> out;
  auto guard = registry_lock_.read();
  for (const auto& [id, q] : registry_) {
    // Strictly older: with a limit of 300 s, an entry started at 0 is not due at 300 s but is at
    // 300.001 s.
    if (q.started_at < cutoff && !q.cancel_requested) out.emplace_back(id, q.connection_id);
  }
  return out;
}

std::vector<std::string> QueryTracker::active_ids() const {
  std::vector<std::string> out;
  auto guard = registry_lock_.read();
  out.reserve(registry_.size());
  for (const auto& [id, q] : registry_) out.push_back(id);
  return out;
}

void QueryTracker::set_current_operation(CurrentOperationSlot& slot, const std::string& query_id) {
  auto guard = slot.mutex.lock();
  slot.query_id = query_id;
}

void QueryTracker::clear_current_operation(CurrentOperationSlot& slot, const std::string& query_id) {
  {
    auto guard = slot.mutex.lock();
    // The slot may already name another operation; clearing "other" while it holds "imp" leaves
    // "imp" in place. The id is unregistered either way.
    if (slot.query_id == query_id) slot.query_id.reset();
  }
  unregister(query_id);
}

std::optional<domain::CancelOutcome> QueryTracker::cancel_current(CurrentOperationSlot& slot) {
  std::optional<std::string> query_id;
  {
    auto guard = slot.mutex.lock();
    query_id = slot.query_id;
  }
  // Not held across the cancel, so the operation can clear the slot meanwhile.
  if (!query_id) return std::nullopt;
  return cancel(*query_id);
}

}  // namespace quorvelin::providers
