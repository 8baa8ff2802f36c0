// Event: a one-way flag that is set once and never cleared, with blocking waits and
// callbacks run when it is set. The shared core of cancellation tokens, task
// completion and one-shot channels; most code uses those types instead.
//
// Thread safety: every member may be called from any thread at any time.
// Callbacks run on the thread that sets the event (or, when added to an event that
// is already set, on the thread that adds them); they must not throw (an exception
// is swallowed) and must not block for long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace quorvelin::runtime::detail {

class Event {
 public:
  using Callback = std::function<void()>;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  /// Sets the event, wakes every waiter and runs every callback once, in the order
  /// they were added. True when this call set it, false when it was already set.
  bool set();
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

  void wait() const;
  /// True when the event is set by the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  /// Stores the callback and returns its id for remove_callback. When the event is
  /// already set, runs the callback at once and returns 0.
  std::uint64_t add_callback(Callback callback);
  /// Forgets a callback. When it is running on another thread at that moment, waits
  /// until it has returned, so that whatever it uses may be freed afterwards; called
  /// from inside the callback itself, returns at once. Id 0 and unknown ids do nothing.
  void remove_callback(std::uint64_t id);

 private:
  static void run(const Callback& callback) noexcept;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> set_{false};
  std::map<std::uint64_t, Callback> callbacks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;
  std::thread::id running_thread_;
};

}  // namespace quorvelin::runtime::detail
