// TaskLocal<T>: a value installed for the duration of a piece of work, visible to
// all code that work calls on whatever thread runs it, without passing it through
// every call (per-command timing scopes, for instance).
//
//   inline runtime::TaskLocal<Timing> kTiming;          // one object per slot, static
//   kTiming.scope(ctx, [&] { ...; if (auto t = kTiming.get()) t->mark(...); });
//   rt.spawn(kTiming.bind([] { ... }));                 // take the current value along
//
// scope() installs a value for the call and restores what was there before (also
// when the call throws), so nested scopes see their own value and a worker thread
// never keeps a finished task's value. bind() captures the current value now, so
// work run later on another thread still sees it. Nothing is inherited implicitly:
// a spawned task sees a value only through bind() or its own scope().
//
// Thread safety: the slot is per thread; the object itself is immutable and may be
// shared. The value (shared by every scope that holds it) must do its own locking
// if several threads use it at once. A TaskLocal must outlive the work using it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace quorvelin::runtime {

namespace detail {

/// The calling thread's slot for `key`.
std::shared_ptr<void> task_local_get(const void* key);

/// Installs a value in the calling thread's slot for `key`, restoring the previous
/// content when destroyed.
class TaskLocalScope {
 public:
  TaskLocalScope(const void* key, std::shared_ptr<void> value);
  ~TaskLocalScope();
  TaskLocalScope(const TaskLocalScope&) = delete;
  TaskLocalScope& operator=(const TaskLocalScope&) = delete;

 private:
  const void* key_;
  std::shared_ptr<void> previous_;
};

}  // namespace detail

template <class T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  /// The value installed on this thread, or null.
  std::shared_ptr<T> get() const { return std::static_pointer_cast<T>(detail::task_local_get(this)); }

  /// Runs `fn` with `value` installed and returns its result. A null value hides
  /// any outer one for the call; to keep the outer one visible, call `fn` directly.
  template <class F>
  decltype(auto) scope(std::shared_ptr<T> value, F&& fn) const {
    detail::TaskLocalScope installed(this, std::move(value));
    return std::forward<F>(fn)();
  }

  /// Wraps `fn` so that it runs with the value current now installed. The wrapper
  /// takes exactly the arguments `fn` takes.
  template <class F>
  auto bind(F&& fn) const {
    return Bound<std::decay_t<F>>{this, get(), std::forward<F>(fn)};
  }

 private:
  template <class F>
  struct Bound {
    const TaskLocal* slot;
    std::shared_ptr<T> value;
    F fn;

    template <class... Args>
      requires std::is_invocable_v<F&, Args...>
    decltype(auto) operator()(Args&&... args) {
      detail::TaskLocalScope installed(slot, value);
      return fn(std::forward<Args>(args)...);
    }
  };
};

}  // namespace quorvelin::runtime
