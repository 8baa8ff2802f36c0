// SQLite cells as the cells of a result page, by storage class, in a form that
// writes back as the same storage class.
//
// A plain JSON value is given where the column's affinity turns it back into the
// cell's own class (digits into an INTEGER column, a string into a TEXT one); a
// cell whose plain form would come back as another class is given as a one-key
// object naming its class:
//   {"$blob": "<Base64>"}       a BLOB outside a column declared BLOB
//   {"$real": "1e999"}          an infinite REAL in a column without affinity
//   {"$text": "..."}            a TEXT in a column declared BLOB
//   {"$text": "...", "$bytes": "<Base64>"}
//                               a TEXT that is not UTF-8: shown with U+FFFD for
//                               the bad bytes, and its exact bytes
// `typed_value` turns those objects back into the values they stand for.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/query_result.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

/// How a result column's cells are written, from where the column comes from.
enum class CellForm : std::uint8_t {
  /// Not a table column (an expression): INTEGER as digits, BLOB as Base64.
  Expression,
  /// A table column whose affinity converts digits and numbers back (INTEGER,
  /// REAL, NUMERIC, TEXT): INTEGER as digits, a BLOB marked.
  Converting,
  /// A table column without affinity: INTEGER as a JSON integer, a BLOB marked.
  Plain,
  /// A table column declared BLOB: BLOB as Base64, INTEGER as a JSON integer, a
  /// TEXT marked.
  Bytes,
};

/// One form per result column of the prepared statement.
std::vector<CellForm> cell_forms(sqlite3_stmt* stmt);

/// Appends one cell by storage class in its column's form (see above); REAL as a
/// double, an infinity as "1e999"/"-1e999" (marked in a Plain or Bytes column).
/// With `native_integers` (an export) every cell is its storage class's own cell
/// type, unmarked: INTEGER an integer, REAL a double (an infinity as the raw JSON
/// number text "1e999"/"-1e999"), TEXT its bytes, BLOB bytes.
void value_to_json(sqlite3_stmt* stmt, int column, domain::RowPage& out, CellForm form,
                   bool native_integers = false);
/// Appends the statement's current row and ends it; `forms` from cell_forms.
void read_row(sqlite3_stmt* stmt, int column_count, domain::RowPage& out, const std::vector<CellForm>& forms,
              bool native_integers = false);
/// Appends a TEXT that is not UTF-8 as its marked object.
void append_invalid_text(domain::RowPage& out, std::string_view bytes);

/// The value a marked object stands for: bytes as a JSON binary, "$real" as a
/// double, "$text" (with "$bytes", its exact bytes) as a string; nothing for any
/// other value. VALID_001 for a marked object whose content cannot be read.
std::optional<domain::JsonValue> typed_value(const domain::JsonValue& value);

/// True when the `length` bytes at `text` are well-formed UTF-8.
bool valid_utf8(const unsigned char* text, std::int32_t length);

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
