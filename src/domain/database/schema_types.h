// Records that cross the provider interface for schema and statement-builder
// operations. Records whose full shape belongs to the schema services (table
// facts, structures, snapshots, properties) travel here as their JSON wire form.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"

namespace quorvelin::domain {

/// One database's facts; `size` is display text as the engine reports it.
struct DatabaseInfo {
  std::string name;
  std::string size;
  std::int64_t table_count = 0;
  std::optional<std::string> charset;
  std::optional<std::string> collation;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

/// One entry of `list_tables`: a table, view or routine.
struct TableEntry {
  std::string name;
  std::optional<std::string> schema;
  std::string kind;  ///< as the engine names it
  std::optional<std::string> signature;
  bool is_system = false;
};

/// One entry of `get_columns`, in table order.
struct ColumnInfo {
  std::string name{};
  std::string data_type{};
  bool nullable = true;
  bool is_primary_key = false;
  bool is_unique = false;
  bool auto_increment = false;
  std::optional<std::string> default_value{};
  std::optional<std::string> comment{};
  std::optional<std::int32_t> ordinal_position{};
  bool is_foreign_key = false;  // last, so that positional initialisers keep their meaning
};

/// Detailed metadata of one column, as `get_column_metadata` lists it. Fields an
/// engine does not fill stay absent or false.
struct ColumnDescriptor {
  std::string name;
  std::string type_name;
  std::uint32_t type_oid = 0;
  std::int32_t type_modifier = -1;
  bool nullable = true;
  std::optional<TypeStructure> type_structure;
  std::optional<std::uint32_t> base_type_oid;
  /// A domain's base type as the engine spells it ("integer[]"): its values
  /// are read and written as that type's.
  std::optional<std::string> base_type_name;
  std::optional<std::vector<std::string>> enum_labels;
  ParamKind param_kind = ParamKind::String;
  std::uint8_t type_class = 0;
  Editability editability = Editability::Native;
  bool primary_key = false;
  bool unique = false;
  bool auto_increment = false;
  std::chrono::system_clock::time_point loaded_at{};
  /// Engine-specific facts (for example MySQL's native type details).
  std::optional<JsonValue> engine_details;
};

/// Answer of the metadata reads besides an error: found with a list, not provided
/// by this engine, or refused by the server for lack of privileges.
template <typename T>
struct MetadataLookup {
  enum class Status : std::uint8_t { Found, NotProvided, NotPermitted };
  Status status = Status::NotProvided;
  T items{};

  static MetadataLookup found(T v) { return {Status::Found, std::move(v)}; }
  static MetadataLookup not_provided() { return {Status::NotProvided, {}}; }
  static MetadataLookup not_permitted() { return {Status::NotPermitted, {}}; }
};
using ColumnMetadataLookup = MetadataLookup<std::vector<ColumnDescriptor>>;
using PrimaryKeyLookup = MetadataLookup<std::vector<std::string>>;

/// A table with the container (database or schema) the engine qualifies it with.
struct TableRef {
  std::optional<std::string> container;
  std::string name;
};

struct SortKey {
  std::string column;
  bool descending = false;
};

/// One page of table browsing; filters are in the browse filter wire form.
struct BrowseRequest {
  TableRef table{};
  std::optional<JsonValue> filters{};
  std::optional<std::vector<std::string>> columns{};
  std::optional<std::map<std::string, std::string>> column_types{};
  std::vector<SortKey> sort{};
  std::optional<std::uint64_t> limit{};
  std::optional<std::uint64_t> offset{};
};

struct TruncateOptions {
  bool cascade = false;
  bool restart_identity = false;
  bool disable_fk_checks = false;
};

struct InsertRequest {
  TableRef table;
  std::vector<ColumnInfo> columns;
  /// Values to write (not a result): one list per row, in column order.
  std::vector<std::vector<JsonValue>> rows;
};

struct DropRequest {
  ObjectKind kind = ObjectKind::Table;
  std::optional<std::string> database{};
  std::optional<std::string> schema{};
  std::string name{};
  std::optional<std::string> signature{};
};

/// A statement with its named bound values, in binding order.
struct BoundStatement {
  std::string sql;
  std::vector<std::pair<std::string, JsonValue>> params;
};

struct UpdateCellRequest {
  TableRef table;
  std::string column;
  JsonValue new_value;
  JsonValue row_id;
};

struct RoutineRef {
  std::optional<std::string> container;
  std::string name;
  std::string routine_type;
  std::optional<std::string> signature;
};

using CreateDatabaseOptions = std::optional<std::map<std::string, std::string>>;

/// The engine's information statements; absent ones the engine has none for.
struct DatabaseInfoQueries {
  std::optional<std::string> size;
  std::optional<std::string> table_count;
  std::optional<std::string> version;
  std::optional<std::string> current_database;
  std::optional<std::string> encoding;
};

/// Display texts for the execution log of a metadata read of one table.
struct MetadataStatementLabels {
  std::string structure;
  std::string info;
};

/// Records shaped by the schema services; carried as their JSON wire form.
struct TableInfo { JsonValue value = JsonValue::object(); };
struct TableStructure { JsonValue value = JsonValue::object(); };
struct SchemaObjects { JsonValue value = JsonValue::object(); };
struct DatabaseSchema { JsonValue value = JsonValue::object(); };
struct TableProperties { JsonValue value = JsonValue::object(); };

/// A native client driver an engine loads at run time: what it is called (in
/// messages, the managed slot's name and the download paths), the variables whose
/// directory lists may hold it, the file names that make a directory hold it, the
/// major version asked for, and whether a download must be un-quarantined and the
/// environment searched.
struct DriverRequirement {
  std::string namespace_name;
  std::vector<std::string> env_vars;
  std::vector<std::string> library_files;
  std::int32_t major = 0;
  bool clear_quarantine = false;
  bool search_environment = false;
  bool operator==(const DriverRequirement&) const = default;
};

}  // namespace quorvelin::domain
