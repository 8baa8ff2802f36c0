// The one SQLite connection to the metadata store, behind one blocking lock.
//
// Every user of the store takes the lock for one unit of work (a statement, a query
// with its row reading, or a transaction) through `lock()` and releases it by dropping
// the guard. The lock is not re-entrant: a holder must not call code that locks again.
// Thread safety: the object is shared between threads through a shared_ptr; the
// guard belongs to the thread that took it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/store/sqlite_statement.h"

namespace quorvelin::lib {

class StoreConnection {
 public:
  /// Access to the connection while the lock is held.
  class Guard {
   public:
    sqlite3* db() const { return db_; }

   private:
    friend class StoreConnection;
    Guard(std::mutex& mutex, sqlite3* db) : lock_(mutex), db_(db) {}
    std::unique_lock<std::mutex> lock_;
    sqlite3* db_;
  };

  explicit StoreConnection(SqliteHandle db);
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  /// Blocks until the lock is free.
  [[nodiscard]] Guard lock() { return Guard(mutex_, db_.get()); }

  /// Rows of the saved connections' table inserted, changed or deleted so far
  /// (rolled back ones too), counted by the engine itself as each statement
  /// writes them, whatever code path wrote them. Read without the lock: a copy
  /// taken from the table is current while this count is what it was before
  /// the copy was read.
  std::uint64_t connection_row_writes() const { return connection_row_writes_.load(); }

 private:
  static void on_row_write(void* self, int op, const char* database, const char* table, sqlite3_int64 rowid);

  std::mutex mutex_;
  SqliteHandle db_;
  std::atomic<std::uint64_t> connection_row_writes_{0};
};

/// Opens `path` as the metadata store: parent directory created, read-write/create/
/// full-mutex flags, file mode 0600, busy timeout 5000 ms, foreign keys on, write-ahead
/// log with syncs at checkpoints (where the file system allows it). A path
/// beginning with ":" (SQLite's special names) skips the directory and mode steps.
/// Throws AppError SYS_001 (directory) or SYS_003 (open and configuration).
std::shared_ptr<StoreConnection> open_store(const std::string& path);

enum class TransactionMode { Deferred, Immediate };

/// An explicit transaction on a locked connection, rolled back unless committed.
/// Throws TX_002 "Failed to begin transaction: {}" and TX_003 "Failed to commit
/// transaction: {}".
class Transaction {
 public:
  Transaction(const StoreConnection::Guard& guard, TransactionMode mode);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  sqlite3* db_;
  bool open_ = true;
};

}  // namespace quorvelin::lib
