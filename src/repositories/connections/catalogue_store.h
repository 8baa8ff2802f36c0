// The catalogue's view of the metadata store: one SQLite connection behind one
// non-reentrant lock, with a cache of prepared statements, plus the RAII helpers the
// repositories use (statements, a transaction that rolls back unless committed).
//
// Thread safety: hold lock() around every use of the connection and of statements
// taken from the cache.
// Errors: AppError (SYS_004 through AppError::from_sqlite, TX_002/TX_003).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

namespace quorvelin::repositories {

class CatalogueStore {
 public:
  /// Takes the store lock; the lock is held while the returned object lives.
  using LockFn = std::function<std::shared_ptr<void>()>;

  /// Borrows an open connection with foreign keys on, and the lock that guards it.
  CatalogueStore(sqlite3* db, std::mutex& mutex);
  CatalogueStore(sqlite3* db, LockFn lock);
  ~CatalogueStore();
  CatalogueStore(const CatalogueStore&) = delete;
  CatalogueStore& operator=(const CatalogueStore&) = delete;

  [[nodiscard]] std::shared_ptr<void> lock() { return lock_(); }
  sqlite3* db() const { return db_; }
  /// A cached statement, reset and with bindings cleared. Caller holds the lock.
  sqlite3_stmt* prepare(std::string_view sql);
  /// Runs a statement without results. Caller holds the lock.
  void exec(std::string_view sql);
  [[noreturn]] void fail(int rc) const;

 private:
  sqlite3* db_;
  LockFn lock_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

/// A cached statement in use: binds by position (1-based), steps, reads columns.
class Statement {
 public:
  Statement(CatalogueStore& store, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  /// True while a row is available.
  bool step();
  /// Steps to completion; the number of changed rows.
  int run();

  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> opt_text(int column) const;
  std::int64_t integer(int column) const;

 private:
  CatalogueStore& store_;
  sqlite3_stmt* stmt_;
};

/// "BEGIN DEFERRED" ... "COMMIT"; rolled back when left without commit. The caller
/// holds the store lock for the whole life of the object.
class Transaction {
 public:
  explicit Transaction(CatalogueStore& store);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  CatalogueStore& store_;
  bool open_ = true;
};

}  // namespace quorvelin::repositories
