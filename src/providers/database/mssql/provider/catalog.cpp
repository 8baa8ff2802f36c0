// Catalog reads: databases, objects, columns, keys and generated DDL. Names reach
// the server as N'...' literals (so characters outside the database's code page
// survive) or as parameters; identifiers are bracket-quoted.
#include <fmt/format.h>

#include "providers/database/mssql/provider/connection.h"
#include "providers/database/mssql/provider/mssql_provider.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"
#include "providers/database/utils/sql/table_names.h"
#include "domain/database/schema_snapshot.h"
#include "domain/database/table_structure.h"
#include "domain/events/timestamp.h"

namespace quorvelin::providers::mssql {

using lib::AppError;
using lib::ErrorCode;

namespace {

// Shared text for CONN_011, so each path that finds the connection gone reports it in the same
// words.
const char* kLost = "Connection lost - the database server is unreachable";

// Adds the quotes itself, so the SQL templates leave their {} bare where a name goes in.
std::string lit(std::string_view text) { return "N'" + sql_quoting::escape_literal(text) + "'"; }
std::string bracket(std::string_view name) { return sql_quoting::quote_identifier(SqlFlavor::Mssql, name); }

// Returns the schema first, then the object. A name without a schema falls back to dbo, so
// "orders" becomes dbo and orders.
std::pair<std::string, std::string> split_qualified_name(std::string_view name) {
  return sql_helpers::split_schema_object(SqlFlavor::Mssql, name, "dbo");
}

// The lenient read: NULL and any decoding error both come back as an empty string, so a caller
// cannot tell them apart. Where the difference matters, use strict_text or test is_null first.
std::string text_or_empty(const tds::TdsRow& row, std::size_t i) {
  try {
    return row.get_text(i).value_or("");
  } catch (...) {
    return "";
  }
}

// Integer catalog columns arrive in different widths, such as tinyint for a precision and int for
// a length, so each width is widened to 64 bits. A missing cell or a payload of another type gives
// nullopt, not zero.
std::optional<std::int64_t> int_cell(const tds::TdsRow& row, std::size_t i) {
  if (i >= row.data().size()) return std::nullopt;
  const auto& p = row.data()[i].payload();
  if (auto* a = std::get_if<std::uint8_t>(&p)) return *a;
  if (auto* b = std::get_if<std::int16_t>(&p)) return *b;
  if (auto* c = std::get_if<std::int32_t>(&p)) return *c;
  if (auto* d = std::get_if<std::int64_t>(&p)) return *d;
  return std::nullopt;
}

// Rebuilds the declared type from its catalog parts. A length of -1 is how the server reports MAX,
// so varchar with -1 gives VARCHAR(MAX) and nvarchar with 50 gives NVARCHAR(50). Decimal with 10
// and 2 gives DECIMAL(10,2). INT also has a catalog precision, but prints without it because only
// DECIMAL and NUMERIC use that value.
std::string format_column_type(std::string data_type, std::optional<std::int64_t> length,
                               std::optional<std::int64_t> precision, std::optional<std::int64_t> scale) {
  std::string t = sql_text::ascii_upper(data_type);
  if (t == "CHAR" || t == "NCHAR" || t == "BINARY" || t == "VARCHAR" || t == "NVARCHAR" || t == "VARBINARY") {
    if (length && *length == -1) return t + "(MAX)";
    if (length && *length > 0) return fmt::format("{}({})", t, *length);
    return t;
  }
  if ((t == "DECIMAL" || t == "NUMERIC") && precision) {
    if (scale) return fmt::format("{}({},{})", t, *precision, *scale);
    return fmt::format("{}({})", t, *precision);
  }
  return t;
}

// Callers read these cells by position: 0 name, 1 type, 2 nullable, 3 default, 4 ordinal, 5
// length, 6 precision, 7 scale. A change to the select list must be matched in fetch_columns and
// get_table_ddl.
std::string columns_sql(const std::string& schema, const std::string& table) {
  return fmt::format(
      "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT, c.ORDINAL_POSITION, "
      "c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, c.NUMERIC_SCALE FROM INFORMATION_SCHEMA.COLUMNS c WHERE "
      "c.TABLE_NAME = {} AND c.TABLE_SCHEMA = {} ORDER BY c.ORDINAL_POSITION",
      lit(table), lit(schema));
}

// Ordered by position, so a composite key keeps its column order.
std::string key_columns_sql(const char* constraint_type, const std::string& schema, const std::string& table) {
  // The constraint type is placed between plain quotes without escaping, so it must stay one of
  // the fixed strings the callers pass. The two names go through lit.
  return fmt::format(
      "SELECT kcu.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE "
      "kcu ON tc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND tc.TABLE_SCHEMA = kcu.TABLE_SCHEMA WHERE "
      "tc.CONSTRAINT_TYPE = '{}' AND tc.TABLE_NAME = {} AND tc.TABLE_SCHEMA = {} ORDER BY kcu.ORDINAL_POSITION",
      constraint_type, lit(table), lit(schema));
}

// Reads only the first result set. A NULL becomes an empty string and keeps its place in the list,
// so callers that care must test for empty entries.
std::vector<std::string> first_column(const std::vector<pool::ResultSet>& sets) {
  std::vector<std::string> out;
  if (sets.empty()) return out;
  for (const auto& row : sets.front().rows) out.push_back(text_or_empty(row, 0));
  return out;
}

// The comparison is exact and case-sensitive, which suits it to names that both come from the
// catalog.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Runs one batch on a pooled connection and sorts failures into two kinds. A server error becomes
// an AppError with the caller's code and text inside the callback, while a lost connection stays a
// TdsException that with_client_retry can recognise. It does not look at the transaction slot;
// catalog_read is the variant that does.
std::vector<pool::ResultSet> MssqlProvider::catalog(const std::string& sql, ErrorCode code, std::string_view what) {
  auto pool = current_pool();
  if (!pool) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  try {
    return pool::with_client_retry(pool, [&](pool::PooledClient& c) {
      try {
        return pool::run_batch(c, sql);
      } catch (const tds::TdsException& e) {
        if (pool::is_connection_lost(c, e.error())) throw;
        throw AppError(code, fmt::format("{}: {}", what, e.error().text()));
      }
    });
  } catch (const tds::TdsException&) {
    // Server errors were already turned into AppError inside the callback, so a TdsException that
    // gets this far is reported as a lost connection.
    throw AppError(ErrorCode::CONN_011, kLost);
  }
}

std::vector<std::string> MssqlProvider::list_databases() {
  std::vector<std::string> out;
  for (auto& name : first_column(catalog("SELECT name FROM sys.databases ORDER BY name", ErrorCode::QUERY_001,
                                         "Query failed")))
    if (!name.empty()) out.push_back(std::move(name));
  return out;
}

// Makes no query: the name is echoed back and the size is the fixed text "0".
domain::DatabaseInfo MssqlProvider::get_database_info(std::string_view database) {
  domain::DatabaseInfo info;
  info.name = std::string(database);
  info.size = "0";
  return info;
}

// Both arguments are ignored, and the listing covers the database the connection is in. Tables and
// views come first, followed by routines in the same vector, so callers that want only tables must
// filter on kind.
std::vector<domain::TableEntry> MssqlProvider::list_tables(std::string_view, bool) {
  std::vector<domain::TableEntry> out;
  auto tables = catalog(
      "SELECT s.name AS schema_name, t.name AS table_name, t.type_desc FROM sys.objects t JOIN sys.schemas s ON "
      "t.schema_id = s.schema_id WHERE t.type IN ('U', 'V') ORDER BY s.name, t.name",
      ErrorCode::QUERY_001, "Query failed");
  if (!tables.empty()) {
    for (const auto& row : tables.front().rows) {
      domain::TableEntry e;
      e.name = text_or_empty(row, 1);
      e.schema = text_or_empty(row, 0);
      // The catalog describes these objects as USER_TABLE or VIEW, so looking for VIEW is enough
      // to separate them.
      e.kind = text_or_empty(row, 2).find("VIEW") != std::string::npos ? "VIEW" : "TABLE";
      out.push_back(std::move(e));
    }
  }
  // Routines carry their schema, so a routine's DDL is looked up where it lives.
  auto routines = catalog(
      "SELECT ROUTINE_NAME, ROUTINE_TYPE, ROUTINE_SCHEMA FROM INFORMATION_SCHEMA.ROUTINES ORDER BY ROUTINE_SCHEMA, "
      "ROUTINE_NAME",
      ErrorCode::QUERY_001, "Query failed");
  if (!routines.empty()) {
    for (const auto& row : routines.front().rows) {
      domain::TableEntry e;
      e.name = text_or_empty(row, 0);
      if (e.name.empty()) continue;
      // Upper-cased routine types such as PROCEDURE or FUNCTION cannot be confused with TABLE or
      // VIEW, which is what get_database_schema relies on to skip them.
      e.kind = sql_text::ascii_upper(text_or_empty(row, 1));
      if (auto schema = text_or_empty(row, 2); !schema.empty()) e.schema = schema;
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Built from the arguments alone without asking the server, so a result does not show that the
// table exists.
domain::TableInfo MssqlProvider::get_table_info(std::string_view container, std::string_view table) {
  domain::TableInfo info;
  info.value = domain::JsonValue::object();
  info.value["name"] = std::string(table);
  info.value["schema"] = container.empty() ? std::string("dbo") : std::string(container);
  info.value["type"] = "TABLE";
  return info;
}

// Index id 0 is a heap and 1 a clustered index, and a table has one or the other. Counting only
// those avoids adding the same rows again for each nonclustered index: 1000 rows with two such
// indexes give 1000, not 3000. The figure comes from partition statistics, so no table scan is
// needed.
std::optional<std::int64_t> MssqlProvider::get_estimated_row_count(std::string_view container, std::string_view table) {
  std::string schema = container.empty() ? "dbo" : std::string(container);
  auto sets = catalog(fmt::format("SELECT SUM(p.row_count) FROM sys.dm_db_partition_stats p JOIN sys.objects o ON "
                                  "p.object_id = o.object_id JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE "
                                  "o.name = {} AND s.name = {} AND p.index_id IN (0, 1)",
                                  lit(table), lit(schema)),
                      ErrorCode::QUERY_001, "Query failed");
  if (sets.empty() || sets.front().rows.empty()) return std::nullopt;
  // SUM over no matching partitions still returns one row holding NULL, which int_cell turns into
  // nullopt. An unknown object or a plain view therefore reads as unknown, not as zero rows.
  return int_cell(sets.front().rows.front(), 0);
}

// Makes a single attempt instead of going through with_client_retry. If the connection drops after
// the server has created the database, a second run would fail because the name is already taken.
// The options argument is not read.
void MssqlProvider::create_database(std::string_view name, const domain::CreateDatabaseOptions&) {
  pool::ClientLease lease = pool::checkout(current_pool());
  try {
    pool::run_batch(*lease, "CREATE DATABASE " + bracket(name));
  } catch (const tds::TdsException& e) {
    if (pool::is_connection_lost(*lease, e.error())) throw AppError(ErrorCode::CONN_011, kLost);
    throw AppError(ErrorCode::SCHEMA_005, fmt::format("Create database failed: {}", e.error().text()));
  }
}

// Also a single attempt, since a repeat after a lost reply could fail on a database that is
// already gone. SQL Server refuses to drop a database that is in use, and that refusal reaches the
// caller as QUERY_001 with the server's text.
void MssqlProvider::drop_database(std::string_view name) {
  pool::ClientLease lease = pool::checkout(current_pool());
  try {
    pool::run_batch(*lease, "DROP DATABASE " + bracket(name));
  } catch (const tds::TdsException& e) {
    if (pool::is_connection_lost(*lease, e.error())) throw AppError(ErrorCode::CONN_011, kLost);
    throw AppError(ErrorCode::QUERY_001, fmt::format("Drop database failed: {}", e.error().text()));
  }
}

// Changes database by reconnecting with an edited URL. The part from the first semicolon up to the
// query string is replaced, and the query string is put back at the end. For example,
// host:1433;database=old?x=1 switched to "new db" becomes host:1433;database=new%20db?x=1.
void MssqlProvider::switch_database(std::string_view name) {
  if (!url_) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  std::string url = *url_;
  std::string base = url, query;
  // The query is cut off first so that a semicolon inside it is not taken for the start of the
  // properties.
  if (auto q = url.find('?'); q != std::string::npos) {
    base = url.substr(0, q);
    query = url.substr(q);
  }
  if (auto semi = base.find(';'); semi != std::string::npos) base.resize(semi);
  std::string encoded;
  // Encodes byte by byte, so é in UTF-8 becomes %C3%A9. The unsigned type matters: passing a
  // negative char to isalnum is undefined behaviour.
  for (unsigned char c : std::string(name)) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  std::string next = base + ";database=" + encoded + query;
  // The settings are copied and the new URL is built before disconnecting, so the reconnect does
  // not depend on what disconnect leaves in the members. Nothing here goes back to the old
  // database if the new connection fails.
  auto settings = settings_;
  disconnect();
  connect_with_config(next, std::move(settings));
}

std::optional<std::string> MssqlProvider::current_database() {
  auto names = first_column(catalog("SELECT DB_NAME()", ErrorCode::QUERY_001, "Query failed"));
  // DB_NAME can return NULL, which first_column delivers as an empty string, so both forms of "no
  // value" become nullopt.
  if (names.empty() || names.front().empty()) return std::nullopt;
  return names.front();
}

// With no argument, SCHEMA_NAME returns the default schema of the connected user, which need not
// be the dbo that unqualified names fall back to in this code.
std::optional<std::string> MssqlProvider::current_schema() {
  auto names = first_column(catalog("SELECT SCHEMA_NAME()", ErrorCode::QUERY_001, "Query failed"));
  if (names.empty() || names.front().empty()) return std::nullopt;
  return names.front();
}

namespace {

// The order is fixed: the schema binds to @P1 and the object to @P2. Every parameterised statement
// below relies on it, even where @P2 appears first in the text.
std::vector<tds::ColumnData> name_params(const std::string& schema, const std::string& object) {
  return {tds::ColumnData::string(schema), tds::ColumnData::string(object)};
}

// A bit column is read as bool, with a non-zero integer accepted as true as well. A missing or
// NULL cell counts as false.
bool flag_cell(const tds::TdsRow& row, std::size_t i) {
  if (i >= row.data().size()) return false;
  const auto& p = row.data()[i].payload();
  if (auto* b = std::get_if<bool>(&p)) return *b;
  if (auto v = int_cell(row, i)) return *v != 0;
  return false;
}

// Strict text of a catalog cell: NULL is absent, a cell of another kind fails.
std::optional<std::string> strict_text(const tds::TdsRow& row, std::size_t i, const char* label) {
  try {
    return row.get_text(i);
  } catch (const tds::TdsException& e) {
    // The label names the result set being read, so the error shows which part of the structure
    // could not be decoded.
    throw AppError(ErrorCode::QUERY_001, fmt::format("table structure: undecodable {}: {}", label, e.error().text()));
  }
}

// The catalog writes these actions with underscores, while DDL uses spaces. CASCADE needs no
// change and passes through, and an empty text is taken as NO ACTION, the server's default.
std::string referential_action_name(const std::string& text) {
  if (text.empty() || text == "NO_ACTION") return "NO ACTION";
  if (text == "SET_NULL") return "SET NULL";
  if (text == "SET_DEFAULT") return "SET DEFAULT";
  return text;
}

// Folds one row per column pair into one entry per key. Rows for FK_x with a to p and b to q
// become a single key with columns a, b and referenced columns p, q. Cells are read by position,
// and cell 6, the column's place in the key, is used only by the query's ORDER BY. Both queries
// that feed this must keep the same select list and that ordering.
std::vector<domain::StructureForeignKey> group_foreign_keys(const std::vector<tds::TdsRow>& rows) {
  std::vector<domain::StructureForeignKey> keys;
  for (const auto& row : rows) {
    std::string name = text_or_empty(row, 0);
    if (name.empty()) continue;
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.name == name; });
    if (it == keys.end()) {
      domain::StructureForeignKey key;
      key.name = name;
      key.referenced_table = text_or_empty(row, 2);
      key.on_delete = referential_action_name(text_or_empty(row, 4));
      key.on_update = referential_action_name(text_or_empty(row, 5));
      if (auto schema = text_or_empty(row, 7); !schema.empty()) key.referenced_schema = schema;
      keys.push_back(std::move(key));
      // push_back may move the vector's storage, so the iterator is taken again before it is used.
      it = std::prev(keys.end());
    }
    // Both lists grow together on each row, which keeps the column and its referenced column at
    // the same index.
    it->columns.push_back(text_or_empty(row, 1));
    it->referenced_columns.push_back(text_or_empty(row, 3));
  }
  return keys;
}

// Key columns only, in key order: an included column (key ordinal 0) is no part of
// the index's key and would make (a) INCLUDE (b) read as an index on (b, a).
std::vector<domain::StructureIndex> group_indexes(const std::vector<tds::TdsRow>& rows) {
  // Expects the name, unique flag, primary flag, type, column and key ordinal in cells 0 to 5,
  // with one row per index column.
  std::vector<domain::StructureIndex> indexes;
  for (const auto& row : rows) {
    std::string name = text_or_empty(row, 0);
    if (name.empty()) continue;
    auto it = std::find_if(indexes.begin(), indexes.end(), [&](const auto& i) { return i.name == name; });
    if (it == indexes.end()) {
      domain::StructureIndex index;
      index.name = name;
      index.is_unique = flag_cell(row, 1);
      index.is_primary = flag_cell(row, 2);
      index.index_type = text_or_empty(row, 3);
      index.plainly_inlineable = true;
      indexes.push_back(std::move(index));
      it = std::prev(indexes.end());
    }
    std::string column = text_or_empty(row, 4);
    auto ordinal = int_cell(row, 5);
    // The filter applies to the column and not to the index, so an index whose columns all have
    // ordinal 0 is still listed, with an empty column list.
    if (!column.empty() && ordinal.value_or(0) > 0) it->columns.push_back(column);
  }
  return indexes;
}

// Keeps row order and duplicates. NULL names are left out, and an undecodable one fails the whole
// read.
std::vector<std::string> name_set(const pool::ResultSet& set, const char* label) {
  std::vector<std::string> out;
  for (const auto& row : set.rows)
    if (auto name = strict_text(row, 0, label)) out.push_back(*name);
  return out;
}

// Only an error sent by the server carries a number to compare, so the kind is checked before the
// token is read. get_primary_key uses this to report missing rights as a result instead of an
// exception.
bool permission_error(const tds::TdsError& e) {
  if (e.kind() != tds::TdsError::Kind::Server) return false;
  auto n = e.token().code;
  return n == 229 || n == 297 || n == 300 || n == 916;
}

}  // namespace

// Makes four separate catalog reads, one for the columns and one for each kind of constraint, then
// joins them by column name. The server may change between reads, so the flags are not one
// consistent snapshot. A view has columns but no constraints, so its flags are all false.
std::vector<domain::SnapshotColumn> MssqlProvider::fetch_columns(const std::string& schema, const std::string& object) {
  auto columns = catalog(columns_sql(schema, object), ErrorCode::QUERY_001, "Query failed");
  auto primary = first_column(catalog(key_columns_sql("PRIMARY KEY", schema, object), ErrorCode::QUERY_001,
                                      "Query failed"));
  auto foreign = first_column(catalog(key_columns_sql("FOREIGN KEY", schema, object), ErrorCode::QUERY_001,
                                      "Query failed"));
  auto unique = first_column(catalog(key_columns_sql("UNIQUE", schema, object), ErrorCode::QUERY_001,
                                     "Query failed"));
  std::vector<domain::SnapshotColumn> out;
  if (columns.empty()) return out;
  for (const auto& row : columns.front().rows) {
    domain::SnapshotColumn c;
    c.name = text_or_empty(row, 0);
    c.type = format_column_type(text_or_empty(row, 1), int_cell(row, 5), int_cell(row, 6), int_cell(row, 7));
    c.nullable = text_or_empty(row, 2) == "YES";
    // NULL is tested before the lenient read. Otherwise a column without a default would look like
    // one whose default is empty text.
    if (row.data().size() > 3 && !row.data()[3].is_null()) c.default_value = text_or_empty(row, 3);
    if (auto p = int_cell(row, 4)) c.position = static_cast<std::int32_t>(*p);
    c.is_primary_key = contains(primary, c.name);
    c.is_foreign_key = contains(foreign, c.name);
    // A primary-key column counts as unique here, whereas get_table_structure sets the flag from
    // UNIQUE constraints only. Each column of a composite key gets the flag, so it does not say
    // that the column's values are distinct on their own.
    c.is_unique = *c.is_primary_key || contains(unique, c.name);
    out.push_back(std::move(c));
  }
  return out;
}

// The first argument is ignored, so a schema other than dbo has to be part of the table name, as
// in sales.orders.
std::vector<domain::ColumnInfo> MssqlProvider::get_columns(std::string_view, std::string_view table) {
  auto [schema, object] = split_qualified_name(table);
  std::vector<domain::ColumnInfo> out;
  for (auto& s : fetch_columns(schema, object)) {
    domain::ColumnInfo c;
    c.name = std::move(s.name);
    c.data_type = std::move(s.type);
    c.nullable = s.nullable;
    c.default_value = std::move(s.default_value);
    c.ordinal_position = s.position;
    c.is_primary_key = s.is_primary_key.value_or(false);
    c.is_unique = s.is_unique.value_or(false);
    c.is_foreign_key = s.is_foreign_key.value_or(false);
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// A lost connection or a failed check-out ends the whole snapshot: an empty table
// reported as success would be cached as the truth.
bool connection_failure(const AppError& e) {
  return e.is(ErrorCode::CONN_011) || e.is(ErrorCode::CONN_001) || e.is(ErrorCode::CONN_008);
}

}  // namespace

// Makes five reads for each table or view, four for columns and one for foreign keys, after the
// two in list_tables. Ten tables thus take 52 batches. The database argument only labels the
// snapshot; the reads use the current connection's database.
domain::DatabaseSchema MssqlProvider::get_database_schema(std::string_view database) {
  domain::SchemaSnapshot snapshot;
  snapshot.database_name = std::string(database);
  for (const auto& entry : list_tables(database, false)) {
    if (entry.kind != "TABLE" && entry.kind != "VIEW") continue;
    // The fallback to dbo is used only in the queries; the snapshot keeps the schema as it was
    // listed.
    std::string schema = entry.schema && !entry.schema->empty() ? *entry.schema : "dbo";
    domain::SnapshotTable table;
    table.name = entry.name;
    table.schema = entry.schema;
    table.type = entry.kind == "VIEW" ? "view" : "table";
    try {
      table.columns = fetch_columns(schema, entry.name);
    } catch (const AppError& e) {
      // Any other error, such as a refused read on one object, leaves this table without columns
      // and the loop goes on, so one object cannot spoil the whole snapshot.
      if (connection_failure(e)) throw;
    }
    try {
      auto sets = catalog(
          fmt::format(
              "SELECT fk.name, cpa.name AS src_col, rt.name AS ref_table, cref.name AS ref_col, "
              "fk.delete_referential_action_desc, fk.update_referential_action_desc, fkc.constraint_column_id, "
              "SCHEMA_NAME(rt.schema_id) AS ref_schema FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON "
              "fk.object_id = fkc.constraint_object_id JOIN sys.objects pt ON fk.parent_object_id = pt.object_id JOIN "
              "sys.schemas s ON pt.schema_id = s.schema_id JOIN sys.columns cpa ON fkc.parent_object_id = cpa.object_id "
              "AND fkc.parent_column_id = cpa.column_id JOIN sys.objects rt ON fk.referenced_object_id = rt.object_id "
              "JOIN sys.columns cref ON fkc.referenced_object_id = cref.object_id AND fkc.referenced_column_id = "
              "cref.column_id WHERE pt.name = {} AND s.name = {} ORDER BY fk.name, fkc.constraint_column_id",
              lit(entry.name), lit(schema)),
          ErrorCode::QUERY_001, "Query failed");
      if (!sets.empty()) {
        for (auto& key : group_foreign_keys(sets.front().rows)) {
          domain::SnapshotForeignKey fk;
          fk.name = key.name;
          fk.columns = std::move(key.columns);
          fk.referenced_table = std::move(key.referenced_table);
          fk.referenced_columns = std::move(key.referenced_columns);
          table.foreign_keys.push_back(std::move(fk));
        }
      }
    } catch (const AppError& e) {
      // The same rule applies to foreign keys: the columns already read are kept and the key list
      // stays empty.
      if (connection_failure(e)) throw;
    }
    snapshot.tables.push_back(std::move(table));
  }
  domain::DatabaseSchema out;
  // Only the tables array is passed on; get_schema_objects adds the surrounding fields itself.
  out.value = domain::snapshot_to_json(snapshot)["tables"];
  return out;
}

domain::SchemaObjects MssqlProvider::get_schema_objects(std::string_view database) {
  domain::DatabaseSchema tables = get_database_schema(database);
  domain::SchemaObjects snapshot;
  snapshot.value = domain::JsonValue::object();
  snapshot.value["connectionId"] = "";
  snapshot.value["databaseName"] = std::string(database);
  snapshot.value["tables"] = std::move(tables.value);
  // Stamped after the tables have been read, so the time marks the end of the read and not its
  // start.
  snapshot.value["lastUpdated"] = domain::rfc3339_utc(std::chrono::system_clock::now());
  return snapshot;
}

// Runs the reader on the open transaction's connection if there is one, and otherwise on a pooled
// connection with retry. Inside a transaction this lets the read see uncommitted schema changes
// and keeps it from waiting on locks that the transaction itself holds. Callers get AppError for
// connection trouble and TdsException for a server error, whose number they can then inspect. As a
// template defined here, it can be instantiated only from this source file.
template <typename Read>
auto MssqlProvider::catalog_read(Read&& read) -> decltype(read(std::declval<pool::PooledClient&>())) {
  {
    // The guard ends with this block, so the pooled path below does not run while holding it.
    TransactionSlot::Guard guard(*transaction_);
    if (guard.client()) {
      try {
        return read(*guard.client());
      } catch (const tds::TdsException& e) {
        // There is no retry on this path, because a lost connection takes its transaction with it
        // and a new connection could not continue it.
        if (pool::is_connection_lost(*guard.client(), e.error())) throw AppError(ErrorCode::CONN_011, kLost);
        throw;
      }
    }
  }
  auto pool = current_pool();
  if (!pool) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  try {
    return pool::with_client_retry(pool, [&](pool::PooledClient& c) {
      try {
        return read(c);
      } catch (const tds::TdsException& e) {
        if (pool::is_connection_lost(c, e.error())) throw;
        // Wrapping the server error in another type keeps it apart from a lost connection, which
        // leaves the callback as TdsException. It is unwrapped again below.
        throw CatalogFailure{e.error()};
      }
    });
  } catch (const tds::TdsException&) {
    throw AppError(ErrorCode::CONN_011, kLost);
  } catch (const CatalogFailure& f) {
    throw tds::TdsException(f.error);
  }
}

// Separates four outcomes: a key, a relation without a key, missing rights, and no visible
// relation. The first two both come back as found, the third as not_permitted, and the last is
// thrown as RES_001.
domain::PrimaryKeyLookup MssqlProvider::get_primary_key(std::string_view, std::string_view table) {
  auto [schema, object] = split_qualified_name(table);
  // The LEFT JOINs make an existing relation return at least one row. Without a primary key that
  // row holds a NULL name, whereas an unknown relation returns no rows at all. Inner joins would
  // make the two cases look the same.
  const std::string sql =
      "SELECT c.name FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id LEFT JOIN sys.indexes i ON "
      "i.object_id = o.object_id AND i.is_primary_key = 1 LEFT JOIN sys.index_columns ic ON ic.object_id = "
      "i.object_id AND ic.index_id = i.index_id AND ic.is_included_column = 0 LEFT JOIN sys.columns c ON "
      "c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE s.name = @P1 AND o.name = @P2 AND o.type IN "
      "('U', 'V') ORDER BY ic.key_ordinal";
  const std::string qualified = schema + "." + object;
  auto params = name_params(schema, object);
  std::vector<pool::ResultSet> sets;
  try {
    sets = catalog_read([&](pool::PooledClient& c) { return pool::query_with_params(c, sql, params); });
  } catch (const tds::TdsException& e) {
    if (permission_error(e.error())) return domain::PrimaryKeyLookup::not_permitted();
    throw AppError(ErrorCode::QUERY_001, fmt::format("primary-key lookup failed for {}: {}", qualified, e.error().text()));
  }
  if (sets.empty() || sets.front().rows.empty())
    throw AppError(ErrorCode::RES_001,
                   fmt::format("primary-key lookup: no visible relation {} (absent or not granted)", qualified));
  std::vector<std::string> keys;
  for (const auto& row : sets.front().rows) {
    std::optional<std::string> name;
    try {
      name = row.get_text(0);
    } catch (const tds::TdsException& e) {
      throw AppError(ErrorCode::QUERY_001, fmt::format("primary-key lookup failed for {}: undecodable key column: {}",
                                                       qualified, e.error().text()));
    }
    // The NULL row of a relation without a key is skipped here, so an empty list means that the
    // relation exists and has no primary key.
    if (name) keys.push_back(std::move(*name));
  }
  return domain::PrimaryKeyLookup::found(std::move(keys));
}

// Sends nine catalog statements as one batch, then reads the row count separately on the same
// connection. Text cells of columns, triggers and checks are read strictly, so an undecodable one
// fails the call instead of appearing as an empty name.
domain::TableStructure MssqlProvider::get_table_structure(std::string_view, std::string_view table) {
  auto [schema, object] = split_qualified_name(table);
  // The position in this array is the index used on sets below: 0 primary, 1 foreign, 2 unique, 3
  // indexed columns, 4 columns, 5 indexes, 6 foreign keys, 7 triggers, 8 checks. Adding or moving
  // a statement means changing those indexes and the expected count of 9.
  static const char* const kStatements[] = {
      "SELECT kcu.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE kcu "
      "ON tc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND tc.TABLE_SCHEMA = kcu.TABLE_SCHEMA WHERE tc.CONSTRAINT_TYPE = "
      "'PRIMARY KEY' AND tc.TABLE_NAME = @P2 AND tc.TABLE_SCHEMA = @P1",
      "SELECT kcu.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE kcu "
      "ON tc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND tc.TABLE_SCHEMA = kcu.TABLE_SCHEMA WHERE tc.CONSTRAINT_TYPE = "
      "'FOREIGN KEY' AND tc.TABLE_NAME = @P2 AND tc.TABLE_SCHEMA = @P1",
      "SELECT kcu.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE kcu "
      "ON tc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND tc.TABLE_SCHEMA = kcu.TABLE_SCHEMA WHERE tc.CONSTRAINT_TYPE = "
      "'UNIQUE' AND tc.TABLE_NAME = @P2 AND tc.TABLE_SCHEMA = @P1",
      "SELECT col.name FROM sys.indexes i JOIN sys.index_columns ic ON i.object_id = ic.object_id AND i.index_id = "
      "ic.index_id JOIN sys.columns col ON ic.object_id = col.object_id AND ic.column_id = col.column_id JOIN "
      "sys.objects o ON i.object_id = o.object_id JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE o.name = @P2 "
      "AND s.name = @P1",
      "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT, c.ORDINAL_POSITION, "
      "c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, c.NUMERIC_SCALE, c.COLLATION_NAME FROM "
      "INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_NAME = @P2 AND c.TABLE_SCHEMA = @P1 ORDER BY c.ORDINAL_POSITION",
      "SELECT i.name, i.is_unique, i.is_primary_key, i.type_desc, col.name, ic.key_ordinal FROM sys.indexes i JOIN "
      "sys.index_columns ic ON i.object_id = ic.object_id AND i.index_id = ic.index_id JOIN sys.columns col ON "
      "ic.object_id = col.object_id AND ic.column_id = col.column_id JOIN sys.objects o ON i.object_id = o.object_id "
      "JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE o.name = @P2 AND s.name = @P1 AND i.name IS NOT NULL "
      "ORDER BY i.name, ic.key_ordinal",
      "SELECT fk.name, cpa.name AS src_col, rt.name AS ref_table, cref.name AS ref_col, "
      "fk.delete_referential_action_desc, fk.update_referential_action_desc, fkc.constraint_column_id, "
      "SCHEMA_NAME(rt.schema_id) AS ref_schema FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON "
      "fk.object_id = fkc.constraint_object_id JOIN sys.objects pt ON fk.parent_object_id = pt.object_id JOIN "
      "sys.schemas s ON pt.schema_id = s.schema_id JOIN sys.columns cpa ON fkc.parent_object_id = cpa.object_id AND "
      "fkc.parent_column_id = cpa.column_id JOIN sys.objects rt ON fk.referenced_object_id = rt.object_id JOIN "
      "sys.columns cref ON fkc.referenced_object_id = cref.object_id AND fkc.referenced_column_id = cref.column_id "
      "WHERE pt.name = @P2 AND s.name = @P1 ORDER BY fk.name, fkc.constraint_column_id",
      "SELECT tr.name, tr.is_disabled, OBJECT_DEFINITION(tr.object_id) FROM sys.triggers tr JOIN sys.objects o ON "
      "tr.parent_id = o.object_id JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE o.name = @P2 AND s.name = @P1",
      "SELECT cc.name, cc.definition FROM sys.check_constraints cc JOIN sys.objects o ON cc.parent_object_id = "
      "o.object_id JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE o.name = @P2 AND s.name = @P1",
  };
  std::string batch;
  for (const char* statement : kStatements) batch += (batch.empty() ? "" : "\n") + std::string(statement) + ";";
  const std::string count_sql =
      "SELECT SUM(p.row_count) FROM sys.dm_db_partition_stats p JOIN sys.objects o ON p.object_id = o.object_id "
      "JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE o.name = @P2 AND s.name = @P1 AND p.index_id IN (0, 1)";
  auto params = name_params(schema, object);
  std::vector<pool::ResultSet> sets;
  std::optional<std::int64_t> row_count;
  try {
    sets = catalog_read([&](pool::PooledClient& c) {
      auto result = pool::query_with_params(c, batch, params);
      // The callback may run again on a new connection, so a count from an earlier attempt must
      // not survive into this one.
      row_count.reset();
      // The statistics view can need rights that the other catalog views do not, so the count runs
      // outside the batch. If the server refuses it, the structure is still returned, without a
      // row count.
      try {
        auto counts = pool::query_with_params(c, count_sql, params);
        if (!counts.empty() && !counts.front().rows.empty()) row_count = int_cell(counts.front().rows.front(), 0);
      } catch (const tds::TdsException& e) {
        // A lost connection is still passed on, so that it is treated as one and not as a missing
        // count.
        if (pool::is_connection_lost(c, e.error())) throw;
      }
      return result;
    });
  } catch (const tds::TdsException& e) {
    throw AppError(ErrorCode::QUERY_001,
                   fmt::format("table structure failed for {}.{}: {}", schema, object, e.error().text()));
  }
  // The code below indexes up to sets[8], and one missing set would shift every later one into the
  // wrong role, so the count is checked before any set is read.
  if (sets.size() != 9)
    throw AppError(ErrorCode::QUERY_001, fmt::format("table structure: expected {} result sets, got {}", 9, sets.size()));
  auto indexed = name_set(sets[3], "indexed columns");
  auto unique = name_set(sets[2], "unique columns");
  auto foreign = name_set(sets[1], "foreign-key columns");
  auto primary = name_set(sets[0], "primary-key columns");

  domain::RelationalStructure s;
  for (const auto& row : sets[4].rows) {
    domain::StructureColumn c;
    c.name = strict_text(row, 0, "columns").value_or("");
    c.data_type = format_column_type(strict_text(row, 1, "columns").value_or(""), int_cell(row, 5), int_cell(row, 6),
                                     int_cell(row, 7));
    c.nullable = strict_text(row, 2, "columns").value_or("") == "YES";
    c.default_value = strict_text(row, 3, "columns");
    // An ordinal that cannot be read becomes 0, which no real column has because the server counts
    // from 1.
    c.ordinal_position = static_cast<std::int32_t>(int_cell(row, 4).value_or(0));
    c.collation = strict_text(row, 8, "columns");
    c.is_primary_key = contains(primary, c.name);
    c.is_unique = contains(unique, c.name);
    c.is_indexed = contains(indexed, c.name);
    c.is_foreign_key = contains(foreign, c.name);
    s.columns.push_back(std::move(c));
  }
  s.indexes = group_indexes(sets[5].rows);
  s.foreign_keys = group_foreign_keys(sets[6].rows);
  for (const auto& row : sets[7].rows) {
    domain::StructureTrigger t;
    t.name = strict_text(row, 0, "triggers").value_or("");
    // The catalog stores the opposite flag, is_disabled, hence the negation. An unreadable flag
    // therefore counts as enabled.
    t.enabled = !flag_cell(row, 1);
    // OBJECT_DEFINITION returns NULL for an encrypted trigger or when the caller may not see its
    // text. The trigger is then listed with an empty definition.
    t.definition = strict_text(row, 2, "triggers").value_or("");
    s.triggers.push_back(std::move(t));
  }
  for (const auto& row : sets[8].rows) {
    domain::StructureCheckConstraint cc;
    cc.name = strict_text(row, 0, "check constraints").value_or("");
    cc.expression = strict_text(row, 1, "check constraints").value_or("");
    s.check_constraints.push_back(std::move(cc));
  }
  domain::StructureTableProperties props;
  props.row_count = row_count;
  // The owner field carries the schema name; no database principal is looked up.
  props.owner = schema;
  s.table_properties = props;
  s.is_editable = true;
  return domain::make_table_structure(s);
}

// Rebuilds a CREATE TABLE from the column list and the primary key. Foreign keys, other
// constraints and indexes are not written out. An id column that is the key gives the lines [id]
// INT NOT NULL and PRIMARY KEY ([id]).
std::string MssqlProvider::get_table_ddl(std::string_view, std::string_view table) {
  auto [schema, object] = split_qualified_name(table);
  auto columns = catalog(columns_sql(schema, object), ErrorCode::QUERY_001, "Query failed");
  // The catalog answers an unknown table with zero rows instead of an error, so this check
  // prevents a CREATE TABLE with an empty body.
  if (columns.empty() || columns.front().rows.empty())
    throw AppError(ErrorCode::QUERY_001, fmt::format("Table {}.{} has no columns or does not exist", schema, object));
  auto keys = first_column(catalog(key_columns_sql("PRIMARY KEY", schema, object), ErrorCode::QUERY_001,
                                   "Query failed"));
  std::vector<std::string> lines;
  for (const auto& row : columns.front().rows) {
    std::string type = format_column_type(text_or_empty(row, 1), int_cell(row, 5), int_cell(row, 6), int_cell(row, 7));
    std::string def;
    // The catalog already stores the default as an expression in parentheses, so it is inserted as
    // it is, for example DEFAULT ((0)).
    if (row.data().size() > 3 && !row.data()[3].is_null()) def = " DEFAULT " + text_or_empty(row, 3);
    lines.push_back(fmt::format("    {} {}{} {}", bracket(text_or_empty(row, 0)), type, def,
                                text_or_empty(row, 2) == "YES" ? "NULL" : "NOT NULL"));
  }
  if (!keys.empty()) {
    std::string joined;
    // The query returns the keys in key order, which is kept here because the column order of a
    // composite key is part of its definition.
    for (std::size_t i = 0; i < keys.size(); ++i) joined += (i ? ", " : "") + bracket(keys[i]);
    lines.push_back(fmt::format("    PRIMARY KEY ({})", joined));
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? ",\n" : "") + lines[i];
  return fmt::format("CREATE TABLE {}.{} (\n{}\n);", bracket(schema), bracket(object), body);
}

// Finds the schema in three steps: one inside the name wins, then the container, then dbo. So
// sales.f uses sales, f with container hr uses hr, and f alone uses dbo.
std::string MssqlProvider::get_routine_ddl(const domain::RoutineRef& routine) {
  auto [schema, object] = split_qualified_name(routine.name);
  if (routine.name.find('.') == std::string::npos && routine.container && !routine.container->empty())
    schema = *routine.container;
  // Both parts are bracketed before they become one literal, giving N'[hr].[f]'. OBJECT_ID parses
  // that text as a qualified name, so a dot inside a part would split it in the wrong place
  // without the brackets.
  auto sets = catalog(fmt::format("SELECT OBJECT_DEFINITION(OBJECT_ID({}))", lit(bracket(schema) + "." + bracket(object))),
                      ErrorCode::QUERY_001, "Query failed");
  auto texts = first_column(sets);
  // The server returns NULL instead of an error for a routine that is missing, encrypted or hidden
  // from this user, so all three end in the same message.
  if (texts.empty() || texts.front().empty())
    throw AppError(ErrorCode::QUERY_001, fmt::format("No definition found for routine {}", routine.name));
  return texts.front();
}

}  // namespace quorvelin::providers::mssql
