/*
 * Opens a SQLite connection, guards its use with one lock, and takes it down in an order that a
 * concurrent interrupt can survive. The handle is shared with interrupters through a small target
 * that has its own mutex, so an interrupt need not wait for the connection lock a running
 * statement holds. Each released guard copies SQLite's autocommit state into a shared atomic flag,
 * which can then be read without locking.
 */
#include "providers/database/sqlite/provider/sqlite_connection.h"

#include <fmt/format.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::sqlite {

namespace {
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

lib::AppError open_failure(std::string_view text) {
  return lib::AppError(lib::ErrorCode::CONN_001, fmt::format("Failed to connect to SQLite: {}", text));
}
}  // namespace

void InterruptHandle::interrupt() const {
  // A default-constructed handle has no target, so interrupting it does nothing.
  if (!target_) return;
  std::scoped_lock lock(target_->mutex);
  if (target_->db != nullptr) sqlite3_interrupt(target_->db);
}

SqliteConnection::Guard::~Guard() {
  // This body runs before the member lock_ is destroyed, so the autocommit state is read while the
  // connection is still locked.
  connection_.in_transaction_->store(sqlite3_get_autocommit(connection_.db_) == 0, std::memory_order_release);
}

std::shared_ptr<SqliteConnection> SqliteConnection::open(std::string_view path, bool read_only) {
  // c_str() would end at the first NUL, and a shorter path than the one given would be opened.
  if (path.find('\0') != std::string_view::npos) throw open_failure("path contains a NUL byte");
  std::string owned(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(owned.c_str(), &db, read_only ? kReadOnlyFlags : kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied because its memory belongs to the handle closed next.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open usually still yields a handle that must be released; closing null is a no-op.
    sqlite3_close_v2(db);
    throw open_failure(text);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A misspelt "column" in double quotes must fail, not compare as a string.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  // Schemas declare REFERENCES expecting them kept; SQLite leaves them off by default.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  auto target = std::make_shared<InterruptHandle::Target>();
  target->db = db;
  return std::shared_ptr<SqliteConnection>(new SqliteConnection(db, std::move(target)));
}

SqliteConnection::SqliteConnection(sqlite3* db, std::shared_ptr<InterruptHandle::Target> target)
    : db_(db),
      target_(std::move(target)),
      in_transaction_(std::make_shared<std::atomic<bool>>(sqlite3_get_autocommit(db) == 0)) {
  const char* file = sqlite3_db_filename(db, "main");
  // An in-memory database has no file name, so it takes no hold.
  if (file != nullptr && *file != '\0') hold_ = std::make_unique<support::held_files::Hold>(file);
}

SqliteConnection::~SqliteConnection() {
  {
    // Waits for an interrupt in progress, then clears the pointer so that a later one cannot reach
    // the closed handle.
    std::scoped_lock lock(target_->mutex);
    target_->db = nullptr;
  }
  sqlite3_close_v2(db_);
  // Released only after the close, because closing is what gives up SQLite's descriptors.
  hold_.reset();
}

std::string sqlite_error_text(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "no connection"; }

}  // namespace quorvelin::providers::sqlite
