// The catalogue of PostgresProvider: databases, the object listing, table facts and
// row estimates, the columns of one table and the whole-database snapshot. Every
// statement runs on a pool connection, never on the pinned transaction connection,
// so these reads see committed catalogue state only. Values are always bound; names
// reach statement text only quoted as identifiers.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "domain/database/schema_snapshot.h"
#include "domain/database/snapshot_text.h"
#include "domain/events/timestamp.h"
#include "providers/database/postgres/provider/pg_types.h"
#include "providers/database/postgres/provider/provider_run.h"
#include "providers/database/postgres/provider/schema_rows.h"
#include "providers/database/utils/sql/sql_extract.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/table_names.h"
#include "base/memory/allocator.h"
#include "support/json/answer_space.h"

namespace quorvelin::providers::postgres {

using domain::JsonValue;
using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;
using postgres_query::Arguments;

// ---- Shared run helpers ----

Arguments postgres_schema::text_args(std::initializer_list<std::string_view> values) {
  Arguments args;
  args.reserve(values.size());
  for (auto v : values) args.push_back(PgParam{pg_types::kText, std::string(v)});
  return args;
}

QueryResult PostgresProvider::pool_read(std::string_view sql, const Arguments& args, ErrorCode code,
                                        std::string_view prefix, bool classify) {
  PoolHandle handle = pool_handle();
  return blocking([&] { return read_on_pool(handle, sql, [&] { return args; }, code, prefix, classify); });
}

void PostgresProvider::pool_command(std::string_view sql, ErrorCode code, std::string_view prefix) {
  PoolHandle handle = pool_handle();
  blocking([&] {
    PgPool::Lease lease;
    try {
      lease = handle.pool->acquire();
      execute_command(*lease, sql, {});
    } catch (const ClientPoolError& e) {
      throw driver_error(code, prefix, pool_failure(e), e.what(), false);
    } catch (const PgError& e) {
      if (lease && lease->is_bad()) lease.mark_close_on_release();
      throw driver_error(code, prefix, e.failure(), e.what(), false);
    }
  });
}

namespace postgres_schema {

std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += "\n";
    out += p;
    first = false;
  }
  return out;
}

std::optional<std::string> text_at(const domain::RowView& row, std::size_t i) {
  if (i >= row.size() || row[i].type() != domain::CellType::Text) return std::nullopt;
  return std::string(row[i].text());
}

std::optional<std::int64_t> int_at(const domain::RowView& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  auto cell = row[i];
  if (cell.type() == domain::CellType::Int64) return cell.as_int64();
  if (cell.type() == domain::CellType::UInt64 && cell.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(cell.as_uint64());
  }
  return std::nullopt;
}

std::optional<bool> bool_at(const domain::RowView& row, std::size_t i) {
  if (i >= row.size() || row[i].type() != domain::CellType::Bool) return std::nullopt;
  return row[i].as_bool();
}

std::optional<std::vector<std::string>> text_list_at(const domain::RowView& row, std::size_t i) {
  if (i >= row.size() || row[i].is_null()) return std::nullopt;
  JsonValue value = row[i].to_json();
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::size_t column_index(const QueryResult& result, std::string_view name, std::size_t fallback) {
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    if (result.columns[i].name == name) return i;
  }
  return fallback;
}

AppError row_decode_error(DecodeFailure kind, std::string_view text) {
  switch (kind) {
    case DecodeFailure::RowNotFound: return AppError::from_code(ErrorCode::RES_001);
    case DecodeFailure::PoolTimeout: return AppError::from_code(ErrorCode::CONN_005);
    case DecodeFailure::Configuration: return AppError(ErrorCode::VALID_007, std::string(text));
    case DecodeFailure::Io: return AppError(ErrorCode::SYS_001, std::string(text));
    case DecodeFailure::Other: break;
  }
  return AppError(ErrorCode::SYS_003, std::string(text));
}

std::string required_text(const domain::RowView& row, std::size_t i, std::string_view column) {
  auto value = text_at(row, i);
  if (!value) {
    throw row_decode_error(DecodeFailure::Other,
                           fmt::format("error occurred while decoding column \"{}\": not a text value", column));
  }
  return *value;
}

const std::vector<std::string>& system_schemas(PostgresVariant variant) {
  static const std::vector<std::string> plain{"pg_catalog", "information_schema", "pg_toast"};
  static const std::vector<std::string> cockroach{"pg_catalog", "information_schema", "pg_toast", "crdb_internal"};
  return variant == PostgresVariant::CockroachDB ? cockroach : plain;
}

std::string table_listing_sql(bool include_system, PostgresVariant variant) {
  std::string joined;
  for (const auto& s : system_schemas(variant)) joined += (joined.empty() ? "" : ", ") + fmt::format("'{}'", s);
  const std::string rel_filter = include_system ? "schemaname <> 'pg_toast'" : fmt::format("schemaname NOT IN ({})", joined);
  const std::string routine_filter = include_system ? "TRUE" : fmt::format("n.nspname NOT IN ({})", joined);
  std::string matviews;
  std::string routines;
  if (variant != PostgresVariant::Redshift) {
    matviews = "UNION ALL\n        SELECT matviewname as object_name, schemaname as schema_name, 'MATERIALIZED VIEW' as "
               "table_type, NULL as signature\n        FROM pg_matviews WHERE " +
               rel_filter;
    routines = "UNION ALL\n        SELECT p.proname as object_name, n.nspname as schema_name,\n"
               "               CASE p.prokind WHEN 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END as table_type,\n"
               "               pg_get_function_identity_arguments(p.oid) as signature\n"
               "        FROM pg_proc p\n"
               "        JOIN pg_namespace n ON n.oid = p.pronamespace\n"
               "        WHERE p.prokind IN ('f', 'p') AND " +
               routine_filter;
  }
  return "\n        SELECT tablename as object_name, schemaname as schema_name, 'TABLE' as table_type, NULL as "
         "signature\n        FROM pg_tables WHERE " +
         rel_filter +
         "\n        UNION ALL\n        SELECT viewname as object_name, schemaname as schema_name, 'VIEW' as "
         "table_type, NULL as signature\n        FROM pg_views WHERE " +
         rel_filter + "\n        " + matviews + "\n        " + routines +
         "\n        ORDER BY schema_name, object_name\n    ";
}

