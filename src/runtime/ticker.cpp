/*
 * Turns relative sleeps into absolute deadlines on a Clock, and builds Ticker by sleeping until
 * next_ and then moving it one period on.
 */
#include "runtime/ticker.h"

#include <stdexcept>

namespace quorvelin::runtime {

bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& cancel, Clock& clock) {
  return clock.sleep_until(deadline_after(clock.steady_now(), duration), cancel);
}

bool sleep_until(SteadyTime deadline, const CancellationToken& cancel, Clock& clock) {
  return clock.sleep_until(deadline, cancel);
}

Ticker::Ticker(std::chrono::nanoseconds period, Clock& clock)
    : period_(period), clock_(&clock), next_(clock.steady_now()) {
  if (period <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("Ticker period must be positive");
  }
}

bool Ticker::tick(const CancellationToken& cancel) {
  if (!clock_->sleep_until(next_, cancel)) return false;
  // Counts from the old deadline, not from now: with a 10 s period, a tick due at 10 but taken at
  // 35 makes 20 the next.
  next_ = deadline_after(next_, period_);
  ++ticks_;
  return true;
}

}  // namespace quorvelin::runtime
