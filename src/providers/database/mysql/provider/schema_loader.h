// Column descriptors and primary keys read from information_schema, and the
// type tables they share with result conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/schema_types.h"

namespace quorvelin::providers::mysql::schema_loader {

/// MySqlNativeType codes, 0 TINYINT ... 32 POLYGON.
enum class NativeType : std::uint8_t {
  TinyInt, SmallInt, MediumInt, Int, BigInt, Float, Double, Decimal, Char, Varchar, Text, TinyText, MediumText,
  LongText, Binary, VarBinary, Blob, TinyBlob, MediumBlob, LongBlob, Date, Datetime, Timestamp, Time, Year, Enum,
  Set, Json, Bit, Geometry, Point, LineString, Polygon,
};

struct KindRow {
  std::string_view type_name;
  domain::ParamKind param_kind;
};

/// The parameter-kind table, compared ignoring ASCII case.
std::optional<KindRow> lookup_param_kind(std::string_view data_type);
/// The native type of an upper-cased information_schema data type; VARCHAR for
/// anything unknown.
NativeType native_type_of(std::string_view upper_data_type);

/// The engine details of a descriptor, as the binder reads them back.
struct MySqlColumnDetails {
  NativeType native_type = NativeType::Varchar;
  bool is_unsigned = false;
  bool holds_bytes = false;
  std::optional<std::uint8_t> precision;
  std::optional<std::uint8_t> scale;
  std::optional<std::uint32_t> length;
  std::optional<std::uint32_t> display_width;
  std::optional<std::string> charset;
  std::optional<std::string> collation;

  domain::JsonValue to_json() const;
  /// Absent when the JSON does not hold MySQL details.
  static std::optional<MySqlColumnDetails> from_json(const domain::JsonValue& value);
};

/// One descriptor from the text columns of an information_schema.columns row.
struct ColumnRow {
  std::string column_name;
  std::string data_type;
  std::string column_type;
  std::string is_nullable;
  std::optional<std::int64_t> numeric_precision;
  std::optional<std::int64_t> numeric_scale;
  std::optional<std::string> character_set_name;
  std::optional<std::string> collation_name;
  /// "VIRTUAL GENERATED", "STORED GENERATED", "auto_increment", ...
  std::optional<std::string> extra;
};
domain::ColumnDescriptor descriptor_from_row(const ColumnRow& row, std::chrono::system_clock::time_point loaded_at);

/// Primary-key rows (column name, extra) to the key list: empty when any key
/// column is INVISIBLE.
std::vector<std::string> primary_key_from_rows(
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>& rows);

inline constexpr std::string_view kColumnsSql =
    "SELECT\ncolumn_name,\ndata_type,\ncolumn_type,\nis_nullable,\ncharacter_maximum_length,\nnumeric_precision,\n"
    "numeric_scale,\ncharacter_set_name,\ncollation_name,\nextra\nFROM information_schema.columns\n"
    "WHERE table_schema = ? AND table_name = ?\nORDER BY ordinal_position";
inline constexpr std::string_view kPrimaryKeySql =
    "SELECT s.COLUMN_NAME AS column_name,\nc.EXTRA AS column_extra\nFROM information_schema.TABLES t\n"
    "LEFT JOIN information_schema.STATISTICS s\nON s.TABLE_SCHEMA = t.TABLE_SCHEMA\n"
    "AND s.TABLE_NAME = t.TABLE_NAME\nAND s.INDEX_NAME = 'PRIMARY'\nLEFT JOIN information_schema.COLUMNS c\n"
    "ON c.TABLE_SCHEMA = s.TABLE_SCHEMA\nAND c.TABLE_NAME = s.TABLE_NAME\nAND c.COLUMN_NAME = s.COLUMN_NAME\n"
    "WHERE t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ?\nORDER BY s.SEQ_IN_INDEX";

}  // namespace quorvelin::providers::mysql::schema_loader