std::vector<domain::TableEntry> table_entries_from_rows(const QueryResult& result, PostgresVariant variant) {
  const auto& system = system_schemas(variant);
  std::vector<domain::TableEntry> out;
  out.reserve(result.rows.size());
  for (const auto row : result.rows) {
    domain::TableEntry entry;
    auto name = text_at(row, 0);
    if (!name) throw AppError(ErrorCode::SCHEMA_007, "Failed to get table name: the name is not a text value");
    entry.name = std::move(*name);
    entry.schema = text_at(row, 1).value_or("public");
    entry.kind = text_at(row, 2).value_or("TABLE");
    entry.signature = text_at(row, 3);
    entry.is_system = std::find(system.begin(), system.end(), *entry.schema) != system.end();
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- Database creation options ----

namespace {

constexpr std::array<std::string_view, 42> kEncodings{
    "SQL_ASCII", "UTF8",     "UNICODE", "LATIN1",     "LATIN2",     "LATIN3",         "LATIN4",
    "LATIN5",    "LATIN6",   "LATIN7",  "LATIN8",     "LATIN9",     "LATIN10",        "WIN1250",
    "WIN1251",   "WIN1252",  "WIN1253", "WIN1254",    "WIN1255",    "WIN1256",        "WIN1257",
    "WIN1258",   "WIN866",   "WIN874",  "KOI8R",      "KOI8U",      "EUC_CN",         "EUC_JP",
    "EUC_JIS_2004", "EUC_KR", "EUC_TW", "ISO_8859_5", "ISO_8859_6", "ISO_8859_7",     "ISO_8859_8",
    "SJIS",      "SHIFT_JIS_2004", "BIG5", "GBK",     "GB18030",    "JOHAB",          "MULE_INTERNAL"};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Unicode white space at either end, as UTF-8.
std::string_view trim_unicode_space(std::string_view s) {
  auto space_at_start = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                 "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                 "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                                 "\u3000"};
    for (auto w : kWide) {
      if (t.substr(0, w.size()) == w) return w.size();
    }
    return 0;
  };
  auto space_at_end = [&](std::string_view t) -> std::size_t {
    for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
      std::string_view tail = t.substr(t.size() - len);
      if (space_at_start(tail) == len) return len;
    }
    return 0;
  };
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

std::optional<std::int64_t> parse_connection_limit(std::string_view raw) {
  std::string_view s = trim_unicode_space(raw);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::string digits = (negative ? "-" : "") + std::string(s);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

bool validate_locale(std::string_view value) {
  if (value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '@' || c == '_';
  });
}

std::string create_database_sql(std::string_view name, const domain::CreateDatabaseOptions& options) {
  std::string sql = fmt::format("CREATE DATABASE {}", sql_quoting::quote_identifier(SqlFlavor::Postgresql, name));
  if (!options) return sql;
  const auto& map = *options;
  auto quoted = [](const std::string& v) { return sql_quoting::quote_identifier(SqlFlavor::Postgresql, v); };
  std::vector<std::string> clauses;
  if (auto it = map.find("owner"); it != map.end()) clauses.push_back("OWNER = " + quoted(it->second));
  if (auto it = map.find("encoding"); it != map.end()) {
    const std::string upper = ascii_upper(it->second);
    if (std::find(kEncodings.begin(), kEncodings.end(), upper) == kEncodings.end()) {
      throw AppError(ErrorCode::VALID_001, fmt::format("Unsupported PostgreSQL encoding: '{}'", it->second));
    }
    clauses.push_back(fmt::format("ENCODING = '{}'", it->second));
  }
  for (const char* key : {"lc_collate", "lc_ctype"}) {
    if (auto it = map.find(key); it != map.end()) {
      if (!validate_locale(it->second)) {
        throw AppError(ErrorCode::VALID_001, fmt::format("Invalid locale value: '{}'", it->second));
      }
      clauses.push_back(fmt::format("{} = '{}'", ascii_upper(key), it->second));
    }
  }
  if (auto it = map.find("tablespace"); it != map.end()) clauses.push_back("TABLESPACE = " + quoted(it->second));
  if (auto it = map.find("template"); it != map.end()) clauses.push_back("TEMPLATE = " + quoted(it->second));
  if (auto it = map.find("connection_limit"); it != map.end()) {
    auto limit = parse_connection_limit(it->second);
    if (!limit) {
      throw AppError(ErrorCode::VALID_001,
                     fmt::format("connection_limit must be an integer, got: '{}'", it->second));
    }
    clauses.push_back(fmt::format("CONNECTION LIMIT = {}", *limit));
  }
  if (clauses.empty()) return sql;
  sql += " WITH";
  for (const auto& c : clauses) sql += " " + c;
  return sql;
}

}  // namespace postgres_schema

namespace {

std::string quoted(std::string_view name) { return sql_quoting::quote_identifier(SqlFlavor::Postgresql, name); }

std::string schema_or_public(std::string_view container) {
  return container.empty() ? std::string("public") : std::string(container);
}

}  // namespace

// ---- Databases ----

std::vector<std::string> PostgresProvider::list_databases() {
  auto result = pool_read("SELECT datname FROM pg_database WHERE datistemplate = false", {}, ErrorCode::SCHEMA_001,
                          "Failed to get databases: ", true);
  std::vector<std::string> names;
  for (const auto row : result.rows) {
    auto name = postgres_schema::text_at(row, 0);
    if (!name) throw AppError(ErrorCode::SCHEMA_003, "Failed to get database name: not a text value");
    names.push_back(std::move(*name));
  }
  return names;
}

domain::DatabaseInfo PostgresProvider::get_database_info(std::string_view database) {
  auto result = pool_read(
      "SELECT pg_database_size($1) as size, pg_encoding_to_char(encoding) as encoding\n"
      "             FROM pg_database WHERE datname = $1",
      postgres_schema::text_args({database}), ErrorCode::SCHEMA_002, "Failed to get database info: ", true);
  if (result.rows.empty()) throw AppError(ErrorCode::SCHEMA_002, "Failed to get database info: no rows returned");
  const auto row = result.rows[0];
  domain::DatabaseInfo info;
  info.name = std::string(database);
  info.size = fmt::format("{} bytes", postgres_schema::int_at(row, 0).value_or(0));
  info.charset = postgres_schema::text_at(row, 1).value_or("UTF8");
  return info;
}

void PostgresProvider::create_database(std::string_view name, const domain::CreateDatabaseOptions& options) {
  pool_handle();  // not connected comes before any option is looked at
  const std::string sql = postgres_schema::create_database_sql(name, options);
  pool_command(sql, ErrorCode::SCHEMA_005, "Failed to create database: ");
}

void PostgresProvider::drop_database(std::string_view name) {
  // Without IF EXISTS: dropping what is not there is the engine's error, not a success.
  pool_command(fmt::format("DROP DATABASE {}", quoted(name)), ErrorCode::QUERY_001,
               "Failed to drop database: ");
}

void PostgresProvider::rename_database(std::string_view old_name, std::string_view new_name) {
  pool_command(fmt::format("ALTER DATABASE {} RENAME TO {}", quoted(old_name), quoted(new_name)),
               ErrorCode::QUERY_001, "Failed to rename database: ");
}

std::optional<std::string> PostgresProvider::current_database() {
  auto result = pool_read("SELECT current_database()", {}, ErrorCode::QUERY_001, "Failed to get current database: ",
                          true);
  if (result.rows.empty()) throw AppError(ErrorCode::QUERY_001, "Failed to get current database: no rows returned");
  auto name = postgres_schema::text_at(result.rows[0], 0);
  if (!name) throw AppError(ErrorCode::QUERY_001, "Failed to extract database name: not a text value");
  return name;
}

// The first schema of the search path that exists, where unqualified names resolve;
// none when no schema of the path exists.
std::optional<std::string> PostgresProvider::current_schema() {
  auto result = pool_read("SELECT current_schema()", {}, ErrorCode::QUERY_001, "Failed to get current schema: ", true);
  if (result.rows.empty()) return std::nullopt;
  return postgres_schema::text_at(result.rows[0], 0);
}

// ---- Tables, counts and the snapshot ----

std::vector<domain::TableEntry> PostgresProvider::list_tables(std::string_view, bool include_system) {
  auto result = pool_read(postgres_schema::table_listing_sql(include_system, variant_), {}, ErrorCode::SCHEMA_006,
                          "Failed to get tables: ", true);
  return postgres_schema::table_entries_from_rows(result, variant_);
}

std::vector<domain::TableEntry> PostgresProvider::list_tables_tracked(const domain::QueryId& query_id,
                                                                      std::string_view, bool include_system) {
  const std::string sql = postgres_schema::table_listing_sql(include_system, variant_);
  const bool track = variant_ == PostgresVariant::PostgreSQL;
  PoolHandle handle = pool_handle();
  return blocking([&] {
    PgPool::Lease lease;
    try {
      lease = handle.pool->acquire();
    } catch (const ClientPoolError& e) {
      throw AppError(ErrorCode::CONN_001, fmt::format("Failed to acquire connection for tracked listing: {}", e.what()));
    } catch (const PgError& e) {
      throw AppError(ErrorCode::CONN_001, fmt::format("Failed to acquire connection for tracked listing: {}", e.what()));
    }
    // libpq knows the backend's process id from the start-up, so no statement is needed.
    if (track) running_queries_->insert(query_id, {lease->backend_pid(), lease->cancel_handle()});
    std::optional<QueryResult> rows;
    std::optional<AppError> failure;
    try {
      rows = fetch_all(*lease, *handle.type_names, sql, {});
    } catch (const PgError& e) {
      failure = driver_error(ErrorCode::SCHEMA_006, "Failed to get tables: ", e.failure(), e.what(), true);
    }
    // A listing whose entry a cancel took closes its connection: the signal may
    // still be on its way and must not stop the next user's statement.
    const bool removed = running_queries_->remove(query_id).has_value();
    if ((track && !removed) || lease->is_bad()) lease.mark_close_on_release();
    if (failure) throw *failure;
    return postgres_schema::table_entries_from_rows(*rows, variant_);
  });
}

