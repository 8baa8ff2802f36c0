// Thin RAII layer over SQLite's C API used by every user of the metadata store.
//
// A Statement is one prepared statement, finalized when it goes out of scope; its
// methods throw AppError on failure (SYS_004 with SQLite's message, the store
// conversion of AppError::from_sqlite). Statements are used only while the store
// lock that guards their connection is held; they are not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace quorvelin::lib {

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatementHandle = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

/// SQLite's current error text for the connection.
std::string sqlite_error_text(sqlite3* db);

class Statement {
 public:
  /// Prepares one statement; throws SYS_004 when SQLite refuses it.
  Statement(sqlite3* db, std::string_view sql);

  /// Binds by 1-based index.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  /// Steps once: true when a row is available, false when done. Throws on error.
  bool step();
  /// Steps to completion, ignoring any rows.
  void run();
  /// Clears bindings and rewinds, for re-use with new values.
  void reset();

  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::int64_t column_int64(int column) const;
  bool column_is_null(int column) const;

  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  [[noreturn]] void fail(int rc) const;

  sqlite3* db_;
  SqliteStatementHandle stmt_;
};

/// Runs a batch of statements (sqlite3_exec); returns SQLite's result code and, on
/// failure, its error text in `error`.
int exec_batch(sqlite3* db, const char* sql, std::string& error);

}  // namespace quorvelin::lib
