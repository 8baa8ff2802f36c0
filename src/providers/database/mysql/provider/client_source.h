// Where the provider's connections come from: the engine-neutral client pool over
// MysqlClient, with the idle probe before hand-out, and the Lease the provider
// uses (give back, close, or detach for good).
//
// Thread safety: every member may be called from any thread.
// Errors: MysqlException (PoolTimeout, ClosedPool, or the connect failure).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "providers/database/mysql/provider/mysql_client.h"
#include "providers/database/mysql/provider/mysql_url.h"
#include "providers/database/utils/client_pool.h"
#include "runtime/clock.h"

namespace quorvelin::providers::mysql {

using MysqlPool = ClientPool<MysqlClient>;

/// One borrowed connection; returned to the pool when dropped, or closed when
/// marked or broken.
class Lease {
 public:
  Lease() = default;
  explicit Lease(MysqlPool::Lease lease) : lease_(std::move(lease)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  MysqlClient& client() const { return *lease_; }
  explicit operator bool() const { return static_cast<bool>(lease_); }
  void close_on_release() { close_ = true; }
  /// Undoes close_on_release (a broken connection is closed all the same).
  void keep_on_release() { close_ = false; }
  /// Takes the connection out of the pool for good; its slot is freed at once.
  std::unique_ptr<MysqlClient> detach() { return lease_.detach(); }
  /// Gives the connection back now (or closes it).
  void release();

 private:
  MysqlPool::Lease lease_;
  bool close_ = false;
};

struct SourceOptions {
  std::uint32_t max_connections = 10;
  std::uint32_t min_connections = 1;
  std::chrono::seconds acquire_timeout{10};
  /// Bounds each connect, within the acquire wait it runs under.
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  bool validate_on_borrow = false;
  std::uint64_t idle_probe_threshold_ms = 60000;
};

/// The before-acquire decision: a connection idle strictly longer than the
/// threshold is pinged first (a failed ping throws).
bool probe_before_acquire(MysqlClient& client, std::chrono::milliseconds idle, std::uint64_t threshold_ms);

class ClientSource {
 public:
  /// Opens the pool's first connections; throws the connect failure.
  ClientSource(MysqlConnectOptions options, SourceOptions source_options,
               runtime::Clock& clock = runtime::Clock::system());

  Lease acquire();
  /// Refuses new acquires and waits until every lent connection is back.
  void close();
  bool closed() const { return pool_->is_closed(); }
  const MysqlConnectOptions& options() const { return options_; }
  /// A connection outside the pool (the watchdog's kill).
  std::unique_ptr<MysqlClient> open_unpooled(std::chrono::seconds timeout) const;
  MysqlPool& pool() { return *pool_; }

 private:
  const MysqlConnectOptions options_;
  std::shared_ptr<MysqlPool> pool_;
};

}  // namespace quorvelin::providers::mysql
