// Runtime: the process's task runner.
//
// - spawn(fn): runs fn on the worker pool, a pool of threads that grows whenever no
//   worker is idle (a task may block: on a lock, a socket, a client library), and
//   shrinks back after idle time. Returns a JoinHandle; dropping it detaches.
// - spawn_blocking(fn): the same on the separate blocking pool, for long blocking
//   calls (SQLite, file work) that should not crowd the workers.
// - spawn_call(fn): the same on the calls pool, for outside agents' calls: it grows
//   with them and its threads end soon after they idle (each live thread keeps
//   the allocator's cache of blocks it freed, which a burst of fifty would pin).
// - block_on(fn): runs fn as a task and blocks the calling, non-runtime thread (the
//   main thread) until it ends.
// - io_context(): a Boost.Asio io_context run by a few threads for timers and sockets;
//   its handlers must not block (hand blocking work to spawn).
// - shutdown(): cancels every task's token, refuses new tasks, waits for the tasks,
//   then stops the io threads.
//
// fn is any callable taking nothing or a `const CancellationToken&` (the task's
// token: a child of the runtime's shutdown token, cancelled by JoinHandle::cancel).
// Threads are named "<name>-w-N", "<name>-b-N", "<name>-c-N" and "<name>-io-N".
//
// Thread safety: every member may be called from any thread; shutdown() and
// block_on() must not be called from a runtime thread.
// Errors: spawn/spawn_blocking/block_on throw AppError SYS_010 after shutdown began;
// block_on and shutdown throw AppError SYS_009 on a runtime thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/cancellation_token.h"
#include "runtime/join_handle.h"
#include "runtime/thread_pool.h"

namespace boost::asio {
class io_context;
}

namespace quorvelin::runtime {

struct RuntimeOptions {
  std::string name = "qv";
  std::size_t core_workers = 4;
  std::size_t max_workers = 512;
  std::size_t core_blocking = 1;
  std::size_t max_blocking = 128;
  std::size_t max_calls = 512;
  std::size_t io_threads = 2;
  std::chrono::milliseconds keep_alive{10000};
  /// The calls pool keeps no thread of its own and lets an idle one go soon.
  std::chrono::milliseconds calls_keep_alive{50};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  /// Shuts down without a time limit unless shutdown() was already called. Must not
  /// run on one of the runtime's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The process-wide runtime, created on first use and never destroyed (the
  /// application calls shutdown() at exit).
  static Runtime& global();

  template <class F>
  JoinHandle<task_result_t<F>> spawn(F&& fn) {
    return submit<F>(workers_, std::forward<F>(fn));
  }

  template <class F>
  void spawn_detached(F&& fn) {
    submit<F>(workers_, std::forward<F>(fn)).detach();
  }

  template <class F>
  JoinHandle<task_result_t<F>> spawn_blocking(F&& fn) {
    return submit<F>(blocking_, std::forward<F>(fn));
  }

  template <class F>
  JoinHandle<task_result_t<F>> spawn_call(F&& fn) {
    return submit<F>(calls_, std::forward<F>(fn));
  }

  template <class F>
  void spawn_call_detached(F&& fn) {
    submit<F>(calls_, std::forward<F>(fn)).detach();
  }

  /// Returns fn's result or rethrows what it threw.
  template <class F>
  task_result_t<F> block_on(F&& fn) {
    refuse_on_runtime_thread("block_on");
    return spawn(std::forward<F>(fn)).get();
  }

  boost::asio::io_context& io_context();

  /// Cancelled when shutdown begins; every task's token is a child of it.
  const CancellationToken& shutdown_token() const noexcept { return shutdown_token_; }

  /// Waits for all tasks (up to `grace` when given; tasks still running then are
  /// left to finish detached) and stops the io threads. True when everything ended
  /// in time. Later calls return the first call's answer at once.
  bool shutdown(std::optional<std::chrono::nanoseconds> grace = std::nullopt);

  /// Threads currently in the worker, blocking and calls pools.
  std::size_t worker_threads() const { return workers_.thread_count(); }
  std::size_t blocking_threads() const { return blocking_.thread_count(); }
  std::size_t call_threads() const { return calls_.thread_count(); }

  /// True on any thread of any Runtime (workers, blocking pool, io threads).
  static bool on_runtime_thread() noexcept { return detail::on_runtime_thread(); }

 private:
  template <class F>
  JoinHandle<task_result_t<F>> submit(detail::ThreadPool& pool, F&& fn) {
    using R = task_result_t<F>;
    auto state = std::make_shared<detail::TaskState<R>>(shutdown_token_.child_token());
    auto body = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    // The body's captures are destroyed before the handle sees the task finish.
    bool accepted = pool.submit([state, body]() mutable {
      state->run(*body);
      body.reset();
      state->finish();
    });
    if (!accepted) throw_shut_down();
    return JoinHandle<R>(std::move(state));
  }

  [[noreturn]] static void throw_shut_down();
  static void refuse_on_runtime_thread(const char* what);

  struct Io;
  CancellationToken shutdown_token_;
  detail::ThreadPool workers_;
  detail::ThreadPool blocking_;
  detail::ThreadPool calls_;
  std::shared_ptr<Io> io_;
};

}  // namespace quorvelin::runtime
