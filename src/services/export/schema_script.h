// The statements a SQL export writes before a table's rows so that the file
// replays into an empty database: the objects a PostgreSQL table needs first
// (its schema, the enum, domain and composite types of its columns, the sequences of its
// defaults), and the order that puts a referenced table before its referrers.
//
// Pure text builders; the export service runs the catalogue reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelin::services::exports::schema_script {

/// Catalogue reads over the table named by `table_literal` (a SQL string literal
/// of its quoted, schema-qualified name); each answers one statement per row.
/// Enum, domain and composite types of its columns and of the types they are
/// made of, each after those it needs (comment lines for other own types).
std::string pg_types_read(std::string_view table_literal);
/// "CREATE SEQUENCE IF NOT EXISTS …" for each sequence its defaults call.
std::string pg_sequences_read(std::string_view table_literal);
/// "ALTER SEQUENCE … OWNED BY …" for each sequence one of its columns owns.
std::string pg_owned_by_read(std::string_view table_literal);
/// Foreign keys between tables: referring schema, table, referenced schema, table.
std::string pg_foreign_keys_read();

/// `statement` in a block that passes over an object that exists already
/// (PostgreSQL has no IF NOT EXISTS for types).
std::string pg_once(std::string_view statement);

/// A CREATE statement's head without the `database` it names the object in
/// (db.t, `db`.t, "db".t on its first line), so that a replay creates it in the
/// database it runs in; other texts unchanged.
std::string without_database(std::string_view ddl, std::string_view database);

/// `ddl` without trailing blanks and semicolons, closed by one ";".
std::string closed_statement(std::string_view ddl);

/// The positions 0..count-1 ordered so that for each edge (referrer, referenced)
/// the referenced comes first, otherwise keeping the given order; positions in a
/// cycle keep their given order.
std::vector<std::size_t> referenced_first(std::size_t count,
                                          const std::vector<std::pair<std::size_t, std::size_t>>& edges);

}  // namespace quorvelin::services::exports::schema_script
