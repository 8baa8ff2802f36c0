/*
 * Wraps a borrowed SQLite connection. A Statement asks the store for the cached handle of its SQL,
 * binds and steps it, and hands it back reset; failures in those calls go through
 * CatalogueStore::fail. Two live Statements with the same SQL text would share one handle, so
 * their lifetimes must not overlap. Nothing here takes the lock on its own: callers do that
 * through lock().
 */
#include "repositories/connections/catalogue_store.h"

#include "base/error/app_error.h"

namespace quorvelin::repositories {

using lib::AppError;
using lib::ErrorCode;

// The mutex is captured by reference and must outlive the store. Dropping the last copy of the
// returned pointer unlocks it.
CatalogueStore::CatalogueStore(sqlite3* db, std::mutex& mutex)
    : db_(db), lock_([&mutex] { return std::make_shared<std::unique_lock<std::mutex>>(mutex); }) {}

CatalogueStore::CatalogueStore(sqlite3* db, LockFn lock) : db_(db), lock_(std::move(lock)) {}

// Finalizes the cached statements but leaves the connection open, as it is only borrowed. The
// store must therefore go before the connection is closed.
CatalogueStore::~CatalogueStore() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
}

// The cache is keyed by the whole SQL text and keeps entries until the store is destroyed, so
// values belong in bindings and not in the text.
sqlite3_stmt* CatalogueStore::prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) {
    sqlite3_reset(it->second);
    // A reset alone keeps the old bindings, so a parameter left unbound would take the value of
    // the previous use.
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  // No tail pointer is asked for, so only the first statement in the text is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  cache_.emplace(std::string(sql), stmt);
  return stmt;
}

void CatalogueStore::exec(std::string_view sql) {
  Statement(*this, sql).run();
}

// The message comes from the connection's latest error, so call this before any other call on the
// connection.
void CatalogueStore::fail(int rc) const { throw AppError::from_sqlite(rc, sqlite3_errmsg(db_)); }

Statement::Statement(CatalogueStore& store, std::string_view sql) : store_(store), stmt_(store.prepare(sql)) {}

// The reset ends a read that was left before its last row. It touches the connection, so the lock
// must outlive this object.
Statement::~Statement() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so callers may bind temporaries.
  const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) store_.fail(rc);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) store_.fail(rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) store_.fail(rc);
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  store_.fail(rc);
}

// Rows are stepped over and dropped. The count is meaningful after INSERT, UPDATE or DELETE; other
// statements do not set it.
int Statement::run() {
  while (step()) {
  }
  return sqlite3_changes(store_.db());
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  if (is_null(column)) {
    throw AppError(ErrorCode::SYS_004, "Invalid column type Null at index: " + std::to_string(column) + ", name: " +
                                           sqlite3_column_name(stmt_, column));
  }
  // The text is fetched before its length, because that call may convert the value and change its
  // byte count.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// SQLite reads NULL as 0 here; use is_null() where the difference matters.
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

// DEFERRED takes no database lock until the first read or write. If BEGIN fails the constructor
// throws, so the destructor does not run and nothing is rolled back.
Transaction::Transaction(CatalogueStore& store) : store_(store) {
  const int rc = sqlite3_exec(store.db(), "BEGIN DEFERRED", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    throw AppError(ErrorCode::TX_002, std::string("Failed to begin transaction: ") + sqlite3_errmsg(store.db()));
  }
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(store_.db(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  const int rc = sqlite3_exec(store_.db(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    throw AppError(ErrorCode::TX_003, std::string("Failed to commit transaction: ") + sqlite3_errmsg(store_.db()));
  }
  // Reached only on success: after a failed COMMIT open_ stays true and the destructor rolls back.
  open_ = false;
}

}  // namespace quorvelin::repositories
