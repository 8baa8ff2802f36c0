// Catalogue rows to structures: the row-reading rules every catalogue read uses,
// and the pure functions that turn information_schema rows into the table
// structure, the column lists and the schema snapshot, so that rows recorded on
// any server (MySQL 8 among them) can be fed to them. The statement texts live
// here too, as the server receives them.
//
// Pure functions, safe from any thread; none throws except where noted.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/schema_snapshot.h"
#include "domain/database/schema_types.h"
#include "domain/database/table_structure.h"
#include "providers/database/mysql/provider/statement.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::mysql::schema {

/// Rows of one catalogue statement, with columns looked up by name in any letter case.
struct CatalogueRows {
  FetchedRows fetched;
  std::optional<std::size_t> column(std::string_view name) const;
  const helpers::RawCell* cell(const helpers::RawRow& row, std::string_view name) const;
};

/// Text of the named column; bytes that are not UTF-8, NULL, a missing column or a
/// number give the empty text.
std::string read_text(const CatalogueRows& rows, const helpers::RawRow& row, std::string_view name);
/// The same, absent instead of empty.
std::optional<std::string> read_optional_text(const CatalogueRows& rows, const helpers::RawRow& row,
                                              std::string_view name);
/// A signed 64-bit number (binary or text form); absent when NULL, missing, out of
/// range or not a number.
std::optional<std::int64_t> read_int64(const CatalogueRows& rows, const helpers::RawRow& row, std::string_view name);

/// Whether column defaults can be told apart as expressions: MySQL 8 and later.
bool expression_default_flag(const std::optional<std::string>& version);

/// The eight reads of the table structure, as fetched.
struct StructureRows {
  CatalogueRows constraints;
  CatalogueRows columns;
  CatalogueRows indexes;
  CatalogueRows foreign_keys;
  CatalogueRows triggers;
  CatalogueRows checks;  ///< empty when the check statement failed
};
domain::RelationalStructure build_structure(const StructureRows& rows, bool expression_defaults,
                                            std::optional<domain::StructureTableProperties> properties);
/// One index from its rows (in SEQ_IN_INDEX order).
domain::StructureIndex build_index(const std::string& name, const CatalogueRows& rows,
                                   const std::vector<const helpers::RawRow*>& group);
domain::StructureForeignKey build_foreign_key(const std::string& name, const CatalogueRows& rows,
                                              const std::vector<const helpers::RawRow*>& group);

/// A table's properties from its information_schema.TABLES row.
domain::StructureTableProperties table_properties_from_row(const CatalogueRows& rows, const helpers::RawRow& row);
domain::TableProperties table_properties_json(const domain::StructureTableProperties& properties);

/// The column list of one table; `foreign_key_columns` holds its foreign-key columns.
std::vector<domain::ColumnInfo> build_column_infos(const CatalogueRows& columns,
                                                   const std::set<std::string>& foreign_key_columns);
/// Column names of the foreign-key statement (rows whose name is not text skipped).
std::set<std::string> foreign_key_column_set(const CatalogueRows& rows);

/// The snapshot's tables: `listing` holds (name, kind) in listing order, only
/// TABLE and VIEW entries are kept.
std::vector<domain::SnapshotTable> build_snapshot_tables(const std::vector<std::pair<std::string, std::string>>& listing,
                                                         const CatalogueRows& columns,
                                                         const CatalogueRows& foreign_key_columns,
                                                         const CatalogueRows& foreign_keys);

/// The value check of a character set or collation: ASCII letters, digits and "_",
/// at least one. Throws VALID_001 "Invalid charset/collation value: '{}'".
void check_charset_value(std::string_view value);
/// CREATE DATABASE IF NOT EXISTS with only the clauses given; both utf8mb4
/// defaults when neither option is. Throws VALID_001 before anything is built.
std::string create_database_sql(std::string_view name, const domain::CreateDatabaseOptions& options);
/// "1 view(s), 2 trigger(s)" of the counts in the order views, routines, events,
/// triggers; empty when all are 0.
std::string unmovable_objects_phrase(std::int64_t views, std::int64_t routines, std::int64_t events,
                                     std::int64_t triggers);
/// "FUNCTION" for any letter case of "function", else "PROCEDURE".
std::string_view routine_keyword(std::string_view routine_type);

inline constexpr std::string_view kConstraintsSql =
    "SELECT kcu.COLUMN_NAME, tc.CONSTRAINT_TYPE, kcu.CONSTRAINT_NAME\n"
    "FROM information_schema.KEY_COLUMN_USAGE kcu\n"
    "JOIN information_schema.TABLE_CONSTRAINTS tc\n"
    "ON kcu.CONSTRAINT_NAME = tc.CONSTRAINT_NAME\n"
    "AND kcu.TABLE_SCHEMA = tc.TABLE_SCHEMA\n"
    "AND kcu.TABLE_NAME = tc.TABLE_NAME\n"
    "WHERE kcu.TABLE_SCHEMA = ? AND kcu.TABLE_NAME = ?";
