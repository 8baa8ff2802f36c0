// first_of: waits for the first of several outcomes — a task finishing, a one-shot
// value (or its sender leaving), a token being cancelled, a time-out — and says
// which came first. wait_or_abandon builds "run this, but give up at the deadline
// or when cancelled" on it.
//
// Time-outs are measured on the given Clock, so tests can drive them with a
// ManualClock.
//
// Thread safety: may be called from any thread; the waited-on objects may be
// completed from any thread meanwhile. The objects must stay alive during the call.
// Errors: first_of throws std::invalid_argument for an empty list.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>

#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/event.h"
#include "runtime/join_handle.h"
#include "runtime/oneshot.h"

namespace quorvelin::runtime {

/// One outcome first_of can wait for. Converts implicitly from the things it waits on.
class Waitable {
 public:
  Waitable(const CancellationToken& token) : event_(token.event()) {}  // NOLINT: implicit
  template <class R>
  Waitable(const JoinHandle<R>& handle) : event_(handle.completion()) {}  // NOLINT
  template <class T>
  Waitable(const OneshotReceiver<T>& receiver) : event_(receiver.completion()) {}  // NOLINT

  /// Fires `timeout` after first_of starts.
  static Waitable timeout(std::chrono::nanoseconds timeout);
  /// Fires when the clock's steady time reaches `deadline`.
  static Waitable deadline(SteadyTime deadline);

 private:
  friend std::size_t first_of(std::initializer_list<Waitable>, Clock&);
  Waitable() = default;

  std::shared_ptr<detail::Event> event_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::optional<SteadyTime> deadline_;
};

/// Blocks until one of the outcomes happens and returns its position in the list.
/// Outcomes already there when called: the first in list order wins; after that,
/// whichever happens first (a task finishing beats a time-out that falls due at the
/// same moment).
std::size_t first_of(std::initializer_list<Waitable> outcomes, Clock& clock = Clock::system());

enum class WaitOutcome { kFinished, kCancelled, kTimedOut };

/// Waits for the task, `cancel`, or the time-out, whichever comes first. On
/// kFinished the handle is left for get(); otherwise the task is abandoned (its
/// cancellation requested, the handle emptied) and finishes in the background.
template <class R>
WaitOutcome wait_or_abandon(JoinHandle<R>& handle, const CancellationToken& cancel,
                            std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                            Clock& clock = Clock::system()) {
  std::size_t which =
      timeout ? first_of({handle, cancel, Waitable::timeout(*timeout)}, clock)
              : first_of({handle, cancel}, clock);
  if (which == 0) return WaitOutcome::kFinished;
  handle.abandon();
  return which == 1 ? WaitOutcome::kCancelled : WaitOutcome::kTimedOut;
}

}  // namespace quorvelin::runtime
