/*
 * Keeps a set-once flag and its callbacks under one mutex. set() takes the callbacks out one by
 * one in id order and releases the mutex while each runs, so a callback can call back into the
 * event. running_id_ and running_thread_ tell remove_callback whether it has to wait.
 */
#include "runtime/event.h"

namespace quorvelin::runtime::detail {

bool Event::set() {
  std::unique_lock lock(mutex_);
  if (set_.load(std::memory_order_relaxed)) return false;
  set_.store(true, std::memory_order_release);
  running_thread_ = std::this_thread::get_id();
  changed_.notify_all();
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_id_ = node.key();
    lock.unlock();
    run(node.mapped());
    lock.lock();
    running_id_ = 0;
    changed_.notify_all();
  }
  return true;
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return is_set(); });
}

bool Event::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return is_set(); });
}

std::uint64_t Event::add_callback(Callback callback) {
  {
    // Reading the flag under the mutex means a callback is either stored before set() drains the
    // map or run below, never lost in between.
    std::scoped_lock lock(mutex_);
    if (!is_set()) {
      auto id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  run(callback);
  return 0;
}

void Event::remove_callback(std::uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(mutex_);
  if (callbacks_.erase(id) > 0) return;
  // The callback may be running on this very thread, further up the stack; waiting for it would
  // block forever.
  if (running_thread_ == std::this_thread::get_id()) return;
  changed_.wait(lock, [&] { return running_id_ != id; });
}

void Event::run(const Callback& callback) noexcept {
  try {
    callback();
  } catch (...) {
  }
}

}  // namespace quorvelin::runtime::detail
