// SQLite cells as the cells of a result page, by storage class.
// Errors: SqliteFailure for text that is not UTF-8.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "domain/database/query_result.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

/// Appends one cell by storage class: INTEGER as a text of digits (as a number
/// with `native_integers`), REAL as a double (null when not finite), TEXT as text
/// (must be UTF-8, else SqliteFailure), BLOB as bytes (the page sees Base64), NULL
/// as null.
void value_to_json(sqlite3_stmt* stmt, int column, domain::RowPage& out, bool native_integers = false);
/// Appends the statement's current row and ends it.
void read_row(sqlite3_stmt* stmt, int column_count, domain::RowPage& out, bool native_integers = false);

/// True when the `length` bytes at `text` are well-formed UTF-8.
bool valid_utf8(const unsigned char* text, std::int32_t length);

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
