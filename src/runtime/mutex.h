// Mutex and RwLock: locks whose acquisition can time out or be cancelled, handing
// out RAII guards. Guarded<T> / RwGuarded<T> keep a value reachable only through a
// guard.
//
// Neither lock is recursive: locking again on the thread that holds it blocks (and
// times out, given a time-out). RwLock prefers writers: once a writer waits, new
// readers wait behind it, so a stream of readers cannot starve it.
//
// Thread safety: locks may be used from any thread; a guard belongs to the thread
// that holds it and must be released on that thread or moved with the work it
// protects (the locks do not track owners). A lock must outlive its guards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/cancellation_token.h"

namespace quorvelin::runtime {

struct ExclusiveMode {};
struct SharedMode {};

/// Releases what it holds when destroyed or on unlock(). Move-only.
template <class Lock, class Mode>
class [[nodiscard]] LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(Lock& lock) : lock_(&lock) {}
  LockGuard(LockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~LockGuard() { unlock(); }

  bool owns_lock() const noexcept { return lock_ != nullptr; }
  void unlock() noexcept {
    if (lock_) lock_->release(Mode{});
    lock_ = nullptr;
  }

 private:
  Lock* lock_ = nullptr;
};

class Mutex {
 public:
  using Guard = LockGuard<Mutex, ExclusiveMode>;

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock();
  std::optional<Guard> try_lock();
  std::optional<Guard> try_lock_for(std::chrono::nanoseconds timeout);
  /// Empty when cancelled or timed out first.
  std::optional<Guard> lock(const CancellationToken& cancel,
                            std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

 private:
  friend Guard;
  void release(ExclusiveMode);
  bool acquire(const CancellationToken* cancel, std::optional<std::chrono::nanoseconds> timeout);

  std::mutex mutex_;
  std::condition_variable released_;
  bool locked_ = false;
};

class RwLock {
 public:
  using ReadGuard = LockGuard<RwLock, SharedMode>;
  using WriteGuard = LockGuard<RwLock, ExclusiveMode>;

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard read();
  std::optional<ReadGuard> try_read();
  std::optional<ReadGuard> try_read_for(std::chrono::nanoseconds timeout);
  std::optional<ReadGuard> read(const CancellationToken& cancel,
                                std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  WriteGuard write();
  std::optional<WriteGuard> try_write();
  std::optional<WriteGuard> try_write_for(std::chrono::nanoseconds timeout);
  std::optional<WriteGuard> write(const CancellationToken& cancel,
                                  std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  /// Readers holding the lock right now (diagnostics and tests).
  std::size_t readers() const;

 private:
  friend ReadGuard;
  friend WriteGuard;
  void release(SharedMode);
  void release(ExclusiveMode);

  bool acquire_read(const CancellationToken* cancel, std::optional<std::chrono::nanoseconds> timeout);
  bool acquire_write(const CancellationToken* cancel, std::optional<std::chrono::nanoseconds> timeout);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t readers_ = 0;
  std::size_t waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace quorvelin::runtime
