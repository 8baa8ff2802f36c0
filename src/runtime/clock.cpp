/*
 * Supplies the time and cancellable sleeps, from the real clocks or from a pair moved by hand.
 * Real sleeps wait on the token itself. Manual sleepers record their deadline and wait on
 * changed_, which they share with the methods that wait for sleepers to come or go, so each waiter
 * rechecks its own condition after a wake-up.
 */
#include "runtime/clock.h"

#include <iterator>

namespace quorvelin::runtime {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_until(SteadyTime deadline, const CancellationToken& cancel) override {
    if (cancel.is_cancelled()) return false;
    if (deadline <= steady_now()) return true;
    // wait_until answers true for a cancelled token, the opposite of what a completed sleep
    // reports.
    return !cancel.wait_until(deadline);
  }
};

}  // namespace

Clock& Clock::system() {
  // Never destroyed: detached sweeps may still read the time while the process exits.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

SteadyTime deadline_after(SteadyTime now, std::chrono::nanoseconds step) {
  if (step <= std::chrono::nanoseconds::zero()) return now;
  // Compares with the room left instead of adding first, as the sum could overflow: 5 s before the
  // maximum, a 10 s step gives the maximum.
  if (step >= SteadyTime::max() - now) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(step);
}

// 2026-01-01T00:00:00Z: a fixed, recognisable start for the system time.
ManualClock::ManualClock()
    : steady_(std::chrono::hours(1)), system_(std::chrono::seconds(1767225600)) {}

SteadyTime ManualClock::steady_now() const {
  std::scoped_lock lock(mutex_);
  return steady_;
}

SystemTime ManualClock::system_now() const {
  std::scoped_lock lock(mutex_);
  return system_;
}

bool ManualClock::sleep_until(SteadyTime deadline, const CancellationToken& cancel) {
  // Registered before the lock is taken: on an already cancelled token the callback
  // runs at once on this thread and needs the lock itself.
  auto wake = cancel.on_cancel([this] {
    std::scoped_lock lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // A cancel that came before the lock was taken sent its notification too early to be heard, so
  // the flag is read before waiting.
  if (cancel.is_cancelled()) return false;
  if (steady_ >= deadline) return true;
  // Equal deadlines are separate entries, and erasing by iterator removes only this sleeper's. The
  // notification lets wait_for_sleepers count it.
  auto entry = deadlines_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock, [&] { return steady_ >= deadline || cancel.is_cancelled(); });
  deadlines_.erase(entry);
  changed_.notify_all();
  return !cancel.is_cancelled();
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  std::scoped_lock lock(mutex_);
  steady_ = deadline_after(steady_, step);
  system_ += std::chrono::duration_cast<SystemTime::duration>(step);
  changed_.notify_all();
}

void ManualClock::set_system_now(SystemTime now) {
  std::scoped_lock lock(mutex_);
  system_ = now;
  changed_.notify_all();
}

std::size_t ManualClock::pending_sleepers() const {
  // The caller must hold mutex_. upper_bound leaves out deadlines equal to the present: at 1 h,
  // with entries for 1 h and 1 h + 5 s, the count is 1.
  return static_cast<std::size_t>(
      std::distance(deadlines_.upper_bound(steady_), deadlines_.end()));
}

std::size_t ManualClock::sleepers() const {
  std::scoped_lock lock(mutex_);
  return pending_sleepers();
}

bool ManualClock::wait_until_no_thread_sleeps(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Looks at all entries, not just pending ones, so a sleeper that is due but has not yet woken
  // still counts.
  return changed_.wait_for(lock, limit, [&] { return deadlines_.empty(); });
}

void ManualClock::wait_for_sleepers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pending_sleepers() >= count; });
}

}  // namespace quorvelin::runtime
