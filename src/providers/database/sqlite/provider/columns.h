// The result columns of a SQLite statement: names, declared types and their
// kinds, primary keys from the column metadata; and the hidden columns of a table.
// Errors: SqliteFailure for a name or declared type that is not UTF-8.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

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

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
