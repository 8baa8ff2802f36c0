// SqliteConnection: the provider's one SQLite connection, its blocking lock and
// the in-transaction flag that mirrors SQLite's autocommit state.
//
// The connection is opened without SQLite's own mutex (SQLITE_OPEN_NOMUTEX): the
// lock here is the only serialisation. Every use of the connection takes the lock
// through `lock()`; releasing the guard stores "not in autocommit mode" into the
// flag, so the flag follows every way a transaction can start or end (BEGIN typed
// by the user, a rollback SQLite performs after an interrupt or an error).
//
// InterruptHandle may be used from any thread at any time: it interrupts the
// running statement and does nothing once the connection is closed.
//
// Thread ownership: shared between the provider and running workers through
// shared_ptr; the connection closes when the last holder lets go. A guard belongs
// to the thread that took it. Errors: open() throws lib::AppError CONN_001.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/held_files.h"

namespace quorvelin::providers::sqlite {

/// Interrupts one connection; inert after that connection closed.
class InterruptHandle {
 public:
  InterruptHandle() = default;
  void interrupt() const;

 private:
  friend class SqliteConnection;
  struct Target {
    std::mutex mutex;
    sqlite3* db = nullptr;
  };
  explicit InterruptHandle(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  std::shared_ptr<Target> target_;
};

using TransactionFlag = std::shared_ptr<std::atomic<bool>>;

class SqliteConnection {
 public:
  /// Access to the connection while its lock is held.
  class Guard {
   public:
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    /// Refreshes the in-transaction flag, then unlocks.
    ~Guard();
    sqlite3* db() const { return connection_.db_; }

   private:
    friend class SqliteConnection;
    explicit Guard(SqliteConnection& connection) : connection_(connection), lock_(connection.mutex_) {}
    SqliteConnection& connection_;
    std::unique_lock<std::mutex> lock_;
  };

  /// Opens `path` read-write, creating it (or, `read_only`, an existing file
  /// read-only), with URI names allowed; extended result codes on, busy timeout
  /// 5000 ms, double-quoted string literals off. Throws CONN_001 "Failed to
  /// connect to SQLite: {}".
  static std::shared_ptr<SqliteConnection> open(std::string_view path, bool read_only = false);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  /// Blocks until the lock is free.
  [[nodiscard]] std::unique_ptr<Guard> lock() { return std::unique_ptr<Guard>(new Guard(*this)); }
  InterruptHandle interrupt_handle() const { return InterruptHandle(target_); }
  /// The flag shared with the provider; never replaced.
  const TransactionFlag& transaction_flag() const { return in_transaction_; }

 private:
  SqliteConnection(sqlite3* db, std::shared_ptr<InterruptHandle::Target> target);

  sqlite3* db_;
  std::mutex mutex_;
  std::shared_ptr<InterruptHandle::Target> target_;
  TransactionFlag in_transaction_;
  /// Our own readers keep away from the file while it is open (closing any other
  /// descriptor of it would drop SQLite's locks).
  std::unique_ptr<support::held_files::Hold> hold_;
};

/// SQLite's current error text for the connection.
std::string sqlite_error_text(sqlite3* db);

}  // namespace quorvelin::providers::sqlite
