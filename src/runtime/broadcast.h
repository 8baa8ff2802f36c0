// Broadcast channel: every value sent reaches every receiver subscribed at the
// time, through a ring of `capacity` values shared by all receivers.
//
// A value sent while nobody is subscribed is dropped. A receiver that falls more
// than `capacity` values behind loses the oldest ones: its next receive answers
// kLagged with lagged_by() = the number missed, and the receive after that
// continues with the oldest value still held. When every sender is gone a receiver
// gets what is left, then kClosed.
//
// Thread safety: senders are copyable and may be used from any threads; a receiver
// belongs to one thread at a time (move-only). T is copied to each receiver.
// Errors: the constructor throws std::invalid_argument for a capacity of 0.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/received.h"
#include "runtime/wait_support.h"

namespace quorvelin::runtime {

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::uint64_t end_seq() const { return head_seq + ring.size(); }

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable sent;
  std::deque<T> ring;
  std::uint64_t head_seq = 0;  // sequence number of ring.front()
  std::size_t senders = 1;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::scoped_lock lock(state_->mutex);
    next_ = state_->end_seq();
    ++state_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  /// kValue, kLagged, kClosed, kCancelled or (with a timeout) kTimedOut.
  Received<T> recv(const CancellationToken& cancel = {},
                   std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    std::optional<SteadyTime> deadline;
    if (timeout) deadline = deadline_after(std::chrono::steady_clock::now(), *timeout);
    detail::CancelWake wake(cancel, state_->mutex, state_->sent);
    std::unique_lock lock(state_->mutex);
    auto end = detail::wait_ready(lock, state_->sent, cancel, deadline, [this] {
      return next_ < state_->end_seq() || state_->senders == 0;
    });
    if (end == detail::WaitEnd::kCancelled) return Received<T>::status_of(RecvStatus::kCancelled);
    if (end == detail::WaitEnd::kTimedOut) return Received<T>::status_of(RecvStatus::kTimedOut);
    return take_locked();
  }

  Received<T> recv_for(std::chrono::nanoseconds timeout, const CancellationToken& cancel = {}) {
    return recv(cancel, timeout);
  }

  /// kValue, kLagged, kEmpty or kClosed; never blocks.
  Received<T> try_recv() {
    std::scoped_lock lock(state_->mutex);
    if (next_ >= state_->end_seq() && state_->senders > 0) {
      return Received<T>::status_of(RecvStatus::kEmpty);
    }
    return take_locked();
  }

 private:
  Received<T> take_locked() {
    if (next_ < state_->head_seq) {
      auto missed = state_->head_seq - next_;
      next_ = state_->head_seq;
      return Received<T>::lagged(missed);
    }
    if (next_ >= state_->end_seq()) return Received<T>::status_of(RecvStatus::kClosed);
    T value = state_->ring[static_cast<std::size_t>(next_ - state_->head_seq)];
    ++next_;
    return Received<T>::value_of(std::move(value));
  }

  void release() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::scoped_lock lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : state_(make_state(capacity)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::scoped_lock lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::scoped_lock lock(state_->mutex);
    if (--state_->senders == 0) state_->sent.notify_all();
  }

  /// Sends to every current receiver; returns how many there are (0: dropped).
  std::size_t send(T value) const {
    std::scoped_lock lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    state_->ring.push_back(std::move(value));
    if (state_->ring.size() > state_->capacity) {
      state_->ring.pop_front();
      ++state_->head_seq;
    }
    state_->sent.notify_all();
    return state_->receivers;
  }

  /// A receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::scoped_lock lock(state_->mutex);
    return state_->receivers;
  }

 private:
  static std::shared_ptr<detail::BroadcastState<T>> make_state(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be positive");
    return std::make_shared<detail::BroadcastState<T>>(capacity);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace quorvelin::runtime
