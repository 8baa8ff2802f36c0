// ThreadPool: threads that run submitted jobs in submission order, growing on
// demand. Used by Runtime for its worker and blocking pools.
//
// A job that finds no idle thread gets a new one, up to `max_threads`; beyond that,
// jobs queue. Threads above `core_threads` that stay idle for `keep_alive` end.
// Jobs may block; a job must not throw (an escaping exception is swallowed).
//
// Thread safety: every member may be called from any thread, including from jobs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvelin::runtime::detail {

struct ThreadPoolOptions {
  std::string name;  // thread names are "<name>-<n>", cut to 15 characters
  std::size_t core_threads = 2;
  std::size_t max_threads = 64;
  std::chrono::milliseconds keep_alive{10000};
};

class ThreadPool {
 public:
  explicit ThreadPool(ThreadPoolOptions options);
  /// Shuts down without a time limit unless a shutdown has already happened.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// False (and the job is dropped) once shutdown has begun.
  bool submit(std::function<void()> job);

  /// Refuses new jobs, lets the queued and running ones finish, and waits for every
  /// thread to end, up to `grace` when given. True when all threads ended; otherwise
  /// the rest keep running detached and end on their own. Must not be called from
  /// one of the pool's own threads.
  bool shutdown(std::optional<std::chrono::nanoseconds> grace = std::nullopt);

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// True on any thread started by a ThreadPool or a Runtime.
bool on_runtime_thread() noexcept;
void mark_runtime_thread() noexcept;

}  // namespace quorvelin::runtime::detail
