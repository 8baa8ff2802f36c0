/*
 * Counts permits under one mutex and lets callers block until one is free. The blocking acquires
 * go through take(), which lowers available_ before a Permit is built around the semaphore;
 * try_acquire() does the same without waiting. Releasing a Permit comes back through give_back(),
 * which raises the count and wakes one waiter.
 */
#include "runtime/semaphore.h"

#include "runtime/clock.h"
#include "runtime/wait_support.h"

namespace quorvelin::runtime {

bool Semaphore::take(const CancellationToken* cancel, std::optional<std::chrono::nanoseconds> timeout) {
  static const CancellationToken never;
  const auto& token = cancel ? *cancel : never;
  std::optional<SteadyTime> deadline;
  if (timeout) deadline = deadline_after(std::chrono::steady_clock::now(), *timeout);
  // Declared before the lock, so it is built before mutex_ is taken and destroyed after it is
  // released; its callback locks mutex_ itself.
  std::optional<detail::CancelWake> wake;
  if (cancel) wake.emplace(token, mutex_, freed_);
  std::unique_lock lock(mutex_);
  auto end = detail::wait_ready(lock, freed_, token, deadline, [this] { return available_ > 0; });
  if (end != detail::WaitEnd::kReady) return false;
  --available_;
  return true;
}

Semaphore::Permit Semaphore::acquire() {
  // With no token and no deadline the wait can end only with a permit, so the result needs no
  // check.
  take(nullptr, std::nullopt);
  return Permit(*this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::scoped_lock lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(*this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire_for(std::chrono::nanoseconds timeout) {
  if (!take(nullptr, timeout)) return std::nullopt;
  return Permit(*this);
}

std::optional<Semaphore::Permit> Semaphore::acquire(const CancellationToken& cancel,
                                                    std::optional<std::chrono::nanoseconds> timeout) {
  if (!take(&cancel, timeout)) return std::nullopt;
  return Permit(*this);
}

void Semaphore::add_permits(std::size_t count) {
  {
    std::scoped_lock lock(mutex_);
    available_ += count;
  }
  freed_.notify_all();
}

std::size_t Semaphore::available() const {
  std::scoped_lock lock(mutex_);
  return available_;
}

void Semaphore::give_back() {
  {
    std::scoped_lock lock(mutex_);
    ++available_;
  }
  freed_.notify_one();
}

}  // namespace quorvelin::runtime
