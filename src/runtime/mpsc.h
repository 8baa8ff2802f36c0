// Multi-producer, single-consumer channels, bounded or unbounded.
//
// channel<T>(capacity) makes a bounded channel: send() blocks while `capacity`
// values wait. unbounded_channel<T>() never blocks a sender. Senders are copyable;
// when the last one is gone the receiver gets the values still queued, then
// kClosed. When the receiver is closed or destroyed, senders fail with kClosed and
// drop their value. Values arrive in the order each sender sent them.
//
// Thread safety: senders may be used from any threads (one object per thread at a
// time); the receiver belongs to one thread at a time (move-only). A moved-from
// sender or receiver may only be destroyed or assigned to.
// Errors: channel() throws std::invalid_argument for a capacity of 0.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  const std::size_t capacity;  // 0: unbounded
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;
};

inline std::optional<SteadyTime> deadline_from(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return std::nullopt;
  return deadline_after(std::chrono::steady_clock::now(), *timeout);
}

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    std::scoped_lock lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::scoped_lock lock(state_->mutex);
    if (--state_->senders == 0) state_->not_empty.notify_all();
  }

  /// Blocks while the channel is full. False when the channel is closed.
  bool send(T value) const { return send(std::move(value), CancellationToken{}) == SendStatus::kSent; }

  /// kSent, kClosed, kCancelled or (with a timeout) kTimedOut.
  SendStatus send(T value, const CancellationToken& cancel,
                  std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const {
    auto deadline = detail::deadline_from(timeout);
    detail::CancelWake wake(cancel, state_->mutex, state_->not_full);
    std::unique_lock lock(state_->mutex);
    auto end = detail::wait_ready(lock, state_->not_full, cancel, deadline,
                                  [this] { return state_->closed || !state_->full(); });
    if (end == detail::WaitEnd::kCancelled) return SendStatus::kCancelled;
    if (end == detail::WaitEnd::kTimedOut) return SendStatus::kTimedOut;
    return push_locked(std::move(value));
  }

  /// kSent, kFull or kClosed; never blocks.
  SendStatus try_send(T value) const {
    std::scoped_lock lock(state_->mutex);
    if (!state_->closed && state_->full()) return SendStatus::kFull;
    return push_locked(std::move(value));
  }

  bool is_closed() const {
    std::scoped_lock lock(state_->mutex);
    return state_->closed;
  }

 private:
  SendStatus push_locked(T&& value) const {
    if (state_->closed) return SendStatus::kClosed;
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_one();
    return SendStatus::kSent;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  /// Blocks for the next value; nullopt once every sender is gone and the queue is
  /// empty (or after close() and the queue is empty).
  std::optional<T> recv() { return recv(CancellationToken{}).take(); }

  /// kValue, kClosed, kCancelled or (with a timeout) kTimedOut.
  Received<T> recv(const CancellationToken& cancel,
                   std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    auto deadline = detail::deadline_from(timeout);
    detail::CancelWake wake(cancel, state_->mutex, state_->not_empty);
    std::unique_lock lock(state_->mutex);
    auto end = detail::wait_ready(lock, state_->not_empty, cancel, deadline, [this] {
      return !state_->queue.empty() || state_->senders == 0 || state_->closed;
    });
    if (end == detail::WaitEnd::kCancelled) return Received<T>::status_of(RecvStatus::kCancelled);
    if (end == detail::WaitEnd::kTimedOut) return Received<T>::status_of(RecvStatus::kTimedOut);
    return pop_locked();
  }

  Received<T> recv_for(std::chrono::nanoseconds timeout, const CancellationToken& cancel = {}) {
    return recv(cancel, timeout);
  }

  /// kValue, kEmpty or kClosed; never blocks.
  Received<T> try_recv() {
    std::scoped_lock lock(state_->mutex);
    if (state_->queue.empty() && state_->senders > 0 && !state_->closed) {
      return Received<T>::status_of(RecvStatus::kEmpty);
    }
    return pop_locked();
  }

  /// Refuses further sends and wakes blocked senders; values already queued can
  /// still be received.
  void close() {
    if (!state_) return;
    std::scoped_lock lock(state_->mutex);
    state_->closed = true;
    state_->not_full.notify_all();
  }

  /// Values waiting right now.
  std::size_t size() const {
    std::scoped_lock lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  Received<T> pop_locked() {
    if (state_->queue.empty()) return Received<T>::status_of(RecvStatus::kClosed);
    auto value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->not_full.notify_one();
    return Received<T>::value_of(std::move(value));
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A channel holding at most `capacity` waiting values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be positive");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvelin::runtime
