/*
 * Answers questions about PostgreSQL types by scanning small constant tables with the OID as key.
 * One table pairs each listed element type with its array type, so an array's name, its element
 * and its binary decoding all follow from the element's row. Describing a column uses a separate
 * table of kinds and takes the type name from the caller. Nothing here changes at run time, so the
 * calls need no order.
 */
#include "providers/database/postgres/provider/pg_types.h"

#include <array>
#include <utility>

#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::postgres::pg_types {
namespace {

using domain::Editability;
using domain::ParamKind;

// The declared size of kBuiltins must equal its number of rows. A larger size would leave zeroed
// rows with a null name, which OID 0 would match, and builtin_name would then build a string from
// null.
struct Builtin {
  Oid oid;
  // Written without brackets, since builtin_name adds "[]" for the array. The quotes inside the
  // kChar name keep that type apart from kBpchar, which is shown as plain CHAR.
  const char* name;
  Oid array_oid;
};

// Element types with their array types; the names are those result columns carry.
constexpr std::array<Builtin, 43> kBuiltins{{
    {kBool, "BOOL", kBoolArray},
    {kBytea, "BYTEA", kByteaArray},
    {kChar, "\"CHAR\"", 1002},
    {kName, "NAME", kNameArray},
    {kInt8, "INT8", kInt8Array},
    {kInt2, "INT2", kInt2Array},
    {kInt4, "INT4", kInt4Array},
    {kText, "TEXT", kTextArray},
    {kOid, "OID", 1028},
    {kJson, "JSON", kJsonArray},
    {142, "XML", 143},
    {600, "POINT", 1017},
    {601, "LSEG", 1018},
    {602, "PATH", 1019},
    {603, "BOX", 1020},
    {604, "POLYGON", 1027},
    {628, "LINE", 629},
    {650, "CIDR", 651},
    {kFloat4, "FLOAT4", kFloat4Array},
    {kFloat8, "FLOAT8", kFloat8Array},
    {718, "CIRCLE", 719},
    {774, "MACADDR8", 775},
    {790, "MONEY", 791},
    {829, "MACADDR", 1040},
    {869, "INET", 1041},
    {kBpchar, "CHAR", kBpcharArray},
    {kVarchar, "VARCHAR", kVarcharArray},
    {kDate, "DATE", 1182},
    {kTime, "TIME", 1183},
    {kTimestamp, "TIMESTAMP", 1115},
    {kTimestamptz, "TIMESTAMPTZ", 1185},
    {kInterval, "INTERVAL", 1187},
    {kTimetz, "TIMETZ", 1270},
    {1560, "BIT", 1561},
    {1562, "VARBIT", 1563},
    {kNumeric, "NUMERIC", kNumericArray},
    {kUuid, "UUID", kUuidArray},
    {kJsonb, "JSONB", kJsonbArray},
    {3904, "INT4RANGE", 3905},
    {3906, "NUMRANGE", 3907},
    {3908, "TSRANGE", 3909},
    {3910, "TSTZRANGE", 3911},
    {3912, "DATERANGE", 3913},
}};

// Names without an array OID: builtin_element finds nothing for their arrays, and builtin_name
// returns nullopt for those too.
constexpr std::array<std::pair<Oid, const char*>, 6> kOthers{{
    {kUnknown, "UNKNOWN"}, {2249, "RECORD"}, {2278, "VOID"}, {2205, "REGCLASS"}, {2206, "REGTYPE"}, {24, "REGPROC"}}};

const Builtin* by_oid(Oid oid) {
  for (const auto& b : kBuiltins) {
    if (b.oid == oid) return &b;
  }
  return nullptr;
}
// The returned pointer refers to a constant table, so it stays valid for the whole run; null means
// the OID is no listed array.
const Builtin* by_array(Oid oid) {
  for (const auto& b : kBuiltins) {
    if (b.array_oid == oid) return &b;
  }
  return nullptr;
}

struct KindRow {
  Oid oid;
  ParamKind kind;
};
// A type missing here, such as kJson or kInterval, is shown as String, the default set in
// describe_column.
constexpr std::array<KindRow, 17> kKinds{{
    {kBool, ParamKind::Bool},         {kInt2, ParamKind::Int32},      {kInt4, ParamKind::Int32},
    {kInt8, ParamKind::Int64},        {kFloat4, ParamKind::Float32},  {kFloat8, ParamKind::Float64},
    {kNumeric, ParamKind::Decimal},   {kText, ParamKind::String},     {kVarchar, ParamKind::String},
    {kBpchar, ParamKind::String},     {kName, ParamKind::String},     {kBytea, ParamKind::Bytes},
    {kUuid, ParamKind::Uuid},         {kTimestamp, ParamKind::Datetime}, {kTimestamptz, ParamKind::Datetime},
    {kDate, ParamKind::Date},         {kTime, ParamKind::Time},
}};


// Kept apart from kKinds on purpose of use: kJson, kJsonb and kTimetz are read in binary although
// their column kind stays String.
bool is_binary_scalar(Oid oid) {
  switch (oid) {
    case kBool: case kInt2: case kInt4: case kInt8: case kFloat4: case kFloat8: case kNumeric: case kJson:
    case kJsonb: case kDate: case kTime: case kTimetz: case kTimestamp: case kTimestamptz: case kUuid:
    case kBytea: case kText: case kVarchar: case kBpchar: case kName: case kUnknown: case kChar:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> builtin_name(Oid oid) {
  if (const Builtin* b = by_oid(oid)) return std::string(b->name);
  // OID 1007 is no element OID, so by_oid misses; by_array then finds the INT4 row and the result
  // is "INT4[]".
  if (const Builtin* b = by_array(oid)) return std::string(b->name) + "[]";
  for (const auto& [other, name] : kOthers) {
    if (other == oid) return std::string(name);
  }
  return std::nullopt;
}

std::optional<Oid> builtin_element(Oid array_oid) {
  if (const Builtin* b = by_array(array_oid)) return b->oid;
  return std::nullopt;
}

bool has_binary_decoder(Oid oid) {
  // An array is read in binary when its elements are; the others come as the
  // server's own array text.
  if (is_binary_scalar(oid)) return true;
  // For 1007 the row gives element 23, which is a binary scalar, so the answer is true; for 1187
  // the element is kInterval, which is not, so the answer is false.
  const Builtin* array = by_array(oid);
  return array != nullptr && is_binary_scalar(array->oid);
}

std::string name_from_regtype(std::string_view regtype) { return sql_text::ascii_upper(regtype); }

// The type name comes from the caller because builtin_name does not know each OID.
domain::ResultColumn describe_column(std::string name, Oid oid, const std::string& type_name) {
  domain::ResultColumn column;
  column.type = sql_text::ascii_upper(type_name);
  column.kind = domain::ColumnKind::of(ParamKind::String);
  // Every value the server prints, its input function reads back as the same value,
  // so any type is editable as its text; only the pseudo-types hold nothing a
  // column could store.
  column.editability = Editability::Native;
  for (const auto& row : kKinds) {
    if (row.oid == oid) {
      column.kind = domain::ColumnKind::of(row.kind);
      break;
    }
  }
  if (oid == kUnknown || oid == 2249 /* record */ || oid == 2278 /* void */) column.editability = Editability::ReadOnly;
  column.name = std::move(name);
  return column;
}

}  // namespace quorvelin::providers::postgres::pg_types
