// Guarded<T>: a value behind a plain blocking mutex that becomes unusable for good
// when an unexpected failure (anything but lib::AppError) escapes while it is held;
// taking it then throws SYS_005 with the lock's own message.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "base/error/app_error.h"

namespace quorvelin::providers::redis {

template <typename T>
class Guarded {
 public:
  Guarded(std::string lock_message, T value = T{}) : message_(std::move(lock_message)), value_(std::move(value)) {}

  /// Runs f(value) while holding the lock.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::unique_lock lock(mutex_);
    if (poisoned_) throw lib::AppError(lib::ErrorCode::SYS_005, message_);
    try {
      return std::forward<F>(f)(value_);
    } catch (const lib::AppError&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  bool usable() {
    std::unique_lock lock(mutex_);
    return !poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::string message_;
  T value_;
};

}  // namespace quorvelin::providers::redis
