// Clock: where time-based code reads the time and waits for it, so that heartbeats,
// back-off, sweeps and time-outs can be tested with a ManualClock instead of real
// time.
//
// Clock::system() is the real clock (std::chrono::steady_clock and system_clock).
// ManualClock moves only when a test calls advance() or set_*().
//
// Thread safety: every member of both clocks may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "runtime/cancellation_token.h"

namespace quorvelin::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;

  /// Blocks until the steady time reaches `deadline` or `cancel` is cancelled.
  /// True when the deadline was reached and the token is not cancelled.
  virtual bool sleep_until(SteadyTime deadline, const CancellationToken& cancel) = 0;

  /// The process's real clock.
  static Clock& system();
};

/// A clock for tests: starts at a fixed point and moves only on request. Sleepers
/// wake when the time is moved past their deadline.
class ManualClock final : public Clock {
 public:
  ManualClock();

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  bool sleep_until(SteadyTime deadline, const CancellationToken& cancel) override;

  /// Moves both the steady and the system time forward.
  void advance(std::chrono::nanoseconds step);
  /// Sets the system time alone (the steady time never goes back).
  void set_system_now(SystemTime now);

  /// Number of threads blocked in sleep_until whose deadline is still ahead (a
  /// sleeper whose deadline has passed stops counting at once, before it wakes).
  std::size_t sleepers() const;
  /// Blocks until at least `count` threads are blocked in sleep_until, so a test can
  /// move the time only once the code under test is waiting for it.
  void wait_for_sleepers(std::size_t count) const;
  /// Blocks until no thread is inside sleep_until, woken ones included, or `limit`
  /// of real time passed; true when none is. A test owning the clock waits so
  /// before destroying it, as a cancelled detached task may still be leaving.
  bool wait_until_no_thread_sleeps(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SteadyTime steady_;
  SystemTime system_;
  std::multiset<SteadyTime> deadlines_;

  std::size_t pending_sleepers() const;
};

/// `now + step`, saturating instead of overflowing for huge steps.
SteadyTime deadline_after(SteadyTime now, std::chrono::nanoseconds step);

}  // namespace quorvelin::runtime
