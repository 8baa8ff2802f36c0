/*
 * Turns TDS column type bytes into typed enums, builds TypeInfo descriptions from them, and maps
 * those descriptions to names, widths and ColumnType values. A raw byte goes through
 * fixed_len_type_from or var_len_type_from, and the resulting enum is then wrapped by one of the
 * TypeInfo factories. The kind set by the factory tells readers such as is_plp, debug and
 * column_type_of which other fields carry meaning, so it must be tested before the rest. The
 * functions keep no shared mutable state and can be called in any order.
 */
#include "tds/types.h"

namespace quorvelin::tds {

// The cast relies on the enumerators having the wire bytes as their values, so the case list is
// the gate that keeps unknown bytes out of the enum. 0x38 passes through, while 0x26 gives nullopt
// because it belongs to the variable-length set.
std::optional<FixedLenType> fixed_len_type_from(std::uint8_t b) {
  switch (b) {
    case 0x1F: case 0x30: case 0x32: case 0x34: case 0x38: case 0x3A: case 0x3B: case 0x3C:
    case 0x3D: case 0x3E: case 0x7A: case 0x7F:
      return static_cast<FixedLenType>(b);
    default: return std::nullopt;
  }
}

// Shares no byte with the fixed-length list, so a caller may try the two lookups in either order
// and at most one succeeds. A new type needs its byte here as well as its enumerator.
std::optional<VarLenType> var_len_type_from(std::uint8_t b) {
  switch (b) {
    case 0x24: case 0x26: case 0x68: case 0x6A: case 0x6C: case 0x6D: case 0x6E: case 0x6F:
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0xA5: case 0xA7: case 0xAD: case 0xAF:
    case 0xE7: case 0xEF: case 0x22: case 0x23: case 0x63: case 0x62: case 0xF0: case 0xF1:
      return static_cast<VarLenType>(b);
    default: return std::nullopt;
  }
}

const char* type_name(FixedLenType t) {
  switch (t) {
    case FixedLenType::Null: return "Null";
    case FixedLenType::Int1: return "Int1";
    case FixedLenType::Bit: return "Bit";
    case FixedLenType::Int2: return "Int2";
    case FixedLenType::Int4: return "Int4";
    case FixedLenType::Datetime4: return "Datetime4";
    case FixedLenType::Float4: return "Float4";
    case FixedLenType::Money: return "Money";
    case FixedLenType::Datetime: return "Datetime";
    case FixedLenType::Float8: return "Float8";
    case FixedLenType::Money4: return "Money4";
    case FixedLenType::Int8: return "Int8";
  }
  // Reached only by a value that matches no case above, for example one cast from an unchecked
  // integer.
  return "?";
}

const char* type_name(VarLenType t) {
  switch (t) {
    case VarLenType::Guid: return "Guid";
    case VarLenType::Intn: return "Intn";
    case VarLenType::Bitn: return "Bitn";
    case VarLenType::Decimaln: return "Decimaln";
    case VarLenType::Numericn: return "Numericn";
    case VarLenType::Floatn: return "Floatn";
    case VarLenType::Money: return "Money";
    case VarLenType::Datetimen: return "Datetimen";
    case VarLenType::Daten: return "Daten";
    case VarLenType::Timen: return "Timen";
    case VarLenType::Datetime2: return "Datetime2";
    case VarLenType::DatetimeOffsetn: return "DatetimeOffsetn";
    case VarLenType::BigVarBin: return "BigVarBin";
    case VarLenType::BigVarChar: return "BigVarChar";
    case VarLenType::BigBinary: return "BigBinary";
    case VarLenType::BigChar: return "BigChar";
    case VarLenType::NVarchar: return "NVarchar";
    case VarLenType::NChar: return "NChar";
    case VarLenType::Image: return "Image";
    case VarLenType::Text: return "Text";
    case VarLenType::NText: return "NText";
    case VarLenType::SSVariant: return "SSVariant";
    case VarLenType::Udt: return "Udt";
    case VarLenType::Xml: return "Xml";
  }
  return "?";
}

// Gives the value's size in bytes. Zero is a real answer for Null, which has no payload, and also
// the fallback for a value outside the enum, so zero alone does not tell the two apart.
std::size_t fixed_width(FixedLenType t) {
  switch (t) {
    case FixedLenType::Null: return 0;
    case FixedLenType::Int1: case FixedLenType::Bit: return 1;
    case FixedLenType::Int2: return 2;
    case FixedLenType::Int4: case FixedLenType::Datetime4: case FixedLenType::Float4:
    case FixedLenType::Money4: return 4;
    case FixedLenType::Money: case FixedLenType::Datetime: case FixedLenType::Float8:
    case FixedLenType::Int8: return 8;
  }
  return 0;
}

// Sets only kind and fixed; var, len and the other members keep their defaults and mean nothing
// for this kind.
TypeInfo TypeInfo::fixed_len(FixedLenType t) {
  TypeInfo ti;
  ti.kind = Kind::FixedLen;
  ti.fixed = t;
  return ti;
}

// The meaning of len depends on the type. It is a byte limit for character and binary types, but
// decode_type_info stores the scale there for Timen, Datetime2 and DatetimeOffsetn.
TypeInfo TypeInfo::var_len(VarLenType t, std::size_t len, std::optional<Collation> collation) {
  TypeInfo ti;
  ti.kind = Kind::VarLenSized;
  ti.var = t;
  ti.len = len;
  ti.collation = collation;
  return ti;
}

// Stores precision and scale unchecked, so the caller has to validate them first, as
// decode_type_info does.
TypeInfo TypeInfo::with_precision(VarLenType t, std::size_t size, std::uint8_t precision, std::uint8_t scale) {
  TypeInfo ti;
  ti.kind = Kind::VarLenSizedPrecision;
  ti.var = t;
  ti.len = size;
  ti.precision = precision;
  ti.scale = scale;
  return ti;
}

// A null schema is valid and means the column has no schema collection. len is not set, so code
// handling this kind must not use it to choose a wire format.
TypeInfo TypeInfo::xml(std::shared_ptr<const XmlSchema> schema) {
  TypeInfo ti;
  ti.kind = Kind::Xml;
  ti.var = VarLenType::Xml;
  ti.xml_schema = std::move(schema);
  return ti;
}

// Tells whether values arrive as a chunked stream instead of behind a short length. Xml and Udt
// qualify by kind alone; the six character and binary types qualify only at the 0xFFFF marker, so
// NVarchar with len 8000 is false and with len 65535 is true.
bool TypeInfo::is_plp() const {
  if (kind == Kind::Xml || kind == Kind::Udt) return true;
  if (kind != Kind::VarLenSized) return false;
  switch (var) {
    case VarLenType::BigVarBin: case VarLenType::BigVarChar: case VarLenType::BigBinary:
    case VarLenType::BigChar: case VarLenType::NVarchar: case VarLenType::NChar:
      return len >= 0xFFFF;
    default: return false;
  }
}

std::string TypeInfo::debug() const {
  switch (kind) {
    // The std::string wrapper is needed because two char pointers cannot be joined with +.
    case Kind::FixedLen: return std::string("FixedLen(") + type_name(fixed) + ")";
    case Kind::VarLenSized: {
      std::string out = std::string("VarLenSized(VarLenContext { type: ") + type_name(var) +
                        ", len: " + std::to_string(len) + ", collation: ";
      if (collation) {
        out += "Some(Collation { info: " + std::to_string(collation->info) + ", sort_id: " +
               std::to_string(collation->sort_id) + " })";
      } else {
        out += "None";
      }
      return out + " })";
    }
    case Kind::VarLenSizedPrecision:
      return std::string("VarLenSizedPrecision { ty: ") + type_name(var) + ", size: " + std::to_string(len) +
             ", precision: " + std::to_string(precision) + ", scale: " + std::to_string(scale) + " }";
    // The size here is fixed text, not taken from a field, and the schema's contents are reduced
    // to a marker.
    case Kind::Xml: return "Xml { schema: " + std::string(xml_schema ? "Some(..)" : "None") + ", size: 18446744073709551614 }";
    case Kind::Udt: return "Udt(" + std::string(udt ? udt->type_name : "") + ")";
  }
  return "?";
}

// Collapses the wire description into one ColumnType. Intn and Floatn are narrowed by their
// declared length when the kind is VarLenSized, so Intn with len 4 becomes Int4, while an unlisted
// length keeps the general type. Datetimen and Money are not narrowed, whatever their len.
ColumnType column_type_of(const TypeInfo& ty) {
  using C = ColumnType;
  switch (ty.kind) {
    case TypeInfo::Kind::FixedLen:
      switch (ty.fixed) {
        case FixedLenType::Null: return C::Null;
        case FixedLenType::Int1: return C::Int1;
        case FixedLenType::Bit: return C::Bit;
        case FixedLenType::Int2: return C::Int2;
        case FixedLenType::Int4: return C::Int4;
        case FixedLenType::Datetime4: return C::Datetime4;
        case FixedLenType::Float4: return C::Float4;
        case FixedLenType::Money: return C::Money;
        case FixedLenType::Datetime: return C::Datetime;
        case FixedLenType::Float8: return C::Float8;
        case FixedLenType::Money4: return C::Money4;
        case FixedLenType::Int8: return C::Int8;
      }
      return C::Null;
    case TypeInfo::Kind::Xml: return C::Xml;
    case TypeInfo::Kind::Udt: return C::Udt;
    case TypeInfo::Kind::VarLenSized:
    case TypeInfo::Kind::VarLenSizedPrecision: {
      const bool sized = ty.kind == TypeInfo::Kind::VarLenSized;
      switch (ty.var) {
        case VarLenType::Intn:
          if (!sized) return C::Intn;
          switch (ty.len) {
            case 1: return C::Int1;
            case 2: return C::Int2;
            case 4: return C::Int4;
            case 8: return C::Int8;
            default: return C::Intn;
          }
        case VarLenType::Floatn:
          if (!sized) return C::Floatn;
          return ty.len == 4 ? C::Float4 : ty.len == 8 ? C::Float8 : C::Floatn;
        case VarLenType::Money: return C::Money;
        case VarLenType::Datetimen: return C::Datetimen;
        case VarLenType::Guid: return C::Guid;
        case VarLenType::Bitn: return C::Bitn;
        case VarLenType::Decimaln: return C::Decimaln;
        case VarLenType::Numericn: return C::Numericn;
        case VarLenType::Daten: return C::Daten;
        case VarLenType::Timen: return C::Timen;
        case VarLenType::Datetime2: return C::Datetime2;
        case VarLenType::DatetimeOffsetn: return C::DatetimeOffsetn;
        case VarLenType::BigVarBin: return C::BigVarBin;
        case VarLenType::BigVarChar: return C::BigVarChar;
        case VarLenType::BigBinary: return C::BigBinary;
        case VarLenType::BigChar: return C::BigChar;
        case VarLenType::NVarchar: return C::NVarchar;
        case VarLenType::NChar: return C::NChar;
        case VarLenType::Xml: return C::Xml;
        case VarLenType::Udt: return C::Udt;
        case VarLenType::Text: return C::Text;
        case VarLenType::Image: return C::Image;
        case VarLenType::NText: return C::NText;
        case VarLenType::SSVariant: return C::SSVariant;
      }
    }
  }
  return C::Null;
}

// The enumerator's value is the index, so this table must follow the order of ColumnType exactly.
// Inserting an enumerator without a name at the same position would shift the names after it.
const char* column_type_name(ColumnType t) {
  static const char* const names[] = {
      "Null", "Bit", "Int1", "Int2", "Int4", "Int8", "Datetime4", "Float4", "Float8", "Money", "Datetime",
      "Money4", "Guid", "Intn", "Bitn", "Decimaln", "Numericn", "Floatn", "Datetimen", "Daten", "Timen",
      "Datetime2", "DatetimeOffsetn", "BigVarBin", "BigVarChar", "BigBinary", "BigChar", "NVarchar",
      "NChar", "Xml", "Udt", "Text", "Image", "NText", "SSVariant"};
  return names[static_cast<int>(t)];
}

}  // namespace quorvelin::tds
