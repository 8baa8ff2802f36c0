/*
 * Turns failed prepares, binds and steps into a thrown AppError that carries the connection's
 * error text. A caller constructs a Statement, binds values, and reads columns only while step()
 * has returned true; reset() prepares it for another round. exec_batch does not throw but hands
 * back the result code and text.
 */
#include "base/store/sqlite_statement.h"

#include "base/error/app_error.h"

namespace quorvelin::lib {

std::string sqlite_error_text(sqlite3* db) {
  if (db == nullptr) return "out of memory";
  return sqlite3_errmsg(db);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  stmt_.reset(raw);
  if (rc != SQLITE_OK) fail(rc);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not outlive this
  // call.
  int rc = sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // Resetting alone keeps the old bindings; once cleared, parameters read as NULL until bound
  // again.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_.get(), column);
  if (text == nullptr) return {};
  // The explicit byte count preserves embedded NUL characters.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  // Checked first because column_text returns an empty string for NULL.
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

void Statement::fail(int rc) const {
  throw AppError::from_sqlite(rc == SQLITE_DONE ? SQLITE_ERROR : rc, sqlite_error_text(db_));
}

int exec_batch(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    error = message != nullptr ? message : sqlite_error_text(db);
  }
  // The message belongs to SQLite's allocator and is freed after being copied; a null pointer is
  // allowed.
  sqlite3_free(message);
  return rc;
}

}  // namespace quorvelin::lib