void PostgresProvider::refuse_other_database(std::string_view table) {
  auto named = sql_helpers::database_of_table(table);
  if (!named) return;
  const std::string connected = current_database().value_or("");
  if (*named == connected) return;
  // The server's own answer to such a reference, with both names for the caller.
  throw AppError(ErrorCode::VALID_001,
                 fmt::format("Table {} is in database '{}', but this connection is to database '{}': "
                             "cross-database references are not implemented",
                             table, *named, connected));
}

domain::TableInfo PostgresProvider::get_table_info(std::string_view container, std::string_view table) {
  const std::string schema = schema_or_public(container);
  const char* size = variant_ == PostgresVariant::PostgreSQL ? "pg_total_relation_size(c.oid)" : "NULL::bigint";
  const std::string sql = fmt::format(
      "\n            SELECT {} as size\n            FROM pg_class c\n"
      "            JOIN pg_namespace n ON n.oid = c.relnamespace\n"
      "            WHERE c.relname = $1 AND n.nspname = $2",
      size);
  auto result = pool_read(sql, postgres_schema::text_args({table, schema}), ErrorCode::SCHEMA_008,
                          "Failed to get table info: ", true);
  if (result.rows.empty()) {
    throw AppError(ErrorCode::RES_001, fmt::format("Table '{}' not found in schema '{}'", table, schema));
  }
  domain::TableInfo info;
  info.value["name"] = std::string(table);
  info.value["schema"] = schema;
  info.value["type"] = "TABLE";
  info.value["isSystem"] = false;
  if (auto bytes = postgres_schema::int_at(result.rows[0], 0)) info.value["size"] = *bytes;
  return info;
}

std::optional<std::int64_t> PostgresProvider::get_estimated_row_count(std::string_view container,
                                                                      std::string_view table) {
  const std::string schema = schema_or_public(container);
  // The exact name first, which the catalogue's index serves; the case-folded match
  // (a scan of every relation) runs only when that finds nothing, since the outer
  // LIMIT stops the append at its first row.
  auto result = pool_read(
      "\n            SELECT reltuples::bigint as estimated_count FROM (\n"
      "            (SELECT c.reltuples FROM pg_class c\n"
      "            JOIN pg_namespace n ON n.oid = c.relnamespace\n"
      "            WHERE c.relname = $1 AND n.nspname = $2 LIMIT 1)\n"
      "            UNION ALL\n"
      "            (SELECT c.reltuples FROM pg_class c\n"
      "            JOIN pg_namespace n ON n.oid = c.relnamespace\n"
      "            WHERE LOWER(c.relname) = LOWER($1) AND LOWER(n.nspname) = LOWER($2) LIMIT 1)\n"
      "            ) found LIMIT 1",
      postgres_schema::text_args({table, schema}), ErrorCode::QUERY_001, "Failed to get estimated count: ", true);
  if (result.rows.empty()) return std::nullopt;
  return std::max<std::int64_t>(0, postgres_schema::int_at(result.rows[0], 0).value_or(0));
}