inline constexpr std::string_view kStructureColumnsSql =
    "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT,\n"
    "COLUMN_COMMENT, COLLATION_NAME, CHARACTER_SET_NAME, EXTRA,\n"
    "ORDINAL_POSITION\n"
    "FROM information_schema.COLUMNS\n"
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
    "ORDER BY ORDINAL_POSITION";
inline constexpr std::string_view kIndexesSql =
    "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE, INDEX_TYPE,\n"
    "SEQ_IN_INDEX, CARDINALITY\n"
    "FROM information_schema.STATISTICS\n"
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
    "ORDER BY INDEX_NAME, SEQ_IN_INDEX";
inline constexpr std::string_view kForeignKeysSql =
    "SELECT kcu.CONSTRAINT_NAME,\n"
    "kcu.COLUMN_NAME,\n"
    "kcu.REFERENCED_TABLE_NAME,\n"
    "kcu.REFERENCED_COLUMN_NAME,\n"
    "kcu.ORDINAL_POSITION,\n"
    "rc.DELETE_RULE,\n"
    "rc.UPDATE_RULE\n"
    "FROM information_schema.KEY_COLUMN_USAGE kcu\n"
    "JOIN information_schema.REFERENTIAL_CONSTRAINTS rc\n"
    "ON kcu.CONSTRAINT_NAME = rc.CONSTRAINT_NAME\n"
    "AND kcu.CONSTRAINT_SCHEMA = rc.CONSTRAINT_SCHEMA\n"
    "WHERE kcu.TABLE_SCHEMA = ?\n"
    "AND kcu.TABLE_NAME = ?\n"
    "AND kcu.REFERENCED_TABLE_NAME IS NOT NULL\n"
    "ORDER BY kcu.CONSTRAINT_NAME, kcu.ORDINAL_POSITION";
inline constexpr std::string_view kTriggersSql =
    "SELECT TRIGGER_NAME, EVENT_MANIPULATION, ACTION_TIMING,\n"
    "ACTION_STATEMENT\n"
    "FROM information_schema.TRIGGERS\n"
    "WHERE EVENT_OBJECT_SCHEMA = ? AND EVENT_OBJECT_TABLE = ?";
/// MySQL 8's CHECK_CONSTRAINTS has no TABLE_NAME and names checks uniquely per schema.
inline constexpr std::string_view kChecksSql =
    "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE\n"
    "FROM information_schema.CHECK_CONSTRAINTS cc\n"
    "JOIN information_schema.TABLE_CONSTRAINTS tc\n"
    "ON cc.CONSTRAINT_NAME = tc.CONSTRAINT_NAME\n"
    "AND cc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA\n"
    "WHERE tc.TABLE_SCHEMA = ?\n"
    "AND tc.TABLE_NAME = ?\n"
    "AND tc.CONSTRAINT_TYPE = 'CHECK'";
/// MariaDB names checks per table (CONSTRAINT_1, or the column's name), so the
/// join must hold the table too or another table's checks come back.
inline constexpr std::string_view kChecksMariadbSql =
    "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE\n"
    "FROM information_schema.CHECK_CONSTRAINTS cc\n"
    "JOIN information_schema.TABLE_CONSTRAINTS tc\n"
    "ON cc.CONSTRAINT_NAME = tc.CONSTRAINT_NAME\n"
    "AND cc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA\n"
    "AND cc.TABLE_NAME = tc.TABLE_NAME\n"
    "WHERE tc.TABLE_SCHEMA = ?\n"
    "AND tc.TABLE_NAME = ?\n"
    "AND tc.CONSTRAINT_TYPE = 'CHECK'";
inline constexpr std::string_view kTablePropertiesSql =
    "SELECT ENGINE, TABLE_COLLATION, TABLE_COMMENT,\n"
    "                    CAST(TABLE_ROWS AS SIGNED) AS TABLE_ROWS,\n"
    "                    CAST(DATA_LENGTH AS SIGNED) AS DATA_LENGTH\n"
    "             FROM information_schema.TABLES\n"
    "             WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";
