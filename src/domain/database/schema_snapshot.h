// Typed records of a whole-database schema snapshot (autocomplete, diagram view,
// assistant). Providers fill these and turn them into the port's wire form with
// make_schema_objects. Absent optional members are left out of the JSON (never
// null); "tables" and each table's "columns" are always written, a table's
// "foreignKeys" only when it has some.
//
// Thread safety: plain values. Never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/query_result.h"
#include "domain/database/schema_types.h"

namespace quorvelin::domain {

struct SnapshotColumn {
  std::string name;
  std::string type;
  bool nullable = true;
  std::optional<bool> is_primary_key;
  std::optional<bool> is_foreign_key;
  std::optional<bool> is_unique;
  std::optional<std::string> default_value;
  std::optional<std::string> comment;
  std::optional<std::int32_t> position;
};

struct SnapshotForeignKey {
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  std::optional<std::string> name;
};

struct SnapshotTable {
  std::string name;
  std::optional<std::string> schema;
  std::string type = "table";  ///< "table" or "view"
  std::vector<SnapshotColumn> columns;
  std::optional<std::vector<std::string>> indexes;
  std::vector<SnapshotForeignKey> foreign_keys;
  std::optional<std::string> comment;
};

struct SnapshotFunction {
  std::string name;
  std::optional<std::string> schema;
  std::optional<std::vector<std::string>> parameters;
  std::optional<std::string> return_type;
  std::optional<std::string> comment;
};

struct SnapshotProcedure {
  std::string name;
  std::optional<std::string> schema;
  std::optional<std::vector<std::string>> parameters;
  std::optional<std::string> comment;
};

struct SchemaSnapshot {
  std::string connection_id;  ///< providers leave it empty; the schema service sets it
  std::string database_name;
  std::vector<SnapshotTable> tables;
  std::optional<std::vector<SnapshotTable>> views;
  std::optional<std::vector<SnapshotFunction>> functions;
  std::optional<std::vector<SnapshotProcedure>> procedures;
  std::string last_updated;  ///< RFC 3339 UTC
  std::optional<std::string> version;
};

JsonValue snapshot_to_json(const SchemaSnapshot& snapshot);
SchemaObjects make_schema_objects(const SchemaSnapshot& snapshot);

}  // namespace quorvelin::domain
