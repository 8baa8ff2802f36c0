// The JSON forms of the catalogue records the database and table commands answer
// with (DatabaseInfo, TableInfo, TableSchema), the object kinds a drop accepts
// (TableType), and the decoding of TruncateOptions from a command argument.
//
// Plain functions over values; no state. Records write every key, absent values
// as null, in their fixed order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"
#include "domain/database/schema_types.h"
#include "support/json/decode.h"

namespace quorvelin::domain {

/// The kinds `tables_drop` accepts, with the codes handed to the provider.
using TableType = ObjectKind;

/// {name, size, tableCount, charset, collation, createdAt, updatedAt}.
JsonValue database_info_json(const DatabaseInfo& info);

/// `type` of a listing entry: the engine's kind in lower case with every space
/// replaced by "_" ("BASE TABLE" -> "base_table", "VIEW" -> "view").
std::string table_kind_name(std::string_view engine_kind);

/// TableInfo of a listing entry: name, schema, signature and system flag
/// copied, the kind normalised, the five provider facts null.
JsonValue table_info_of_entry(const TableEntry& entry);

/// TableInfo with all ten keys from a provider's record: what it gave is kept
/// as given, what it left out is null (isSystem false).
JsonValue table_info_json(const TableInfo& info);

/// {columns, indexes: [], primaryKey: null, foreignKeys: []}.
JsonValue table_schema_json(const std::vector<ResultColumn>& columns);

/// The kind named by `text` after lower-casing; nullopt for any other text.
std::optional<TableType> table_type_of(std::string_view text);

}  // namespace quorvelin::domain

namespace quorvelin::support::json {

/// An object with the optional booleans `cascade`, `restartIdentity` and
/// `disableFkChecks` (null, false and absent alike mean off; other keys are
/// ignored), or an array of exactly those three values in that order.
template <>
struct Decode<domain::TruncateOptions> {
  static domain::TruncateOptions decode(const Node& node);
};

}  // namespace quorvelin::support::json
