// ClientPool: an engine-neutral pool of client-library connections (libpq,
// Connector/C, ...), shared by the SQL providers.
//
// - Fair: callers that must wait are served first come, first served; a
//   returned connection (or a freed slot) goes straight to the oldest waiter.
// - Sized: at most `max_size` connections exist at once (open, lent or being
//   opened); `min_size` are opened at creation, and idle reaping stops there.
// - Checked at hand-out: a connection past its lifetime is closed; then either
//   every connection is tested (`test_before_acquire`) or the before-acquire hook
//   sees its idle time (the idle probe). A connection that fails is closed and
//   another one handed out, a new one opened when none is idle.
// - Lent connections come back when their `Lease` ends, unless marked to close
//   on release or detached for good; the reset hook clears what the last user
//   left in the session before the next one gets it.
// - close() refuses further acquires, asks the cancel hook to stop what lent
//   connections run, and waits until every connection has come back and closed.
//
// Time is read from and waited on the given `runtime::Clock`.
//
// Thread safety: every member may be called from any thread. The hooks run
// outside the pool's lock, except `cancel`, which runs under it and only
// prepares the request (sent after the lock is released). Never call close()
// while holding a lease of the same pool: it would wait for itself.
//
// Errors: acquire() throws ClientPoolError (time-out, closed pool) or the
// exception of the `connect` hook unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cancellation_token.h"
#include "runtime/clock.h"

namespace quorvelin::providers {

struct ClientPoolOptions {
  std::size_t max_size = 10;
  std::size_t min_size = 1;
  std::chrono::milliseconds acquire_timeout{10000};
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::seconds(600);
  std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::seconds(1800);
  bool test_before_acquire = false;
};

/// Why the pool handed out no connection. The texts are the pool's own; the
/// providers map the kinds to their failure kinds.
class ClientPoolError : public std::runtime_error {
 public:
  enum class Kind { Timeout, Closed };
  explicit ClientPoolError(Kind kind)
      : std::runtime_error(kind == Kind::Timeout ? "pool timed out while waiting for an open connection"
                                                 : "attempted to acquire a connection on a closed pool"),
        kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

template <typename Conn>
struct ClientPoolHooks {
  /// Opens a connection. Required.
  std::function<std::unique_ptr<Conn>()> connect;
  /// The test of `test_before_acquire`: false or an exception means unusable.
  std::function<bool(Conn&)> ping;
  /// Before-acquire hook given the idle time (used when `test_before_acquire` is
  /// off): false or an exception means unusable.
  std::function<bool(Conn&, std::chrono::milliseconds)> before_acquire;
  /// For close(): under the pool's lock, returns the request that stops what a lent
  /// connection runs (it must not touch the connection itself); the pool sends it
  /// after the lock is released. Neither part may throw.
  std::function<std::function<void()>(Conn&)> cancel;
  /// Run on every connection coming back to be kept, outside the pool's lock: clears
  /// the session (locks, temporary objects, settings). False or an exception
  /// closes the connection instead.
  std::function<bool(Conn&)> reset;
};

template <typename Conn>
class ClientPool : public std::enable_shared_from_this<ClientPool<Conn>> {
  struct PassKey {};

 public:
  using Hooks = ClientPoolHooks<Conn>;
  using Clock = runtime::Clock;
  using SteadyTime = runtime::SteadyTime;

  /// A lent connection; gives it back when destroyed. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        created_ = other.created_;
        close_on_release_ = other.close_on_release_;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    explicit operator bool() const noexcept { return conn_ != nullptr; }
    Conn& operator*() const noexcept { return *conn_; }
    Conn* operator->() const noexcept { return conn_.get(); }
    Conn* get() const noexcept { return conn_.get(); }
    SteadyTime created_at() const noexcept { return created_; }

    /// The connection is closed instead of coming back (its protocol state is
    /// uncertain, or it must not be shared again).
    void mark_close_on_release() noexcept { close_on_release_ = true; }
    bool marked_close_on_release() const noexcept { return close_on_release_; }

    /// Takes the connection out of the pool for good; its slot is freed at once.
    std::unique_ptr<Conn> detach() {
      if (!pool_) return nullptr;
      auto pool = std::move(pool_);
      pool->forget(conn_.get());
      return std::move(conn_);
    }

    /// Gives the connection back now.
    void release() noexcept {
      if (!pool_) return;
      auto pool = std::move(pool_);
      pool->give_back(std::move(conn_), created_, close_on_release_);
    }

