/*
 * Builds the SQL text that lets an exported table be recreated in an empty PostgreSQL database,
 * and puts tables in an order their foreign keys allow. The pg_* readers return catalogue queries,
 * most of whose rows are finished statements; pg_once and closed_statement wrap or close single
 * statements, and without_database edits a CREATE head. referenced_first works on bare positions,
 * so its caller maps the table names from pg_foreign_keys_read to indexes first. All of it is text
 * and index work without shared state.
 */
#include "services/export/schema_script.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace quorvelin::services::exports::schema_script {

// The recursion starts from the column types at depth 0 and steps to a domain's base or a
// composite's fields, replacing an array by its element. One type may be reached by several paths,
// so the largest depth counts: for a column of domain d over enum e, d has depth 0 and e depth 1,
// and the descending order creates e first. The bound of 64 ends the recursion. Row types that
// belong to tables are left out, as CREATE TABLE makes them; range types yield a comment line.
std::string pg_types_read(std::string_view table_literal) {
  // The types of the columns, and those they are made of (a domain's base, a
  // composite's fields, an array's element), each after the ones it needs: a
  // type is created after every type that lies deeper on some path from a
  // column. A type of the catalogue's own schemas exists everywhere.
  return fmt::format(
      "WITH RECURSIVE need(oid, depth) AS ("
      "SELECT CASE WHEN at.typelem <> 0 AND at.typlen = -1 THEN at.typelem ELSE at.oid END, 0 "
      "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type at ON at.oid = a.atttypid "
      "WHERE a.attrelid = {0}::regclass AND a.attnum > 0 AND NOT a.attisdropped "
      "UNION ALL "
      "SELECT CASE WHEN dt.typelem <> 0 AND dt.typlen = -1 THEN dt.typelem ELSE dt.oid END, need.depth + 1 "
      "FROM need JOIN pg_catalog.pg_type t ON t.oid = need.oid "
      "JOIN LATERAL (SELECT t.typbasetype AS dep WHERE t.typtype = 'd' UNION ALL "
      "SELECT ca.atttypid FROM pg_catalog.pg_attribute ca WHERE t.typtype = 'c' AND ca.attrelid = t.typrelid "
      "AND ca.attnum > 0 AND NOT ca.attisdropped) d ON true "
      "JOIN pg_catalog.pg_type dt ON dt.oid = d.dep WHERE need.depth < 64) "
      "SELECT CASE t.typtype "
      "WHEN 'e' THEN format('CREATE TYPE %I.%I AS ENUM (%s);', n.nspname, t.typname, "
      "(SELECT string_agg(quote_literal(e.enumlabel), ', ' ORDER BY e.enumsortorder) FROM pg_catalog.pg_enum e "
      "WHERE e.enumtypid = t.oid)) "
      "WHEN 'd' THEN format('CREATE DOMAIN %I.%I AS %s%s%s%s;', n.nspname, t.typname, "
      "pg_catalog.format_type(t.typbasetype, t.typtypmod), "
      "CASE WHEN t.typcollation <> 0 AND t.typcollation <> (SELECT b.typcollation FROM pg_catalog.pg_type b "
      "WHERE b.oid = t.typbasetype) THEN (SELECT format(' COLLATE %I.%I', cn.nspname, co.collname) "
      "FROM pg_catalog.pg_collation co JOIN pg_catalog.pg_namespace cn ON cn.oid = co.collnamespace "
      "WHERE co.oid = t.typcollation) ELSE '' END || "
      "CASE WHEN t.typdefault IS NOT NULL THEN ' DEFAULT ' || t.typdefault ELSE '' END, "
      "CASE WHEN t.typnotnull THEN ' NOT NULL' ELSE '' END, "
      "coalesce((SELECT string_agg(format(' CONSTRAINT %I %s', c.conname, pg_catalog.pg_get_constraintdef(c.oid)), "
      "'' ORDER BY c.conname) FROM pg_catalog.pg_constraint c WHERE c.contypid = t.oid), '')) "
      "WHEN 'c' THEN format('CREATE TYPE %I.%I AS (%s);', n.nspname, t.typname, "
      "(SELECT string_agg(format('%I %s%s', ca.attname, pg_catalog.format_type(ca.atttypid, ca.atttypmod), "
      "CASE WHEN ca.attcollation <> 0 AND ca.attcollation <> (SELECT b.typcollation FROM pg_catalog.pg_type b "
      "WHERE b.oid = ca.atttypid) THEN (SELECT format(' COLLATE %I.%I', cn.nspname, co.collname) "
      "FROM pg_catalog.pg_collation co JOIN pg_catalog.pg_namespace cn ON cn.oid = co.collnamespace "
      "WHERE co.oid = ca.attcollation) ELSE '' END), ', ' ORDER BY ca.attnum) "
      "FROM pg_catalog.pg_attribute ca WHERE ca.attrelid = t.typrelid AND ca.attnum > 0 AND NOT ca.attisdropped)) "
      "ELSE format('-- The type %I.%I is not created by this file: create it before replaying it.', "
      "n.nspname, t.typname) END "
      "FROM (SELECT oid, max(depth) AS depth FROM need GROUP BY oid) u "
      "JOIN pg_catalog.pg_type t ON t.oid = u.oid JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace "
      "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND t.typtype IN ('e', 'd', 'c', 'r', 'm') "
      "AND NOT (t.typtype = 'c' AND EXISTS (SELECT 1 FROM pg_catalog.pg_class r WHERE r.oid = t.typrelid "
      "AND r.relkind <> 'c')) "
      "ORDER BY u.depth DESC, CASE t.typtype WHEN 'e' THEN 0 WHEN 'd' THEN 1 ELSE 2 END, n.nspname, t.typname",
      table_literal);
}

