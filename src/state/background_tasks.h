// Background maintenance tasks started at setup.
//
// The idle-session sweep removes editor sessions idle for longer than its fixed
// threshold (rolling back the transactions they own), every period from start-up.
//
// The query auto-timeout sweep cancels statements that have run for longer than the
// threshold, through the query tracker; its first pass runs at once and late ticks
// are delivered back to back. It reports nothing. The loop runs on a runtime worker
// until `stop` is cancelled (or the process ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "runtime/cancellation_token.h"
#include "runtime/clock.h"

namespace quorvelin::providers {
class QueryTracker;
}
namespace quorvelin::services::sessions {
class SessionService;
}

namespace quorvelin::lib {

struct Services;

inline constexpr std::chrono::seconds kQueryTimeoutPeriod{60};
inline constexpr std::chrono::seconds kQueryTimeoutThreshold{300};

/// One pass: every tracked query started strictly before now - threshold and not
/// yet cancelled is marked, cancelled on its engine, then its abort handle fired.
/// Returns how many were cancelled.
std::size_t query_timeout_sweep_pass(providers::QueryTracker& tracker, std::chrono::seconds threshold);

void query_timeout_sweep_loop(std::shared_ptr<providers::QueryTracker> tracker, std::chrono::seconds period,
                              std::chrono::seconds threshold, const runtime::CancellationToken& stop = {},
                              runtime::Clock& clock = runtime::Clock::system());

inline constexpr std::chrono::seconds kSessionSweepPeriod{600};
inline constexpr std::int64_t kSessionIdleThresholdSecs = 1800;

/// The idle-session sweep: SessionService::cleanup_inactive with the fixed
/// threshold on every tick, the first at once; results are ignored.
void session_sweep_loop(std::shared_ptr<services::sessions::SessionService> sessions, std::chrono::seconds period,
                        std::int64_t threshold_seconds, const runtime::CancellationToken& stop = {},
                        runtime::Clock& clock = runtime::Clock::system());

/// Setup: starts the idle-session sweep (first pass at once, then every 600 s,
/// sessions idle for more than 1800 s) as a task that lives as long as the runtime.
void start_session_sweep(const std::shared_ptr<services::sessions::SessionService>& sessions);

/// Setup: starts the query auto-timeout sweep (every 60 s, queries older than
/// 300 s) as a task that lives as long as the runtime.
void start_query_timeout_sweep(const std::shared_ptr<providers::QueryTracker>& tracker);

/// Ready event: 100 ms later, starts the pool health monitor as a task of its own.
/// A monitor that stops is not restarted.
void start_pool_monitors(const std::shared_ptr<Services>& services);

}  // namespace quorvelin::lib
