// ReadAhead: a reader thread that makes the next pieces of an input while the
// caller works on the current one, with at most `depth` finished pieces
// waiting, so memory stays flat however long the input is.
//
// The caller takes pieces in order with next(). The thread is stopped and
// joined by stop() or the destructor, on every way out of the caller; after
// that it makes no further piece. A depth of 0 makes each piece in next(), on
// the caller's thread. An exception thrown while making a piece is thrown by
// next() once the pieces made before it have been taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <pthread.h>

namespace quorvelin::services::imports {

template <class Piece>
class ReadAhead {
 public:
  /// Fills the next piece; false when it is the last.
  using Fill = std::function<bool(Piece&)>;

  ReadAhead(std::size_t depth, Fill fill) : depth_(depth), fill_(std::move(fill)) {
    if (depth_ > 0) thread_ = std::thread([this] { run(); });
  }
  ~ReadAhead() { stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// The next piece; absent once the last one was taken.
  std::optional<Piece> next() {
    if (depth_ == 0) {
      if (done_) return std::nullopt;
      Piece piece;
      done_ = true;
      done_ = !fill_(piece);
      return piece;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || done_; });
    if (queue_.empty()) {
      if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
      return std::nullopt;
    }
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return piece;
  }

  /// Ends the reader thread: it finishes the piece it is making, if any, and
  /// makes no other.
  void stop() {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // Named, so that a stuck or leftover reader is easy to spot.
    pthread_setname_np(pthread_self(), "qv-import-read");
    try {
      for (bool more = true; more;) {
        {
          std::scoped_lock lock(mutex_);
          if (stopping_) break;
        }
        Piece piece;
        more = fill_(piece);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < depth_ || stopping_; });
        if (stopping_) break;
        queue_.push_back(std::move(piece));
        changed_.notify_all();
      }
    } catch (...) {
      std::scoped_lock lock(mutex_);
      failure_ = std::current_exception();
    }
    {
      std::scoped_lock lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  const std::size_t depth_;
  Fill fill_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  std::exception_ptr failure_;
  bool done_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvelin::services::imports
