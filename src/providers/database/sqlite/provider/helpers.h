// Conversions and small SQLite helpers shared by the provider's query, write and
// schema code: parameter binding, cell and column conversion, name quoting, the
// CHECK-constraint parser and the display text of a JSON cell.
//
// Pure functions over a statement the caller owns (with the connection lock held).
// Errors: SQLite failures are thrown as SqliteFailure, which the callers turn into
// their own lib::AppError with the stage's context; bind_values throws RES_002.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"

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

struct Blob {
  std::vector<std::uint8_t> bytes;
};
using BindValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

/// The SQLite value of each parameter; RES_002 "SQLite does not support param kind
/// {}" for the first kind it cannot bind.
std::vector<BindValue> bind_values(const domain::ParamList& params);
/// The same, moving texts and bytes out of `params`.
std::vector<BindValue> bind_values(domain::ParamList&& params);

/// The first statement of `sql`; null when the text holds no statement. `tail`
/// receives the position after it. Throws SqliteFailure.
StatementPtr prepare(sqlite3* db, std::string_view sql, std::size_t* tail = nullptr);

/// Binds positionally without copying: `values` must outlive the statement's
/// run (until it is reset, rebound or finalized). "Wrong number of parameters passed to query. Got {}, needed
/// {}" when the counts differ (Got is needed + 1 when there are too many).
void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<BindValue>& values);
/// The same for `count` values from `first`.
void bind_range(sqlite3* db, sqlite3_stmt* stmt, const BindValue* first, std::size_t count);

/// Appends one cell by storage class: INTEGER as a text of digits (as a number
/// with `native_integers`), REAL as a double (null when not finite), TEXT as text
/// (must be UTF-8, else SqliteFailure), BLOB as bytes (the page sees Base64), NULL
/// as null.
void value_to_json(sqlite3_stmt* stmt, int column, domain::RowPage& out, bool native_integers = false);
/// Appends the statement's current row and ends it.
void read_row(sqlite3_stmt* stmt, int column_count, domain::RowPage& out, bool native_integers = false);

/// The kind of a declared column type (the text before "(", trimmed, compared
/// case-insensitively with the 14 known names); nothing when it matches none.
std::optional<std::pair<domain::ParamKind, domain::Editability>> declared_type_class(std::string_view declared);

/// One descriptor per result column. `primaryKey` is set from SQLite's column
/// metadata: a column that comes straight from a table's primary-key column, when
/// every primary-key column of that table is in the result.
std::vector<domain::ResultColumn> build_columns(sqlite3* db, sqlite3_stmt* stmt);

/// True when this SQLite library can tell which table column a result column
/// comes from.
bool has_column_metadata();

/// A row of PRAGMA table_xinfo for a hidden column of a virtual table (hidden = 1);
/// generated columns (2 and 3) are not hidden.
bool is_hidden_column(sqlite3_stmt* table_xinfo_row);

/// 'text' with single quotes doubled: an SQL string literal.
std::string string_literal(std::string_view text);
/// "name" with double quotes doubled: an SQL identifier.
std::string quoted_identifier(std::string_view name);

/// Full Unicode upper-casing of UTF-8 text.
std::string unicode_upper(std::string_view text);

struct CheckConstraint {
  std::string name;
  std::string expression;
};
/// The CHECK constraints of a CREATE TABLE text, in text order; unnamed ones are
/// check_1, check_2, ...
std::vector<CheckConstraint> parse_check_constraints(std::string_view create_sql);

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
