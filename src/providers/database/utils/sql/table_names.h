// Qualified table references, rename statements and the per-dialect statements that
// fetch a database's overview facts.
//
// The qualifier is the database a table command names: MySQL uses it as the table's
// database, SQL Server as the database of a three-part name; PostgreSQL (whose schema
// travels inside the name as "schema.table") and SQLite ignore it.
//
// Pure functions, safe from any thread; none of them throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/schema_types.h"
#include "providers/database/utils/sql/sql_flavor.h"

namespace quorvelin::providers::sql_helpers {

/// The statements of a database's overview facts, each answering one row with one
/// value. Table count and version are always there; SQLite and the other engines
/// have no size, current-database or encoding statement.
domain::DatabaseInfoQueries database_info_sql(SqlFlavor flavor);

/// One statement that renames a table within its database (or schema).
std::string rename_table_sql(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                             std::string_view old_name, std::string_view new_name);

/// The quoted reference to a table: "schema"."table" for PostgreSQL (schema public
/// unless the name has one), [db].[schema].[table] for SQL Server, `db`.`table` for
/// MySQL, and so on.
std::string qualified_table_name(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                 std::string_view table);

/// The parts of a qualified name read with the engine's quoting: "a.b"."c" (and
/// [a.b].[c] on SQL Server, `a.b`.`c` on MySQL) is two parts, a doubled quote
/// inside one is the quote itself, and a "." outside quotes separates parts.
/// Nothing when the text holds no quote at all (read it the old way: a caller's
/// plain "schema.table") or is not a well-formed name.
std::optional<std::vector<std::string>> quoted_name_parts(SqlFlavor flavor, std::string_view name);

/// (schema, table) of a table text: a quoted name read by the flavor's quotes;
/// a plain one split at the first "."; without a schema it is `default_schema`.
std::pair<std::string, std::string> split_schema_object(SqlFlavor flavor, std::string_view name,
                                                        std::string_view default_schema);
/// split_schema_object of PostgreSQL, whose default schema is "public"; a quoted
/// three-part name ("db"."schema"."table") gives its last two parts.
std::pair<std::string, std::string> split_schema_table(std::string_view name);
/// The database part of a quoted three-part PostgreSQL name ("db"."schema"."table"),
/// which split_schema_table drops; nothing for any other name.
std::optional<std::string> database_of_table(std::string_view name);
/// (schema, routine) of a PostgreSQL routine text, read as split_schema_table reads
/// a table, after dropping an argument list ("f(integer)") outside the quotes.
std::pair<std::string, std::string> split_routine_name(std::string_view name);

/// A quoted name's parts quoted again; a plain one's "."-separated parts quoted,
/// joined with ".".
std::string quote_dotted_path(SqlFlavor flavor, std::string_view name);

}  // namespace quorvelin::providers::sql_helpers
