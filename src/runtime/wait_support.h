// Helpers for blocking waits on a condition variable that also end on a
// cancellation token or at a deadline. Internal to the runtime's channels and locks.
//
// Thread safety: a CancelWake belongs to the one thread that waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "runtime/cancellation_token.h"

namespace quorvelin::runtime::detail {

enum class WaitEnd { kReady, kCancelled, kTimedOut };

/// Wakes `cv` (under `mutex`) when the token is cancelled. Create it BEFORE taking
/// `mutex`: on an already cancelled token the wake-up runs at once on this thread.
/// Destroy it after releasing `mutex`.
class CancelWake {
 public:
  CancelWake(const CancellationToken& token, std::mutex& mutex, std::condition_variable& cv)
      : registration_(token.on_cancel([&mutex, &cv] {
          std::scoped_lock lock(mutex);
          cv.notify_all();
        })) {}

 private:
  CancelRegistration registration_;
};

/// Waits on `cv` with `lock` held until `ready()`, the token is cancelled, or the
/// deadline passes. Readiness wins over cancellation and time-out.
template <class Pred>
WaitEnd wait_ready(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const CancellationToken& token,
                   std::optional<std::chrono::steady_clock::time_point> deadline, Pred ready) {
  auto stop = [&] { return ready() || token.is_cancelled(); };
  if (deadline) {
    cv.wait_until(lock, *deadline, stop);
  } else {
    cv.wait(lock, stop);
  }
  if (ready()) return WaitEnd::kReady;
  return token.is_cancelled() ? WaitEnd::kCancelled : WaitEnd::kTimedOut;
}

}  // namespace quorvelin::runtime::detail
