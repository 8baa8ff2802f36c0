// Table structure, table DDL, routine DDL and table properties of PostgresProvider.
// The structure's lookups run at once, each on its own pool connection (never the
// transaction's), so they see committed catalogue state only; the first failure
// cancels the others and ends the call. Statement forms follow the server version
// the connection reports, since older servers lack attgenerated (12) and
// indnullsnotdistinct (15).
#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "domain/database/table_structure.h"
#include "providers/database/postgres/provider/pg_types.h"
#include "providers/database/postgres/provider/provider_run.h"
#include "providers/database/postgres/provider/schema_rows.h"
#include "providers/database/postgres/provider/structure_text.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::postgres {

using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;
using postgres_query::Arguments;

namespace postgres_helpers {

using postgres_schema::lines;

// Builds the column lookup that structure_column reads by position, so the select list and that
// reader must change together. Both forms share positions 0 to 9, name to collation. The Redshift
// form goes straight on to its four key and index flags at 10 to 13, while the other form puts
// seven sequence fields at 10 to 16 and the flags at 17 to 20. $1 is the schema and $2 the
// relation name.
std::string structure_columns_sql(PostgresVariant variant, int server_version) {
  if (variant == PostgresVariant::Redshift) {
    // Redshift gets constants where the other form reads the catalogue: no generated columns, no
    // identity, no collation and is_indexed fixed at false. They hold the positions the reader
    // expects, so dropping one would shift each field after it.
    return lines({
        "SELECT",
        "a.attname AS column_name,",
        "format_type(a.atttypid, a.atttypmod) AS full_type,",
        "NOT a.attnotnull AS is_nullable,",
        "pg_get_expr(ad.adbin, ad.adrelid) AS column_default,",
        "false AS is_generated,",
        "'' AS generated_kind,",
        "'' AS \"identity\",",
        "a.attnum AS ordinal_position,",
        "col_description(pgc.oid, a.attnum) AS column_comment,",
        "CAST(NULL AS VARCHAR) AS collation_name,",
        "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'p' AND a.attnum = "
        "ANY(con.conkey)) AS is_primary_key,",
        "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'u' AND a.attnum = "
        "ANY(con.conkey)) AS is_unique,",
        "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'f' AND a.attnum = "
        "ANY(con.conkey)) AS is_foreign_key,",
        "false AS is_indexed",
        "FROM pg_attribute a",
        "JOIN pg_class pgc ON pgc.oid = a.attrelid",
        "JOIN pg_namespace pgn ON pgn.oid = pgc.relnamespace",
        "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum",
        "WHERE pgn.nspname = $1 AND pgc.relname = $2",
        "AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f')",
        "AND a.attnum > 0 AND NOT a.attisdropped",
        "ORDER BY a.attnum",
    });
  }
  // Version 0 means the caller could not learn the version, and it is treated like a new server.
  // With 110000 the constants stand in for attgenerated; with 0 or 120000 the real column is read.
  const bool generated = server_version == 0 || server_version >= 120000;
  // Each LATERAL subquery ends in LIMIT 1 and joins ON true, so a column in several constraints or
  // indexes still yields one row, and COALESCE turns a missing match into false. The flags mean
  // membership: both columns of a two-column unique constraint report is_unique. The sequence join
  // compares quoted names on both sides because pg_get_serial_sequence returns its result quoted
  // where needed; its table argument is parsed as an identifier, hence quote_ident, but its column
  // argument is taken literally.
  return lines({
      "SELECT",
      "a.attname AS column_name,",
      "format_type(a.atttypid, a.atttypmod) AS full_type,",
      "NOT a.attnotnull AS is_nullable,",
      "pg_get_expr(ad.adbin, ad.adrelid) AS column_default,",
      generated ? "a.attgenerated <> '' AS is_generated," : "false AS is_generated,",
      generated ? "a.attgenerated::text AS generated_kind," : "''::text AS generated_kind,",
      "a.attidentity::text AS identity,",
      "a.attnum AS ordinal_position,",
      "col_description(pgc.oid, a.attnum) AS column_comment,",
      "coll.collname AS collation_name,",
      "seq.start_value AS seq_start,",
      "seq.increment_by AS seq_increment,",
      "seq.min_value AS seq_min,",
      "seq.max_value AS seq_max,",
      "seq.cache_size AS seq_cache,",
      "seq.cycle AS seq_cycle,",
      "seq.data_type AS seq_data_type,",
      "COALESCE(pk.is_pk, false) AS is_primary_key,",
      "COALESCE(uq.is_unique, false) AS is_unique,",
      "COALESCE(fk.is_fk, false) AS is_foreign_key,",
      "COALESCE(ix.is_indexed, false) AS is_indexed",
      "FROM pg_attribute a",
      "JOIN pg_class pgc ON pgc.oid = a.attrelid",
      "JOIN pg_namespace pgn ON pgn.oid = pgc.relnamespace",
      "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum",
      "LEFT JOIN pg_collation coll ON coll.oid = a.attcollation AND coll.collname <> 'default'",
      "LEFT JOIN LATERAL (",
      "SELECT s.start_value, s.increment_by, s.min_value, s.max_value, s.cache_size, s.cycle, s.data_type::text AS "
      "data_type",
      "FROM pg_sequences s",
      "JOIN pg_get_serial_sequence(quote_ident(pgn.nspname) || '.' || quote_ident(pgc.relname), a.attname) AS "
      "owned(seqname) ON true",
      "WHERE a.attidentity <> ''",
      "AND owned.seqname = quote_ident(s.schemaname) || '.' || quote_ident(s.sequencename)",
      "LIMIT 1",
      ") seq ON true",
      "LEFT JOIN LATERAL (SELECT true AS is_pk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = "
      "'p' AND a.attnum = ANY(con.conkey) LIMIT 1) pk ON true",
      "LEFT JOIN LATERAL (SELECT true AS is_unique FROM pg_constraint con WHERE con.conrelid = pgc.oid AND "
      "con.contype = 'u' AND a.attnum = ANY(con.conkey) LIMIT 1) uq ON true",
      "LEFT JOIN LATERAL (SELECT true AS is_fk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = "
      "'f' AND a.attnum = ANY(con.conkey) LIMIT 1) fk ON true",
      "LEFT JOIN LATERAL (SELECT true AS is_indexed FROM pg_index pi WHERE pi.indrelid = pgc.oid AND a.attnum = "
      "ANY(pi.indkey) LIMIT 1) ix ON true",
      "WHERE pgn.nspname = $1 AND pgc.relname = $2",
      "AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f')",
      "AND a.attnum > 0 AND NOT a.attisdropped",
      "ORDER BY a.attnum",
  });
}

// Builds the index lookup, one row per index, read by position in structure_index. Key texts come
// from pg_get_indexdef per column, so expression keys appear as well as plain columns. indkey
// subscripts start at 0 while pg_get_indexdef counts columns from 1 and takes 0 to mean the whole
// statement, hence k + 1: a two-column index has k = 0, 1 and asks for columns 1 and 2.
std::string structure_indexes_sql(int server_version) {
  // From 15 on, an index is plainly inlineable when it has no INCLUDE columns (key count equals
  // total count) and does not treat nulls as equal. Below 15 the second test is left out, as
  // naming the absent column would make the whole query fail. Unknown version 0 takes the newer
  // form.
  const bool nulls_not_distinct = server_version == 0 || server_version >= 150000;
  return lines({
      "SELECT ic.relname AS index_name, am.amname AS index_type, ix.indisunique AS is_unique, ix.indisprimary AS "
      "is_primary, ic.reltuples::bigint AS cardinality,",
      "pg_get_expr(ix.indpred, ix.indrelid) AS condition,",
      "pg_get_indexdef(ix.indexrelid, 0, false) AS index_def,",
      nulls_not_distinct ? "(ix.indnkeyatts = ix.indnatts AND NOT ix.indnullsnotdistinct) AS plainly_inlineable,"
                         : "(ix.indnkeyatts = ix.indnatts) AS plainly_inlineable,",
      "ARRAY(SELECT pg_get_indexdef(ix.indexrelid, k + 1, false) FROM generate_subscripts(ix.indkey, 1) AS k ORDER BY "
      "k) AS column_names",
      "FROM pg_index ix JOIN pg_class tc ON tc.oid = ix.indrelid JOIN pg_class ic ON ic.oid = ix.indexrelid",
      "JOIN pg_namespace n ON n.oid = tc.relnamespace JOIN pg_am am ON am.oid = ic.relam",
      "WHERE n.nspname = $1 AND tc.relname = $2 ORDER BY ic.relname",
  });
}

// Builds the foreign key lookup, one row per constraint, read by position in
// structure_foreign_key. Outside Redshift, WITH ORDINALITY keeps both column arrays in the
// constraint's own order, so the first entry of columns refers to the first of referenced_columns.
// Without the ORDER BY on ord, a composite key could pair the wrong columns.
std::string structure_foreign_keys_sql(PostgresVariant variant) {
  // Two select items in one string, on_delete then on_update, which land at positions 5 and 6 of
  // the row. The catalogue's one-letter codes become SQL keywords, for instance 'c' to CASCADE and
  // 'n' to SET NULL, and an unlisted code falls back to NO ACTION. The trailing comma is needed
  // because the definition column follows.
  constexpr std::string_view kActions =
      "CASE con.confdeltype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN "
      "'SET NULL' WHEN 'd' THEN 'SET DEFAULT' ELSE 'NO ACTION' END AS on_delete,\n"
      "CASE con.confupdtype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN "
      "'SET NULL' WHEN 'd' THEN 'SET DEFAULT' ELSE 'NO ACTION' END AS on_update,";
  // Picks the array form for Redshift, which joins on ANY(conkey) instead of using unnest WITH
  // ORDINALITY.
  const bool plain = variant == PostgresVariant::Redshift;
  return lines({
      "SELECT con.conname AS constraint_name,",
      plain ? "ARRAY(SELECT a.attname FROM pg_attribute a WHERE a.attrelid = con.conrelid AND a.attnum = "
              "ANY(con.conkey)) AS columns,"
            : "ARRAY(SELECT a.attname FROM unnest(con.conkey) WITH ORDINALITY AS ck(attnum, ord) JOIN pg_attribute a "
              "ON a.attrelid = con.conrelid AND a.attnum = ck.attnum ORDER BY ck.ord) AS columns,",
      "ref_cl.relname AS referenced_table,",
      "ref_ns.nspname AS referenced_schema,",
      plain ? "ARRAY(SELECT a.attname FROM pg_attribute a WHERE a.attrelid = con.confrelid AND a.attnum = "
              "ANY(con.confkey)) AS referenced_columns,"
            : "ARRAY(SELECT a.attname FROM unnest(con.confkey) WITH ORDINALITY AS fk(attnum, ord) JOIN pg_attribute a "
              "ON a.attrelid = con.confrelid AND a.attnum = fk.attnum ORDER BY fk.ord) AS referenced_columns,",
      kActions,
      "pg_get_constraintdef(con.oid) AS definition",
      "FROM pg_constraint con JOIN pg_class cl ON cl.oid = con.conrelid JOIN pg_namespace n ON n.oid = "
      "cl.relnamespace",
      "LEFT JOIN pg_class ref_cl ON ref_cl.oid = con.confrelid",
      "LEFT JOIN pg_namespace ref_ns ON ref_ns.oid = ref_cl.relnamespace",
      "WHERE con.contype = 'f' AND n.nspname = $1 AND cl.relname = $2 ORDER BY con.conname",
  });
}

// Trigger lookup, the same text for each server version, so it is built once on first use and
// handed out by reference. Timing and events are decoded from the bits of tgtype: 21 is 16 + 4 +
// 1, so bits 2 and 64 are clear, giving AFTER, while 4 and 16 are set, giving INSERT and UPDATE
// joined by ' OR '. Internal triggers, such as those behind foreign keys, are left out, and any
// tgenabled value but 'D' counts as enabled.
const std::string& structure_triggers_sql() {
  static const std::string sql = lines({
      "SELECT t.tgname AS trigger_name, pg_get_triggerdef(t.oid) AS definition, t.tgenabled != 'D' AS enabled, "
      "em.text AS event,",
      "CASE WHEN t.tgtype::int & 2 = 2 THEN 'BEFORE' WHEN t.tgtype::int & 64 = 64 THEN 'INSTEAD OF' ELSE 'AFTER' END "
      "AS timing",
      "FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace",
      "CROSS JOIN LATERAL (",
      "SELECT string_agg(evt, ' OR ') AS text FROM unnest(ARRAY[",
      "CASE WHEN t.tgtype::int & 4 = 4 THEN 'INSERT' END, CASE WHEN t.tgtype::int & 8 = 8 THEN 'DELETE' END,",
      "CASE WHEN t.tgtype::int & 16 = 16 THEN 'UPDATE' END, CASE WHEN t.tgtype::int & 32 = 32 THEN 'TRUNCATE' END",
      "]) AS evt WHERE evt IS NOT NULL",
      ") em",
      "WHERE NOT t.tgisinternal AND n.nspname = $1 AND c.relname = $2 ORDER BY t.tgname",
  });
  return sql;
}

// Check constraint lookup, also built once. The expression is the full pg_get_constraintdef text,
// so it includes the CHECK keyword. Columns follow the order in conkey, and a check that names no
// column gives an empty array.
const std::string& structure_checks_sql() {
  static const std::string sql = lines({
      "SELECT con.conname AS constraint_name, pg_get_constraintdef(con.oid) AS expression,",
      "ARRAY(SELECT a.attname FROM unnest(con.conkey) WITH ORDINALITY AS ck(attnum, ord) JOIN pg_attribute a ON "
      "a.attrelid = con.conrelid AND a.attnum = ck.attnum ORDER BY ck.ord) AS columns",
      "FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = "
      "c.relnamespace",
      "WHERE con.contype = 'c' AND n.nspname = $1 AND c.relname = $2 ORDER BY con.conname",
  });
  return sql;
}

// Builds the owner, tablespace, comment and size lookup read by properties_of. Its parameters run
// the other way round from the structure lookups: $1 is the relation name and $2 the schema.
// Swapping them raises no error, it just finds no row. The LEFT JOINs keep the row when the owner
// is not found or the relation sits in the default tablespace, where reltablespace is 0 and the
// name comes back null.
std::string table_properties_sql(PostgresVariant variant) {
  // Redshift resolves the owner through pg_user, the others through pg_roles. Size is a separate
  // choice: each variant but PostgreSQL gets a typed null, so the column count stays the same.
  const bool redshift = variant == PostgresVariant::Redshift;
  return lines({
      "SELECT",
      redshift ? "u.usename AS owner," : "r.rolname AS owner,",
      "t.spcname AS tablespace,",
      "obj_description(c.oid) AS comment,",
      "c.reltuples::bigint AS row_count,",
      variant == PostgresVariant::PostgreSQL ? "pg_total_relation_size(c.oid) AS data_size"
                                             : "NULL::bigint AS data_size",
      "FROM pg_class c",
      "JOIN pg_namespace n ON n.oid = c.relnamespace",
      redshift ? "LEFT JOIN pg_user u ON u.usesysid = c.relowner" : "LEFT JOIN pg_roles r ON r.oid = c.relowner",
      "LEFT JOIN pg_tablespace t ON t.oid = c.reltablespace",
      "WHERE c.relname = $1 AND n.nspname = $2",
  });
}

// Renders the sequence options that differ from PostgreSQL's defaults, or nullopt when they all
// match, so a plain identity column carries no option list. An integer sequence with start 100,
// increment 1, min 1, max 2147483647 and cache 1 gives "( START WITH 100 )"; with start 1 it gives
// nullopt.
std::optional<std::string> identity_options(const SequenceFacts& s) {
  // The default bounds depend on the sequence's type. Any type name other than smallint or integer
  // keeps the 64-bit range, which is right for bigint.
  std::int64_t type_min = std::numeric_limits<std::int64_t>::min();
  std::int64_t type_max = std::numeric_limits<std::int64_t>::max();
  if (s.data_type == "smallint") {
    type_min = -32768;
    type_max = 32767;
  } else if (s.data_type == "integer") {
    type_min = -2147483648LL;
    type_max = 2147483647;
  }
  // A descending sequence has mirrored defaults: it starts at its maximum, which is -1, and runs
  // down to the type's minimum. For smallint with increment -1, start -1, min -32768, max -1 and
  // cache 1, only the increment differs, giving "( INCREMENT BY -1 )". Judged by the ascending
  // rules, start, min and max would be mistaken for custom settings.
  const bool descending = s.increment < 0;
  std::vector<std::string> parts;
  // Start is compared with the sequence's actual bound, not the type's default one, since the
  // server derives a missing start from MINVALUE or MAXVALUE. A sequence with min 10 and start 10
  // therefore needs MINVALUE 10 alone.
  if (s.start != (descending ? s.max : s.min)) parts.push_back(fmt::format("START WITH {}", s.start));
  if (s.increment != 1) parts.push_back(fmt::format("INCREMENT BY {}", s.increment));
  if (s.min != (descending ? type_min : 1)) parts.push_back(fmt::format("MINVALUE {}", s.min));
  if (s.max != (descending ? -1 : type_max)) parts.push_back(fmt::format("MAXVALUE {}", s.max));
  if (s.cache != 1) parts.push_back(fmt::format("CACHE {}", s.cache));
  if (s.cycle) parts.push_back("CYCLE");
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : " ") + p;
  return "( " + joined + " )";
}

}  // namespace postgres_helpers

