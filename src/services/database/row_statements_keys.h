// The key rule of the row edits, the same for every engine. A key entry is bound
// as a parameter and compared in its column's own type: statement execution binds
// each parameter by the column's descriptor from the table's metadata. Before any
// statement runs, every key value is checked against that descriptor, and a value
// that cannot name its stored value exactly stops the edit with VALID_001.
//
// Use from any row edit (rows_update, rows_delete, or an engine's own edit path):
//   require_exact_key(pool, database_service.columns().get(), connection_id,
//                     database, table, key_entries);
// An engine whose cells or types need more than the shared kind rule adds its
// case to inexact_key_reason, by dialect.
#pragma once

#include <optional>
#include <string>

#include "domain/database/schema_types.h"
#include "domain/database/sql_dialect.h"
#include "providers/database/utils/column_registry.h"
#include "providers/database/utils/connection_pool.h"
#include "services/database/row_statements.h"

namespace quorvelin::services::database {

/// Why `value`, sent back as the key of `column`, cannot be compared with the
/// stored value exactly (so an edit could reach another row, or none), or nothing
/// when it can. Shared by kind: a JSON number with a fraction or past 2^53 for an
/// integer column, and any JSON number but an integer for a decimal column, is
/// compared as a double (0.1 equals 0.1000000000000000001 so). By engine:
/// PostgreSQL types without equality (json, xml, the geometric types); MySQL
/// spatial types, stored as bytes that their text does not give.
std::optional<std::string> inexact_key_reason(std::optional<domain::SqlDialect> dialect,
                                              const domain::ColumnDescriptor& column, const domain::JsonValue& value);

/// VALID_001 "The row key of column \"{}\" cannot name its row exactly: {}.
/// Nothing was changed." for the first key entry refused. Columns the metadata
/// does not describe are left to the engine; `columns` may be null.
void require_exact_key(providers::ConnectionPool& pool, providers::ColumnRegistry* columns,
                       const std::string& connection_id, const std::string& database, const std::string& table,
                       const ColumnValues& key);

}  // namespace quorvelin::services::database
