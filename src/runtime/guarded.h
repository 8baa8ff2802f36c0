// Guarded<T> and RwGuarded<T>: a value that can be reached only while its lock is
// held, so "call with the lock held" is checked by the compiler instead of a comment.
//
//   runtime::Guarded<std::map<Id, Entry>> registry;
//   { auto map = registry.lock(); map->emplace(id, entry); }
//   registry.with([&](auto& map) { map.erase(id); });
//   if (auto view = registry.try_lock_for(2s)) { ... }
//
// Thread safety: as Mutex / RwLock. A view (Locked, ReadLocked, WriteLocked) holds
// the lock until it is destroyed; do not keep references into the value past it.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "runtime/mutex.h"

namespace quorvelin::runtime {

/// A locked view: the guard plus access to the value.
template <class V, class Guard>
class [[nodiscard]] LockedView {
 public:
  LockedView(Guard guard, V& value) : guard_(std::move(guard)), value_(&value) {}
  V& operator*() const noexcept { return *value_; }
  V* operator->() const noexcept { return value_; }

 private:
  Guard guard_;
  V* value_;
};

template <class T>
class Guarded {
 public:
  using Locked = LockedView<T, Mutex::Guard>;

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Locked lock() { return Locked(mutex_.lock(), value_); }
  std::optional<Locked> try_lock_for(std::chrono::nanoseconds timeout) {
    auto guard = mutex_.try_lock_for(timeout);
    if (!guard) return std::nullopt;
    return Locked(std::move(*guard), value_);
  }
  /// Runs `fn(T&)` under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& fn) {
    auto guard = mutex_.lock();
    return std::forward<F>(fn)(value_);
  }

 private:
  Mutex mutex_;
  T value_;
};

template <class T>
class RwGuarded {
 public:
  using ReadLocked = LockedView<const T, RwLock::ReadGuard>;
  using WriteLocked = LockedView<T, RwLock::WriteGuard>;

  template <class... Args>
  explicit RwGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  ReadLocked read() const { return ReadLocked(lock_.read(), value_); }
  WriteLocked write() { return WriteLocked(lock_.write(), value_); }
  std::optional<ReadLocked> try_read_for(std::chrono::nanoseconds timeout) const {
    auto guard = lock_.try_read_for(timeout);
    if (!guard) return std::nullopt;
    return ReadLocked(std::move(*guard), value_);
  }
  std::optional<WriteLocked> try_write_for(std::chrono::nanoseconds timeout) {
    auto guard = lock_.try_write_for(timeout);
    if (!guard) return std::nullopt;
    return WriteLocked(std::move(*guard), value_);
  }

 private:
  mutable RwLock lock_;
  T value_;
};

}  // namespace quorvelin::runtime
