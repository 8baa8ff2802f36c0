// The SQLite SQL dump: a UTF-8 script that recreates every table with its rows,
// the AUTOINCREMENT counters, and the indexes, triggers and views of the main
// schema, read inside one snapshot. It is written piece by piece to a sink, so
// memory stays flat whatever the database's size.
//
// Virtual tables are dumped by their visible columns only, and the shadow tables
// that hold their contents are left out (the restored CREATE VIRTUAL TABLE makes
// them again and the INSERTs refill them).
//
// Thread safety: one dump per connection; the connection is used by it alone.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <string_view>

#include "domain/backup_restore/ports.h"

namespace quorvelin::providers::backup_restore {

using DumpSink = std::function<void(std::string_view)>;

/// Writes the dump to `out`. BACKUP_001 with the library's text on read errors,
/// BACKUP_005 when `cancel` is seen (before each schema row, each table, every
/// few thousand rows and each sequence row). Leaves no transaction open.
void write_sql_dump(sqlite3* db, const domain::backup_restore::CancelFlag& cancel, const DumpSink& out);

/// The SQL text of column `column` of the current row, by its storage class.
std::string sql_literal(sqlite3_stmt* statement, int column);
/// The same text appended to `out`, with no string of its own per value.
void append_sql_literal(std::string& out, sqlite3_stmt* statement, int column);
/// The text of a REAL as the dump writes it (NaN as NULL, infinities as ±9e999).
std::string real_literal(double value);

}  // namespace quorvelin::providers::backup_restore