inline constexpr std::string_view kColumnListSql =
    "SELECT\nCOLUMN_NAME AS column_name,\nCOLUMN_TYPE AS column_type,\nIS_NULLABLE AS is_nullable,\n"
    "COLUMN_DEFAULT AS column_default,\nCOLUMN_COMMENT AS column_comment,\nCOLUMN_KEY AS column_key,\n"
    "ORDINAL_POSITION AS ordinal_position\nFROM information_schema.COLUMNS\n"
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\nORDER BY ORDINAL_POSITION";
/// MariaDB's JSON is LONGTEXT with a json_valid check on the column, which the
/// column list reports as the type JSON (as MySQL reports its own), so that a JSON
/// value goes in as its JSON text. DISTINCT: a column may carry that check twice.
inline constexpr std::string_view kColumnListMariadbSql =
    "SELECT DISTINCT\nc.COLUMN_NAME AS column_name,\n"
    "IF(j.CHECK_CLAUSE IS NULL, c.COLUMN_TYPE, 'json') AS column_type,\nc.IS_NULLABLE AS is_nullable,\n"
    "c.COLUMN_DEFAULT AS column_default,\nc.COLUMN_COMMENT AS column_comment,\nc.COLUMN_KEY AS column_key,\n"
    "c.ORDINAL_POSITION AS ordinal_position\nFROM information_schema.COLUMNS c\n"
    "LEFT JOIN information_schema.CHECK_CONSTRAINTS j\n"
    "ON j.CONSTRAINT_SCHEMA = c.TABLE_SCHEMA AND j.TABLE_NAME = c.TABLE_NAME\n"
    "AND c.DATA_TYPE = 'longtext'\n"
    "AND j.CHECK_CLAUSE = CONCAT('json_valid(`', REPLACE(c.COLUMN_NAME, '`', '``'), '`)')\n"
    "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\nORDER BY c.ORDINAL_POSITION";
inline constexpr std::string_view kColumnForeignKeysSql =
    "SELECT DISTINCT COLUMN_NAME\nFROM information_schema.KEY_COLUMN_USAGE\nWHERE TABLE_SCHEMA = ?\n"
    "AND TABLE_NAME = ?\nAND REFERENCED_TABLE_NAME IS NOT NULL";
inline constexpr std::string_view kBatchColumnsSql =
    "SELECT\nTABLE_NAME AS table_name,\nCOLUMN_NAME AS column_name,\nCOLUMN_TYPE AS column_type,\n"
    "IS_NULLABLE AS is_nullable,\nCOLUMN_DEFAULT AS column_default,\nCOLUMN_COMMENT AS column_comment,\n"
    "COLUMN_KEY AS column_key,\nORDINAL_POSITION AS ordinal_position\nFROM information_schema.COLUMNS\n"
    "WHERE TABLE_SCHEMA = ?\nORDER BY TABLE_NAME, ORDINAL_POSITION";
inline constexpr std::string_view kBatchForeignKeyColumnsSql =
    "SELECT DISTINCT TABLE_NAME AS table_name, COLUMN_NAME AS column_name\n"
    "FROM information_schema.KEY_COLUMN_USAGE\nWHERE TABLE_SCHEMA = ?\nAND REFERENCED_TABLE_NAME IS NOT NULL";
inline constexpr std::string_view kBatchForeignKeysSql =
    "SELECT\nTABLE_NAME AS table_name,\nCONSTRAINT_NAME AS constraint_name,\nCOLUMN_NAME AS column_name,\n"
    "REFERENCED_TABLE_NAME AS referenced_table,\nREFERENCED_COLUMN_NAME AS referenced_column,\n"
    "ORDINAL_POSITION AS ordinal_position\nFROM information_schema.KEY_COLUMN_USAGE\nWHERE TABLE_SCHEMA = ?\n"
    "AND REFERENCED_TABLE_NAME IS NOT NULL\nORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION";
inline constexpr std::string_view kEstimatedCountSql =
    "SELECT CAST(TABLE_ROWS AS SIGNED) as estimated_count\nFROM information_schema.TABLES\n"
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";
inline constexpr std::string_view kTableSizeSql =
    "SELECT CAST(DATA_LENGTH + INDEX_LENGTH AS SIGNED)\n"
    "FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";
inline constexpr std::string_view kDatabaseDefaultsSql =
    "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME\nFROM information_schema.SCHEMATA\n"
    "WHERE SCHEMA_NAME = ?";
inline constexpr std::string_view kListDatabasesFallbackSql =
    "SELECT SCHEMA_NAME as Database FROM information_schema.SCHEMATA ORDER BY SCHEMA_NAME";
/// What a database still holds just before a rename drops it: tables (with views
/// and sequences), routines and events.
inline constexpr std::string_view kLeftBehindSql =
    "SELECT (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?),\n"
    "(SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?),\n"
    "(SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ?)";

}  // namespace quorvelin::providers::mysql::schema
