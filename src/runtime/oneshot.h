// One-shot channel: one value from one sender to one receiver.
//
// The sender is consumed by send(). A sender destroyed without sending closes the
// channel: the receiver learns that no value will come (recv() answers nullopt,
// the other receives kClosed). After the value was received, further receives
// answer kClosed too.
//
// Thread safety: sender and receiver may live on different threads; each of them
// belongs to one thread at a time (move-only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/event.h"
#include "runtime/received.h"
#include "runtime/wait_support.h"

namespace quorvelin::runtime {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Set once a value arrived or the sender left: what first_of waits for.
  std::shared_ptr<Event> ready = std::make_shared<Event>();
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  /// Delivers the value. False (the value is dropped) when the receiver is gone or
  /// this sender was already used.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    {
      std::scoped_lock lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) return false;
      state->value.emplace(std::move(value));
      state->changed.notify_all();
    }
    state->ready->set();
    return true;
  }

  /// True when the receiver is gone (a value sent now would be dropped).
  bool is_closed() const {
    if (!state_) return true;
    std::scoped_lock lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void release() noexcept {
    if (!state_) return;
    {
      std::scoped_lock lock(state_->mutex);
      state_->sender_gone = true;
      state_->changed.notify_all();
    }
    state_->ready->set();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  /// Blocks until the value arrives; nullopt when the sender left without sending.
  std::optional<T> recv() { return recv(CancellationToken{}).take(); }

  /// kValue, kClosed, kCancelled or (with a timeout) kTimedOut.
  Received<T> recv(const CancellationToken& cancel,
                   std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    if (!state_) return Received<T>::status_of(RecvStatus::kClosed);
    std::optional<SteadyTime> deadline;
    if (timeout) deadline = deadline_after(std::chrono::steady_clock::now(), *timeout);
    detail::CancelWake wake(cancel, state_->mutex, state_->changed);
    std::unique_lock lock(state_->mutex);
    auto end = detail::wait_ready(lock, state_->changed, cancel, deadline,
                                  [this] { return state_->value || state_->sender_gone; });
    if (end == detail::WaitEnd::kCancelled) return Received<T>::status_of(RecvStatus::kCancelled);
    if (end == detail::WaitEnd::kTimedOut) return Received<T>::status_of(RecvStatus::kTimedOut);
    return take_locked();
  }

  Received<T> recv_for(std::chrono::nanoseconds timeout, const CancellationToken& cancel = {}) {
    return recv(cancel, timeout);
  }

  /// kValue, kEmpty (nothing yet) or kClosed.
  Received<T> try_recv() {
    if (!state_) return Received<T>::status_of(RecvStatus::kClosed);
    std::scoped_lock lock(state_->mutex);
    if (!state_->value && !state_->sender_gone) return Received<T>::status_of(RecvStatus::kEmpty);
    return take_locked();
  }

  /// Set once a value arrived or the sender left (for first_of).
  const std::shared_ptr<detail::Event>& completion() const {
    if (!state_) throw lib::AppError(lib::ErrorCode::SYS_009, "The receiver is empty");
    return state_->ready;
  }

 private:
  Received<T> take_locked() {
    if (!state_->value) return Received<T>::status_of(RecvStatus::kClosed);
    auto value = std::move(*state_->value);
    state_->value.reset();
    return Received<T>::value_of(std::move(value));
  }

  void release() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::scoped_lock lock(state->mutex);
    state->receiver_gone = true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorvelin::runtime