std::optional<std::uint64_t> PostgresProvider::estimate_read_row_count(std::string_view sql) {
  auto target = sql_extract::single_select_table(sql, domain::SqlDialect::Postgres);
  if (!target) return std::nullopt;
  auto count = get_estimated_row_count(target->schema.value_or(""), target->table);
  if (!count) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

namespace {

const std::string& columns_sql(PostgresVariant variant) {
  using postgres_schema::lines;
  static const std::string lateral = lines({
      "SELECT",
      "a.attname AS column_name,",
      "format_type(a.atttypid, a.atttypmod) AS full_type,",
      "NOT a.attnotnull AS is_nullable,",
      "pg_get_expr(ad.adbin, ad.adrelid) AS column_default,",
      "a.attnum AS ordinal_position,",
      "col_description(pgc.oid, a.attnum) AS column_comment,",
      "COALESCE(pk.is_pk, false) AS is_primary_key,",
      "COALESCE(fk.is_fk, false) AS is_foreign_key,",
      "COALESCE(uq.is_unique, false) OR COALESCE(pk.is_pk, false) AS is_unique",
      "FROM pg_attribute a",
      "JOIN pg_class pgc ON pgc.oid = a.attrelid",
      "JOIN pg_namespace n ON n.oid = pgc.relnamespace",
      "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum",
      "LEFT JOIN LATERAL (SELECT true AS is_pk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = "
      "'p' AND a.attnum = ANY(con.conkey) LIMIT 1) pk ON true",
      "LEFT JOIN LATERAL (SELECT true AS is_fk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = "
      "'f' AND a.attnum = ANY(con.conkey) LIMIT 1) fk ON true",
      "LEFT JOIN LATERAL (SELECT true AS is_unique FROM pg_constraint con WHERE con.conrelid = pgc.oid AND "
      "con.contype = 'u' AND a.attnum = ANY(con.conkey) LIMIT 1) uq ON true",
      "WHERE current_database() = $1 AND pgc.relname = $2 AND n.nspname = $3",
      "AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f')",
      "AND a.attnum > 0 AND NOT a.attisdropped",
      "ORDER BY a.attnum",
  });
  static const std::string exists = lines({
      "SELECT",
      "a.attname AS column_name,",
      "format_type(a.atttypid, a.atttypmod) AS full_type,",
      "NOT a.attnotnull AS is_nullable,",
      "pg_get_expr(ad.adbin, ad.adrelid) AS column_default,",
      "a.attnum AS ordinal_position,",
      "col_description(pgc.oid, a.attnum) AS column_comment,",
      "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'p' AND a.attnum = "
      "ANY(con.conkey)) AS is_primary_key,",
      "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'f' AND a.attnum = "
      "ANY(con.conkey)) AS is_foreign_key,",
      "(EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'u' AND a.attnum = "
      "ANY(con.conkey))",
      "OR EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'p' AND a.attnum = "
      "ANY(con.conkey))) AS is_unique",
      "FROM pg_attribute a",
      "JOIN pg_class pgc ON pgc.oid = a.attrelid",
      "JOIN pg_namespace n ON n.oid = pgc.relnamespace",
      "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum",
      "WHERE current_database() = $1 AND pgc.relname = $2 AND n.nspname = $3",
      "AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f')",
      "AND a.attnum > 0 AND NOT a.attisdropped",
      "ORDER BY a.attnum",
  });
  return variant == PostgresVariant::Redshift ? exists : lateral;
}

// The rows information_schema.tables gives (its relation kinds, table types and
// privilege rule), read from the catalogue itself, with each comment joined in
// instead of looked up row by row: at thousands of tables the view's joins and
// the per-row lookups were most of this statement's time.
const std::string kSnapshotTables = postgres_schema::lines({
    "SELECT c.relname AS table_name, nc.nspname AS table_schema,",
    "CASE WHEN nc.oid = pg_my_temp_schema() THEN 'LOCAL TEMPORARY'",
    "WHEN c.relkind IN ('r', 'p') THEN 'BASE TABLE' WHEN c.relkind = 'v' THEN 'VIEW'",
    "WHEN c.relkind = 'f' THEN 'FOREIGN' END AS table_type,",
    "d.description AS table_comment",
    "FROM pg_namespace nc",
    "JOIN pg_class c ON c.relnamespace = nc.oid",
    "LEFT JOIN pg_description d ON d.objoid = c.oid AND d.classoid = 'pg_catalog.pg_class'::regclass",
    "AND d.objsubid = 0",
    "WHERE current_database() = $1",
    "AND nc.nspname NOT IN ('pg_catalog', 'information_schema')",
    "AND c.relkind IN ('r', 'v', 'f', 'p')",
    "AND NOT pg_is_other_temp_schema(nc.oid)",
    "AND (pg_has_role(c.relowner, 'USAGE')",
    "OR has_table_privilege(c.oid, 'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER')",
    "OR has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE, REFERENCES'))",
    "ORDER BY nc.nspname, c.relname",
});

// Column comments joined in, as col_description would look each one up. A
// default is shown without its table's context unless its expression names a
// column (a generated column's): with the context the server opens every table
// that has a default, which at thousands of tables was most of this statement's
// time, and an expression with no column in it is written the same either way.
const std::string kSnapshotColumns = postgres_schema::lines({
    "SELECT",
    "n.nspname AS table_schema,",
    "pgc.relname AS table_name,",
    "a.attname AS column_name,",
    "format_type(a.atttypid, a.atttypmod) AS full_type,",
    "NOT a.attnotnull AS is_nullable,",
    "CASE WHEN strpos(ad.adbin::text, '{VAR ') = 0 THEN pg_get_expr(ad.adbin, 0)",
    "ELSE pg_get_expr(ad.adbin, ad.adrelid) END AS column_default,",
    "a.attnum AS ordinal_position,",
    "d.description AS column_comment",
    "FROM pg_attribute a",
    "JOIN pg_class pgc ON pgc.oid = a.attrelid",
    "JOIN pg_namespace n ON n.oid = pgc.relnamespace",
    "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum",
    "LEFT JOIN pg_description d ON d.objoid = a.attrelid AND d.classoid = 'pg_catalog.pg_class'::regclass",
    "AND d.objsubid = a.attnum",
    "WHERE current_database() = $1",
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema')",
    "AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f')",
    "AND a.attnum > 0 AND NOT a.attisdropped",
    "ORDER BY n.nspname, pgc.relname, a.attnum",
});

// The key columns of every table, from the catalogue itself: the same rows the
// information_schema join of table_constraints and key_column_usage gives (its
// relation kinds and privilege rules included), without its per-row cost, which
// at thousands of tables was most of the snapshot's time. Only a key's own
// columns are read and checked, not every column of its table.
const std::string kSnapshotConstraints = postgres_schema::lines({
    "SELECT",
    "n.nspname AS table_schema,",
    "c.relname AS table_name,",
    "a.attname AS column_name,",
    "CASE con.contype WHEN 'p' THEN 'PRIMARY KEY' WHEN 'f' THEN 'FOREIGN KEY' ELSE 'UNIQUE' END AS constraint_type",
    "FROM pg_constraint con",
    "JOIN pg_class c ON c.oid = con.conrelid",
    "JOIN pg_namespace n ON n.oid = c.relnamespace",
    "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = ANY (con.conkey)",
    "WHERE current_database() = $1",
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema')",
    "AND con.contype IN ('p', 'f', 'u')",
    "AND c.relkind IN ('r', 'p')",
    "AND NOT pg_is_other_temp_schema(n.oid)",
    "AND (pg_has_role(c.relowner, 'USAGE')",
    "OR has_table_privilege(c.oid, 'INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER')",
    "OR has_any_column_privilege(c.oid, 'INSERT, UPDATE, REFERENCES'))",
    "AND (pg_has_role(c.relowner, 'USAGE') OR has_column_privilege(c.oid, a.attnum, 'SELECT, INSERT, UPDATE, REFERENCES'))",
});

// Each key's columns in their order in the key, paired with the columns they
// reference, found by the attribute index and gathered per key in one pass: a
// subquery per key ran in one process only and cost enough for the server to
// compile the statement first. A key's name is unique on its table, so the
// grouping is one row per key in the order the rows are listed.
const std::string kSnapshotForeignKeys = postgres_schema::lines({
    "WITH k AS (",
    "SELECT c.oid, u.i, a.attname AS col, fa.attname AS ref",
    "FROM pg_constraint c",
    "CROSS JOIN LATERAL unnest(c.conkey, c.confkey) WITH ORDINALITY u(n, fn, i)",
    "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = u.n",
    "JOIN pg_attribute fa ON fa.attrelid = c.confrelid AND fa.attnum = u.fn",
    "WHERE c.contype = 'f')",
    "SELECT",
    "nl.nspname AS table_schema,",
    "cl.relname AS table_name,",
    "c.conname  AS constraint_name,",
    "cr.relname AS referenced_table,",
    "array_agg(k.col ORDER BY k.i) AS columns,",
    "array_agg(k.ref ORDER BY k.i) AS referenced_columns",
    "FROM pg_constraint c",
    "JOIN k ON k.oid = c.oid",
    "JOIN pg_class cl     ON cl.oid = c.conrelid",
    "JOIN pg_namespace nl ON nl.oid = cl.relnamespace",
    "JOIN pg_class cr     ON cr.oid = c.confrelid",
    "JOIN pg_namespace nr ON nr.oid = cr.relnamespace",
    "JOIN pg_database db  ON db.datname = $1",
    "WHERE c.contype = 'f'",
    "AND nl.nspname NOT IN ('pg_catalog', 'information_schema')",
    "GROUP BY nl.nspname, cl.relname, c.conname, cr.relname",
    "ORDER BY nl.nspname, cl.relname, c.conname",
});

const char* const kSnapshotViews =
    "SELECT table_name as view_name, table_schema as schema_name FROM information_schema.views WHERE table_catalog = "
    "$1 AND table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY table_schema, table_name";
const char* const kSnapshotFunctions =
    "SELECT routine_name as function_name, routine_schema as schema_name, data_type as return_type FROM "
    "information_schema.routines WHERE routine_catalog = $1 AND routine_type = 'FUNCTION' AND routine_schema NOT IN "
    "('pg_catalog', 'information_schema') ORDER BY routine_schema, routine_name";
const char* const kSnapshotProcedures =
    "SELECT routine_name as procedure_name, routine_schema as schema_name FROM information_schema.routines WHERE "
    "routine_catalog = $1 AND routine_type = 'PROCEDURE' AND routine_schema NOT IN ('pg_catalog', "
    "'information_schema') ORDER BY routine_schema, routine_name";

// The snapshot column of one row of the columns statements; `at` is the index of
// column_name.
domain::SnapshotColumn snapshot_column(const domain::RowView& row, std::size_t at) {
  using namespace postgres_schema;
  domain::SnapshotColumn column;
  column.name = required_text(row, at, "column_name");
  column.type = required_text(row, at + 1, "full_type");
  column.nullable = bool_at(row, at + 2).value_or(true);
  column.default_value = text_at(row, at + 3);
  if (auto pos = int_at(row, at + 4); pos && *pos >= INT16_MIN && *pos <= INT16_MAX) {
    column.position = static_cast<std::int32_t>(*pos);
  }
  column.comment = text_at(row, at + 5);
  return column;
}

// Joined with a NUL, which no name holds: joined with a dot, the table "a.b" of
// the schema "w" and the table "b" of the schema "w.a" were one key.
std::string table_key(std::string_view schema, std::string_view table) {
  std::string key;
  key.reserve(schema.size() + table.size() + 1);
  key.append(schema).push_back('\0');
  key.append(table);
  return key;
}

}  // namespace

postgres_schema::SnapshotStatements postgres_schema::snapshot_statements() {
  return {kSnapshotTables, kSnapshotColumns, kSnapshotConstraints, kSnapshotForeignKeys,
          kSnapshotViews,  kSnapshotFunctions, kSnapshotProcedures};
}

std::string postgres_schema::columns_statement(PostgresVariant variant) { return columns_sql(variant); }

std::vector<domain::ColumnInfo> PostgresProvider::get_columns(std::string_view container, std::string_view table) {
  refuse_other_database(table);
  auto [schema, name] = sql_helpers::split_schema_table(table);
  // Another database than the connected one has no rows here.
  const std::string database = container.empty() ? current_database().value_or("") : std::string(container);
  auto result = pool_read(columns_sql(variant_), postgres_schema::text_args({database, name, schema}),
                          ErrorCode::SCHEMA_010, "Failed to fetch columns: ", true);
  std::vector<domain::ColumnInfo> out;
  for (const auto row : result.rows) {
    domain::SnapshotColumn c = snapshot_column(row, 0);
    domain::ColumnInfo info;
    info.name = std::move(c.name);
    info.data_type = std::move(c.type);
    info.nullable = c.nullable;
    info.default_value = std::move(c.default_value);
    info.comment = std::move(c.comment);
    info.ordinal_position = c.position;
    info.is_primary_key = postgres_schema::bool_at(row, 6).value_or(false);
    info.is_foreign_key = postgres_schema::bool_at(row, 7).value_or(false);
    info.is_unique = postgres_schema::bool_at(row, 8).value_or(false);
    out.push_back(std::move(info));
  }
  return out;
}

namespace {

using CatalogueRead = std::variant<QueryResult, std::exception_ptr>;

// The snapshot's statements in the order their failures are reported: tables,
// columns, key columns and foreign keys, then the views, functions and
// procedures, whose failures only leave their own list out.
struct SnapshotStatement {
  const std::string& sql;
  ErrorCode code;
  std::string_view prefix;
  bool classify;
};
const std::vector<SnapshotStatement>& snapshot_reads() {
  static const std::string views = kSnapshotViews, functions = kSnapshotFunctions, procedures = kSnapshotProcedures;
  static const std::vector<SnapshotStatement> reads{
      {kSnapshotTables, ErrorCode::SCHEMA_009, "Failed to fetch tables: ", true},
      {kSnapshotColumns, ErrorCode::SCHEMA_010, "Failed to batch-fetch Postgres columns: ", true},
      {kSnapshotConstraints, ErrorCode::SCHEMA_010, "Failed to batch-fetch Postgres constraints: ", true},
      {kSnapshotForeignKeys, ErrorCode::SCHEMA_010, "Failed to batch-fetch Postgres foreign keys: ", true},
      {views, ErrorCode::SCHEMA_009, "", false},
      {functions, ErrorCode::SCHEMA_009, "", false},
      {procedures, ErrorCode::SCHEMA_009, "", false},
  };
  return reads;
}

void rethrow_failure(const CatalogueRead& read) {
  if (const auto* failure = std::get_if<std::exception_ptr>(&read)) std::rethrow_exception(*failure);
}

// A text cell as it stands in the row, without a copy; absent when NULL or of
// another kind.
std::optional<std::string_view> text_view_at(const domain::RowView& row, std::size_t i) {
  if (i >= row.size() || row[i].type() != domain::CellType::Text) return std::nullopt;
  return row[i].text();
}

bool present(const domain::RowView& row, std::size_t i) { return i < row.size() && !row[i].is_null(); }
std::size_t cell_bytes(const domain::RowView& row, std::size_t i) {
  return present(row, i) ? row[i].text().size() : 0;
}

// The holders below keep what they read in one text each, every piece of it
// behind its length: at thousands of tables, a record per row (or a string per
// cell) cost several times the text itself.
void put_count(std::string& text, std::uint32_t n) { text.append(reinterpret_cast<const char*>(&n), sizeof n); }
void put_piece(std::string& text, std::string_view piece) {
  put_count(text, static_cast<std::uint32_t>(piece.size()));
  text.append(piece);
}

// The count or piece at `at`, which moves past it.
std::uint32_t count_at(const std::string& text, std::size_t& at) {
  std::uint32_t n = 0;
  std::memcpy(&n, text.data() + at, sizeof n);
  at += sizeof n;
  return n;
}
std::string_view piece_at(const std::string& text, std::size_t& at) {
  const std::uint32_t size = count_at(text, at);
  std::string_view piece(text.data() + at, size);
  at += size;
  return piece;
}

// Which columns are in a primary key, a foreign key or a unique key, from the
// key columns statement's rows: each key column once, with its three flags,
// sorted once every row is in and found by halving.
class KeyFlags {
 public:
  KeyFlags() = default;
  explicit KeyFlags(const QueryResult& constraints) {
    for (const auto row : constraints.rows) add(row);
    finish();
  }

  /// One row of the key columns statement.
  void add(const domain::RowView& row) {
    auto type = text_view_at(row, 3);
    if (!type) return;
    std::uint8_t flag = 0;
    if (*type == "PRIMARY KEY") flag = kPrimary;
    else if (*type == "FOREIGN KEY") flag = kForeign;
    else if (*type == "UNIQUE") flag = kUnique;
    else return;
    const std::size_t at = names_.size();
    append_column_key(names_, text_view_at(row, 0).value_or(""), text_view_at(row, 1).value_or(""),
                      text_view_at(row, 2).value_or(""));
    entries_.push_back({at, static_cast<std::uint32_t>(names_.size() - at), flag});
  }

  /// After the last row: the entries sorted, a column in several keys once.
  void finish() {
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) { return name(a) < name(b); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (kept > 0 && name(entries_[kept - 1]) == name(entries_[i])) {
        entries_[kept - 1].flags |= entries_[i].flags;
      } else {
        entries_[kept++] = entries_[i];
      }
    }
    entries_.resize(kept);
  }

  /// Sets the column's key flags; `row` is its row of a columns statement.
  void mark(const domain::RowView& row, domain::SnapshotColumn& column) const {
    using namespace postgres_schema;
    mark(text_view_at(row, 0).value_or("public"), required_text(row, 1, "table_name"), column);
  }
  void mark(std::string_view schema, std::string_view table, domain::SnapshotColumn& column) const {
    const std::uint8_t flags = flags_of(schema, table, column.name);
    column.is_primary_key = (flags & kPrimary) != 0;
    column.is_foreign_key = (flags & kForeign) != 0;
    column.is_unique = (flags & (kUnique | kPrimary)) != 0;
  }
  /// The column's key flags as its text holds them.
  void append(std::string& out, std::string_view schema, std::string_view table, std::string_view column) const {
    const std::uint8_t flags = flags_of(schema, table, column);
    domain::append_snapshot_key_flags(out, (flags & kPrimary) != 0, (flags & kForeign) != 0,
                                      (flags & (kUnique | kPrimary)) != 0);
  }

 private:
  static constexpr std::uint8_t kPrimary = 1, kForeign = 2, kUnique = 4;
  struct Entry {
    std::size_t at;
    std::uint32_t size;
    std::uint8_t flags;
  };

  // Schema, table and column joined with NULs, which no name holds.
  static void append_column_key(std::string& out, std::string_view schema, std::string_view table,
                                std::string_view column) {
    out.append(schema).push_back('\0');
    out.append(table).push_back('\0');
    out.append(column);
  }
  std::string_view name(const Entry& e) const { return std::string_view(names_).substr(e.at, e.size); }

  std::uint8_t flags_of(std::string_view schema, std::string_view table, std::string_view column) const {
    std::string& key = lookup_;
    key.clear();
    append_column_key(key, schema, table, column);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key),
                               [&](const Entry& e, std::string_view k) { return name(e) < k; });
    return it != entries_.end() && name(*it) == key ? it->flags : 0;
  }

  std::string names_;
  std::vector<Entry> entries_;
  mutable std::string lookup_;  // one thread writes a snapshot
};

