// The type of a result column as Connector/C describes it: its type name and the
// class of values a cell read accepts. Pure, safe from any thread.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>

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
  /// Digits of a fraction of seconds the column keeps (0 to 6).
  unsigned decimals = 0;
  /// The field's display length: the bits of a BIT(n).
  unsigned long length = 0;
  /// Where the server says the value comes from: its database, the table as the
  /// statement names it (an alias), the stored table and column. An expression has
  /// no stored column; a derived table names itself.
  std::string db;
  std::string table;
  std::string org_table;
  std::string org_name;
  /// Set only once the rows are known to be one stored table's (see row_source.h):
  /// the column is part of that table's primary key, and the stored column it shows.
  bool primary_key = false;
  std::optional<domain::ColumnSource> source;
};

/// From MYSQL_FIELD's type, flags, length and charset (63 is binary); MariaDB's
/// "json" format attribute makes a text column JSON.
ColumnMeta column_meta(const MYSQL_FIELD& field);

}  // namespace quorvelin::providers::mysql::helpers
