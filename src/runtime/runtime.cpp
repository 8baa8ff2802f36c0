/*
 * Builds the three thread pools and the io threads, and takes them down in a fixed order. The io
 * threads share ownership of the Io state, so the io_context can outlive the Runtime when a
 * shutdown runs out of time. The first shutdown stores its answer there, and later calls, the
 * destructor's included, return it.
 */
#include "runtime/runtime.h"

#include "runtime/thread_name.h"

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvelin::runtime {

struct Runtime::Io {
  boost::asio::io_context context;
  // Keeps run() from returning while there is no work; declared after context because it is built
  // from it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      context.get_executor()};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::optional<bool> shutdown_result;
};

Runtime::Runtime(RuntimeOptions options)
    : workers_({options.name + "-w", options.core_workers, options.max_workers,
                options.keep_alive}),
      blocking_({options.name + "-b", options.core_blocking, options.max_blocking,
                 options.keep_alive}),
      calls_({options.name + "-c", 0, options.max_calls, options.calls_keep_alive}),
      io_(std::make_shared<Io>()) {
  // At least one io thread, even when the options ask for 0.
  auto count = std::max<std::size_t>(1, options.io_threads);
  for (std::size_t i = 0; i < count; ++i) {
    io_->threads.emplace_back([io = io_, name = options.name + "-io-" + std::to_string(i)] {
      detail::mark_runtime_thread();
      set_current_thread_name(name);
      io->context.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
  static Runtime* instance = new Runtime();
  return *instance;
}

boost::asio::io_context& Runtime::io_context() { return io_->context; }

bool Runtime::shutdown(std::optional<std::chrono::nanoseconds> grace) {
  refuse_on_runtime_thread("shutdown");
  // Held for the whole shutdown, so a second caller waits for the first and then gets its answer.
  std::scoped_lock lock(io_->mutex);
  if (io_->shutdown_result) return *io_->shutdown_result;
  auto deadline = grace ? std::optional(deadline_after(std::chrono::steady_clock::now(), *grace))
                        : std::nullopt;
  auto remaining = [&]() -> std::optional<std::chrono::nanoseconds> {
    if (!deadline) return std::nullopt;
    // Never negative: once the grace is used up, the remaining pools are still shut down, with
    // zero time to wait.
    return std::max(std::chrono::nanoseconds::zero(),
                    std::chrono::nanoseconds(*deadline - std::chrono::steady_clock::now()));
  };
  shutdown_token_.cancel();
  // The calls first: they hand work to the other pools, never the other way.
  bool ended = calls_.shutdown(remaining());
  // The pool's shutdown stands left of the && so that it runs even when an earlier pool did not
  // end in time.
  ended = workers_.shutdown(remaining()) && ended;
  ended = blocking_.shutdown(remaining()) && ended;
  io_->guard.reset();
  if (ended) {
    io_->context.stop();
    for (auto& thread : io_->threads) thread.join();
  } else {
    // Tasks still running may use the io_context; its threads keep the state alive.
    for (auto& thread : io_->threads) thread.detach();
  }
  io_->threads.clear();
  io_->shutdown_result = ended;
  return ended;
}

void Runtime::throw_shut_down() {
  throw lib::AppError(lib::ErrorCode::SYS_010, "The runtime is shut down");
}

// A runtime thread that waited for the runtime's tasks could be waiting for itself.
void Runtime::refuse_on_runtime_thread(const char* what) {
  if (detail::on_runtime_thread()) {
    throw lib::AppError(lib::ErrorCode::SYS_009,
                        std::string(what) + " must not be called on a runtime thread");
  }
}

}  // namespace quorvelin::runtime
