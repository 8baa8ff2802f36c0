#include "base/store/store_connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <filesystem>
#include <system_error>

#include "base/error/app_error.h"

namespace quorvelin::lib {
namespace {

AppError store_error(std::string_view what, std::string_view detail) {
  return AppError(ErrorCode::SYS_003, std::string(what) + ": " + std::string(detail));
}

void create_parent_directory(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw AppError::from_io_error(ec, ErrorCode::SYS_001);
}

}  // namespace

StoreConnection::StoreConnection(SqliteHandle db) : db_(std::move(db)) {
  // Every write to the table is seen: the engine has no truncating shortcut for
  // it, since other tables' foreign keys cascade from it.
  if (db_) sqlite3_update_hook(db_.get(), &StoreConnection::on_row_write, this);
}

void StoreConnection::on_row_write(void* self, int, const char* database, const char* table, sqlite3_int64) {
  if (std::strcmp(table, "connections") == 0 && std::strcmp(database, "main") == 0) {
    static_cast<StoreConnection*>(self)->connection_row_writes_.fetch_add(1);
  }
}

std::shared_ptr<StoreConnection> open_store(const std::string& path) {
  const bool special = !path.empty() && path.front() == ':';
  if (!special) create_parent_directory(path);

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) throw store_error("Failed to open database", sqlite_error_text(db.get()));

  if (!special && ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    std::error_code ec(errno, std::system_category());
    throw store_error("Failed to secure database file permissions",
                      ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK) {
    throw store_error("Failed to set busy timeout", sqlite_error_text(db.get()));
  }
  std::string error;
  if (exec_batch(db.get(), "PRAGMA foreign_keys = ON", error) != SQLITE_OK) {
    throw store_error("Failed to set pragma", error);
  }
  if (!special) {
    // Write-ahead logging: a commit appends to the log instead of rewriting and
    // syncing the journal and the file, and readers do not wait on a writer. A file
    // system without shared memory keeps the rollback journal; that is not an error.
    // FULL syncs the log at every commit, so a saved change also survives a power
    // loss; the history's grouped writer keeps that to one sync per batch.
    if (exec_batch(db.get(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", error) != SQLITE_OK) {
      throw store_error("Failed to set pragma", error);
    }
  }
  return std::make_shared<StoreConnection>(std::move(db));
}

Transaction::Transaction(const StoreConnection::Guard& guard, TransactionMode mode)
    : db_(guard.db()) {
  std::string error;
  const char* begin = mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  if (exec_batch(db_, begin, error) != SQLITE_OK) {
    open_ = false;
    throw AppError(ErrorCode::TX_002, "Failed to begin transaction: " + error);
  }
}

Transaction::~Transaction() {
  if (open_ && sqlite3_get_autocommit(db_) == 0) {
    std::string ignored;
    exec_batch(db_, "ROLLBACK", ignored);
  }
}

void Transaction::commit() {
  std::string error;
  if (exec_batch(db_, "COMMIT", error) != SQLITE_OK) {
    throw AppError(ErrorCode::TX_003, "Failed to commit transaction: " + error);
  }
  open_ = false;
}

}  // namespace quorvelin::lib
