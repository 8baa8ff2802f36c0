/*
 * Counts the reads running on each connection and hands out one read-write lock per connection.
 * acquire_lease creates a Lease, which adds to the count when built and takes it back when
 * destroyed. Both tables sit behind one mutex.
 */
#include "services/database/read_only_guard.h"

#include "services/database/database_service.h"

namespace quorvelin::services::database::read_only {

void Guards::add(const std::string& id) {
  std::scoped_lock lock(mu_);
  ++leases_[id];
}

// An unknown id is ignored, so the unsigned count cannot drop below zero; the last lease removes
// the entry.
void Guards::remove(const std::string& id) {
  std::scoped_lock lock(mu_);
  auto it = leases_.find(id);
  if (it == leases_.end()) return;
  if (--it->second == 0) leases_.erase(it);
}

std::size_t Guards::leases(const std::string& id) const {
  std::scoped_lock lock(mu_);
  auto it = leases_.find(id);
  return it == leases_.end() ? 0 : it->second;
}

// Entries are not erased, so callers with the same id share one lock.
std::shared_ptr<runtime::RwLock> Guards::lock_for(const std::string& id) {
  std::scoped_lock lock(mu_);
  auto& slot = locks_[id];
  if (!slot) slot = std::make_shared<runtime::RwLock>();
  return slot;
}

Lease::Lease(std::shared_ptr<Guards> guards, std::string id, providers::ProviderHandle provider)
    : guards_(std::move(guards)), id_(std::move(id)), provider_(std::move(provider)) {
  guards_->add(id_);
}

// The moved-from lease is left with a null guards_, so its destructor does not take the count back
// twice.
Lease::Lease(Lease&& other) noexcept
    : guards_(std::move(other.guards_)), id_(std::move(other.id_)), provider_(other.provider_) {}

Lease::~Lease() {
  if (guards_) guards_->remove(id_);
}

// The lease is counted before the operation lock is released, leaving no gap after the transaction
// check for others who take that lock.
Lease acquire_lease(DatabaseService& service, const std::string& connection_id) {
  auto& pool = *service.pool();
  auto op_lock = pool.connection_op_lock(connection_id);
  auto held = op_lock->lock();
  auto provider = pool.get(connection_id);
  if (pool.is_in_transaction(connection_id)) throw lib::AppError::from_code(lib::ErrorCode::TX_001);
  return Lease(service.read_only_guards(), connection_id, std::move(provider));
}

std::shared_ptr<runtime::RwLock> connection_lock(DatabaseService& service, const std::string& connection_id) {
  return service.read_only_guards()->lock_for(connection_id);
}

std::size_t lease_count(DatabaseService& service, const std::string& connection_id) {
  return service.read_only_guards()->leases(connection_id);
}

}  // namespace quorvelin::services::database::read_only