// Follows the recorded dependency from a column default to the sequence it uses. DISTINCT is
// needed because two columns can draw from one sequence, which must then be created once. The
// CREATE statement carries the sequence's settings but not its current position.
std::string pg_sequences_read(std::string_view table_literal) {
  return fmt::format(
      "SELECT DISTINCT format('CREATE SEQUENCE IF NOT EXISTS %I.%I AS %s INCREMENT BY %s MINVALUE %s MAXVALUE %s "
      "START WITH %s CACHE %s%s;', s.schemaname, s.sequencename, s.data_type, s.increment_by, s.min_value, "
      "s.max_value, s.start_value, s.cache_size, CASE WHEN s.cycle THEN ' CYCLE' ELSE ' NO CYCLE' END) "
      "FROM pg_catalog.pg_attrdef ad JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_attrdef'::regclass "
      "AND d.objid = ad.oid AND d.refclassid = 'pg_catalog.pg_class'::regclass "
      "JOIN pg_catalog.pg_class c ON c.oid = d.refobjid AND c.relkind = 'S' "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_catalog.pg_sequences s ON s.schemaname = n.nspname AND s.sequencename = c.relname "
      "WHERE ad.adrelid = {0}::regclass ORDER BY 1",
      table_literal);
}

// The link runs the other way from pg_sequences_read: the sequence is the dependent object and the
// column the one referred to. deptype 'a' is the automatic dependency that OWNED BY records; the
// sequence of an identity column has an internal one and so is not listed. The statement names the
// table and column, so both must exist when it runs.
std::string pg_owned_by_read(std::string_view table_literal) {
  return fmt::format(
      "SELECT format('ALTER SEQUENCE %I.%I OWNED BY %I.%I.%I;', n.nspname, c.relname, tn.nspname, t.relname, "
      "a.attname) FROM pg_catalog.pg_depend d "
      "JOIN pg_catalog.pg_class c ON c.oid = d.objid AND c.relkind = 'S' "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_catalog.pg_class t ON t.oid = d.refobjid JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid "
      "WHERE d.classid = 'pg_catalog.pg_class'::regclass AND d.refclassid = 'pg_catalog.pg_class'::regclass "
      "AND d.refobjid = {0}::regclass AND d.deptype = 'a' ORDER BY 1",
      table_literal);
}