namespace {

using postgres_schema::bool_at;
using postgres_schema::int_at;
using postgres_schema::text_at;
using postgres_schema::text_list_at;

// Turns one row of structure_columns_sql into a column. The sequences flag must match the form of
// the query that ran: true for the form with the seven sequence fields, false for Redshift. A
// wrong flag would read the key flags from the wrong positions.
domain::StructureColumn structure_column(const domain::RowView& row, bool sequences) {
  domain::StructureColumn c;
  c.name = text_at(row, 0).value_or("");
  c.data_type = text_at(row, 1).value_or("");
  c.nullable = bool_at(row, 2).value_or(true);
  auto expression = text_at(row, 3);
  c.is_generated = bool_at(row, 4).value_or(false);
  // The catalogue keeps default and generation expressions in the same place, so is_generated
  // decides which field receives the text. Filing a generation expression as a default would
  // change the column's meaning in rebuilt DDL. A kind other than 's' or 'v' leaves generated_kind
  // unset.
  if (c.is_generated) {
    c.generation_expression = expression;
    auto kind = text_at(row, 5);
    if (kind == "s") c.generated_kind = "STORED";
    else if (kind == "v") c.generated_kind = "VIRTUAL";
  } else {
    c.default_value = expression;
  }
  auto identity = text_at(row, 6);
  // A null or any text other than 'a' or 'd' means the column is not an identity, and its
  // generation mode stays unset.
  c.is_identity = identity == "a" || identity == "d";
  if (c.is_identity) c.identity_generation = identity == "a" ? "ALWAYS" : "BY DEFAULT";
  auto position = int_at(row, 7);
  // attnum is a 16-bit number in the catalogue, so a value outside that range, or a missing one,
  // becomes 0, which no listed column has since the query asks for attnum > 0.
  c.ordinal_position = position && *position >= INT16_MIN && *position <= INT16_MAX ? static_cast<std::int32_t>(*position) : 0;
  c.comment = text_at(row, 8);
  c.collation = text_at(row, 9);
  // Position of the first key flag when the row carries no sequence fields; it moves to 17 below
  // when it does.
  std::size_t flags = 10;
  if (sequences) {
    if (c.is_identity) {
      auto start = int_at(row, 10), increment = int_at(row, 11), min = int_at(row, 12), max = int_at(row, 13),
           cache = int_at(row, 14);
      auto cycle = bool_at(row, 15);
      auto type = text_at(row, 16);
      // Options are rendered only from a complete set. If the sequence join found nothing, these
      // fields are null and identity_options stays unset, instead of mixing real values with
      // guessed ones. An unset value therefore covers both "all defaults" and "not known".
      if (start && increment && min && max && cache && cycle && type) {
        c.identity_options =
            postgres_helpers::identity_options({*start, *increment, *min, *max, *cache, *cycle, *type});
      }
    }
    // Applies to each row of the longer form, identity or not, because the seven fields are
    // present even when they are null.
    flags = 17;
  }
  c.is_primary_key = bool_at(row, flags).value_or(false);
  c.is_unique = bool_at(row, flags + 1).value_or(false);
  c.is_foreign_key = bool_at(row, flags + 2).value_or(false);
  c.is_indexed = bool_at(row, flags + 3).value_or(false);
  return c;
}

// Turns one row of structure_indexes_sql into an index, with a fallback for each null that has a
// plain reading: btree for the type, false for the flags and an empty list for the columns.
// Condition and definition stay optional, so a null condition means the index is not partial.
domain::StructureIndex structure_index(const domain::RowView& row) {
  domain::StructureIndex i;
  i.name = text_at(row, 0).value_or("");
  i.index_type = text_at(row, 1).value_or("btree");
  i.is_unique = bool_at(row, 2).value_or(false);
  i.is_primary = bool_at(row, 3).value_or(false);
  // The planner's estimate can be -1 for an index with no statistics yet. It is raised to 0 so
  // callers do not see a negative count; a null leaves the cardinality unset.
  if (auto n = int_at(row, 4)) i.cardinality = std::max<std::int64_t>(0, *n);
  i.condition = text_at(row, 5);
  i.definition = text_at(row, 6);
  i.plainly_inlineable = bool_at(row, 7).value_or(true);
  i.columns = text_list_at(row, 8).value_or(std::vector<std::string>{});
  return i;
}

// Turns one row of structure_foreign_keys_sql into a foreign key. The LEFT JOINs in the query can
// leave the referenced names null: the table then becomes an empty string, while the schema stays
// unset.
domain::StructureForeignKey structure_foreign_key(const domain::RowView& row) {
  domain::StructureForeignKey k;
  k.name = text_at(row, 0).value_or("");
  k.columns = text_list_at(row, 1).value_or(std::vector<std::string>{});
  k.referenced_table = text_at(row, 2).value_or("");
  k.referenced_schema = text_at(row, 3);
  k.referenced_columns = text_list_at(row, 4).value_or(std::vector<std::string>{});
  k.on_delete = text_at(row, 5).value_or("NO ACTION");
  k.on_update = text_at(row, 6).value_or("NO ACTION");
  k.definition = text_at(row, 7);
  return k;
}

// Turns one row of structure_triggers_sql into a trigger. The event text may name several events,
// as in "INSERT OR UPDATE", because the query yields one row per trigger and not one per event.
domain::StructureTrigger structure_trigger(const domain::RowView& row) {
  domain::StructureTrigger t;
  t.name = text_at(row, 0).value_or("");
  t.definition = text_at(row, 1).value_or("");
  t.enabled = bool_at(row, 2).value_or(true);
  t.event = text_at(row, 3).value_or("");
  t.timing = text_at(row, 4).value_or("");
  return t;
}

domain::StructureCheckConstraint structure_check(const domain::RowView& row) {
  domain::StructureCheckConstraint c;
  c.name = text_at(row, 0).value_or("");
  c.expression = text_at(row, 1).value_or("");
  c.columns = text_list_at(row, 2).value_or(std::vector<std::string>{});
  return c;
}

// Reads the single row of table_properties_sql; schema and name together identify one relation, so
// the first row is enough. No row gives nullopt, which get_table_properties passes on as "no such
// relation". A negative row estimate becomes 0, while a null size stays unset so it can be told
// apart from an empty table.
std::optional<domain::StructureTableProperties> properties_of(const QueryResult& result) {
  if (result.rows.empty()) return std::nullopt;
  const auto row = result.rows[0];
  domain::StructureTableProperties p;
  p.owner = text_at(row, 0);
  p.tablespace = text_at(row, 1);
  p.comment = text_at(row, 2);
  if (auto n = int_at(row, 3)) p.row_count = std::max<std::int64_t>(0, *n);
  p.data_size = int_at(row, 4);
  return p;
}

// One structure read in flight: its lookups' cancel handles, so the first failure
// can stop the others.
struct LookupGroup {
  // Guards running, which the lookup tasks fill while fail() may be walking it.
  std::mutex mutex;
  std::vector<std::shared_ptr<CancelHandle>> running;
  // Atomic because tasks test it without holding the mutex. Once true it stays true for the life
  // of the group.
  std::atomic<bool> failed{false};

