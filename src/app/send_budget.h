// How many bytes of scripts the workers may have handed to the page and not yet
// seen evaluated. A stream producer waits for room instead of piling its pages
// up in the GTK queue and WebKit's when the page reads slower than the engine.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorvelin::app {

class SendBudget {
 public:
  explicit SendBudget(std::size_t limit) : limit_(limit) {}

  /// Waits until `bytes` more fit, then counts them in. A message larger than
  /// the whole budget goes once nothing else is in flight. Returns at once after
  /// close(), counting nothing.
  void acquire(std::size_t bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || in_flight_ == 0 || in_flight_ + bytes <= limit_; });
    if (!closed_) in_flight_ += bytes;
  }
  /// Counts bytes in without waiting (answers, events, the GTK thread itself).
  void add(std::size_t bytes) {
    std::scoped_lock lock(mu_);
    if (!closed_) in_flight_ += bytes;
  }
  void release(std::size_t bytes) {
    {
      std::scoped_lock lock(mu_);
      in_flight_ = bytes < in_flight_ ? in_flight_ - bytes : 0;
    }
    cv_.notify_all();
  }
  /// The page is gone: nobody waits any more.
  void close() {
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
      in_flight_ = 0;
    }
    cv_.notify_all();
  }
  std::size_t in_flight() const {
    std::scoped_lock lock(mu_);
    return in_flight_;
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t in_flight_ = 0;
  bool closed_ = false;
};

}  // namespace quorvelin::app
