/*
 * Runs upkeep on the global runtime: cancelling overlong queries, clearing idle sessions and
 * starting the pool's health checks. The start functions give a detached task the shutdown token
 * and a shared_ptr of its own, so the object it works on outlives the caller's reference. The
 * sweep loops take period, token and clock as arguments, so a manual clock can drive them.
 */
#include "state/background_tasks.h"

#include "providers/database/utils/query_tracker.h"
#include "state/services.h"
#include "providers/database/utils/connection_pool.h"
#include "runtime/runtime.h"
#include "runtime/ticker.h"
#include "services/sessions/session_service.h"

namespace quorvelin::lib {

std::size_t query_timeout_sweep_pass(providers::QueryTracker& tracker, std::chrono::seconds threshold) {
  auto picked = tracker.expired(threshold);
  if (picked.empty()) return 0;
  // Only what cancel_many returns is acted on, so a picked query that it leaves out is neither
  // cancelled nor counted here.
  auto marked = tracker.cancel_many(picked);
  for (const auto& target : marked) {
    tracker.cancel_on_provider(target.query_id, target.connection_id);
    target.abort_token.cancel();
  }
  return marked.size();
}

void query_timeout_sweep_loop(std::shared_ptr<providers::QueryTracker> tracker, std::chrono::seconds period,
                              std::chrono::seconds threshold, const runtime::CancellationToken& stop,
                              runtime::Clock& clock) {
  // Made once, outside the loop: the first tick comes at once, so a new ticker in each round would
  // sweep without pause.
  runtime::Ticker ticker(period, clock);
  // The token is consulted only here; a pass under way runs to its end.
  while (ticker.tick(stop)) {
    try {
      query_timeout_sweep_pass(*tracker, threshold);
    } catch (const std::exception&) {
      // A failed pass never stops the sweep.
    }
  }
}

void session_sweep_loop(std::shared_ptr<services::sessions::SessionService> sessions, std::chrono::seconds period,
                        std::int64_t threshold_seconds, const runtime::CancellationToken& stop,
                        runtime::Clock& clock) {
  runtime::Ticker ticker(period, clock);
  while (ticker.tick(stop)) {
    try {
      sessions->cleanup_inactive(threshold_seconds);
    } catch (const std::exception&) {
      // The sweep itself never fails; nothing here may end the loop.
    }
  }
}

}  // namespace quorvelin::lib

namespace quorvelin::lib {

void start_query_timeout_sweep(const std::shared_ptr<providers::QueryTracker>& tracker) {
  auto& rt = runtime::Runtime::global();
  rt.spawn_detached([tracker, stop = rt.shutdown_token()] {
    // With on-time passes, a query that just misses the 300 s limit is caught by the next one,
    // before it reaches about 360 s.
    query_timeout_sweep_loop(tracker, kQueryTimeoutPeriod, kQueryTimeoutThreshold, stop);
  });
}

void start_session_sweep(const std::shared_ptr<services::sessions::SessionService>& sessions) {
  auto& rt = runtime::Runtime::global();
  rt.spawn_detached([sessions, stop = rt.shutdown_token()] {
    // By the same reckoning a session goes after 1800 to about 2400 idle seconds.
    session_sweep_loop(sessions, kSessionSweepPeriod, kSessionIdleThresholdSecs, stop);
  });
}

void start_pool_monitors(const std::shared_ptr<Services>& services) {
  // Only the pool is captured, so the task does not keep the whole Services object alive.
  auto pool = services->pool;
  if (!pool) return;
  auto& rt = runtime::Runtime::global();
  rt.spawn_detached([pool, stop = rt.shutdown_token()] {
    // A false result from the wait, which watches the stop token, ends the task before the pool is
    // touched.
    if (!runtime::sleep_for(std::chrono::milliseconds(100), stop)) return;
    try {
      pool->health_check_all(stop);
    } catch (...) {
      // A monitor that ends, even by a failure inside it, is not restarted and
      // does not end the process.
    }
  });
}

}  // namespace quorvelin::lib
