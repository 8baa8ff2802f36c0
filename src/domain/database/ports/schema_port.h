// SchemaPort: databases, tables, columns, DDL and information statements of an
// engine provider. Blocking operations run under the provider's lock and throw
// lib::AppError; the shared defaults are documented per operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.h"
#include "domain/database/schema_types.h"

namespace quorvelin::domain {

using QueryId = std::string;

class SchemaPort {
 public:
  virtual ~SchemaPort() = default;

  virtual std::vector<std::string> list_databases() = 0;
  virtual DatabaseInfo get_database_info(std::string_view database) = 0;
  virtual std::vector<TableEntry> list_tables(std::string_view database, bool include_system) = 0;
  /// Default: list_tables; the id is not used.
  virtual std::vector<TableEntry> list_tables_tracked(const QueryId& query_id, std::string_view database,
                                                      bool include_system);
  virtual TableInfo get_table_info(std::string_view container, std::string_view table) = 0;
  /// Default: absent.
  virtual std::optional<std::int64_t> get_estimated_row_count(std::string_view container, std::string_view table);
  virtual void create_database(std::string_view name, const CreateDatabaseOptions& options) = 0;
  virtual void drop_database(std::string_view name) = 0;
  /// Default: RES_003 with the "create and migrate instead" text.
  virtual void rename_database(std::string_view old_name, std::string_view new_name);
  virtual void switch_database(std::string_view name) = 0;
  /// Nothing where the engine has no current database (a server session that
  /// named none).
  virtual std::optional<std::string> current_database() = 0;
  /// Default: absent.
  virtual std::optional<std::string> current_schema();
  virtual SchemaObjects get_schema_objects(std::string_view database) = 0;
  virtual DatabaseSchema get_database_schema(std::string_view database) = 0;
  virtual std::vector<ColumnInfo> get_columns(std::string_view container, std::string_view table) = 0;
  /// Default: not provided (no list, no error).
  virtual ColumnMetadataLookup get_column_metadata(std::string_view container, std::string_view table);
  /// Default: the flagged columns of get_columns, in their order; RES_001 when the
  /// table has no columns at all.
  virtual PrimaryKeyLookup get_primary_key(std::string_view container, std::string_view table);
  virtual TableStructure get_table_structure(std::string_view container, std::string_view table) = 0;
  virtual std::string get_table_ddl(std::string_view container, std::string_view table) = 0;
  virtual std::string get_routine_ddl(const RoutineRef& routine) = 0;
  /// Default: absent.
  virtual std::optional<TableProperties> get_table_properties(std::string_view container, std::string_view table);
  virtual DatabaseInfoQueries database_info_queries() const = 0;
  virtual MetadataStatementLabels metadata_statement_labels(std::string_view container,
                                                            std::string_view table) const = 0;
  virtual std::string table_schema_query(std::string_view container, std::string_view table) const = 0;
  virtual std::vector<ResultColumn> parse_table_schema(const QueryResult& result) const = 0;

  /// One cell of a row edit: its column and its value as the page sends it.
  struct EditCell {
    std::string_view column;
    JsonValue* value;
  };
  /// Turns the cells of a row edit of `table` back into the values this engine
  /// stores, in place: the marked values its reads show (a storage class, bytes that
  /// are not text) become what they stand for, so a value read and written back is
  /// stored as it was. Throws VALID_001 for a mark it cannot read. Default: the
  /// values are bound as given.
  virtual void stored_edit_values(std::string_view container, std::string_view table, std::vector<EditCell>& cells);
};

}  // namespace quorvelin::domain
