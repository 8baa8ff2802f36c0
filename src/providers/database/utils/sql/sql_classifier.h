// Whether a statement text is safe on a read-only path, what kind of statement it
// is, and the shape facts the auto-limit and paging steps need. Judged on the parse
// tree of the dialect's grammar, never on the raw words, and failing closed: a text
// that does not parse, or holds more than one statement, is not read-only.
//
// A data-changing statement (INSERT, UPDATE, DELETE, MERGE) anywhere inside a query
// (in a WITH clause or nested deeper) makes it a write, and so does a RETURNING
// clause: neither can pass as a read.
//
// Pure functions, safe from any thread; none of them throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sqlparse/ast.h>
#include <sqlparse/dialect.h>

#include "domain/database/query_result.h"
#include "providers/database/utils/sql/sql_flavor.h"

namespace quorvelin::providers::sql_classifier {

struct SelectShape {
  /// Exactly one statement, a query, and nothing in it changes data.
  bool single_read_query = false;
  /// The first statement is a query that holds a data-changing statement.
  bool modifies_data = false;
  /// The first statement is a query whose outermost level has LIMIT or FETCH.
  bool has_row_limit = false;
};

struct ReadOnlyVerdict {
  bool read_only = false;
  domain::StatementKind kind = domain::StatementKind::Unknown;
  bool operator==(const ReadOnlyVerdict&) const = default;
};

/// The grammar of a dialect code: PostgreSQL, MySQL, SQLite, SQL Server; the generic
/// grammar for ClickHouse, Oracle and anything else.
sqlparse::Dialect grammar_for(SqlDialect dialect);
/// The grammar an outside agent's statement is read with: as grammar_for, but
/// ClickHouse's own grammar for ClickHouse (the generic one for Oracle).
sqlparse::Dialect dialect_for(SqlDialect dialect);

SelectShape classify_select_shape(std::string_view sql, SqlDialect dialect);

ReadOnlyVerdict is_read_only(std::string_view sql, SqlDialect dialect);

/// True when the last part, ASCII lower-cased, is one of the read-only pragmas
/// (table_info, page_size, ...). No parts: false.
bool is_read_only_pragma(const std::vector<std::string>& name_parts);

/// Whether a query body holds a SELECT ... INTO (a table, variables or a file):
/// at its top, on either side of a set operation, in a parenthesised query, and
/// also deeper (derived tables, subqueries), where an engine may still run it.
bool has_select_into(const sqlparse::SetExpr& body);

/// The statement under a leading EXPLAIN: comments and white space before it,
/// the keyword and the engine's own EXPLAIN options (ANALYZE, VERBOSE, option
/// lists, FORMAT=..., QUERY PLAN, ClickHouse kinds and settings) are removed, so
/// that a caller can put its own EXPLAIN form in front without doubling them.
/// A text without a leading EXPLAIN, or with nothing after it, comes back
/// trimmed and otherwise unchanged.
std::string strip_explain(std::string_view sql, SqlDialect dialect);

}  // namespace quorvelin::providers::sql_classifier