// The foreign keys of each table, from the foreign keys statement's rows: each
// key's table, name, referenced table and column lists as pieces of one text,
// found by its table once every row is in.
class ForeignKeys {
 public:
  ForeignKeys() = default;
  explicit ForeignKeys(const QueryResult& keys) {
    for (const auto row : keys.rows) add(row);
    finish();
  }

  /// One row of the foreign keys statement.
  void add(const domain::RowView& row) {
    using namespace postgres_schema;
    const std::size_t at = text_.size();
    put_piece(text_, table_key(text_view_at(row, 0).value_or("public"), text_view_at(row, 1).value_or("")));
    put_piece(text_, text_view_at(row, 2).value_or(""));
    put_piece(text_, text_view_at(row, 3).value_or(""));
    for (std::size_t i : {4, 5}) {
      const auto list = text_list_at(row, i).value_or(std::vector<std::string>{});
      put_count(text_, static_cast<std::uint32_t>(list.size()));
      for (const auto& name : list) put_piece(text_, name);
    }
    entries_.push_back({at, false});
    text_guess_ += 80 + cell_bytes(row, 2) + cell_bytes(row, 3) + 2 * (cell_bytes(row, 4) + cell_bytes(row, 5));
  }

  /// After the last row: the keys by their table, in the rows' order within it.
  void finish() {
    const auto before = [&](const Entry& a, const Entry& b) { return table_of(a) < table_of(b); };
    if (!std::is_sorted(entries_.begin(), entries_.end(), before)) {
      std::stable_sort(entries_.begin(), entries_.end(), before);
    }
  }