   private:
    friend class ClientPool;
    Lease(std::shared_ptr<ClientPool> pool, std::unique_ptr<Conn> conn, SteadyTime created)
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

    std::shared_ptr<ClientPool> pool_;
    std::unique_ptr<Conn> conn_;
    SteadyTime created_{};
    bool close_on_release_ = false;
  };

  /// Opens `min_size` connections (at least one, to prove the server reachable);
  /// the first failure is thrown and nothing stays open.
  static std::shared_ptr<ClientPool> create(ClientPoolOptions options, Hooks hooks,
                                            Clock& clock = Clock::system()) {
    auto pool = std::make_shared<ClientPool>(PassKey{}, options, std::move(hooks), clock);
    pool->open_minimum();
    return pool;
  }

  ClientPool(PassKey, ClientPoolOptions options, Hooks hooks, Clock& clock)
      : options_(normalised(options)), hooks_(std::move(hooks)), clock_(clock) {}
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  const ClientPoolOptions& options() const noexcept { return options_; }

  /// A connection, waiting at most the acquire time-out for one to be free.
  Lease acquire() {
    reap();
    const SteadyTime deadline = runtime::deadline_after(clock_.steady_now(), options_.acquire_timeout);
    Grant grant = wait_for_grant(deadline);
    while (true) {
      if (grant.idle) {
        Idle idle = std::move(*grant.idle);
        if (usable(idle)) return lend(std::move(idle.conn), idle.created);
        idle.conn.reset();
        grant = after_discard();
        continue;
      }
      std::unique_ptr<Conn> conn;
      try {
        conn = hooks_.connect();
      } catch (...) {
        release_slot();
        throw;
      }
      return lend(std::move(conn), clock_.steady_now());
    }
  }

