// Which columns a table has, asked the same way by the PostgreSQL, MySQL, SQLite and
// SQL Server providers: a catalogue statement per dialect, and the conversion of its
// rows (addressed by position) into column descriptions.
//
// Pure functions, safe from any thread; none of them fails: missing or unexpected
// cells give empty texts and the stated defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.h"

namespace quorvelin::providers::schema_introspection {

/// Numbering of its own; not SqlDialect or SqlFlavor. MariaDB uses MySql, the
/// PostgreSQL family Postgres.
enum class IntrospectionDialect : std::uint8_t { MySql, Postgres, Sqlite, SqlServer };

/// DESCRIBE (MySQL), PRAGMA table_info (SQLite) or an information-schema query
/// (PostgreSQL, SQL Server; "schema.table" or the default schema public / dbo).
std::string table_schema_query(IntrospectionDialect dialect, std::string_view database, std::string_view table);

/// One column description per row, in row order (kind string, native editability,
/// never unique).
std::vector<domain::ResultColumn> parse_table_schema(IntrospectionDialect dialect, const domain::QueryResult& result);

/// A signed integer, an unsigned one up to INT64_MAX, or text holding a whole signed
/// decimal number; nothing for anything else (or no cell).
std::optional<std::int64_t> cell_as_integer(const std::optional<domain::CellView>& cell);

}  // namespace quorvelin::providers::schema_introspection
