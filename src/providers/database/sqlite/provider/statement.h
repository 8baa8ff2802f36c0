// SQLite statements the provider prepares and the failures SQLite reports.
//
// Pure functions over a statement the caller owns (with the connection lock held).
// Errors: SQLite failures are thrown as SqliteFailure, which the callers turn into
// their own lib::AppError with the stage's context.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvelin::providers::sqlite::sqlite_helpers {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

/// An error SQLite reported (result code and its text), or one raised by the
/// binding layer itself (code SQLITE_MISUSE).
class SqliteFailure : public std::exception {
 public:
  SqliteFailure(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  bool interrupted() const noexcept { return (code_ & 0xff) == SQLITE_INTERRUPT; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string text_;
};

/// The connection's current error as a SqliteFailure.
SqliteFailure failure_of(sqlite3* db, int code);

/// The first statement of `sql`; null when the text holds no statement. `tail`
/// receives the position after it. Throws SqliteFailure.
StatementPtr prepare(sqlite3* db, std::string_view sql, std::size_t* tail = nullptr);

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
