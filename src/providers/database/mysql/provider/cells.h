// One fetched cell (text or binary protocol) to its JSON value.
//
// Conversion never fails: a cell that no read for its type can decode is null.
// Pure functions, safe from any thread.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.h"
#include "providers/database/mysql/provider/column_meta.h"
#include "support/json/utf8.h"

namespace quorvelin::providers::mysql::helpers {

/// One fetched cell. Text-protocol cells and binary-protocol strings hold bytes;
/// binary-protocol numbers and temporals hold their typed value.
struct RawCell {
  enum class Form : std::uint8_t { Null, Bytes, Int, UInt, Double, Temporal };
  Form form = Form::Null;
  std::string bytes;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  MYSQL_TIME time{};
  /// Set when `bytes` holds only the start of a longer value: its length in
  /// bytes and in UTF-8 characters.
  std::uint64_t full_length = 0;
  std::uint64_t full_chars = 0;
};
using RawRow = std::vector<RawCell>;

/// One fetched cell without a copy of its bytes: they stay in the fetch buffer
/// (or the RawCell) it points into, which must outlive it.
struct CellRef {
  RawCell::Form form = RawCell::Form::Null;
  std::string_view bytes;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  const MYSQL_TIME* time = nullptr;

  static CellRef of(const RawCell& cell) {
    return CellRef{cell.form, cell.bytes, cell.i, cell.u, cell.d, &cell.time};
  }
};

/// How a column's cells are read, from its type name and value class; chosen
/// once per column, not per cell.
enum class CellRead : std::uint8_t {
  Null, Text, Unsigned, Signed, Temporal, Year, Bit, Geometry, Float, Decimal, Bool, Bytes, Json, Other,
};
CellRead cell_read(const ColumnMeta& column);

/// The JSON value of one cell.
domain::JsonValue cell_to_json(const ColumnMeta& column, const RawCell& cell);
/// Appends one cell to `page` in its typed form: the value cell_to_json gives,
/// with `how` = cell_read(column), written without a copy of its own.
void append_cell(domain::RowPage& page, const ColumnMeta& column, CellRead how, const CellRef& cell);

/// True when `bytes` is well-formed UTF-8.
using support::json::is_valid_utf8;
/// The bytes of a binary cell, as the Base64 encoder takes them.
inline std::span<const std::uint8_t> byte_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace quorvelin::providers::mysql::helpers
