// The table structure's catalogue statements and the CREATE text rebuilt from a
// structure: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/database/table_structure.h"
#include "providers/database/postgres/provider/postgres_provider.h"

namespace quorvelin::providers::postgres::postgres_helpers {

/// The structure statements ($1 schema, $2 table). A server_version of 0 (not
/// known) takes the newest forms.
std::string structure_columns_sql(PostgresVariant variant, int server_version);
std::string structure_indexes_sql(int server_version);
std::string structure_foreign_keys_sql(PostgresVariant variant);
const std::string& structure_triggers_sql();
const std::string& structure_checks_sql();
/// The relation's kind and view definition ($1 schema, $2 name).
inline constexpr const char* kRelationKind =
    "SELECT c.relkind::text AS relkind,\n"
    "CASE WHEN c.relkind IN ('m', 'v') THEN pg_get_viewdef(c.oid, false) END AS view_def\n"
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname = $1 AND c.relname = $2";
/// The primary-key constraint's name and definition ($1 schema, $2 table).
inline constexpr const char* kPrimaryKeyConstraint =
    "SELECT con.conname AS constraint_name, pg_get_constraintdef(con.oid) AS definition\n"
    "FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = "
    "c.relnamespace\n"
    "WHERE con.contype = 'p' AND n.nspname = $1 AND c.relname = $2 LIMIT 1";
/// The overloads' identity argument lists ($1 routine, $2 schema).
inline constexpr const char* kRoutineOverloads =
    "SELECT pg_get_function_identity_arguments(p.oid) AS args FROM pg_proc p JOIN pg_namespace n ON n.oid = "
    "p.pronamespace WHERE p.proname = $1 AND n.nspname = $2 ORDER BY p.oid";
/// Owner, tablespace, comment, row estimate and size ($1 table, $2 schema).
std::string table_properties_sql(PostgresVariant variant);

/// An identity column's sequence as pg_sequences reports it.
struct SequenceFacts {
  std::int64_t start = 1, increment = 1, min = 1, max = 0, cache = 1;
  bool cycle = false;
  std::string data_type;
};
/// "( START WITH 100 ... )" with the options that differ from the defaults; absent
/// when none do.
std::optional<std::string> identity_options(const SequenceFacts& sequence);

/// A unique index written as a table constraint: btree, not partial, plainly
/// inlineable, and every column a plain name.
bool is_inlineable_unique(const domain::StructureIndex& index);

struct PrimaryKeyConstraint {
  std::string name;
  std::string definition;
};
/// The CREATE text of a table, view or materialized view; absent for a view
/// without a readable definition.
std::optional<std::string> build_table_ddl(std::string_view schema, std::string_view name, std::string_view kind,
                                           const std::optional<std::string>& view_definition,
                                           const std::optional<PrimaryKeyConstraint>& primary_key,
                                           const domain::RelationalStructure& structure);

}  // namespace quorvelin::providers::postgres::postgres_helpers