std::string pg_foreign_keys_read() {
  // A table that refers to itself is excluded, since no ordering of tables could satisfy that
  // edge.
  return "SELECT fn.nspname, f.relname, rn.nspname, r.relname FROM pg_catalog.pg_constraint k "
         "JOIN pg_catalog.pg_class f ON f.oid = k.conrelid JOIN pg_catalog.pg_namespace fn ON fn.oid = f.relnamespace "
         "JOIN pg_catalog.pg_class r ON r.oid = k.confrelid JOIN pg_catalog.pg_namespace rn ON rn.oid = r.relnamespace "
         "WHERE k.contype = 'f' AND k.conrelid <> k.confrelid";
}

std::string pg_once(std::string_view statement) {
  // A dollar-quote tag the statement does not hold.
  std::string tag = "$qv$";
  // The first unused tag is taken: a statement that holds $qv$ gets $qv1$, and one that holds both
  // gets $qv2$. A tag found inside the statement would end the quoted block early.
  for (int n = 1; statement.find(tag) != std::string_view::npos; ++n) tag = fmt::format("$qv{}$", n);
  // Only duplicate_object is swallowed; another error in the statement still reaches the client
  // that replays the file.
  return fmt::format("DO {0} BEGIN {1} EXCEPTION WHEN duplicate_object THEN NULL; END {0};", tag, statement);
}

std::string closed_statement(std::string_view ddl) {
  // Blanks and semicolons may alternate, so "CREATE VIEW v AS SELECT 1 ; ;" loses both marks and
  // gets one back. An empty text becomes a lone ";".
  while (!ddl.empty() && (ddl.back() == ';' || std::isspace(static_cast<unsigned char>(ddl.back())))) {
    ddl.remove_suffix(1);
  }
  return std::string(ddl) + ";";
}

std::vector<std::size_t> referenced_first(std::size_t count,
                                          const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
  std::vector<std::vector<std::size_t>> needs(count);
  for (const auto& [from, to] : edges) {
    // An index out of range would read past the vectors, so such an edge is dropped, as is one
    // from a position to itself.
    if (from < count && to < count && from != to) needs[from].push_back(to);
  }
  std::vector<std::size_t> out;
  out.reserve(count);
  // 0 unvisited, 1 on the path, 2 placed.
  std::vector<char> state(count, 0);
  // Depth-first placement: a position is appended after all it needs. With count 3 and the edge
  // (0, 2), visiting 0 places 2 first, so the result is 2, 0, 1. A position that is already on the
  // path returns at once, which ends the recursion in a cycle. The lambda receives itself as
  // `self` because it has no name to call from inside.
  auto visit = [&](auto&& self, std::size_t at) -> void {
    if (state[at] != 0) return;
    state[at] = 1;
    for (auto to : needs[at]) self(self, to);
    state[at] = 2;
    out.push_back(at);
  };
  for (std::size_t i = 0; i < count; ++i) visit(visit, i);
  return out;
}

std::string without_database(std::string_view ddl, std::string_view database) {
  std::string out(ddl);
  if (database.empty() || !ddl.starts_with("CREATE ")) return out;
  // The search is held to the head of the statement, up to the first line end or parenthesis, so
  // that a column, default or comment containing the database name stays untouched. When neither
  // mark exists, npos leaves the whole text open.
  const auto line_end = std::min(out.find('\n'), out.find('('));
  const std::string forms[] = {" " + std::string(database) + ".", " `" + std::string(database) + "`.",
                               " \"" + std::string(database) + "\"."};
  for (const auto& form : forms) {
    const auto at = out.find(form);
    if (at != std::string::npos && at < line_end) {
      // The blank that begins the form is kept: for database shop, "CREATE TABLE shop.t (" matches
      // " shop." and becomes "CREATE TABLE t (". One match ends the loop, so at most one qualifier
      // goes.
      out.erase(at + 1, form.size() - 1);
      break;
    }
  }
  return out;
}

}  // namespace quorvelin::services::exports::schema_script
