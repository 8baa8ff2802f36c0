/*
 * Supplies the provider's MySQL connections by configuring a generic client pool with hooks that
 * connect, ping, probe and reset a MysqlClient. acquire() wraps what the pool lends in a Lease and
 * turns pool errors into the provider's own. When a Lease ends, it decides whether its connection
 * is marked for closing before handing it back.
 */
#include "providers/database/mysql/provider/client_source.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "providers/database/mysql/provider/mysql_error.h"
#include "providers/database/utils/liveness_probe.h"

namespace quorvelin::providers::mysql {

namespace {

// Breaks the client's socket when the scope it guards outlives `limit`.
class ResetDeadline {
 public:
  // The watcher thread sleeps until the destructor sets done_ or `limit` passes. Because the wait
  // tests done_ itself, a scope that ends before the thread starts waiting is still noticed, and a
  // spurious wake-up does not break the socket.
  ResetDeadline(MysqlClient& client, std::chrono::seconds limit)
      : watcher_([this, &client, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) client.shutdown_socket();
        }) {}
  ~ResetDeadline() {
    {
      std::scoped_lock lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    // The watcher uses `client` and this object's members by reference, so it must have finished
    // before either can go away.
    watcher_.join();
  }
  ResetDeadline(const ResetDeadline&) = delete;
  ResetDeadline& operator=(const ResetDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;  // last: it starts once the members it reads exist
};

}  // namespace

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Must come before the two assignments: the connection held so far is given back under its own
    // close_ mark, not the incoming one.
    release();
    lease_ = std::move(other.lease_);
    close_ = other.close_;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (!lease_) return;
  // The mark has to be set while the lease still holds the connection, hence before the release
  // below.
  if (close_ || lease_->broken()) lease_.mark_close_on_release();
  lease_.release();
}

bool probe_before_acquire(MysqlClient& client, std::chrono::milliseconds idle, std::uint64_t threshold_ms) {
  return idle_probe::probe_if_idle(idle, threshold_ms, [&] {
    if (mysql_ping(client.handle()) != 0) throw_error(error_from(client.handle()));
  });
}

ClientSource::ClientSource(MysqlConnectOptions options, SourceOptions source_options, runtime::Clock& clock)
    : options_(std::move(options)) {
  ClientPoolOptions pool_options;
  // A configured maximum of 0 becomes 1, so the pool can always lend a connection.
  pool_options.max_size = std::max<std::uint32_t>(1, source_options.max_connections);
  pool_options.min_size = source_options.min_connections;
  pool_options.acquire_timeout = source_options.acquire_timeout;
  pool_options.idle_timeout = source_options.idle_timeout;
  pool_options.max_lifetime = source_options.max_lifetime;
  pool_options.test_before_acquire = source_options.validate_on_borrow;
  MysqlPool::Hooks hooks;
  // The hooks point at options_ instead of copying it. It is declared before pool_, so it is
  // destroyed after it.
  const MysqlConnectOptions* connect_options = &options_;
  const std::chrono::seconds timeout = source_options.acquire_timeout;
  const std::chrono::seconds connect_timeout = std::min(source_options.connect_timeout, timeout);
  hooks.connect = [connect_options, connect_timeout] { return MysqlClient::open(*connect_options, connect_timeout); };
  hooks.ping = [](MysqlClient& client) { return mysql_ping(client.handle()) == 0; };
  // The idle probe is installed only when the pool is not already told to test each connection on
  // borrow.
  if (!source_options.validate_on_borrow) {
    const std::uint64_t threshold = source_options.idle_probe_threshold_ms;
    hooks.before_acquire = [threshold](MysqlClient& client, std::chrono::milliseconds idle) {
      return probe_before_acquire(client, idle, threshold);
    };
  }
  // No lock, temporary table, variable or USE of one call reaches the next. The
  // client library has no read time-out here: a server that stops answering would
  // hold the reset, and the slot, for ever, so past the time-out the socket is
  // broken and the connection dropped.
  hooks.reset = [connect_options, timeout](MysqlClient& client) {
    if (client.broken()) return false;
    ResetDeadline deadline(client, timeout);
    client.reset_session(*connect_options);
    return !client.broken();
  };
  pool_ = MysqlPool::create(pool_options, std::move(hooks), clock);
}

Lease ClientSource::acquire() {
  try {
    return Lease(pool_->acquire());
  } catch (const ClientPoolError& e) {
    // Every pool error other than a timeout is reported as ClosedPool; exceptions of other types
    // pass through unchanged.
    throw_error(client_error(
        e.kind() == ClientPoolError::Kind::Timeout ? MysqlError::Kind::PoolTimeout : MysqlError::Kind::ClosedPool,
        e.what()));
  }
}

void ClientSource::close() { pool_->close(); }

// Does not touch pool_, so it needs no free slot and works while every pooled connection is lent
// out.
std::unique_ptr<MysqlClient> ClientSource::open_unpooled(std::chrono::seconds timeout) const {
  return MysqlClient::open(options_, timeout);
}

}  // namespace quorvelin::providers::mysql
