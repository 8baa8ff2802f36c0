// Runtime-record transitions of the pool and the publishing of their snapshots.
#include "providers/database/utils/connection_pool.h"

namespace quorvelin::providers {

// The error comes from the caller, not from the record's own message, so a plain state change can
// be published without one. The time stamp is left for emit_status to fill in.
domain::ConnectionStatusSnapshot ConnectionPool::snapshot_of(const ConnectionRuntimeState& rec,
                                                             StatusOrigin origin,
                                                             std::optional<std::string> error) const {
  domain::ConnectionStatusSnapshot s;
  s.connection_id = rec.connection_id;
  s.state = rec.state;
  s.state_version = rec.state_version;
  s.attempt = rec.attempt_count;
  s.lease_expiry = rec.lease_expiry;
  s.origin = origin;
  s.error_message = std::move(error);
  return s;
}

// An id without a record counts as Idle, so callers cannot tell the two apart here.
ConnectionState ConnectionPool::runtime_state(const std::string& id) const {
  auto rec = runtime_.get(id);
  return rec ? rec->state : ConnectionState::Idle;
}

std::optional<ConnectionRuntimeState> ConnectionPool::runtime_info(const std::string& id) const {
  return runtime_.get(id);
}

std::vector<ConnectionRuntimeState> ConnectionPool::list_runtime_info() const {
  std::vector<ConnectionRuntimeState> out;
  for (auto& [id, rec] : runtime_.snapshot()) out.push_back(std::move(rec));
  return out;
}

// Both halves matter: a connection waiting for its reconnect still has its provider but is not
// Connected.
bool ConnectionPool::is_healthy(const std::string& id) const {
  return providers_.contains(id) && runtime_state(id) == ConnectionState::Connected;
}

// Creates the record if there is none. Setting the state it already has leaves version and update
// time alone but still publishes, which mark_connected relies on. The snapshot is built inside the
// upsert, so it matches the record as just written.
void ConnectionPool::set_state(const std::string& id, ConnectionState state, StatusOrigin origin) {
  const UtcTime now = clock_.system_now();
  auto snapshot = runtime_.upsert(
      id, [&] { return ConnectionRuntimeState::make(id, now); },
      [&](ConnectionRuntimeState& rec) {
        if (rec.state != state) {
          rec.state = state;
          ++rec.state_version;
          rec.updated_at = now;
        }
        return snapshot_of(rec, origin, std::nullopt);
      });
  emit_status(std::move(snapshot));
}

void ConnectionPool::record_failure(const std::string& id, std::string message) {
  const UtcTime now = clock_.system_now();
  auto snapshot = runtime_.upsert(
      id, [&] { return ConnectionRuntimeState::make(id, now); },
      [&](ConnectionRuntimeState& rec) {
        rec.mark_error(message, now);
        return snapshot_of(rec, StatusOrigin::System, message);
      });
  emit_status(std::move(snapshot));
}

// Counters and lease are renewed first so that the snapshot published by set_state carries the new
// lease expiry.
void ConnectionPool::mark_connected(const std::string& id) {
  runtime_.update(id, [&](ConnectionRuntimeState& rec) {
    const UtcTime now = clock_.system_now();
    rec.reset_failures(now);
    rec.renew_lease(params_.lease_duration_ms, now);
  });
  set_state(id, ConnectionState::Connected, StatusOrigin::System);
}

// Clears only the retry bookkeeping: the state stays as it is and no status is sent.
void ConnectionPool::reset_retry_state(const std::string& id) {
  runtime_.update(id, [&](ConnectionRuntimeState& rec) {
    rec.retry_count = 0;
    rec.consecutive_failures = 0;
    rec.next_retry_at.reset();
    rec.updated_at = clock_.system_now();
  });
}

void ConnectionPool::emit_status(domain::ConnectionStatusSnapshot snapshot) {
  std::shared_ptr<domain::EventHandle> sink;
  {
    // The lock covers only the copy of the pointer. The copy keeps the sink alive during the send,
    // which runs without the mutex held.
    std::scoped_lock lock(slots_mutex_);
    sink = event_sink_;
  }
  if (!sink) return;  // before start-up sets the sink, snapshots are dropped
  snapshot.ts = clock_.system_now();
  sink->send(domain::AppEvent{domain::AppEvent::ConnectionStatus{std::move(snapshot)}});
}

}  // namespace quorvelin::providers
