// Names and strings written into SQL text, one spelling per engine. Every piece of
// code that puts an identifier or a string literal into a statement goes through
// here, so a name holding its own quote character reads back as that name.
//
// Pure functions, safe from any thread. Input is taken byte for byte: nothing is
// trimmed, folded or validated, and UTF-8 passes through unchanged.
#pragma once

#include <string>
#include <string_view>

#include "providers/database/utils/sql/sql_flavor.h"

namespace quorvelin::providers::sql_quoting {

/// "name" with inner double quotes doubled: PostgreSQL, CockroachDB, SQLite, Oracle
/// and every engine that follows the standard.
std::string quote_standard_identifier(std::string_view name);

/// [name] for SQL Server, `name` for MySQL, "name" otherwise, with the closing quote
/// character doubled inside.
std::string quote_identifier(SqlFlavor flavor, std::string_view name);

/// `name` with a backslash before every backslash and backtick: ClickHouse reads
/// backslash escapes inside quoted names, so a lone backslash must not reach it.
std::string quote_clickhouse_identifier(std::string_view name);

/// `text` with every single quote doubled: the inside of a standard string literal,
/// for callers that write the quotes (or an N prefix) themselves.
std::string escape_literal(std::string_view text);

/// 'text' with every single quote doubled.
std::string quote_literal(std::string_view text);

/// The inside of a MySQL string literal: single quotes and backslashes doubled, as
/// the server reads backslash escapes by default.
std::string escape_mysql_literal(std::string_view text);

/// The inside of a ClickHouse string literal: a backslash before every backslash and
/// single quote.
std::string escape_clickhouse_literal(std::string_view text);

/// 'text' escaped as escape_clickhouse_literal does.
std::string quote_clickhouse_literal(std::string_view text);

}  // namespace quorvelin::providers::sql_quoting