  /// The table's foreign keys, given once: a second call for it gets none.
  std::vector<domain::SnapshotForeignKey> take(std::string_view key) {
    std::vector<domain::SnapshotForeignKey> out;
    auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), key, Before{this});
    if (first == last || first->taken) return out;
    for (auto it = first; it != last; ++it) {
      it->taken = true;
      std::size_t at = it->at;
      piece_at(text_, at);  // its table
      domain::SnapshotForeignKey foreign_key;
      foreign_key.name = std::string(piece_at(text_, at));
      foreign_key.referenced_table = std::string(piece_at(text_, at));
      for (auto* list : {&foreign_key.columns, &foreign_key.referenced_columns}) {
        const std::uint32_t count = count_at(text_, at);
        list->reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) list->emplace_back(piece_at(text_, at));
      }
      out.push_back(std::move(foreign_key));
    }
    return out;
  }

  std::size_t text_guess() const { return text_guess_; }

 private:
  struct Entry {
    std::size_t at;
    bool taken;
  };
  std::string_view table_of(const Entry& e) const {
    std::size_t at = e.at;
    return piece_at(text_, at);
  }
  struct Before {
    const ForeignKeys* keys;
    bool operator()(const Entry& e, std::string_view k) const { return keys->table_of(e) < k; }
    bool operator()(std::string_view k, const Entry& e) const { return k < keys->table_of(e); }
  };

  std::string text_;
  std::vector<Entry> entries_;
  std::size_t text_guess_ = 0;
};

// A table of one row of the tables statement, without its columns.
domain::SnapshotTable table_of_row(const domain::RowView& row) {
  using namespace postgres_schema;
  domain::SnapshotTable table;
  table.name = required_text(row, 0, "table_name");
  table.schema = text_at(row, 1);
  const std::string type = required_text(row, 2, "table_type");
  table.type = type.find("VIEW") != std::string::npos ? "view" : "table";
  table.comment = text_at(row, 3);
  return table;
}

// The tables statement's rows, in their order, as pieces of one text; a row that
// could not be read keeps its error, for the writer to fail where the table is
// written.
class TableRows {
 public:
  /// One row of the tables statement.
  void add(const domain::RowView& row) {
    guess_ += 70 + cell_bytes(row, 0) + cell_bytes(row, 1) + cell_bytes(row, 3);
    try {
      const domain::SnapshotTable table = table_of_row(row);
      text_.push_back(static_cast<char>((table.schema ? kSchema : 0) | (table.comment ? kComment : 0) |
                                        (table.type == "view" ? kView : 0)));
      put_piece(text_, table.name);
      if (table.schema) put_piece(text_, *table.schema);
      if (table.comment) put_piece(text_, *table.comment);
    } catch (const AppError&) {
      text_.push_back(static_cast<char>(kFailed));
      put_count(text_, static_cast<std::uint32_t>(failures_.size()));
      failures_.push_back(std::current_exception());
    }
  }

  /// Each table in the rows' order, or the error of its row.
  template <class F>
  void each(F&& write) const {
    for (std::size_t at = 0; at < text_.size();) {
      const auto flags = static_cast<std::uint8_t>(text_[at++]);
      if (flags & kFailed) {
        std::rethrow_exception(failures_[count_at(text_, at)]);
      }
      domain::SnapshotTable table;
      table.name = std::string(piece_at(text_, at));
      if (flags & kSchema) table.schema = std::string(piece_at(text_, at));
      table.type = flags & kView ? "view" : "table";
      if (flags & kComment) table.comment = std::string(piece_at(text_, at));
      write(std::move(table));
    }
  }

  /// About the bytes of the tables' own members in the answer.
  std::size_t text_guess() const { return guess_; }

 private:
  static constexpr std::uint8_t kSchema = 1, kComment = 2, kView = 4, kFailed = 8;
  std::string text_;
  std::vector<std::exception_ptr> failures_;
  std::size_t guess_ = 0;
};

// The snapshot's tables, one table row at a time: the key flags and foreign keys
// read into their holders, and each table's column rows by their place in their
// result, so a table's records are built only when it is written.
class SnapshotTables {
 public:
  SnapshotTables(const QueryResult& columns, const QueryResult& constraints, const QueryResult& keys)
      : columns_(columns), flags_(constraints), keys_(keys) {
    using namespace postgres_schema;
    std::uint32_t at = 0;
    for (const auto row : columns.rows) {
      const std::string schema = text_at(row, 0).value_or("public");
      const std::string table = required_text(row, 1, "table_name");
      // Read here, not when the table is written: a bad row fails the snapshot
      // whether or not a table row names its table.
      required_text(row, 2, "column_name");
      required_text(row, 3, "full_type");
      column_rows_[table_key(schema, table)].push_back(at++);
    }
  }

  /// The table of one row of the tables statement. Its columns and keys are given
  /// once: a second row naming the same table gets none.
  domain::SnapshotTable take(const domain::RowView& row) {
    domain::SnapshotTable table = table_of_row(row);
    const std::string key = table_key(table.schema.value_or("public"), table.name);
    if (auto it = column_rows_.find(key); it != column_rows_.end()) {
      for (const std::uint32_t at : it->second) {
        const auto column_row = columns_.rows[at];
        domain::SnapshotColumn column = snapshot_column(column_row, 2);
        flags_.mark(column_row, column);
        table.columns.push_back(std::move(column));
      }
      column_rows_.erase(it);
    }
    table.foreign_keys = keys_.take(key);
    return table;
  }

 private:
  const QueryResult& columns_;
  KeyFlags flags_;
  ForeignKeys keys_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> column_rows_;
};

// Each table's columns as the text of its "columns" list, written as the columns
// statement's rows arrive, so that those rows are never held. The rows come in
// table order, so each table's items are one stretch of one text. They come
// beside the key columns statement's, so each column's key flags are put in when
// its table is written: the text keeps where they go and the column's name. A
// table with a column whose text is not UTF-8 keeps its records instead, for the
// tree's writer to fail where the table is written, as always; a table whose
// rows did not come together has several stretches, written in their order.
class ColumnTexts {
 public:
  ColumnTexts() { support::json::reserve_answer_space(text_); }

