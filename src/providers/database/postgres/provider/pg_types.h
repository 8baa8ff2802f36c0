// The PostgreSQL type facts the provider needs by OID: the type names a result
// column carries ("INT4", "CHAR" for bpchar, "TEXT[]"), the column kinds, and
// which types have a binary decoder. Pure tables; safe from any thread.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>

#include "domain/database/query_result.h"

namespace quorvelin::providers::postgres::pg_types {

inline constexpr Oid kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23,
                     kText = 25, kOid = 26, kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705,
                     kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114,
                     kTimestamptz = 1184, kInterval = 1186, kTimetz = 1266, kNumeric = 1700, kUuid = 2950,
                     kJsonb = 3802;
inline constexpr Oid kBoolArray = 1000, kInt2Array = 1005, kInt4Array = 1007, kTextArray = 1009,
                     kBpcharArray = 1014, kVarcharArray = 1015, kInt8Array = 1016, kFloat4Array = 1021,
                     kFloat8Array = 1022, kNameArray = 1003, kNumericArray = 1231, kUuidArray = 2951,
                     kJsonArray = 199, kJsonbArray = 3807, kByteaArray = 1001;

/// The name of a built-in type as result columns carry it; absent for OIDs this
/// table does not know (the provider asks the server for those).
std::optional<std::string> builtin_name(Oid oid);
/// The element OID of a built-in array type; absent for other OIDs.
std::optional<Oid> builtin_element(Oid array_oid);
/// True when results of this type can be read in binary form.
bool has_binary_decoder(Oid oid);
/// The server's regtype text of a type turned into the column's type name:
/// upper-cased.
std::string name_from_regtype(std::string_view regtype);

/// The result column of one field.
domain::ResultColumn describe_column(std::string name, Oid oid, const std::string& type_name);

}  // namespace quorvelin::providers::postgres::pg_types