  void fail() {
    // The exchange lets one caller through, so the cancels are sent once however many lookups
    // fail. The flag is set before the lock is taken, and a task registers its handle under the
    // lock before testing the flag. A handle added too late for the loop below therefore belongs
    // to a task that will see the flag and stop by itself.
    if (failed.exchange(true)) return;
    std::scoped_lock lock(mutex);
    for (auto& handle : running) handle->send();
  }
};

}  // namespace

// Finds what kind of relation the name denotes, on a connection the caller already holds, and its
// definition if it is a view. No row returns a default RelationKind rather than an error, which
// lets callers choose: read_structure marks it not editable, get_table_ddl throws. A server error
// becomes an AppError with its own message, which the lookup task passes on unchanged.
postgres_helpers::RelationKind PostgresProvider::relation_kind_on(PgConnection& conn, TypeNameCache& names,
                                                                  const std::string& schema,
                                                                  const std::string& name) {
  QueryResult result;
  try {
    result = fetch_all(conn, names, postgres_helpers::kRelationKind, postgres_schema::text_args({schema, name}));
  } catch (const PgError& e) {
    throw driver_error(ErrorCode::QUERY_001, "Failed to fetch relation kind: ", e.failure(), e.what(), true);
  }
  postgres_helpers::RelationKind kind;
  if (result.rows.empty()) return kind;
  kind.found = true;
  kind.kind = text_at(result.rows[0], 0).value_or("r");
  kind.view_definition = text_at(result.rows[0], 1);
  return kind;
}