  /// One row of the columns statement.
  void add(const domain::RowView& row) {
    using namespace postgres_schema;
    const std::string_view schema = text_view_at(row, 0).value_or("public");
    const std::string table = required_text(row, 1, "table_name");
    domain::SnapshotColumn column = snapshot_column(row, 2);
    if (stretches_.empty() || schema != last_schema_ || table != last_table_) {
      const std::size_t key_at = keys_.size();
      keys_ += table_key(schema, table);
      stretches_.push_back({key_at, static_cast<std::uint32_t>(keys_.size() - key_at), text_.size(), text_.size(),
                            flags_at_.size(), 0, names_.size()});
      last_schema_ = schema;
      last_table_ = table;
    }
    Stretch& stretch = stretches_.back();
    if (stretch.records < 0) {
      const std::size_t start = text_.size();
      if (stretch.count > 0) text_ += ',';
      std::size_t at = 0;
      if (domain::append_snapshot_column_text(text_, column, &at)) {
        flags_at_.push_back(at);
        names_.append(column.name).push_back('\0');
        ++stretch.count;
        stretch.text_end = text_.size();
        return;
      }
      text_.resize(start);
      keep_records(stretch);
    }
    records_[static_cast<std::size_t>(stretch.records)].push_back(std::move(column));
  }

  /// After the last row: the stretches by their table, in the rows' order within it.
  void finish() {
    order_.resize(stretches_.size());
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    const auto before = [&](std::uint32_t a, std::uint32_t b) { return key_of(a) < key_of(b); };
    if (!std::is_sorted(order_.begin(), order_.end(), before)) std::stable_sort(order_.begin(), order_.end(), before);
  }

  /// Writes the table's columns: given once, a second call for it gets none.
  /// `table` names it; `items` is the text written into.
  void write(domain::SnapshotTable& table, const KeyFlags& flags, std::string& items, std::string& out) {
    const std::string key = table_key(table.schema.value_or("public"), table.name);
    auto [first, last] = std::equal_range(order_.begin(), order_.end(), std::string_view(key), Before{this});
    if (first != last && stretches_[*first].taken) first = last;
    bool as_records = false;
    for (auto it = first; it != last; ++it) {
      stretches_[*it].taken = true;
      as_records = as_records || stretches_[*it].records >= 0;
    }
    const std::string_view schema = table.schema ? std::string_view(*table.schema) : std::string_view("public");
    if (as_records) {
      for (auto it = first; it != last; ++it) {
        Stretch& stretch = stretches_[*it];
        keep_records(stretch);
        for (auto& column : records_[static_cast<std::size_t>(stretch.records)]) {
          flags.mark(schema, table.name, column);
          table.columns.push_back(std::move(column));
        }
      }
      domain::append_snapshot_table_text(out, table);
      return;
    }
    items.clear();
    for (auto it = first; it != last; ++it) {
      if (it != first && stretches_[*it].count > 0 && !items.empty()) items += ',';
      append_items(stretches_[*it], flags, schema, table.name, items);
    }
    domain::append_snapshot_table_text(out, table, items);
  }

  /// About the bytes of every table's columns text with its key flags.
  std::size_t text_guess() const { return text_.size() + 64 * flags_at_.size(); }

 private:
  struct Stretch {
    std::size_t key_at;
    std::uint32_t key_size;
    std::size_t text_begin, text_end;  ///< its items in the shared text
    std::size_t first, count;          ///< its columns in flags_at_
    std::size_t names_begin;           ///< its first column's name in names_
    std::int32_t records = -1;         ///< its columns in records_, once kept as records
    bool taken = false;
  };
  struct Before {
    const ColumnTexts* texts;
    bool operator()(std::uint32_t i, std::string_view k) const { return texts->key_of(i) < k; }
    bool operator()(std::string_view k, std::uint32_t i) const { return k < texts->key_of(i); }
  };
  std::string_view key_of(std::uint32_t i) const {
    return std::string_view(keys_).substr(stretches_[i].key_at, stretches_[i].key_size);
  }

  // The items of `stretch` with their key flags.
  void append_items(const Stretch& stretch, const KeyFlags& flags, std::string_view schema, std::string_view table,
                    std::string& out) const {
    out.reserve(out.size() + stretch.text_end - stretch.text_begin + stretch.count * 64);
    std::size_t from = stretch.text_begin, name = stretch.names_begin;
    for (std::size_t i = stretch.first; i < stretch.first + stretch.count; ++i) {
      const std::size_t end = names_.find('\0', name);
      out.append(text_, from, flags_at_[i] - from);
      flags.append(out, schema, table, std::string_view(names_).substr(name, end - name));
      from = flags_at_[i];
      name = end + 1;
    }
    out.append(text_, from, stretch.text_end - from);
  }

  // The columns already written are read back from their own text.
  void keep_records(Stretch& stretch) {
    if (stretch.records >= 0) return;
    stretch.records = static_cast<std::int32_t>(records_.size());
    auto& records = records_.emplace_back();
    if (stretch.count == 0) return;
    std::string list = "[";
    list.append(text_, stretch.text_begin, stretch.text_end - stretch.text_begin);
    list += ']';
    for (const auto& item : JsonValue::parse(list)) records.push_back(column_of(item));
    stretch.count = 0;
  }

  static domain::SnapshotColumn column_of(const JsonValue& item) {
    domain::SnapshotColumn column;
    column.name = item.at("name").get<std::string>();
    column.type = item.at("type").get<std::string>();
    column.nullable = item.at("nullable").get<bool>();
    if (item.contains("defaultValue")) column.default_value = item["defaultValue"].get<std::string>();
    if (item.contains("comment")) column.comment = item["comment"].get<std::string>();
    if (item.contains("position")) column.position = item["position"].get<std::int32_t>();
    return column;
  }

  std::string text_, names_, keys_;
  std::vector<std::size_t> flags_at_;
  std::vector<Stretch> stretches_;  // in the rows' order
  std::vector<std::uint32_t> order_;  // stretches_ by table
  std::vector<std::vector<domain::SnapshotColumn>> records_;
  std::string last_schema_, last_table_;
};

domain::DatabaseSchema tables_of(const QueryResult& tables, const QueryResult& columns,
                                 const QueryResult& constraints, const QueryResult& keys) {
  SnapshotTables each(columns, constraints, keys);
  domain::SchemaSnapshot snapshot;
  for (const auto row : tables.rows) snapshot.tables.push_back(each.take(row));
  domain::DatabaseSchema schema;
  JsonValue whole = domain::snapshot_to_json(snapshot);
  schema.value = std::move(whole["tables"]);
  return schema;
}

// The views, functions and procedures of a snapshot and its time stamp; each list
// is left out when its own statement failed or a row of it has no name.
domain::SchemaSnapshot objects_of(std::string_view database, const std::vector<CatalogueRead>& reads) {
  using namespace postgres_schema;
  domain::SchemaSnapshot snapshot;
  snapshot.database_name = std::string(database);
  if (const auto* views = std::get_if<QueryResult>(&reads[4])) {
    std::vector<domain::SnapshotTable> list;
    bool readable = true;
    for (const auto row : views->rows) {
      auto name = text_at(row, 0);
      if (!name) {
        readable = false;
        break;
      }
      domain::SnapshotTable view;
      view.name = *name;
      view.schema = text_at(row, 1);
      view.type = "view";
      list.push_back(std::move(view));
    }
    if (readable) snapshot.views = std::move(list);
  }
  if (const auto* functions = std::get_if<QueryResult>(&reads[5])) {
    std::vector<domain::SnapshotFunction> list;
    bool readable = true;
    for (const auto row : functions->rows) {
      auto name = text_at(row, 0);
      if (!name) {
        readable = false;
        break;
      }
      list.push_back({*name, text_at(row, 1), std::nullopt, text_at(row, 2), std::nullopt});
    }
    if (readable) snapshot.functions = std::move(list);
  }
  if (const auto* procedures = std::get_if<QueryResult>(&reads[6])) {
    std::vector<domain::SnapshotProcedure> list;
    bool readable = true;
    for (const auto row : procedures->rows) {
      auto name = text_at(row, 0);
      if (!name) {
        readable = false;
        break;
      }
      list.push_back({*name, text_at(row, 1), std::nullopt, std::nullopt});
    }
    if (readable) snapshot.procedures = std::move(list);
  }
  std::string stamp = domain::rfc3339_utc(std::chrono::system_clock::now());
  if (!stamp.empty() && stamp.back() == 'Z') stamp.replace(stamp.size() - 1, 1, "+00:00");
  snapshot.last_updated = std::move(stamp);
  return snapshot;
}

}  // namespace

