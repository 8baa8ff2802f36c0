// ProviderHandle: a shared owner of one engine provider behind an exclusive lock.
// Every call into the provider is made through a Guard, so one provider call
// runs at a time per connection. Cloning the handle shares the provider.
//
// A Guard is an owned, movable lock: it may travel to another thread (a run that
// was given up keeps the provider locked until it really ends) and releases on
// destruction from whichever thread holds it last.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/mutex.h"

#include "domain/database/ports/database_provider.h"

namespace quorvelin::providers {

/// The shared block: the provider and its lock.
struct ProviderCell {
  explicit ProviderCell(std::unique_ptr<domain::DatabaseProvider> p);
  const std::uint64_t serial;
  runtime::Mutex mutex;
  std::unique_ptr<domain::DatabaseProvider> provider;
};

class ProviderHandle {
 public:
  /// Identity of the shared provider block: equal for clones, new for every
  /// rebuild. A serial number rather than an address, which a rebuilt provider
  /// could reuse.
  using Identity = std::uint64_t;

  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    domain::DatabaseProvider* operator->() const { return cell_->provider.get(); }
    domain::DatabaseProvider& operator*() const { return *cell_->provider; }
    /// Releases early; the guard is empty afterwards.
    void unlock();

   private:
    friend class ProviderHandle;
    Guard(std::shared_ptr<ProviderCell> cell, runtime::Mutex::Guard lock)
        : cell_(std::move(cell)), lock_(std::move(lock)) {}
    // Declared first so that it outlives the lock it guards.
    std::shared_ptr<ProviderCell> cell_;
    runtime::Mutex::Guard lock_;
  };

  explicit ProviderHandle(std::unique_ptr<domain::DatabaseProvider> provider);

  /// Waits as long as needed.
  Guard lock() const;
  std::optional<Guard> try_lock_for(std::chrono::milliseconds limit) const;

  Identity identity() const { return cell_->serial; }
  bool operator==(const ProviderHandle& other) const { return cell_ == other.cell_; }

 private:
  std::shared_ptr<ProviderCell> cell_;
};

}  // namespace quorvelin::providers
