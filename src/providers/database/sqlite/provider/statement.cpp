/*
 * Compiles SQL text one statement at a time and turns SQLite's error codes into exceptions that
 * carry the connection's message.
 */
#include "providers/database/sqlite/provider/statement.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

SqliteFailure failure_of(sqlite3* db, int code) { return SqliteFailure(code, sqlite3_errmsg(db)); }

StatementPtr prepare(sqlite3* db, std::string_view sql, std::size_t* tail) {
  sqlite3_stmt* raw = nullptr;
  const char* end = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &end);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) throw failure_of(db, rc);
  // The offset counts bytes from the start of sql: "SELECT 1; SELECT 2" gives 9, just past the
  // semicolon.
  if (tail != nullptr) *tail = end != nullptr ? static_cast<std::size_t>(end - sql.data()) : sql.size();
  return stmt;
}

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
