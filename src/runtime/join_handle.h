// JoinHandle<R>: the handle of a task started by Runtime::spawn or spawn_blocking.
//
// The task's body receives a CancellationToken when it takes one; cancel() on the
// handle (or the runtime's shutdown) cancels that token. Cancellation is a request:
// the body decides when to stop. Dropping a handle detaches the task, which keeps
// running. abandon() is the "stop waiting" form: it requests cancellation and
// detaches, leaving the task to finish in the background.
//
// Thread safety: the task state is shared safely between the task and the handle;
// one handle object should be used by one thread at a time (copy-free, move-only),
// except that cancel(), is_finished() and the waits may be called concurrently.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error/app_error.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/event.h"

namespace quorvelin::runtime {

namespace detail {

template <class F>
constexpr bool kTakesToken = std::is_invocable_v<F&, const CancellationToken&>;

template <class F, bool WithToken = kTakesToken<F>>
struct TaskResultOf {
  using type = std::invoke_result_t<F&, const CancellationToken&>;
};
template <class F>
struct TaskResultOf<F, false> {
  using type = std::invoke_result_t<F&>;
};

struct Unit {};
template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, Unit, R>;

template <class R>
struct TaskState {
  explicit TaskState(CancellationToken t) : token(std::move(t)) {}

  template <class F>
  void run(F& fn) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        invoke(fn);
        store(Unit{});
      } else {
        store(invoke(fn));
      }
    } catch (...) {
      store(std::current_exception());
    }
  }

  template <class F>
  decltype(auto) invoke(F& fn) {
    if constexpr (kTakesToken<F>) {
      return fn(std::as_const(token));
    } else {
      return fn();
    }
  }

  template <class V>
  void store(V&& v) {
    std::scoped_lock lock(mutex);
    result.template emplace<std::decay_t<V>>(std::forward<V>(v));
  }

  void finish() { done->set(); }

  CancellationToken token;
  std::shared_ptr<Event> done = std::make_shared<Event>();
  std::mutex mutex;
  std::variant<std::monostate, Stored<R>, std::exception_ptr> result;
};

}  // namespace detail

/// What a task body of type F returns.
template <class F>
using task_result_t = typename detail::TaskResultOf<std::decay_t<F>>::type;

template <class R>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<R>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  /// False for a default-constructed, moved-from, taken, detached or abandoned handle.
  bool valid() const noexcept { return state_ != nullptr; }

  bool is_finished() const { return checked().done->is_set(); }
  void wait() const { checked().done->wait(); }
  /// True when the task finished within the time.
  bool wait_for(std::chrono::nanoseconds timeout) const {
    return wait_until(deadline_after(std::chrono::steady_clock::now(), timeout));
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    return checked().done->wait_until(deadline);
  }

  /// Waits for the task, then returns its result or rethrows what it threw. The
  /// handle is empty afterwards.
  R get() {
    wait();
    auto state = std::move(state_);
    std::scoped_lock lock(state->mutex);
    if (auto* error = std::get_if<std::exception_ptr>(&state->result)) {
      std::rethrow_exception(*error);
    }
    if constexpr (!std::is_void_v<R>) {
      return std::move(std::get<R>(state->result));
    }
  }

  /// Requests cancellation of the task's token.
  void cancel() const { checked().token.cancel(); }
  const CancellationToken& token() const { return checked().token; }

  /// Lets the task run on unobserved.
  void detach() noexcept { state_.reset(); }
  /// Requests cancellation and detaches: for a run whose caller stops waiting.
  void abandon() noexcept {
    if (state_) state_->token.cancel();
    state_.reset();
  }

  /// Set when the task has finished (for first_of).
  const std::shared_ptr<detail::Event>& completion() const { return checked().done; }

 private:
  detail::TaskState<R>& checked() const {
    if (!state_) {
      throw lib::AppError(lib::ErrorCode::SYS_009, "The task handle is empty");
    }
    return *state_;
  }

  std::shared_ptr<detail::TaskState<R>> state_;
};

/// Owns a task whose result is wanted only while the owner lives: when destroyed
/// (also by an exception unwinding past it) it abandons the task, so a run whose
/// caller went away is asked to stop and finishes in the background.
template <class R>
class [[nodiscard]] ScopedTask {
 public:
  explicit ScopedTask(JoinHandle<R> handle) : handle_(std::move(handle)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      handle_.abandon();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~ScopedTask() { handle_.abandon(); }

  JoinHandle<R>& handle() noexcept { return handle_; }
  JoinHandle<R>* operator->() noexcept { return &handle_; }
  /// Gives the handle back; the task is no longer abandoned on destruction.
  JoinHandle<R> release() noexcept { return std::move(handle_); }

 private:
  JoinHandle<R> handle_;
};

}  // namespace quorvelin::runtime
