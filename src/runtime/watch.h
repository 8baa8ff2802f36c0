// Watch channel: one sender publishes a current value; receivers read the latest
// value and wait for it to change. Intermediate values may be skipped: a receiver
// sees the latest value, not every value.
//
// A receiver starts having seen the value current when it was made. changed()
// waits for a newer version and marks it seen. When the sender is gone, receivers
// still read the last value; changed() then answers kClosed (after any unseen
// change).
//
// Thread safety: the sender belongs to one thread at a time (move-only); receivers
// are copyable and each copy belongs to one thread at a time. T is copied out
// under the channel's lock, so readers never see a half-written value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/received.h"
#include "runtime/wait_support.h"

namespace quorvelin::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  std::condition_variable changed;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_gone = false;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::scoped_lock lock(state_->mutex);
    seen_ = state_->version;
    ++state_->receivers;
  }
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::scoped_lock lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::scoped_lock lock(state_->mutex);
    --state_->receivers;
  }

  /// The latest value; does not mark it seen.
  T borrow() const {
    std::scoped_lock lock(state_->mutex);
    return state_->value;
  }
  /// The latest value, marked seen.
  T borrow_and_update() {
    std::scoped_lock lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  /// True when a value newer than the last seen one was sent.
  bool has_changed() const {
    std::scoped_lock lock(state_->mutex);
    return state_->version != seen_;
  }

  /// Waits for a newer value and returns it (marked seen): kValue, kClosed,
  /// kCancelled or (with a timeout) kTimedOut.
  Received<T> changed(const CancellationToken& cancel = {},
                      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    return wait_impl([](const T&) { return true; }, cancel, timeout, /*need_change=*/true);
  }

  /// Waits until the latest value satisfies `pred` (checked at once, then at every
  /// change) and returns it, marked seen. kClosed when the sender left and the last
  /// value does not satisfy it.
  template <class Pred>
  Received<T> wait_for_value(Pred pred, const CancellationToken& cancel = {},
                             std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    return wait_impl(std::move(pred), cancel, timeout, /*need_change=*/false);
  }

 private:
  template <class Pred>
  Received<T> wait_impl(Pred pred, const CancellationToken& cancel,
                        std::optional<std::chrono::nanoseconds> timeout, bool need_change) {
    std::optional<SteadyTime> deadline;
    if (timeout) deadline = deadline_after(std::chrono::steady_clock::now(), *timeout);
    detail::CancelWake wake(cancel, state_->mutex, state_->changed);
    std::unique_lock lock(state_->mutex);
    auto checked = seen_;
    bool first = !need_change;
    auto matches = [&] {
      if (state_->version == checked && !first) return false;
      first = false;
      checked = state_->version;
      return pred(std::as_const(state_->value));
    };
    bool matched = false;
    auto end = detail::wait_ready(lock, state_->changed, cancel, deadline, [&] {
      matched = matched || matches();
      return matched || state_->sender_gone;
    });
    if (matched) {
      seen_ = state_->version;
      return Received<T>::value_of(state_->value);
    }
    if (end == detail::WaitEnd::kCancelled) return Received<T>::status_of(RecvStatus::kCancelled);
    if (end == detail::WaitEnd::kTimedOut) return Received<T>::status_of(RecvStatus::kTimedOut);
    return Received<T>::status_of(RecvStatus::kClosed);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  /// Replaces the value and wakes every waiting receiver.
  void send(T value) {
    modify([&](T& current) { current = std::move(value); });
  }
  /// Changes the value in place under the channel's lock; counts as a new version.
  template <class F>
  void modify(F&& change) {
    std::scoped_lock lock(state_->mutex);
    std::forward<F>(change)(state_->value);
    ++state_->version;
    state_->changed.notify_all();
  }

  T borrow() const {
    std::scoped_lock lock(state_->mutex);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  std::size_t receiver_count() const {
    std::scoped_lock lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void release() noexcept {
    if (!state_) return;
    std::scoped_lock lock(state_->mutex);
    state_->sender_gone = true;
    state_->changed.notify_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

/// A watch channel starting with `initial`, and its first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  WatchSender<T> sender(std::move(initial));
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace quorvelin::runtime
