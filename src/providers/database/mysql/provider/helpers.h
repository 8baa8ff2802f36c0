// Result conversion: the type name of a result column as Connector/C describes it,
// one fetched cell (text or binary protocol) to its JSON value, and whole row
// lists to a QueryResult.
//
// Conversion never fails: a cell that no read for its type can decode is null.
// Pure functions, safe from any thread.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/query_result.h"

namespace quorvelin::providers::mysql::helpers {

/// How Connector/C types a column's values, which decides what a cell read accepts.
enum class ValueClass : std::uint8_t {
  Null, SignedInt, UnsignedInt, Float, Decimal, Text, Bytes, Json,
  Date, Datetime, Timestamp, Time, Year, Bit, Geometry, Other,
};

struct ColumnMeta {
  std::string name;
  std::string type_name;  ///< "INT UNSIGNED", "VARBINARY", "BOOLEAN", ...
  ValueClass value_class = ValueClass::Other;
  enum_field_types field_type = MYSQL_TYPE_NULL;
  bool is_unsigned = false;
  /// The server marks the field as part of its source table's primary key (never an expression's).
  bool primary_key = false;
};

/// From MYSQL_FIELD's type, flags, length and charset (63 is binary); MariaDB's
/// "json" format attribute makes a text column JSON.
ColumnMeta column_meta(const MYSQL_FIELD& field);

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

/// The JSON value of one cell.
domain::JsonValue cell_to_json(const ColumnMeta& column, const RawCell& cell);
/// The column's descriptor: kind and editability from its type name, primaryKey
/// for "id" and "..._id".
domain::ResultColumn result_column(const ColumnMeta& column);

/// Appends one converted cell to a page in its typed form.
void append_cell(domain::RowPage& page, const domain::JsonValue& value);
/// row_to_json with every text or binary value cut to `cell_chars` characters
/// as domain::append_cut_cell does, a value fetched only in part included.
domain::QueryResult row_to_cut_json(const std::vector<ColumnMeta>& columns, std::vector<RawRow> rows,
                                    std::size_t cell_chars);
/// Rows to a result page: columns (none without rows), cells, row keys; page 0.
domain::QueryResult row_to_json(const std::vector<ColumnMeta>& columns, std::vector<RawRow> rows);

/// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace quorvelin::providers::mysql::helpers
