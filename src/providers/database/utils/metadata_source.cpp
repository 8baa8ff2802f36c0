#include "providers/database/utils/metadata_source.h"

#include "providers/database/utils/connection_pool.h"
#include "support/open_table_timing.h"

namespace quorvelin::providers {

domain::DatabaseProvider& MetadataLease::provider() {
  if (auto* fork = std::get_if<std::unique_ptr<domain::DatabaseProvider>>(&value_)) return **fork;
  return *std::get<Pooled>(value_).guard;
}

bool MetadataLease::in_transaction() const {
  const auto* pooled = std::get_if<Pooled>(&value_);
  return pooled && pooled->in_transaction;
}

MetadataLease PoolMetadataSource::resolve_provider(std::string_view database, bool timing_wanted) {
  std::optional<ProviderHandle> handle;
  {
    auto pool = pool_.lock();
    if (!pool) throw lib::AppError(lib::ErrorCode::CONN_008, "Connection pool is no longer available");
    handle = pool->get(connection_id_, std::string(database));
  }
  const auto started = std::chrono::steady_clock::now();
  ProviderHandle::Guard guard = handle->lock();
  std::optional<std::chrono::nanoseconds> waited;
  if (timing_wanted) waited = std::chrono::steady_clock::now() - started;

  if (guard->is_in_transaction()) {
    MetadataLease lease(MetadataLease::Pooled{std::move(guard), true});
    lease.lock_wait = waited;
    return lease;
  }
  if (auto fork = guard->fork_session()) {
    guard.unlock();
    MetadataLease lease(std::move(fork));
    lease.lock_wait = waited;
    return lease;
  }
  MetadataLease lease(MetadataLease::Pooled{std::move(guard), false});
  lease.lock_wait = waited;
  return lease;
}

MetadataRead<domain::ColumnMetadataLookup> PoolMetadataSource::column_metadata(std::string_view database,
                                                                               std::string_view table) {
  MetadataLease lease = resolve_provider(database, false);
  MetadataRead<domain::ColumnMetadataLookup> out;
  out.answer = lease.provider().get_column_metadata(database, table);
  out.in_transaction = lease.in_transaction();
  return out;
}

MetadataRead<domain::PrimaryKeyLookup> PoolMetadataSource::primary_key(std::string_view database,
                                                                       std::string_view table) {
  MetadataLease lease = resolve_provider(database, support::open_table_timing::current() != nullptr);
  MetadataRead<domain::PrimaryKeyLookup> out;
  out.answer = lease.provider().get_primary_key(database, table);
  out.in_transaction = lease.in_transaction();
  out.lock_wait = lease.lock_wait;
  return out;
}

std::optional<ProviderHandle::Identity> PoolMetadataSource::provider_identity() const {
  auto pool = pool_.lock();
  if (!pool) return std::nullopt;
  auto handle = pool->try_get(connection_id_);
  if (!handle) return std::nullopt;
  return handle->identity();
}

}  // namespace quorvelin::providers
