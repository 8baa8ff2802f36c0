// Received<T>: the answer of a channel receive that may end without a value.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/error/app_error.h"

namespace quorvelin::runtime {

enum class RecvStatus {
  kValue,      // a value arrived
  kEmpty,      // try_recv: nothing there right now
  kClosed,     // no value will ever come (all senders gone, or closed)
  kTimedOut,   // the time-out passed first
  kCancelled,  // the cancellation token fired first
  kLagged,     // broadcast only: the receiver missed lagged_by() values
};

enum class SendStatus {
  kSent,
  kFull,       // try_send on a full bounded channel
  kClosed,     // the receiver is gone or closed the channel; the value was dropped
  kTimedOut,
  kCancelled,
};

template <class T>
class Received {
 public:
  static Received value_of(T value) { return Received(RecvStatus::kValue, std::move(value), 0); }
  static Received status_of(RecvStatus status) { return Received(status, std::nullopt, 0); }
  static Received lagged(std::uint64_t missed) {
    return Received(RecvStatus::kLagged, std::nullopt, missed);
  }

  RecvStatus status() const noexcept { return status_; }
  bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  /// Throws AppError SYS_009 when there is no value.
  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Received*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &value(); }
  /// Moves the value out, if any.
  std::optional<T> take() { return std::move(value_); }

  /// Values missed (kLagged only).
  std::uint64_t lagged_by() const noexcept { return lagged_; }

 private:
  Received(RecvStatus status, std::optional<T> value, std::uint64_t lagged)
      : status_(status), value_(std::move(value)), lagged_(lagged) {}

  T& checked() {
    if (!value_) throw lib::AppError(lib::ErrorCode::SYS_009, "No value was received");
    return *value_;
  }

  RecvStatus status_;
  std::optional<T> value_;
  std::uint64_t lagged_;
};

}  // namespace quorvelin::runtime
