// The pool's heartbeat, scheduled reconnects and the marking of lost connections.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "providers/database/utils/connection_pool.h"
#include "runtime/ticker.h"

namespace quorvelin::providers {

using lib::AppError;


// The provider lock is taken here on the calling side, before the task starts, so time spent
// waiting for it does not count towards `limit`. Failures from the ping come back as text in the
// outcome.
PingOutcome ConnectionPool::ping_with_limit(const ProviderHandle& handle, std::chrono::milliseconds limit) {
  // The ping runs as its own task carrying the provider lock; when it overruns it
  // is given up, and the lock goes with it until the ping really returns.
  auto task = rt_.spawn([guard = handle.lock()]() mutable {
    PingOutcome outcome;
    try {
      outcome.ok = guard->ping();
      if (!outcome.ok) outcome.failure = "Ping returned false";
    } catch (const AppError& e) {
      outcome.failure = fmt::format("Ping failed: {}", e.to_string());
    } catch (const std::exception& e) {
      outcome.failure = fmt::format("Ping failed: {}", e.what());
    }
    // Releasing the lock before returning means whoever receives the outcome can lock the provider
    // at once, without waiting for the finished task's captures to be destroyed.
    guard.unlock();
    return outcome;
  });
  if (!task.wait_for(limit)) {
    task.abandon();
    return PingOutcome{false, "Ping timeout (10s)"};
  }
  return task.get();
}

// The delay is initial delay times multiplier to the power of retry_count, cut at the maximum.
// With 1000 ms, 2 and 30000 ms, retry 0 gives 1000, retry 4 gives 16000, and retry 5 would give
// 32000 but gives 30000. A power that overflows to infinity also ends at the cap.
std::uint64_t ConnectionPool::reconnect_delay_ms(std::uint32_t retry_count) const {
  const double raw = static_cast<double>(params_.initial_delay_ms) * std::pow(params_.backoff_multiplier,
                                                                              static_cast<int>(retry_count));
  const double capped = std::min(static_cast<double>(params_.max_delay_ms), raw);
  if (!(capped > 0)) return 0;
  // Converting a double beyond the integer's range is undefined, so such a cap is answered before
  // the cast.
  if (capped >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(capped);
}

void ConnectionPool::health_check_all(const runtime::CancellationToken& stop) {
  runtime::Ticker ticker(std::chrono::seconds(params_.heartbeat_interval_secs), clock_);
  if (!ticker.tick(stop)) return;  // the first tick fires at once and does no work
  while (ticker.tick(stop)) health_check_pass();
}

// Reconnecting connections are left out because a scheduled task already handles them; those in
// Error are pinged so that a server that comes back is noticed.
void ConnectionPool::health_check_pass() {
  std::vector<HeartbeatItem> items;
  for (auto& [id, entry] : providers_.snapshot()) {
    auto rec = runtime_.get(id);
    if (!rec) continue;
    if (rec->state != ConnectionState::Connected && rec->state != ConnectionState::Error) continue;
    items.push_back(HeartbeatItem{id, entry.handle, rec->state});
  }
  std::vector<runtime::JoinHandle<bool>> checks;
  checks.reserve(items.size());
  for (const auto& item : items) {
    checks.push_back(rt_.spawn([this, item] { return health_check_connection(item, params_.ping_timeout); }));
  }
  // Waiting for the whole batch keeps passes from overlapping and keeps `this` valid for the
  // tasks, which hold it as a plain pointer.
  for (auto& check : checks) check.wait();
}

bool ConnectionPool::health_check_connection(const HeartbeatItem& item, std::chrono::milliseconds ping_limit) {
  const std::string& id = item.connection_id;
  PingOutcome outcome = ping_with_limit(item.handle, ping_limit);
  if (outcome.ok) {
    // This update already sets Connected and raises the version, so the set_state inside
    // mark_connected finds nothing to change and only publishes.
    runtime_.update(id, [&](ConnectionRuntimeState& rec) {
      const UtcTime now = clock_.system_now();
      rec.last_ping = now;
      rec.consecutive_failures = 0;
      if (rec.state != ConnectionState::Connected) {
        rec.state = ConnectionState::Connected;
        ++rec.state_version;
      }
      rec.updated_at = now;
    });
    // The state collected before the ping decides, since the record itself no longer says Error
    // here.
    if (item.collected_state == ConnectionState::Error) mark_connected(id);
    spdlog::debug("db_op heartbeat ok connection_id={} target={}", id, log_target(id));
    return true;
  }
  spdlog::debug("db_op heartbeat failed connection_id={} target={}: {}", id, log_target(id), outcome.failure);
  if (item.collected_state == ConnectionState::Error) return false;

  // Stays empty if the record has gone by the time the ping ends; nothing is then scheduled or
  // removed.
  std::optional<std::uint32_t> failures;
  runtime_.update(id, [&](ConnectionRuntimeState& rec) {
    failures = ++rec.consecutive_failures;
    rec.updated_at = clock_.system_now();
  });
  // Misses one and two are only counted. From the third in a row on, each miss goes further.
  if (!failures || *failures < 3) return false;
  // Publishes the error first; the move to Reconnecting below sends no status of its own.
  record_failure(id, outcome.failure);

  bool scheduled = false;
  runtime_.update(id, [&](ConnectionRuntimeState& rec) {
    const UtcTime now = clock_.system_now();
    if (!params_.auto_reconnect) {
      rec.mark_error("Connection lost, auto-reconnect disabled", now);
    } else if (rec.retry_count < params_.max_attempts) {
      // Computed before the increment, so the first retry uses exponent 0. With retry_count at
      // max_attempts neither branch runs, `scheduled` stays false and the connection is removed.
      const auto delay = reconnect_delay_ms(rec.retry_count);
      ++rec.retry_count;
      ++rec.attempt_count;
      rec.next_retry_at = now + std::chrono::milliseconds(delay);
      rec.state = ConnectionState::Reconnecting;
      ++rec.state_version;
      rec.updated_at = now;
      scheduled = true;
    }
  });
  if (scheduled) {
    // The detached task outlives this call, so it holds a shared pointer that keeps the pool alive
    // while it sleeps.
    rt_.spawn_detached([self = shared_from_this(), id] { self->scheduled_reconnect(id); });
    return false;
  }
  remove_after_heartbeat(id);
  return false;
}

// The provider leaves the map before it is disconnected, so no new caller can fetch it meanwhile.
// Disconnected is published last, and the runtime record stays with its error message.
void ConnectionPool::remove_after_heartbeat(const std::string& id) {
  auto op = connection_op_lock(id);
  auto hold = op->lock();
  auto removed = providers_.remove(id);
  notify_change(id);
  if (removed) {
    try {
      removed->handle.lock()->disconnect();
    } catch (const AppError&) {
      // The removal goes on whatever the provider says.
    }
  }
  tunnels_.remove(id);
  transaction_owners_.remove(id);
  specs_.remove(id);
  set_state(id, ConnectionState::Disconnected, StatusOrigin::System);
}

void ConnectionPool::scheduled_reconnect(const std::string& id) {
  // Used when the record or its retry time is missing; a retry time already past gives no wait at
  // all.
  std::chrono::milliseconds delay(1000);
  if (auto rec = runtime_.get(id); rec && rec->next_retry_at) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*rec->next_retry_at - clock_.system_now());
    delay = left.count() < 0 ? std::chrono::milliseconds(0) : left;
  }
  if (!runtime::sleep_for(delay, rt_.shutdown_token(), clock_)) return;
  try {
    get_or_create(id);
  } catch (const AppError&) {
    // A failed reconnect is reported only through the runtime record.
  }
}

// Only a Connected record is marked, so a repeated probe failure or an unknown id publishes
// nothing. The snapshot is taken inside the update and sent after it.
void ConnectionPool::note_probe_result(const std::string& id, const std::string& message) {
  std::optional<domain::ConnectionStatusSnapshot> snapshot;
  runtime_.update(id, [&](ConnectionRuntimeState& rec) {
    if (rec.state != ConnectionState::Connected) return;
    rec.mark_error(message, clock_.system_now());
    snapshot = snapshot_of(rec, StatusOrigin::System, message);
  });
  if (snapshot) emit_status(std::move(*snapshot));
}

}  // namespace quorvelin::providers
