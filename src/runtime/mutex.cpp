/*
 * Builds both locks from a flag or counters guarded by a short-held std::mutex, plus a condition
 * variable on which threads wait for the state to change. Blocking calls go through wait_free,
 * which tests the state and claims the lock in one critical section; the plain try_ calls do the
 * same without waiting. A successful claim is wrapped in a guard, whose unlock calls release() to
 * undo the claim and wake waiters.
 */
#include "runtime/mutex.h"

#include "runtime/clock.h"
#include "runtime/wait_support.h"

namespace quorvelin::runtime {
namespace {

// Stands in for the caller's token, since wait_ready needs one even when the wait cannot be
// cancelled.
const CancellationToken& never_cancelled() {
  static const CancellationToken token;
  return token;
}

// No timeout gives no deadline, which means waiting without a limit.
std::optional<SteadyTime> deadline_for(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return std::nullopt;
  return deadline_after(std::chrono::steady_clock::now(), *timeout);
}

// Waits until `free()` and then runs `take()`, both under `mutex`; false when
// cancelled or timed out first.
template <class Pred, class Take>
bool wait_free(std::mutex& mutex, std::condition_variable& cv, const CancellationToken* cancel,
               std::optional<std::chrono::nanoseconds> timeout, Pred free, Take take) {
  const auto& token = cancel ? *cancel : never_cancelled();
  auto deadline = deadline_for(timeout);
  std::optional<detail::CancelWake> wake;
  // Registered before the mutex is taken. Locals are destroyed in reverse order, so the mutex is
  // unlocked again before the wake-up registration goes away.
  if (cancel) wake.emplace(token, mutex, cv);
  std::unique_lock lock(mutex);
  if (detail::wait_ready(lock, cv, token, deadline, free) != detail::WaitEnd::kReady) {
    return false;
  }
  // The mutex is still held from the successful test, so no other thread can claim the lock in
  // between.
  take();
  return true;
}

}  // namespace

bool Mutex::acquire(const CancellationToken* cancel, std::optional<std::chrono::nanoseconds> timeout) {
  return wait_free(mutex_, released_, cancel, timeout, [this] { return !locked_; },
                   [this] { locked_ = true; });
}

Mutex::Guard Mutex::lock() {
  // The result is ignored because without a token or timeout the wait has no reason to give up.
  acquire(nullptr, std::nullopt);
  return Guard(*this);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::scoped_lock lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return std::optional<Guard>(std::in_place, *this);
}

std::optional<Mutex::Guard> Mutex::try_lock_for(std::chrono::nanoseconds timeout) {
  if (!acquire(nullptr, timeout)) return std::nullopt;
  return std::optional<Guard>(std::in_place, *this);
}

std::optional<Mutex::Guard> Mutex::lock(const CancellationToken& cancel,
                                        std::optional<std::chrono::nanoseconds> timeout) {
  if (!acquire(&cancel, timeout)) return std::nullopt;
  return std::optional<Guard>(std::in_place, *this);
}

// The flag changes under mutex_, so a waiter cannot miss it between testing the flag and going to
// sleep.
void Mutex::release(ExclusiveMode) {
  {
    std::scoped_lock lock(mutex_);
    locked_ = false;
  }
  released_.notify_one();
}

// A waiting writer also blocks new readers. A thread that already holds a read guard and calls
// read() again can therefore deadlock: it waits for the writer, which waits for its first guard.
bool RwLock::acquire_read(const CancellationToken* cancel,
                          std::optional<std::chrono::nanoseconds> timeout) {
  return wait_free(mutex_, changed_, cancel, timeout,
                   [this] { return !writer_ && waiting_writers_ == 0; },
                   [this] { ++readers_; });
}

bool RwLock::acquire_write(const CancellationToken* cancel,
                           std::optional<std::chrono::nanoseconds> timeout) {
  {
    std::scoped_lock lock(mutex_);
    // Counted before waiting, so readers arriving from now on queue behind this writer.
    ++waiting_writers_;
  }
  bool got = wait_free(mutex_, changed_, cancel, timeout,
                       [this] { return !writer_ && readers_ == 0; },
                       [this] { writer_ = true; });
  {
    std::scoped_lock lock(mutex_);
    // After a successful claim writer_ already keeps readers out, so dropping the count lets
    // nobody in early.
    --waiting_writers_;
  }
  // A writer that gave up may have been the only thing holding readers back.
  if (!got) changed_.notify_all();
  return got;
}

RwLock::ReadGuard RwLock::read() {
  acquire_read(nullptr, std::nullopt);
  return ReadGuard(*this);
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::scoped_lock lock(mutex_);
  // Fails even when only readers hold the lock, if a writer is waiting.
  if (writer_ || waiting_writers_ > 0) return std::nullopt;
  ++readers_;
  return std::optional<ReadGuard>(std::in_place, *this);
}

std::optional<RwLock::ReadGuard> RwLock::try_read_for(std::chrono::nanoseconds timeout) {
  if (!acquire_read(nullptr, timeout)) return std::nullopt;
  return std::optional<ReadGuard>(std::in_place, *this);
}

std::optional<RwLock::ReadGuard> RwLock::read(const CancellationToken& cancel,
                                              std::optional<std::chrono::nanoseconds> timeout) {
  if (!acquire_read(&cancel, timeout)) return std::nullopt;
  return std::optional<ReadGuard>(std::in_place, *this);
}

RwLock::WriteGuard RwLock::write() {
  acquire_write(nullptr, std::nullopt);
  return WriteGuard(*this);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::scoped_lock lock(mutex_);
  // Does not look at waiting_writers_, so this call can overtake a writer that is still waiting.
  if (writer_ || readers_ > 0) return std::nullopt;
  writer_ = true;
  return std::optional<WriteGuard>(std::in_place, *this);
}

std::optional<RwLock::WriteGuard> RwLock::try_write_for(std::chrono::nanoseconds timeout) {
  if (!acquire_write(nullptr, timeout)) return std::nullopt;
  return std::optional<WriteGuard>(std::in_place, *this);
}

std::optional<RwLock::WriteGuard> RwLock::write(const CancellationToken& cancel,
                                                std::optional<std::chrono::nanoseconds> timeout) {
  if (!acquire_write(&cancel, timeout)) return std::nullopt;
  return std::optional<WriteGuard>(std::in_place, *this);
}

void RwLock::release(SharedMode) {
  std::scoped_lock lock(mutex_);
  // With three readers, the counts 2 and 1 wake nobody, since a writer needs 0.
  if (--readers_ == 0) changed_.notify_all();
}

void RwLock::release(ExclusiveMode) {
  std::scoped_lock lock(mutex_);
  writer_ = false;
  // Readers and writers share changed_, so all are woken and each tests its own condition again.
  changed_.notify_all();
}

std::size_t RwLock::readers() const {
  // The count may be out of date as soon as the mutex is released.
  std::scoped_lock lock(mutex_);
  return readers_;
}

}  // namespace quorvelin::runtime
