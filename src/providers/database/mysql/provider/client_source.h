// Where the provider's connections come from: acquire a connection for one
// operation, give it back (or close it), or detach it for good (a transaction).
//
// This seam is what the provider sees of its client pool.
//
// Thread safety: every member may be called from any thread.
// Errors: MysqlException (PoolTimeout, ClosedPool, or the connect failure).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "providers/database/mysql/provider/mysql_client.h"
#include "providers/database/mysql/provider/mysql_url.h"

namespace quorvelin::providers::mysql {

class ClientSource;

/// One borrowed connection; returned to its source when dropped, or closed when
/// marked or broken.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<ClientSource> source, std::unique_ptr<MysqlClient> client);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  MysqlClient& client() const { return *client_; }
  explicit operator bool() const { return client_ != nullptr; }
  void close_on_release() { close_ = true; }
  /// Undoes close_on_release (a broken connection is closed all the same).
  void keep_on_release() { close_ = false; }
  /// Takes the connection out of the source for good; the source no longer counts it.
  std::unique_ptr<MysqlClient> detach();
  /// Gives the connection back now (or closes it).
  void release();

 private:
  std::shared_ptr<ClientSource> source_;
  std::unique_ptr<MysqlClient> client_;
  bool close_ = false;
};

struct SourceOptions {
  std::uint32_t max_connections = 10;
  std::chrono::seconds acquire_timeout{10};
};

/// Opens connections with the connect options, at most max_connections at a time;
/// a waiter gives up after the acquire timeout.
class ClientSource : public std::enable_shared_from_this<ClientSource> {
 public:
  ClientSource(MysqlConnectOptions options, SourceOptions source_options);
  ~ClientSource();

  Lease acquire();
  /// Refuses new acquires and waits until every lent connection is back.
  void close();
  bool closed() const;
  const MysqlConnectOptions& options() const { return options_; }
  /// A connection outside the source (the watchdog's kill).
  std::unique_ptr<MysqlClient> open_unpooled(std::chrono::seconds timeout) const;

 private:
  friend class Lease;
  void give_back(std::unique_ptr<MysqlClient> client, bool close);
  void forget();

  const MysqlConnectOptions options_;
  const SourceOptions source_options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t lent_ = 0;
  bool closed_ = false;
};

}  // namespace quorvelin::providers::mysql
