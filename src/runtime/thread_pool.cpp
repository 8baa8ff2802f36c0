#include "runtime/thread_pool.h"

#include "runtime/thread_name.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvelin::runtime::detail {
namespace {

thread_local bool tls_runtime_thread = false;

}  // namespace

bool on_runtime_thread() noexcept { return tls_runtime_thread; }
void mark_runtime_thread() noexcept { tls_runtime_thread = true; }

// Threads are detached and each holds the state, so a pool whose threads outlive a
// timed-out shutdown never leaves them pointing at freed memory.
struct ThreadPool::State : std::enable_shared_from_this<State> {
  explicit State(ThreadPoolOptions o) : options(std::move(o)) {}

  void start_thread();  // requires mutex held
  void worker_loop(std::size_t number);

  ThreadPoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable thread_ended;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t next_number = 0;
  bool stopping = false;
};

void ThreadPool::State::start_thread() {
  auto number = next_number++;
  ++threads;
  try {
    std::thread([self = shared_from_this(), number] { self->worker_loop(number); }).detach();
  } catch (...) {
    --threads;  // out of threads: the job waits for a busy one instead
  }
}

void ThreadPool::State::worker_loop(std::size_t number) {
  mark_runtime_thread();
  set_current_thread_name(options.name + "-" + std::to_string(number));
  std::unique_lock lock(mutex);
  for (;;) {
    ++idle;
    bool woken = work_ready.wait_for(lock, options.keep_alive,
                                     [this] { return !queue.empty() || stopping; });
    --idle;
    if (queue.empty()) {
      if (stopping || (!woken && threads > options.core_threads)) break;
      continue;
    }
    auto job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // the job's captures die outside the lock
    lock.lock();
  }
  --threads;
  thread_ended.notify_all();
}

ThreadPool::ThreadPool(ThreadPoolOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
  if (state_->options.max_threads == 0) state_->options.max_threads = 1;
}

ThreadPool::~ThreadPool() {
  bool already_stopping;
  {
    std::scoped_lock lock(state_->mutex);
    already_stopping = state_->stopping;
  }
  if (!already_stopping) shutdown();
}

bool ThreadPool::submit(std::function<void()> job) {
  std::scoped_lock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(job));
  if (state_->queue.size() > state_->idle && state_->threads < state_->options.max_threads) {
    state_->start_thread();
  }
  state_->work_ready.notify_one();
  return true;
}

bool ThreadPool::shutdown(std::optional<std::chrono::nanoseconds> grace) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work_ready.notify_all();
  auto done = [this] { return state_->threads == 0; };
  if (!grace) {
    state_->thread_ended.wait(lock, done);
    return true;
  }
  return state_->thread_ended.wait_for(lock, *grace, done);
}

std::size_t ThreadPool::thread_count() const {
  std::scoped_lock lock(state_->mutex);
  return state_->threads;
}

std::size_t ThreadPool::idle_count() const {
  std::scoped_lock lock(state_->mutex);
  return state_->idle;
}

}  // namespace quorvelin::runtime::detail
