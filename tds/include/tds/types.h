// Column metadata and type information, as result sets, return values and
// table-valued parameters describe their columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvelin::tds {

/// Fixed-length types; the value is the wire type byte.
enum class FixedLenType : std::uint8_t {
  Null = 0x1F, Int1 = 0x30, Bit = 0x32, Int2 = 0x34, Int4 = 0x38, Datetime4 = 0x3A,
  Float4 = 0x3B, Money = 0x3C, Datetime = 0x3D, Float8 = 0x3E, Money4 = 0x7A, Int8 = 0x7F,
};

/// Variable-length types; the value is the wire type byte.
enum class VarLenType : std::uint8_t {
  Guid = 0x24, Intn = 0x26, Bitn = 0x68, Decimaln = 0x6A, Numericn = 0x6C, Floatn = 0x6D,
  Money = 0x6E, Datetimen = 0x6F, Daten = 0x28, Timen = 0x29, Datetime2 = 0x2A,
  DatetimeOffsetn = 0x2B, BigVarBin = 0xA5, BigVarChar = 0xA7, BigBinary = 0xAD,
  BigChar = 0xAF, NVarchar = 0xE7, NChar = 0xEF, Image = 0x22, Text = 0x23, NText = 0x63,
  SSVariant = 0x62, Udt = 0xF0, Xml = 0xF1,
};

std::optional<FixedLenType> fixed_len_type_from(std::uint8_t byte);
std::optional<VarLenType> var_len_type_from(std::uint8_t byte);
const char* type_name(FixedLenType t);
const char* type_name(VarLenType t);
/// Width in bytes of a fixed-length value.
std::size_t fixed_width(FixedLenType t);

/// A column's collation: LCID and flags, and the SQL Server sort id.
struct Collation {
  std::uint32_t info = 0;
  std::uint8_t sort_id = 0;
  std::uint16_t lcid() const { return static_cast<std::uint16_t>(info & 0xFFFF); }
  bool operator==(const Collation&) const = default;
};

struct XmlSchema {
  std::string db_name, owner, collection;
};

struct UdtInfo {
  std::uint16_t max_byte_size = 0;
  std::string db_name, schema_name, type_name, assembly_qualified_name;
};

/// The type of one column, parameter or compute column.
struct TypeInfo {
  enum class Kind { FixedLen, VarLenSized, VarLenSizedPrecision, Xml, Udt };
  Kind kind = Kind::FixedLen;
  FixedLenType fixed = FixedLenType::Null;
  /// VarLenSized and VarLenSizedPrecision.
  VarLenType var = VarLenType::Intn;
  /// The length field; the scale for the time types; 3 for Daten; the size for precision types.
  std::size_t len = 0;
  std::optional<Collation> collation;
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  std::shared_ptr<const XmlSchema> xml_schema;
  std::shared_ptr<const UdtInfo> udt;

  static TypeInfo fixed_len(FixedLenType t);
  static TypeInfo var_len(VarLenType t, std::size_t len, std::optional<Collation> collation = {});
  static TypeInfo with_precision(VarLenType t, std::size_t size, std::uint8_t precision, std::uint8_t scale);
  static TypeInfo xml(std::shared_ptr<const XmlSchema> schema = {});

  /// True for the MAX forms whose values travel as PLP chunks.
  bool is_plp() const;
  std::string debug() const;
};

/// Column flags, reserved bits cleared.
namespace column_flag {
inline constexpr std::uint16_t kNullable = 0x0001;
inline constexpr std::uint16_t kCaseSensitive = 0x0002;
inline constexpr std::uint16_t kUpdateable = 0x000C;
inline constexpr std::uint16_t kIdentity = 0x0010;
inline constexpr std::uint16_t kComputed = 0x0020;
inline constexpr std::uint16_t kMask = 0xED3F;
}  // namespace column_flag

struct BaseMetaDataColumn {
  std::uint16_t flags = 0;
  TypeInfo ty;
};

struct MetaDataColumn {
  BaseMetaDataColumn base;
  std::string col_name;
};

/// The columns of one result set; shared between the connection and its rows.
struct TokenColMetaData {
  std::vector<MetaDataColumn> columns;
};

/// The classification of a result column.
enum class ColumnType : std::uint8_t {
  Null, Bit, Int1, Int2, Int4, Int8, Datetime4, Float4, Float8, Money, Datetime, Money4, Guid,
  Intn, Bitn, Decimaln, Numericn, Floatn, Datetimen, Daten, Timen, Datetime2, DatetimeOffsetn,
  BigVarBin, BigVarChar, BigBinary, BigChar, NVarchar, NChar, Xml, Udt, Text, Image, NText,
  SSVariant,
};
ColumnType column_type_of(const TypeInfo& ty);
const char* column_type_name(ColumnType t);

}  // namespace quorvelin::tds
