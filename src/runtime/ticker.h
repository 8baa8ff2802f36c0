// Sleeping and fixed-rate ticks on a Clock.
//
// sleep_for/sleep_until block the calling thread (a runtime worker, normally) and
// wake early when the token is cancelled. Ticker gives ticks at start, start+period,
// start+2*period, ...: the first tick fires at once, and ticks that fell due while
// the caller was busy are delivered back to back rather than skipped.
//
// Thread safety: the free functions may be called from any thread. A Ticker
// belongs to the one task that calls tick(); the Clock must outlive it.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/cancellation_token.h"
#include "runtime/clock.h"

namespace quorvelin::runtime {

/// True when the full time passed, false when `cancel` fired first.
bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& cancel = {},
               Clock& clock = Clock::system());
bool sleep_until(SteadyTime deadline, const CancellationToken& cancel = {},
                 Clock& clock = Clock::system());

class Ticker {
 public:
  /// Throws std::invalid_argument when the period is not positive.
  explicit Ticker(std::chrono::nanoseconds period, Clock& clock = Clock::system());

  /// Blocks until the next tick is due. True at a tick, false when `cancel` is (or
  /// becomes) cancelled; a cancelled wait does not use up the tick.
  bool tick(const CancellationToken& cancel = {});

  /// When the next tick is due.
  SteadyTime next_deadline() const noexcept { return next_; }
  /// Ticks delivered so far.
  std::uint64_t ticks() const noexcept { return ticks_; }

 private:
  std::chrono::nanoseconds period_;
  Clock* clock_;
  SteadyTime next_;
  std::uint64_t ticks_ = 0;
};

}  // namespace quorvelin::runtime