// Gathers all parts of a table's structure for get_table_structure and get_table_ddl. It learns
// the server version, starts one task per wanted lookup, waits for them all, then either throws
// one error or assembles the rows. A name that matches nothing is not an error here: it gives
// empty lists and a kind that is not found.
PostgresProvider::StructureRead PostgresProvider::read_structure(std::string_view table) {
  refuse_other_database(table);
  PoolHandle handle = pool_handle();
  auto [schema, name] = sql_helpers::split_schema_table(table);
  const Arguments by_schema = postgres_schema::text_args({schema, name});
  const Arguments by_name = postgres_schema::text_args({name, schema});

  // The server version, known to libpq from the start-up, picks the statement forms.
  int version = 0;
  // A failure here is swallowed and version stays 0, which selects the newer statement forms. The
  // lookups take their own connections, so a server that cannot be reached is reported by them
  // with a proper message. The lease ends with this block, so it does not hold a pool slot while
  // the lookups wait for theirs.
  blocking([&] {
    try {
      auto lease = handle.pool->acquire();
      version = PQserverVersion(lease->raw());
    } catch (const ClientPoolError&) {
    } catch (const PgError&) {
    }
  });

  // One query with its arguments and error prefix, plus the slot for its result. Each task writes
  // to its own entry alone, so the results need no lock, and they are read after the tasks have
  // been joined.
  struct Lookup {
    Lookup(std::string text, const Arguments* arguments, const char* failure_prefix, bool wanted = true)
        : sql(std::move(text)), args(arguments), prefix(failure_prefix), run(wanted) {}
    std::string sql;
    const Arguments* args;
    const char* prefix;  // nullptr: relation kind, with its own errors
    bool run;
    std::optional<QueryResult> rows;
    std::optional<postgres_helpers::RelationKind> kind;
  };
  // Redshift skips the index and check constraint lookups, and triggers are read on PostgreSQL
  // alone. A skipped lookup leaves rows unset, which ends as an empty list in the structure.
  const bool redshift = variant_ == PostgresVariant::Redshift;
  // The assembly below picks entries by number, 0 for columns to 6 for the relation kind, so this
  // order must match it. Properties use by_name because that statement takes the name first. The
  // last entry has a null prefix, which sends it to relation_kind_on, where its sql and args are
  // not read.
  Lookup lookups[] = {
      {postgres_helpers::structure_columns_sql(variant_, version), &by_schema, "Failed to fetch structure columns: "},
      {postgres_helpers::structure_indexes_sql(version), &by_schema, "Failed to fetch structure indexes: ", !redshift},
      {postgres_helpers::structure_foreign_keys_sql(variant_), &by_schema, "Failed to fetch foreign keys: "},
      {postgres_helpers::structure_triggers_sql(), &by_schema, "Failed to fetch triggers: ",
       variant_ == PostgresVariant::PostgreSQL},
      {postgres_helpers::structure_checks_sql(), &by_schema, "Failed to fetch check constraints: ", !redshift},
      {postgres_helpers::table_properties_sql(variant_), &by_name, "Failed to get table properties: "},
      {"", nullptr, nullptr},
  };

  // Shared ownership, since each task keeps a copy. The other captures are references to locals of
  // this call, which is why the tasks must all finish before it returns or throws.
  auto group = std::make_shared<LookupGroup>();
  std::vector<runtime::JoinHandle<std::optional<AppError>>> tasks;
  for (auto& lookup : lookups) {
    if (!lookup.run) continue;
    tasks.push_back(runtime_.spawn_blocking([this, &lookup, &handle, &schema, &name, group]() -> std::optional<AppError> {
      // A task that starts after another has failed returns before taking a connection. Its empty
      // outcome is not a success; the error comes from the task that failed.
      if (group->failed) return std::nullopt;
      // Declared outside the try so the handlers can still reach the lease. If acquire() threw, it
      // is empty, which is what their test checks.
      PgPool::Lease lease;
      std::shared_ptr<CancelHandle> cancel;
      try {
        lease = handle.pool->acquire();
        cancel = lease->cancel_handle();
        {
          std::scoped_lock lock(group->mutex);
          group->running.push_back(cancel);
        }
        // Second test, after registering: a failure between the first test and the registration
        // may have missed this handle. It may also have signalled it already, so the connection is
        // closed on release; otherwise a late cancel could stop the next user's query.
        if (group->failed) {
          lease.mark_close_on_release();
          return std::nullopt;
        }
        if (lookup.prefix == nullptr) {
          lookup.kind = relation_kind_on(*lease, *handle.type_names, schema, name);
        } else {
          lookup.rows = fetch_all(*lease, *handle.type_names, lookup.sql, *lookup.args);
        }
        return std::nullopt;
      } catch (const ClientPoolError& e) {
        // Unlike the handlers below, this one keeps its own message even when another lookup
        // failed first, so it can be the error that is reported.
        group->fail();
        return driver_error(ErrorCode::QUERY_001, lookup.prefix ? lookup.prefix : "Failed to fetch relation kind: ",
                            pool_failure(e), e.what(), true);
      } catch (const PgError& e) {
        // A lookup stopped by another's failure, or failed itself, is closed
        // rather than pooled again: the cancel signal may still be on its way.
        if (lease) lease.mark_close_on_release();
        // Must be read before fail(), which sets the flag; in the other order each error would
        // look like a consequence of another and the real cause would be lost. Errors that come
        // after the flag are reported as "cancelled", the marker the selection below looks for.
        const bool first = !group->failed.load();
        group->fail();
        if (!first) return AppError(ErrorCode::QUERY_001, "cancelled");
        return driver_error(ErrorCode::QUERY_001, lookup.prefix ? lookup.prefix : "Failed to fetch relation kind: ",
                            e.failure(), e.what(), true);
      } catch (const AppError& e) {
        // Errors from relation_kind_on arrive here with their message already built, so they are
        // returned without a second prefix.
        if (lease) lease.mark_close_on_release();
        const bool first = !group->failed.load();
        group->fail();
        if (!first) return AppError(ErrorCode::QUERY_001, "cancelled");
        return e;
      }
    }));
  }
  std::optional<AppError> first;
  // All outcomes are collected before anything is thrown. Leaving at the first error would destroy
  // lookups, handle and the names while other tasks still refer to them.
  std::vector<std::optional<AppError>> outcomes;
  for (auto& task : tasks) {
    try {
      outcomes.push_back(task.get());
    } catch (const std::exception& e) {
      // An exception the task did not handle itself surfaces in get(). It is stored as an outcome
      // so the loop goes on to wait for the remaining tasks.
      outcomes.push_back(AppError(ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what())));
    }
  }
  // The first failure in lookup order among those that failed on their own.
  for (auto& outcome : outcomes) {
    // The marker is matched by its text, so it must stay the same as in the handlers above. If
    // lookup 0 was cancelled because lookup 2 failed, the foreign key error is the one thrown.
    if (outcome && outcome->message() != "cancelled") {
      first = outcome;
      break;
    }
  }
  // Outcomes that hold nothing but "cancelled" are still a failure, and are thrown instead of
  // returning a partly filled structure.
  if (!first) {
    for (auto& outcome : outcomes) {
      if (outcome) {
        first = outcome;
        break;
      }
    }
  }
  if (first) throw *first;

  StructureRead read;
  read.schema = schema;
  read.name = name;
  auto& s = read.structure;
  // Repeats the choice made in structure_columns_sql, so each row is read with the layout it was
  // built with.
  const bool sequences = !redshift;
  if (lookups[0].rows) {
    for (const auto row : lookups[0].rows->rows) s.columns.push_back(structure_column(row, sequences));
  }
  if (lookups[1].rows) {
    for (const auto row : lookups[1].rows->rows) s.indexes.push_back(structure_index(row));
  }
  if (lookups[2].rows) {
    for (const auto row : lookups[2].rows->rows) s.foreign_keys.push_back(structure_foreign_key(row));
  }
  if (lookups[3].rows) {
    for (const auto row : lookups[3].rows->rows) s.triggers.push_back(structure_trigger(row));
  }
  if (lookups[4].rows) {
    for (const auto row : lookups[4].rows->rows) s.check_constraints.push_back(structure_check(row));
  }
  if (lookups[5].rows) s.table_properties = properties_of(*lookups[5].rows);
  read.kind = lookups[6].kind.value_or(postgres_helpers::RelationKind{});
  // A relation that does not exist is not an editable table.
  s.is_editable = read.kind.found && (read.kind.kind == "r" || read.kind.kind == "p");
  return read;
}

