// Catalogue helpers of PostgresProvider: reading catalogue cells with their
// fallbacks, the row-decode error, the object listing statement and the database
// creation statement. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/app_error.h"
#include "domain/database/query_result.h"
#include "domain/database/schema_types.h"
#include "providers/database/postgres/provider/param_codec.h"
#include "providers/database/postgres/provider/postgres_provider.h"

namespace quorvelin::providers::postgres::postgres_schema {

/// Text parameters, declared as text.
postgres_query::Arguments text_args(std::initializer_list<std::string_view> values);
/// The lines joined by "\n".
std::string lines(std::initializer_list<std::string_view> parts);

/// A cell of the stated kind; absent when NULL or of another kind.
std::optional<std::string> text_at(const domain::RowView& row, std::size_t i);
std::optional<std::int64_t> int_at(const domain::RowView& row, std::size_t i);
std::optional<bool> bool_at(const domain::RowView& row, std::size_t i);
std::optional<std::vector<std::string>> text_list_at(const domain::RowView& row, std::size_t i);
/// The position of a named result column, or `fallback`.
std::size_t column_index(const domain::QueryResult& result, std::string_view name, std::size_t fallback);

/// What went wrong reading a required cell.
enum class DecodeFailure : std::uint8_t { RowNotFound, PoolTimeout, Configuration, Io, Other };
/// RES_001, CONN_005, VALID_007 (text), SYS_001 (text) or SYS_003 (text).
lib::AppError row_decode_error(DecodeFailure kind, std::string_view text);
/// The text of a required cell, or the row-decode error naming `column`.
std::string required_text(const domain::RowView& row, std::size_t i, std::string_view column);

/// "pg_catalog", "information_schema", "pg_toast" (and "crdb_internal" for CockroachDB).
const std::vector<std::string>& system_schemas(PostgresVariant variant);
/// The one statement listing tables, views, materialized views and routines.
std::string table_listing_sql(bool include_system, PostgresVariant variant);
/// The listing's rows as entries; SCHEMA_007 for an unreadable name.
std::vector<domain::TableEntry> table_entries_from_rows(const domain::QueryResult& result, PostgresVariant variant);

/// The statements of the schema snapshot, in the order they run.
struct SnapshotStatements {
  std::string tables, columns, constraints, foreign_keys, views, functions, procedures;
};
SnapshotStatements snapshot_statements();
/// The columns statement of one table ($1 database, $2 table, $3 schema).
std::string columns_statement(PostgresVariant variant);

/// Letters, digits and "-", ".", "@", "_" only, and not empty.
bool validate_locale(std::string_view value);
/// CREATE DATABASE with the recognised options in their fixed order; VALID_001
/// for a refused option, before anything is sent.
std::string create_database_sql(std::string_view name, const domain::CreateDatabaseOptions& options);

}  // namespace quorvelin::providers::postgres::postgres_schema

namespace quorvelin::providers::postgres::postgres_schema_loader {
/// The primary-key and column-descriptor statements ($1 database, $2 table, $3 schema).
std::string primary_key_sql(PostgresVariant variant);
std::string descriptor_sql(PostgresVariant variant);
}  // namespace quorvelin::providers::postgres::postgres_schema_loader