  /// Refuses further acquires, stops what lent connections run, and waits until
  /// every connection is closed. Idempotent; every caller waits.
  void close() {
    std::vector<std::unique_ptr<Conn>> doomed;
    std::vector<std::function<void()>> requests;
    std::vector<runtime::CancellationToken> wake;
    {
      std::scoped_lock lock(mutex_);
      if (!closed_) {
        closed_ = true;
        for (auto& idle : idle_) doomed.push_back(std::move(idle.conn));
        size_ -= idle_.size();
        idle_.clear();
        for (auto& waiter : waiters_) {
          waiter->closed = true;
          wake.push_back(waiter->woken);
        }
        waiters_.clear();
        if (hooks_.cancel) {
          for (Conn* conn : lent_) {
            if (auto request = hooks_.cancel(*conn)) requests.push_back(std::move(request));
          }
        }
      }
    }
    for (auto& token : wake) token.cancel();
    doomed.clear();
    for (auto& request : requests) request();
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return size_ == 0; });
  }

  bool is_closed() const {
    std::scoped_lock lock(mutex_);
    return closed_;
  }
  /// Connections that exist (idle, lent or being opened).
  std::size_t size() const {
    std::scoped_lock lock(mutex_);
    return size_;
  }
  std::size_t idle_count() const {
    std::scoped_lock lock(mutex_);
    return idle_.size();
  }

  /// Closes idle connections past their lifetime, and those idle longer than the
  /// idle time-out while more than `min_size` exist. Runs at every acquire.
  void reap() {
    std::vector<std::unique_ptr<Conn>> doomed;
    {
      std::scoped_lock lock(mutex_);
      const SteadyTime now = clock_.steady_now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        const bool old = expired(it->created, now);
        const bool stale = options_.idle_timeout && now - it->idle_since >= *options_.idle_timeout &&
                           size_ - doomed.size() > options_.min_size;
        if (old || stale) {
          doomed.push_back(std::move(it->conn));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& conn : doomed) {
      conn.reset();
      std::scoped_lock lock(mutex_);
      free_slot(lock);
    }
  }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    SteadyTime created{};
    SteadyTime idle_since{};
  };
  /// What a caller was given: an idle connection, or the right to open one.
  struct Grant {
    std::optional<Idle> idle;
  };
  struct Waiter {
    runtime::CancellationToken woken;
    bool granted = false;
    bool closed = false;
    Grant grant;
  };
  using Guard = std::scoped_lock<std::mutex>;

  static ClientPoolOptions normalised(ClientPoolOptions options) {
    if (options.max_size == 0) options.max_size = 1;
    if (options.min_size > options.max_size) options.min_size = options.max_size;
    return options;
  }

  bool expired(SteadyTime created, SteadyTime now) const {
    return options_.max_lifetime && now - created >= *options_.max_lifetime;
  }

  void open_minimum() {
    const std::size_t count = options_.min_size == 0 ? 1 : options_.min_size;
    std::vector<Idle> opened;
    for (std::size_t i = 0; i < count; ++i) {
      auto conn = hooks_.connect();
      const SteadyTime now = clock_.steady_now();
      opened.push_back(Idle{std::move(conn), now, now});
    }
    std::scoped_lock lock(mutex_);
    for (auto& idle : opened) idle_.push_back(std::move(idle));
    size_ = idle_.size();
  }

  Grant wait_for_grant(SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    if (closed_) throw ClientPoolError(ClientPoolError::Kind::Closed);
    if (waiters_.empty()) {
      if (!idle_.empty()) {
        Grant grant{std::move(idle_.back())};
        idle_.pop_back();
        return grant;
      }
      if (size_ < options_.max_size) {
        ++size_;
        return Grant{};
      }
    }
    auto waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
    lock.unlock();
    clock_.sleep_until(deadline, waiter->woken);
    lock.lock();
    if (waiter->granted) return std::move(waiter->grant);
    if (waiter->closed) throw ClientPoolError(ClientPoolError::Kind::Closed);
    std::erase(waiters_, waiter);
    throw ClientPoolError(ClientPoolError::Kind::Timeout);
  }

  /// After a checked connection failed: its slot is ours; take another idle one
  /// (giving the slot back) or open a new one with it.
  Grant after_discard() {
    std::scoped_lock lock(mutex_);
    if (closed_) {
      free_slot(lock);
      throw ClientPoolError(ClientPoolError::Kind::Closed);
    }
    if (!idle_.empty()) {
      Grant grant{std::move(idle_.back())};
      idle_.pop_back();
      --size_;
      return grant;
    }
    return Grant{};
  }

  bool usable(Idle& idle) {
    const SteadyTime now = clock_.steady_now();
    if (expired(idle.created, now)) return false;
    try {
      if (options_.test_before_acquire) return !hooks_.ping || hooks_.ping(*idle.conn);
      if (hooks_.before_acquire) {
        auto idle_for = std::chrono::duration_cast<std::chrono::milliseconds>(now - idle.idle_since);
        return hooks_.before_acquire(*idle.conn, idle_for);
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  Lease lend(std::unique_ptr<Conn> conn, SteadyTime created) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      conn.reset();
      release_slot();
      throw ClientPoolError(ClientPoolError::Kind::Closed);
    }
    lent_.insert(conn.get());
    return Lease(this->shared_from_this(), std::move(conn), created);
  }

  void release_slot() {
    std::scoped_lock lock(mutex_);
    free_slot(lock);
  }

  /// One connection fewer exists: its slot goes to the oldest waiter, if any.
  void free_slot(const Guard&) {
    --size_;
    if (!closed_ && !waiters_.empty() && size_ < options_.max_size) {
      ++size_;
      hand_to_front(Grant{});
    }
    if (size_ == 0) drained_.notify_all();
  }

  void hand_to_front(Grant grant) {
    auto waiter = waiters_.front();
    waiters_.pop_front();
    waiter->grant = std::move(grant);
    waiter->granted = true;
    // The sleeper relocks our mutex only after this returns; its clock's wake-up
    // takes the clock's own lock, never ours.
    waiter->woken.cancel();
  }

  void forget(Conn* conn) {
    std::scoped_lock lock(mutex_);
    lent_.erase(conn);
    free_slot(lock);
  }

  void give_back(std::unique_ptr<Conn> conn, SteadyTime created, bool close) noexcept {
    if (!close && hooks_.reset && !is_closed()) {
      try {
        close = !hooks_.reset(*conn);
      } catch (...) {
        close = true;
      }
    }
    {
      std::scoped_lock lock(mutex_);
      lent_.erase(conn.get());
      const SteadyTime now = clock_.steady_now();
      if (!closed_ && !close && !expired(created, now)) {
        Idle idle{std::move(conn), created, now};
        if (!waiters_.empty()) {
          hand_to_front(Grant{std::move(idle)});
        } else {
          idle_.push_back(std::move(idle));
        }
        return;
      }
    }
    conn.reset();
    std::scoped_lock lock(mutex_);
    free_slot(lock);
  }

  const ClientPoolOptions options_;
  const Hooks hooks_;
  Clock& clock_;

  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::deque<Idle> idle_;  // most recently returned last; handed out from the back
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::set<Conn*> lent_;
  std::size_t size_ = 0;
  bool closed_ = false;
};

}  // namespace quorvelin::providers
