#include "providers/database/utils/provider_handle.h"

namespace quorvelin::providers {

void ProviderHandle::Guard::unlock() {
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
