// The type of a result column as Connector/C describes it: its type name and the
// class of values a cell read accepts. Pure, safe from any thread.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>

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
  /// Digits of a fraction of seconds the column keeps (0 to 6).
  unsigned decimals = 0;
  /// The field's display length: the bits of a BIT(n).
  unsigned long length = 0;
  /// The server marks the field as part of its source table's primary key (never an expression's).
  bool primary_key = false;
};

/// From MYSQL_FIELD's type, flags, length and charset (63 is binary); MariaDB's
/// "json" format attribute makes a text column JSON.
ColumnMeta column_meta(const MYSQL_FIELD& field);

}  // namespace quorvelin::providers::mysql::helpers
