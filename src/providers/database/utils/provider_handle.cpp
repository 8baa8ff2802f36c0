/*
 * Shares one provider between handle copies through a common cell, whose mutex admits one guard at
 * a time.
 */
#include "providers/database/utils/provider_handle.h"

#include <atomic>

namespace quorvelin::providers {

namespace {
// Relaxed order is enough, as the numbers need only be distinct.
std::atomic<std::uint64_t> next_serial{1};
}  // namespace

ProviderCell::ProviderCell(std::unique_ptr<domain::DatabaseProvider> p)
    : serial(next_serial.fetch_add(1, std::memory_order_relaxed)), provider(std::move(p)) {}

void ProviderHandle::Guard::unlock() {
  // The mutex lives in the cell, so it is released before this reference, perhaps the last, is
  // dropped.
  lock_.unlock();
  cell_.reset();
}

ProviderHandle::ProviderHandle(std::unique_ptr<domain::DatabaseProvider> provider)
    : cell_(std::make_shared<ProviderCell>(std::move(provider))) {}

ProviderHandle::Guard ProviderHandle::lock() const { return Guard(cell_, cell_->mutex.lock()); }

std::optional<ProviderHandle::Guard> ProviderHandle::try_lock_for(std::chrono::milliseconds limit) const {
  auto lock = cell_->mutex.try_lock_for(limit);
  if (!lock) return std::nullopt;
  return Guard(cell_, std::move(*lock));
}

}  // namespace quorvelin::providers
