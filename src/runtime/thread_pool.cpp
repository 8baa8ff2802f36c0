#include "runtime/thread_pool.h"

#include "runtime/thread_name.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvelin::runtime::detail {
namespace {

thread_local bool tls_runtime_thread = false;

}  // namespace

bool on_runtime_thread() noexcept { return tls_runtime_thread; }
void mark_runtime_thread() noexcept { tls_runtime_thread = true; }

// Threads are detached and each holds the state, so a pool whose threads outlive a
// timed-out shutdown never leaves them pointing at freed memory.
//
// Idle threads wait on a stack and a job wakes the one that went idle last: under
// a steady load the same few threads take turns and the rest reach their
// keep-alive and end. Woken in turn instead, every thread of a burst stays warm,
// and each keeps the allocator's per-thread cache of freed blocks it holds.
struct ThreadPool::State : std::enable_shared_from_this<State> {
  explicit State(ThreadPoolOptions o) : options(std::move(o)) {}

  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
  };

  void start_thread();  // requires mutex held
  void worker_loop(std::size_t number);
  void wake_last_idle();  // requires mutex held and a thread idle

  ThreadPoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable thread_ended;
  std::deque<std::function<void()>> queue;
  std::vector<Sleeper*> idle;  // the last to go idle at the back
  std::size_t threads = 0;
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

void ThreadPool::State::wake_last_idle() {
  Sleeper* sleeper = idle.back();
  idle.pop_back();
  sleeper->woken = true;
  sleeper->wake.notify_one();
}

void ThreadPool::State::worker_loop(std::size_t number) {
  mark_runtime_thread();
  set_current_thread_name(options.name + "-" + std::to_string(number));
  Sleeper me;
  std::unique_lock lock(mutex);
  for (;;) {
    if (queue.empty()) {
      if (stopping) break;
      me.woken = false;
      idle.push_back(&me);
      bool woken = me.wake.wait_for(lock, options.keep_alive, [&] { return me.woken || stopping; });
      if (!me.woken) std::erase(idle, &me);
      if (queue.empty()) {
        if (stopping || (!woken && threads > options.core_threads)) break;
        continue;
      }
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
  if (!state_->idle.empty()) {
    state_->wake_last_idle();
  } else if (state_->threads < state_->options.max_threads) {
    state_->start_thread();
  }
  return true;
}

bool ThreadPool::shutdown(std::optional<std::chrono::nanoseconds> grace) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  for (auto* sleeper : state_->idle) sleeper->wake.notify_one();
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
  return state_->idle.size();
}

}  // namespace quorvelin::runtime::detail