// Each statement on its own pooled session and all at once, as many at a time as
// the pool lends: the catalogue's time is then about the longest statement's,
// not the sum of them all.
std::vector<CatalogueRead> PostgresProvider::read_snapshot(std::string_view database, std::size_t count) {
  PoolHandle handle = pool_handle();
  current_database();
  const auto args = postgres_schema::text_args({database});
  const auto& statements = snapshot_reads();
  const std::size_t at_once = std::max<std::size_t>(1, handle.pool->options().max_size);
  std::vector<CatalogueRead> out;
  out.reserve(count);
  for (std::size_t first = 0; first < count; first += at_once) {
    const std::size_t last = std::min(count, first + at_once);
    std::vector<runtime::JoinHandle<QueryResult>> running;
    std::exception_ptr refused;
    for (std::size_t i = first; i < last && !refused; ++i) {
      const SnapshotStatement& statement = statements[i];
      try {
        running.push_back(runtime_.spawn_blocking([this, &handle, &args, &statement] {
          return read_on_pool(handle, statement.sql, [&] { return args; }, statement.code, statement.prefix,
                              statement.classify);
        }));
      } catch (...) {
        refused = std::current_exception();
      }
    }
    // Every started read is waited for: each holds references into this frame.
    for (auto& read : running) {
      try {
        out.emplace_back(read.get());
      } catch (const AppError&) {
        out.emplace_back(std::current_exception());
      } catch (const std::exception& e) {
        out.emplace_back(std::make_exception_ptr(
            AppError(ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what()))));
      }
    }
    while (out.size() < last) out.emplace_back(refused);
  }
  return out;
}

domain::DatabaseSchema PostgresProvider::get_database_schema(std::string_view database) {
  auto reads = read_snapshot(database, 4);
  for (const auto& read : reads) rethrow_failure(read);
  return tables_of(std::get<QueryResult>(reads[0]), std::get<QueryResult>(reads[1]), std::get<QueryResult>(reads[2]),
                   std::get<QueryResult>(reads[3]));
}

domain::SchemaObjects PostgresProvider::get_schema_objects(std::string_view database) {
  auto reads = read_snapshot(database, snapshot_reads().size());
  for (std::size_t i = 0; i < 4; ++i) rethrow_failure(reads[i]);
  domain::DatabaseSchema tables = tables_of(std::get<QueryResult>(reads[0]), std::get<QueryResult>(reads[1]),
                                            std::get<QueryResult>(reads[2]), std::get<QueryResult>(reads[3]));
  JsonValue value = domain::snapshot_to_json(objects_of(database, reads));
  value["tables"] = std::move(tables.value);
  return domain::SchemaObjects{std::move(value)};
}

// Each statement's rows go to its sink as they arrive, each statement on its own
// pooled session and as many at a time as the pool lends, the first listed
// started first. Every started stream is waited for: each holds references into
// this frame.
std::vector<std::exception_ptr> PostgresProvider::stream_snapshot(std::string_view database,
                                                                  const std::vector<SnapshotSink>& sinks) {
  PoolHandle handle = pool_handle();
  current_database();
  const auto args = postgres_schema::text_args({database});
  const auto& statements = snapshot_reads();
  const std::size_t at_once = std::max<std::size_t>(1, handle.pool->options().max_size);
  std::vector<std::exception_ptr> failures(sinks.size());
  std::vector<std::optional<runtime::JoinHandle<void>>> running(sinks.size());
  std::size_t oldest = 0;
  const auto wait = [&](std::size_t i) {
    if (!running[i]) return;
    try {
      running[i]->get();
    } catch (const std::exception& e) {
      failures[i] = std::make_exception_ptr(
          AppError(ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what())));
    }
    running[i].reset();
  };
  std::exception_ptr refused;
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    if (refused) {
      failures[i] = refused;
      continue;
    }
    if (i - oldest >= at_once) wait(oldest++);
    const SnapshotStatement& statement = statements[sinks[i].first];
    try {
      running[i].emplace(runtime_.spawn_blocking([this, &handle, &args, &statement, &sinks, &failures, i] {
        try {
          stream_on_pool(handle, statement.sql, args, statement.code, statement.prefix, statement.classify,
                         sinks[i].second);
        } catch (const AppError&) {
          failures[i] = std::current_exception();
        }
      }));
    } catch (...) {
      refused = failures[i] = std::current_exception();
    }
  }
  while (oldest < sinks.size()) wait(oldest++);
  return failures;
}

// The tables go into the text one at a time. Every statement is read row by row
// into what the text needs of it: the columns into each table's columns text,
// the key columns into their flags, the foreign keys and the tables into pieces
// of one text each. No statement's rows are held, only these and the answer.
void PostgresProvider::append_schema_objects_text(std::string_view database, std::string& out) {
  ColumnTexts columns;
  TableRows tables;
  KeyFlags flags;
  ForeignKeys keys;
  std::array<QueryResult, 3> objects;  // views, functions, procedures
  std::exception_ptr decode_failure;
  const auto to = [](QueryResult& result) { return [&result](const domain::RowView& row) { result.rows.append_row(row); }; };
  // The columns, the longest list, first.
  const std::vector<SnapshotSink> sinks{
      {1,
       [&](const domain::RowView& row) {
         if (decode_failure) return;
         try {
           columns.add(row);
         } catch (const AppError&) {
           decode_failure = std::current_exception();
         }
       }},
      {0, [&](const domain::RowView& row) { tables.add(row); }},
      {2, [&](const domain::RowView& row) { flags.add(row); }},
      {3, [&](const domain::RowView& row) { keys.add(row); }},
      {4, to(objects[0])},
      {5, to(objects[1])},
      {6, to(objects[2])},
  };
  const auto failures = stream_snapshot(database, sinks);
  // Failures in the statements' order: tables, columns, key columns, foreign keys;
  // then a row that could not be read.
  for (std::size_t i : {1, 0, 2, 3}) {
    if (failures[i]) std::rethrow_exception(failures[i]);
  }
  if (decode_failure) std::rethrow_exception(decode_failure);
  columns.finish();
  flags.finish();
  keys.finish();
  // The reads' threads keep what they freed (libpq's rows and buffers) in their
  // own heaps: given back before the answer's text is written beside them.
  lib::allocator::give_back();
  std::vector<CatalogueRead> reads(snapshot_reads().size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (failures[4 + i]) {
      reads[4 + i] = failures[4 + i];
    } else {
      reads[4 + i] = std::move(objects[i]);
    }
  }
  const domain::SchemaSnapshot rest = objects_of(database, reads);
  // The answer is reserved once at about its length, so that it never stands
  // twice while it grows.
  std::size_t guess = columns.text_guess() + keys.text_guess() + tables.text_guess() + 256;
  for (std::size_t i = 4; i < reads.size(); ++i) {
    if (const auto* read = std::get_if<QueryResult>(&reads[i])) guess += read->rows.text_bytes() + 60 * read->rows.size();
  }
  reads.clear();
  out.reserve(out.size() + guess);
  std::string items;  // one table's columns with their key flags
  domain::append_snapshot_text(out, rest, [&](support::json::ArrayText& list) {
    tables.each([&](domain::SnapshotTable table) {
      table.foreign_keys = keys.take(table_key(table.schema.value_or("public"), table.name));
      columns.write(table, flags, items, list.item());
    });
  });
}

}  // namespace quorvelin::providers::postgres
