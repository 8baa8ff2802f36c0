// substr and length of stored cells past a bounded read's length limit.
//
// A bounded read keeps every value under SQLite's length limit, as SQLite loads
// a stored value whole before any function sees it; its refusal advises substr.
// So that advice works, substr, substring and length of a column of the one
// rowid table a plain SELECT reads are sent to functions that open the stored
// cell (incremental blob I/O) and read it in pieces: the cell is never held
// whole. Cells within the limit get SQLite's own functions, on the same value.
//
// Thread safety: per connection, on the thread that holds it.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelin::providers::sqlite::big_cells {

/// `sql` with each such call written as a CASE that, for a text or blob cell,
/// passes the cell's place (schema, table, column, rowid) instead of its value;
/// `sql` unchanged when it is not a plain single-table SELECT of a rowid table
/// in a UTF-8 database.
std::string rewrite(sqlite3* db, std::string_view sql);

/// Registers the functions the rewritten text calls; values over `limit` bytes
/// are read in pieces, and an answer over it is SQLite's too-big error.
void install(sqlite3* db, std::size_t limit);

}  // namespace quorvelin::providers::sqlite::big_cells