domain::TableStructure PostgresProvider::get_table_structure(std::string_view, std::string_view table) {
  return domain::make_table_structure(read_structure(table).structure);
}

// Runs the properties lookup alone, without the rest of the structure. The result is put into an
// otherwise empty structure and taken back out of its JSON form, so this call and a structure
// serialised by structure_to_json share one shape. No matching relation gives nullopt.
std::optional<domain::TableProperties> PostgresProvider::get_table_properties(std::string_view,
                                                                             std::string_view table) {
  refuse_other_database(table);
  auto [schema, name] = sql_helpers::split_schema_table(table);
  auto result = pool_read(postgres_helpers::table_properties_sql(variant_), postgres_schema::text_args({name, schema}),
                          ErrorCode::QUERY_001, "Failed to get table properties: ", true);
  auto p = properties_of(result);
  if (!p) return std::nullopt;
  domain::RelationalStructure holder;
  holder.table_properties = p;
  domain::TableProperties out;
  out.value = domain::structure_to_json(holder)["data"]["tableProperties"];
  return out;
}

// Rebuilds the DDL from a structure read followed by a separate query for the primary key
// constraint. A missing relation is RES_001 and is checked first, since the structure read returns
// empty lists for it and not an error. A relation that exists but yields no text is RES_003.
std::string PostgresProvider::get_table_ddl(std::string_view, std::string_view table) {
  StructureRead read = read_structure(table);
  if (!read.kind.found) {
    throw AppError(ErrorCode::RES_001, fmt::format("Table '{}' not found in schema '{}'", read.name, read.schema));
  }
  auto constraint = pool_read(postgres_helpers::kPrimaryKeyConstraint,
                              postgres_schema::text_args({read.schema, read.name}), ErrorCode::QUERY_001,
                              "Failed to fetch primary key constraint: ", true);
  // Stays empty when the table has no primary key or the constraint name is null. A null
  // definition becomes an empty string, so the name alone is enough to pass a key on.
  std::optional<postgres_helpers::PrimaryKeyConstraint> key;
  if (!constraint.rows.empty()) {
    if (auto key_name = text_at(constraint.rows[0], 0)) {
      key = postgres_helpers::PrimaryKeyConstraint{*key_name, text_at(constraint.rows[0], 1).value_or("")};
    }
  }
  auto ddl = postgres_helpers::build_table_ddl(read.schema, read.name, read.kind.kind, read.kind.view_definition, key,
                                               read.structure);
  if (!ddl) {
    throw AppError(ErrorCode::RES_003,
                   fmt::format("Cannot reconstruct DDL for {}.{} - the view definition is unavailable.",
                               sql_quoting::quote_identifier(SqlFlavor::Postgresql, read.schema),
                               sql_quoting::quote_identifier(SqlFlavor::Postgresql, read.name)));
  }
  return *ddl;
}

