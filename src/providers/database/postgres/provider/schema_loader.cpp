// Column descriptors and primary keys of PostgresProvider for row editing and typed
// binding. They run on the provider's connection source: the pinned connection
// while a transaction is open (so uncommitted columns are seen), else the pool. A
// catalogue read refused for lack of privilege answers "not determinable".
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <unordered_map>

#include "providers/database/postgres/provider/pg_types.h"
#include "providers/database/postgres/provider/provider_run.h"
#include "providers/database/postgres/provider/schema_rows.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::postgres {

using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;
using postgres_query::Arguments;

namespace postgres_schema_loader {
namespace {

using postgres_schema::lines;

// The statements built on this share one parameter order: $1 database, $2 table, $3 schema.
// pg_class holds at most one relation per name and schema, so rel has one row or none. A database
// other than the session's own leaves rel empty.
constexpr std::string_view kRelation[] = {
    "WITH rel AS (",
    "SELECT c.oid AS class_oid",
    "FROM pg_class c",
    "JOIN pg_namespace n ON n.oid = c.relnamespace",
    // No database named: the session's own.
    "WHERE ($1 = '' OR current_database() = $1)",
    "AND c.relname = $2",
    "AND n.nspname = $3",
    ")",
};

std::string with_relation(std::initializer_list<std::string_view> rest) {
  std::string out;
  for (auto line : kRelation) out += std::string(line) + "\n";
  return out + lines(rest);
}

struct WellKnown {
  Oid oid;
  const char* name;
  domain::ParamKind kind;
};

// Built-in types keep these oids on every server, so they can be fixed here. A type missing from
// the table still loads: descriptor_of binds it as String, and a domain over it becomes Degraded.
constexpr WellKnown kWellKnown[] = {
    {16, "bool", domain::ParamKind::Bool},          {21, "int2", domain::ParamKind::Int32},
    {23, "int4", domain::ParamKind::Int32},         {20, "int8", domain::ParamKind::Int64},
    {700, "float4", domain::ParamKind::Float32},    {701, "float8", domain::ParamKind::Float64},
    {1700, "numeric", domain::ParamKind::Decimal},  {25, "text", domain::ParamKind::String},
    {1043, "varchar", domain::ParamKind::String},   {1042, "bpchar", domain::ParamKind::String},
    {19, "name", domain::ParamKind::String},        {17, "bytea", domain::ParamKind::Bytes},
    {2950, "uuid", domain::ParamKind::Uuid},        {1114, "timestamp", domain::ParamKind::Datetime},
    {1184, "timestamptz", domain::ParamKind::Datetime}, {1082, "date", domain::ParamKind::Date},
    {1083, "time", domain::ParamKind::Time},
};

// The pointer leads into the static table and stays valid; nullptr means the oid is not listed.
const WellKnown* well_known(Oid oid) {
  for (const auto& w : kWellKnown) {
    if (w.oid == oid) return &w;
  }
  return nullptr;
}

// An oid cell comes as an integer or, where results are read as text, as digits.
std::optional<std::uint32_t> oid_at(const domain::RowView& row, std::size_t i) {
  auto v = postgres_schema::int_at(row, i);
  if (!v) {
    if (auto text = postgres_schema::text_at(row, i)) {
      std::uint32_t parsed = 0;
      // The whole text must be digits that fit 32 bits: "1043" gives 1043, while "16x" stops early
      // and "4294967296" overflows, and both end as nullopt.
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
      if (ec == std::errc() && end == text->data() + text->size()) return parsed;
    }
    return std::nullopt;
  }
  // Checked before the cast, which would otherwise wrap: -1 would turn into 4294967295, a
  // valid-looking oid.
  if (!v || *v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// oid[] in the binary array form: one dimension, no NULLs.
std::string oid_array(const std::vector<Oid>& oids) {
  // Most significant byte first, as PostgreSQL's binary formats require: 1043 is 0x413 and is
  // written as 00 00 04 13.
  auto put32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  std::string out;
  // The header is five 32-bit values: dimensions, NULL flag, element type, element count and lower
  // bound. Two oids make 20 header bytes plus 2 * 8, 36 in all.
  put32(out, 1);
  put32(out, 0);
  put32(out, pg_types::kOid);
  put32(out, static_cast<std::uint32_t>(oids.size()));
  put32(out, 1);
  for (Oid oid : oids) {
    // Each element is preceded by its own length in bytes.
    put32(out, 4);
    put32(out, oid);
  }
  return out;
}

}  // namespace

// The LEFT JOINs keep one row with a NULL name for a relation that has no primary key. Zero rows
// therefore means the relation itself was not found, and catalogue_lookup relies on that
// difference. Names come in table column order, not in the order the key declares them.
std::string primary_key_sql(PostgresVariant variant) {
  // attishidden exists only in CockroachDB's pg_attribute; naming it on PostgreSQL would fail the
  // statement, so a constant fills the same position.
  const char* hidden = variant == PostgresVariant::CockroachDB ? "SELECT a.attname AS name, a.attishidden AS hidden"
                                                               : "SELECT a.attname AS name, false AS hidden";
  return with_relation({hidden, "FROM rel", "LEFT JOIN pg_constraint con",
                        "ON con.conrelid = rel.class_oid AND con.contype = 'p'", "LEFT JOIN pg_attribute a",
                        "ON a.attrelid = rel.class_oid AND a.attnum = ANY(con.conkey) AND NOT a.attisdropped",
                        "ORDER BY a.attnum"});
}

std::string descriptor_sql(PostgresVariant variant) {
  // A generated column, or an identity column the server fills itself, refuses
  // every written value. Only PostgreSQL's own catalogue says which they are.
  const char* written_by_server = variant == PostgresVariant::PostgreSQL
                                      ? "(a.attgenerated <> '' OR a.attidentity = 'a') AS server_written"
                                      : "false AS server_written";
  // descriptor_of reads these columns by position, from 0 for name to 7 for server_written and 8
  // for base_type, so a change of order here must be made there too. written_by_server carries no
  // trailing comma, which is why the next piece starts with one. The attnum filter drops system
  // columns such as ctid.
  return with_relation({
      "SELECT",
      "a.attname        AS name,",
      "a.atttypid       AS oid,",
      "a.atttypmod      AS type_mod,",
      "NOT a.attnotnull AS nullable,",
      "t.typname        AS type_name,",
      "t.typtype        AS type_type,",
      "t.typbasetype    AS base_oid,",
      written_by_server,
      ", CASE WHEN t.typtype = 'd' THEN pg_catalog.format_type(t.typbasetype, t.typtypmod) END AS base_type",
      "FROM pg_attribute a",
      "JOIN rel          ON a.attrelid = rel.class_oid",
      "JOIN pg_type t    ON a.atttypid = t.oid",
      "WHERE a.attnum > 0",
      "AND NOT a.attisdropped",
      "ORDER BY a.attnum",
  });
}

// enumsortorder is the order in which the type ranks its labels. The caller appends rows as they
// arrive, so this ordering is what the finished descriptor shows.
const char* const kEnumLabels =
    "SELECT enumtypid, enumlabel\nFROM pg_enum\nWHERE enumtypid = ANY($1)\nORDER BY enumtypid, enumsortorder";

// Turns one row of descriptor_sql into a descriptor. A NULL or unreadable cell takes a fallback
// instead of failing the load, so one odd column does not hide the others. labels is keyed by enum
// type oid and may lack an entry.
domain::ColumnDescriptor descriptor_of(const domain::RowView& row,
                                       const std::unordered_map<Oid, std::vector<std::string>>& labels,
                                       std::chrono::system_clock::time_point loaded_at) {
  using postgres_schema::bool_at;
  using postgres_schema::int_at;
  using postgres_schema::text_at;
  domain::ColumnDescriptor d;
  d.name = text_at(row, 0).value_or("");
  d.type_oid = oid_at(row, 1).value_or(0);
  // A modifier outside the 32-bit range leaves the field at its default. The catalogue's -1,
  // meaning no modifier, is inside the range and is stored as it is.
  if (auto mod = int_at(row, 2); mod && *mod >= INT32_MIN && *mod <= INT32_MAX) {
    d.type_modifier = static_cast<std::int32_t>(*mod);
  }
  d.nullable = bool_at(row, 3).value_or(true);
  const std::string type_name = text_at(row, 4).value_or("");
  const std::string type_type = text_at(row, 5).value_or("");
  const WellKnown* known = well_known(d.type_oid);
  // The catalogue's name wins, then the built-in table's, then a made-up one: an unlisted oid
  // 16400 without a name becomes "oid_16400".
  d.type_name = !type_name.empty() ? type_name : known ? std::string(known->name) : fmt::format("oid_{}", d.type_oid);
  domain::TypeStructure structure = domain::TypeStructure::Base;
  // Base also covers "b", an empty cell and each letter not tested here.
  if (type_type == "c") structure = domain::TypeStructure::Composite;
  else if (type_type == "d") structure = domain::TypeStructure::Domain;
  else if (type_type == "e") structure = domain::TypeStructure::Enum;
  else if (type_type == "p") structure = domain::TypeStructure::Pseudo;
  else if (type_type == "r") structure = domain::TypeStructure::Range;
  d.type_structure = structure;
  if (structure == domain::TypeStructure::Domain) {
    // Zero is the catalogue's mark for no base type; it is left unset so that the lookup below
    // falls back to the column's own oid.
    if (auto base = oid_at(row, 6); base && *base != 0) d.base_type_oid = *base;
    d.base_type_name = text_at(row, 8);
  }
  if (structure == domain::TypeStructure::Enum) {
    if (auto it = labels.find(d.type_oid); it != labels.end()) d.enum_labels = it->second;
  }
  // A domain is bound as the type beneath it: a domain over int4 has base oid 23, which gives
  // Int32. Only one level is followed, so a domain over another domain finds no entry and binds as
  // String.
  const Oid kind_oid = d.base_type_oid.value_or(d.type_oid);
  const WellKnown* kind = well_known(kind_oid);
  d.param_kind = kind ? kind->kind : domain::ParamKind::String;
  switch (structure) {
    case domain::TypeStructure::Enum: d.editability = domain::Editability::Native; break;
    // The server's text of any base type reads back as the same value.
    case domain::TypeStructure::Base: d.editability = domain::Editability::Native; break;
    case domain::TypeStructure::Domain:
      // For example, a domain over jsonb is Degraded because jsonb is not in kWellKnown, whereas a
      // plain jsonb column is Native.
      d.editability = kind ? domain::Editability::Native : domain::Editability::Degraded;
      break;
    case domain::TypeStructure::Composite:
    case domain::TypeStructure::Range: d.editability = domain::Editability::Degraded; break;
    case domain::TypeStructure::Pseudo: d.editability = domain::Editability::ReadOnly; break;
  }
  // Must stay after the switch: it overrides whatever the type alone would allow.
  if (bool_at(row, 7).value_or(false)) d.editability = domain::Editability::ReadOnly;
  d.loaded_at = loaded_at;
  return d;
}

}  // namespace postgres_schema_loader

// Runs one catalogue statement and hands PgError and pool errors back as a SourceFailure value, so
// each caller decides what a failure means. Other exceptions pass through.
PostgresProvider::SourceAnswer PostgresProvider::source_read(std::string_view sql, const Arguments& args) {
  return blocking([&]() -> SourceAnswer {
    {
      // Held for the whole read on the pinned connection, and released before the pool is tried.
      std::scoped_lock slot(transaction_->mutex);
      if (transaction_->connection) {
        try {
          // A failure here is the answer; the statement is not tried again on the pool, which
          // could not see the transaction's changes.
          return fetch_all(*transaction_->connection, *transaction_->type_names, sql, args);
        } catch (const PgError& e) {
          return SourceFailure{e.failure(), e.what()};
        }
      }
    }
    std::optional<PoolHandle> handle;
    {
      // The handle is copied so that state_mutex_ is not held while a connection is acquired and
      // the statement runs.
      std::scoped_lock lock(state_mutex_);
      handle = pool_;
    }
    if (!handle) return SourceFailure{{DriverFailure::Kind::Other, std::nullopt}, "connection pool is closed"};
    PgPool::Lease lease;
    try {
      lease = handle->pool->acquire();
      return fetch_all(*lease, *handle->type_names, sql, args);
    } catch (const ClientPoolError& e) {
      return SourceFailure{pool_failure(e), e.what()};
    } catch (const PgError& e) {
      // acquire may itself throw PgError, and then the lease is still empty; hence the test before
      // is_bad.
      if (lease && lease->is_bad()) lease.mark_close_on_release();
      return SourceFailure{e.failure(), e.what()};
    }
  });
}

// Has three outcomes: rows, nullopt when the server refuses for lack of privilege (SQLSTATE
// 42501), or an exception. Rows that are returned are never empty, since an empty answer is
// reported as a missing relation.
std::optional<QueryResult> PostgresProvider::catalogue_lookup(std::string_view sql, std::string_view label,
                                                              std::string_view database, std::string_view table) {
  refuse_other_database(table);
  auto [schema, name] = sql_helpers::split_schema_table(table);
  // The split gives schema first, but the statements expect the table as $2 and the schema as $3.
  auto answer = source_read(sql, postgres_schema::text_args({database, name, schema}));
  if (auto* failure = std::get_if<SourceFailure>(&answer)) {
    if (failure->failure.sqlstate == "42501") return std::nullopt;
    throw driver_error(ErrorCode::QUERY_001, fmt::format("{} failed for table {}: ", label, table), failure->failure,
                       failure->text, true);
  }
  auto& rows = std::get<QueryResult>(answer);
  if (rows.rows.empty()) {
    throw AppError(ErrorCode::RES_001, fmt::format("{}: no relation {} in database {}", label, table, database));
  }
  return std::move(rows);
}

// An empty list of names means the relation has no key usable for editing; it is a different
// answer from not_permitted, where the key is unknown.
domain::PrimaryKeyLookup PostgresProvider::get_primary_key(std::string_view container, std::string_view table) {
  auto rows =
      catalogue_lookup(postgres_schema_loader::primary_key_sql(variant_), "primary-key lookup", container, table);
  if (!rows) return domain::PrimaryKeyLookup::not_permitted();
  std::vector<std::string> names;
  bool hidden = false;
  for (const auto row : rows->rows) {
    auto name = postgres_schema::text_at(row, 0);
    // This is the row the LEFT JOIN keeps for a relation without a primary key.
    if (!name) continue;
    hidden = hidden || postgres_schema::bool_at(row, 1).value_or(false);
    names.push_back(std::move(*name));
  }
  // A hidden key is CockroachDB's own row identifier: no key the user can edit by.
  if (hidden) names.clear();
  return domain::PrimaryKeyLookup::found(std::move(names));
}

domain::ColumnMetadataLookup PostgresProvider::get_column_metadata(std::string_view container,
                                                                   std::string_view table) {
  auto rows = catalogue_lookup(postgres_schema_loader::descriptor_sql(variant_), "column descriptor load", container, table);
  if (!rows) return domain::ColumnMetadataLookup::not_permitted();
  std::vector<Oid> enums;
  for (const auto row : rows->rows) {
    // Two columns of the same enum add its oid twice, which is harmless: ANY($1) still returns
    // each label once. An unreadable oid becomes 0, which matches no type.
    if (postgres_schema::text_at(row, 5) == "e") enums.push_back(postgres_schema_loader::oid_at(row, 1).value_or(0));
  }
  std::unordered_map<Oid, std::vector<std::string>> labels;
  if (!enums.empty()) {
    Arguments args{PgParam{1028, postgres_schema_loader::oid_array(enums)}};
    auto answer = source_read(postgres_schema_loader::kEnumLabels, args);
    // A failed label read is not raised: the descriptors are still returned, with enum_labels left
    // unfilled.
    if (auto* found = std::get_if<QueryResult>(&answer)) {
      for (const auto row : found->rows) {
        labels[postgres_schema_loader::oid_at(row, 0).value_or(0)].push_back(
            postgres_schema::text_at(row, 1).value_or(""));
      }
    }
  }
  // Taken once, so all descriptors of one load carry the same time.
  const auto now = std::chrono::system_clock::now();
  std::vector<domain::ColumnDescriptor> out;
  for (const auto row : rows->rows) out.push_back(postgres_schema_loader::descriptor_of(row, labels, now));
  return domain::ColumnMetadataLookup::found(std::move(out));
}

}  // namespace quorvelin::providers::postgres
