// MetadataSource: through which provider, and which database session, a read of
// table metadata runs. Outside a transaction the read runs on a forked session of
// the connection's provider, without the provider's lock, so it never queues
// behind a long statement; inside one it runs on the pooled provider under its
// lock, so it sees the transaction's own changes.
//
// Thread safety: a source may be used by any number of tasks at once. Errors are
// lib::AppError, thrown.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/database/ports/database_provider.h"
#include "providers/database/utils/provider_handle.h"

namespace quorvelin::providers {

class ConnectionPool;

template <typename T>
struct MetadataRead {
  T answer;
  bool in_transaction = false;
  /// Time spent waiting for the provider's lock, when it was measured.
  std::optional<std::chrono::nanoseconds> lock_wait;
};

class MetadataSource {
 public:
  virtual ~MetadataSource() = default;
  virtual MetadataRead<domain::ColumnMetadataLookup> column_metadata(std::string_view database,
                                                                     std::string_view table) = 0;
  virtual MetadataRead<domain::PrimaryKeyLookup> primary_key(std::string_view database, std::string_view table) = 0;
  /// Identity of the provider instance the pool keeps for the connection now;
  /// absent when the pool is gone or keeps none. Takes no lock, rebuilds nothing.
  virtual std::optional<ProviderHandle::Identity> provider_identity() const = 0;
};

/// The provider a metadata read runs on: a forked session (no lock held) or the
/// pooled provider under its lock.
class MetadataLease {
 public:
  struct Pooled {
    ProviderHandle::Guard guard;
    bool in_transaction = false;
  };
  explicit MetadataLease(std::unique_ptr<domain::DatabaseProvider> fork) : value_(std::move(fork)) {}
  explicit MetadataLease(Pooled pooled) : value_(std::move(pooled)) {}

  domain::DatabaseProvider& provider();
  bool forked() const { return std::holds_alternative<std::unique_ptr<domain::DatabaseProvider>>(value_); }
  /// True exactly for the pooled provider inside an open transaction.
  bool in_transaction() const;

  std::optional<std::chrono::nanoseconds> lock_wait;

 private:
  std::variant<std::unique_ptr<domain::DatabaseProvider>, Pooled> value_;
};

class PoolMetadataSource final : public MetadataSource {
 public:
  PoolMetadataSource(std::weak_ptr<ConnectionPool> pool, std::string connection_id)
      : pool_(std::move(pool)), connection_id_(std::move(connection_id)) {}

  /// CONN_008 "Connection pool is no longer available" once the pool is gone;
  /// pool::get's error unchanged.
  MetadataLease resolve_provider(std::string_view database, bool timing_wanted);

  MetadataRead<domain::ColumnMetadataLookup> column_metadata(std::string_view database,
                                                             std::string_view table) override;
  /// Measures the lock wait when the task runs inside an open-table timing scope.
  MetadataRead<domain::PrimaryKeyLookup> primary_key(std::string_view database, std::string_view table) override;
  std::optional<ProviderHandle::Identity> provider_identity() const override;

 private:
  std::weak_ptr<ConnectionPool> pool_;
  std::string connection_id_;
};

namespace metadata_source {
/// The engines' driver-level routine: runs on the transaction's pinned connection
/// (keeping its slot locked) when there is one, else on the client pool.
/// `Slot` has a `runtime::Mutex mutex` and an optional `connection`.
template <typename Slot, typename OnPinned, typename OnPool>
auto load(Slot& slot, OnPinned&& on_pinned, OnPool&& on_pool) {
  auto guard = slot.mutex.lock();
  if (slot.connection) return on_pinned(*slot.connection);
  guard.unlock();
  return on_pool();
}
}  // namespace metadata_source

}  // namespace quorvelin::providers