// Returns the definition of a routine, or of all its overloads when no signature is given.
// CockroachDB is asked with SHOW CREATE, the others through pg_get_functiondef. Both branches fill
// texts, and an empty list at the end means the routine was not found.
std::string PostgresProvider::get_routine_ddl(const domain::RoutineRef& routine) {
  pool_handle();
  auto [schema, name] = sql_helpers::split_routine_name(routine.name);
  std::vector<std::string> texts;
  if (variant_ == PostgresVariant::CockroachDB) {
    // Compares with "procedure" regardless of case. The length test comes first, so the loop
    // cannot read past the end: "Procedure" gives PROCEDURE, while a shorter or different word
    // gives FUNCTION. The unsigned char cast is needed because tolower is undefined for negative
    // values.
    bool procedure = routine.routine_type.size() == 9;
    for (std::size_t i = 0; procedure && i < 9; ++i) {
      procedure = std::tolower(static_cast<unsigned char>(routine.routine_type[i])) == "procedure"[i];
    }
    const char* keyword = procedure ? "PROCEDURE" : "FUNCTION";
    // The names become part of the statement text here instead of bound parameters, so both are
    // quoted as identifiers.
    std::string target = fmt::format("{}.{}", sql_quoting::quote_identifier(SqlFlavor::Postgresql, schema),
                                     sql_quoting::quote_identifier(SqlFlavor::Postgresql, name));
    std::string sql = fmt::format("SHOW CREATE {} {}", keyword, target);
    if (routine.signature) {
      // The signature reaches the statement only as the catalogue's own text of
      // one of the routine's overloads.
      auto overloads = pool_read(
          postgres_helpers::kRoutineOverloads, postgres_schema::text_args({name, schema}), ErrorCode::QUERY_001, "Failed to get routine DDL: ", true);
      std::optional<std::string> chosen;
      for (const auto row : overloads.rows) {
        auto args = text_at(row, 0);
        // The match is exact, spacing and type spelling included, so a signature has to be written
        // as the catalogue writes it. One that matches no overload is an error and does not fall
        // back to the form without arguments.
        if (args && *args == *routine.signature) {
          chosen = *args;
          break;
        }
      }
      if (!chosen) {
        throw AppError(ErrorCode::QUERY_001, fmt::format("Routine overload '{}({})' not found in schema '{}'", name,
                                                         *routine.signature, schema));
      }
      sql = fmt::format("SHOW CREATE {} {}({})", keyword, target, *chosen);
    }
    auto result = pool_read(sql, {}, ErrorCode::QUERY_001, "Failed to get routine DDL: ", true);
    const std::size_t at = postgres_schema::column_index(result, "create_statement", 1);
    for (const auto row : result.rows) {
      auto text = text_at(row, at);
      if (!text) throw AppError(ErrorCode::QUERY_001, "Failed to read routine definition: not a text value");
      texts.push_back(std::move(*text));
    }
  } else {
    std::string sql =
        "SELECT pg_get_functiondef(p.oid) AS definition\nFROM pg_proc p\nJOIN pg_namespace n ON n.oid = "
        "p.pronamespace\nWHERE p.proname = $1 AND n.nspname = $2\n";
    Arguments args = postgres_schema::text_args({name, schema});
    // The extra condition and its argument are added together, so $3 exists exactly when a third
    // value is bound. Unlike the SHOW CREATE branch, the signature stays a parameter and is not
    // placed in the text.
    if (routine.signature) {
      sql += "AND pg_get_function_identity_arguments(p.oid) = $3\n";
      args.push_back(PgParam{pg_types::kText, *routine.signature});
    }
    // A fixed order keeps the joined text the same from call to call when a name has several
    // overloads.
    sql += "ORDER BY p.oid";
    auto result = pool_read(sql, args, ErrorCode::QUERY_001, "Failed to get routine DDL: ", false);
    for (const auto row : result.rows) {
      // A null definition is let through and becomes an empty text, but a cell of another type is
      // an error. The row.empty() test has to come first, since row[0] needs a cell to exist.
      if (row.empty() || (!row[0].is_null() && row[0].type() != domain::CellType::Text)) {
        throw AppError(ErrorCode::QUERY_001, "Failed to read routine definition: not a text value");
      }
      texts.push_back(text_at(row, 0).value_or(""));
    }
  }
  if (texts.empty()) {
    throw AppError(ErrorCode::QUERY_001, fmt::format("Routine '{}' not found in schema '{}'", name, schema));
  }
  std::string out;
  // Overloads are separated by one blank line with none at either end: two texts A and B give A,
  // an empty line, then B.
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i == 0 ? "" : "\n\n") + texts[i];
  return out;
}

}  // namespace quorvelin::providers::postgres
