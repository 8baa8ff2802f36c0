// Semaphore: a counting semaphore whose permits are RAII objects.
//
// Thread safety: every member may be called from any thread; a permit belongs to
// one thread at a time and may be moved with the work it admits. The semaphore
// must outlive its permits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/cancellation_token.h"

namespace quorvelin::runtime {

class Semaphore {
 public:
  /// Gives its permit back when destroyed or on release(). Move-only.
  class [[nodiscard]] Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() noexcept {
      if (owner_) owner_->give_back();
      owner_ = nullptr;
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore& owner) : owner_(&owner) {}
    Semaphore* owner_;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Permit acquire();
  std::optional<Permit> try_acquire();
  std::optional<Permit> try_acquire_for(std::chrono::nanoseconds timeout);
  /// Empty when cancelled or timed out first.
  std::optional<Permit> acquire(const CancellationToken& cancel,
                                std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  /// Adds permits for good.
  void add_permits(std::size_t count);
  std::size_t available() const;

 private:
  void give_back();
  bool take(const CancellationToken* cancel, std::optional<std::chrono::nanoseconds> timeout);

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t available_;
};

}  // namespace quorvelin::runtime
