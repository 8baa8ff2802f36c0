// CancellationToken: a shared flag that asks work to stop.
//
// Copies share one state: cancelling any copy cancels them all. A child token is
// cancelled when its parent is (and can be cancelled alone without touching the
// parent). Cancellation is a request: work notices it through is_cancelled(), a
// wait, or an on_cancel callback, and stops at its own pace. A default-constructed
// token is a fresh, uncancelled one.
//
// Thread safety: every member may be used from any thread; copies may live on
// different threads. Callbacks run on the cancelling thread (or at once on the
// registering thread when the token is already cancelled) and must not throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/event.h"

namespace quorvelin::runtime {

class CancellationToken;

/// Keeps an on_cancel callback registered; unregisters it when destroyed or reset.
/// After reset() returns, the callback is not running and will not run (unless reset
/// is called from inside the callback itself). Move-only.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }

  void reset() noexcept;

 private:
  friend class CancellationToken;
  CancelRegistration(std::weak_ptr<detail::Event> event, std::uint64_t id)
      : event_(std::move(event)), id_(id) {}

  std::weak_ptr<detail::Event> event_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  CancellationToken();

  /// Cancels this token and, through them, all its children. Idempotent.
  void cancel() const;
  bool is_cancelled() const noexcept;

  /// A new token that is cancelled whenever this one is.
  CancellationToken child_token() const;

  /// Runs `callback` once when the token is cancelled; at once (on this thread)
  /// when it already is.
  CancelRegistration on_cancel(std::function<void()> callback) const;

  void wait() const;
  /// True when cancelled within the timeout / by the deadline.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  /// The underlying event, for waits on several things at once (first_of).
  const std::shared_ptr<detail::Event>& event() const noexcept;

  /// True when both name the same shared state.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvelin::runtime
