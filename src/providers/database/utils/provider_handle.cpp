#include "providers/database/utils/provider_handle.h"

namespace quorvelin::providers {

ProviderHandle::Guard& ProviderHandle::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

ProviderHandle::Guard::~Guard() { unlock(); }

void ProviderHandle::Guard::unlock() {
  if (cell_) {
    cell_->mutex.release();
    cell_.reset();
  }
}

ProviderHandle::ProviderHandle(std::unique_ptr<domain::DatabaseProvider> provider)
    : cell_(std::make_shared<ProviderCell>(std::move(provider))) {}

ProviderHandle::Guard ProviderHandle::lock() const {
  cell_->mutex.acquire();
  return Guard(cell_);
}

std::optional<ProviderHandle::Guard> ProviderHandle::try_lock_for(std::chrono::milliseconds limit) const {
  if (!cell_->mutex.try_acquire_for(limit)) return std::nullopt;
  return Guard(cell_);
}

}  // namespace quorvelin::providers
