/*
 * Turns rows already fetched from MySQL's catalogue into the structure, snapshot and property
 * types of the domain layer, and builds a few pieces of SQL and message text. Nothing here talks
 * to the server; callers pass in the rows. Each cell is reached by column name through
 * CatalogueRows::cell and then read_optional_text, read_text or read_int64, which turn unusable
 * cells into an absent or empty value instead of an error. build_structure describes one table in
 * detail, while build_snapshot_tables covers many tables at once and matches rows to them by table
 * name. Rows are taken in the order given, so the order of columns within a key is that of the
 * query.
 */
#include "providers/database/mysql/provider/structure.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <charconv>
#include <map>
#include <unordered_map>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/sql_quoting.h"

namespace quorvelin::providers::mysql::schema {

using helpers::RawCell;
using helpers::RawRow;
using lib::AppError;
using lib::ErrorCode;

// Compares names without regard to ASCII case, because the builders below ask for both COLUMN_NAME
// and column_name styles. If two columns share a name, the first one wins. The scan runs again for
// each cell read.
std::optional<std::size_t> CatalogueRows::column(std::string_view name) const {
  std::string wanted = sql_text::ascii_lower(name);
  for (std::size_t i = 0; i < fetched.columns.size(); ++i) {
    if (sql_text::ascii_lower(fetched.columns[i].name) == wanted) return i;
  }
  return std::nullopt;
}

// The pointer points into `row`, so it is valid only while that row stays unchanged. A row shorter
// than the column list gives null, just as an unknown column does.
const RawCell* CatalogueRows::cell(const RawRow& row, std::string_view name) const {
  auto i = column(name);
  if (!i || *i >= row.size()) return nullptr;
  return &row[*i];
}

// An unknown column, a cell that isn't in Bytes form (a number, for instance) and bytes that
// aren't valid UTF-8 all come back as nullopt, so callers can't tell these cases apart.
std::optional<std::string> read_optional_text(const CatalogueRows& rows, const RawRow& row, std::string_view name) {
  const RawCell* cell = rows.cell(row, name);
  if (cell == nullptr || cell->form != RawCell::Form::Bytes || !helpers::is_valid_utf8(cell->bytes)) {
    return std::nullopt;
  }
  return cell->bytes;
}

std::string read_text(const CatalogueRows& rows, const RawRow& row, std::string_view name) {
  return read_optional_text(rows, row, name).value_or("");
}

// Accepts numbers in native form as well as text, since the same column may arrive either way
// depending on how the statement was run.
std::optional<std::int64_t> read_int64(const CatalogueRows& rows, const RawRow& row, std::string_view name) {
  const RawCell* cell = rows.cell(row, name);
  if (cell == nullptr) return std::nullopt;
  switch (cell->form) {
    case RawCell::Form::Int: return cell->i;
    case RawCell::Form::UInt:
      // A value above INT64_MAX would turn negative in the cast, so it counts as absent.
      if (cell->u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(cell->u);
    case RawCell::Form::Bytes: {
      std::int64_t v = 0;
      const char* end = cell->bytes.data() + cell->bytes.size();
      auto [ptr, ec] = std::from_chars(cell->bytes.data(), end, v);
      // The whole text must be a number: "42" gives 42, while "42.5" stops at the dot, leaving ptr
      // short of end, and gives nothing. Overflow is reported through ec.
      if (ec != std::errc() || ptr != end || cell->bytes.empty()) return std::nullopt;
      return v;
    }
    default: return std::nullopt;
  }
}

// Tells whether the server marks expression defaults in EXTRA, which MySQL does from version 8.
// "8.0.36-log" is cut at the first dot to "8" and gives true; "5.7.44" gives false. Absent or
// unparsable versions give false.
bool expression_default_flag(const std::optional<std::string>& version) {
  if (!version) return false;
  // Has to come before the number test: "10.11.6-MariaDB" has major 10 and would otherwise pass as
  // 8 or later.
  if (sql_text::ascii_lower(*version).find("mariadb") != std::string::npos) return false;
  std::string_view text = *version;
  std::size_t cut = text.find_first_of(".-");
  std::string_view major = sql_text::trim(text.substr(0, cut));
  // std::from_chars doesn't accept a leading plus sign, so one is removed first.
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  std::uint32_t number = 0;
  auto [ptr, ec] = std::from_chars(major.data(), major.data() + major.size(), number);
  if (ec != std::errc() || ptr != major.data() + major.size()) return false;
  return number >= 8;
}

namespace {

// Looks for auto_increment as a whole word among the space-separated words of EXTRA, in any case,
// so a longer word that merely contains it doesn't count.
bool has_auto_increment(const std::optional<std::string>& extra) {
  if (!extra) return false;
  std::size_t i = 0;
  const std::string& e = *extra;
  while (i < e.size()) {
    while (i < e.size() && std::isspace(static_cast<unsigned char>(e[i]))) ++i;
    // With trailing spaces this last word is empty; it matches nothing and the outer loop then
    // ends.
    std::size_t start = i;
    while (i < e.size() && !std::isspace(static_cast<unsigned char>(e[i]))) ++i;
    if (sql_text::ascii_lower(std::string_view(e).substr(start, i - start)) == "auto_increment") return true;
  }
  return false;
}

// MySQL reports a missing comment or EXTRA as an empty string; this makes it absent, like NULL.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

/// Rows grouped by a text column, groups in order of first appearance.
std::vector<std::pair<std::string, std::vector<const RawRow*>>> group_rows(const CatalogueRows& rows,
                                                                          std::string_view key) {
  // The groups hold pointers into rows.fetched.rows, so that vector must not change while they are
  // in use.
  std::vector<std::pair<std::string, std::vector<const RawRow*>>> groups;
  std::unordered_map<std::string, std::size_t> where;
  for (const RawRow& row : rows.fetched.rows) {
    std::string name = read_text(rows, row, key);
    // groups.size() is the position a new group would get. For keys A, B, A the map holds A at 0
    // and B at 1; the third emplace inserts nothing and returns A's entry, so the row joins group
    // 0. Rows of one key therefore needn't be adjacent.
    auto [it, inserted] = where.emplace(name, groups.size());
    if (inserted) groups.emplace_back(name, std::vector<const RawRow*>{});
    groups[it->second].second.push_back(&row);
  }
  return groups;
}

}  // namespace

// Columns are gathered from every row of the group, while facts about the index as a whole are
// read from its first row only.
domain::StructureIndex build_index(const std::string& name, const CatalogueRows& rows,
                                   const std::vector<const RawRow*>& group) {
  domain::StructureIndex index;
  index.name = name;
  for (const RawRow* row : group) {
    std::string column = read_text(rows, *row, "COLUMN_NAME");
    // Key parts without a column name, such as expressions in a functional index, are left out of
    // the list.
    if (!column.empty()) index.columns.push_back(std::move(column));
  }
  // MySQL reserves the index name PRIMARY for the primary key.
  index.is_primary = name == "PRIMARY";
  index.plainly_inlineable = true;
  if (!group.empty()) {
    const RawRow& first = *group.front();
    auto non_unique = read_int64(rows, first, "NON_UNIQUE");
    // An absent NON_UNIQUE counts as not unique.
    index.is_unique = non_unique && *non_unique >= INT32_MIN && *non_unique <= INT32_MAX && *non_unique == 0;
    index.index_type = read_text(rows, first, "INDEX_TYPE");
    index.cardinality = read_int64(rows, first, "CARDINALITY");
  }
  return index;
}

// A composite key has one row per column, so columns build up over the group while the referenced
// table and the rules come from the first row.
domain::StructureForeignKey build_foreign_key(const std::string& name, const CatalogueRows& rows,
                                              const std::vector<const RawRow*>& group) {
  domain::StructureForeignKey fk;
  fk.name = name;
  for (const RawRow* row : group) {
    std::string column = read_text(rows, *row, "COLUMN_NAME");
    if (!column.empty()) fk.columns.push_back(std::move(column));
    std::string referenced = read_text(rows, *row, "REFERENCED_COLUMN_NAME");
    if (!referenced.empty()) fk.referenced_columns.push_back(std::move(referenced));
  }
  if (!group.empty()) {
    const RawRow& first = *group.front();
    fk.referenced_table = read_text(rows, first, "REFERENCED_TABLE_NAME");
    fk.on_delete = read_text(rows, first, "DELETE_RULE");
    fk.on_update = read_text(rows, first, "UPDATE_RULE");
  }
  // Covers a rule that is missing, NULL or empty, so both rules are always filled in.
  if (fk.on_delete.empty()) fk.on_delete = "RESTRICT";
  if (fk.on_update.empty()) fk.on_update = "RESTRICT";
  return fk;
}

// Works in two passes: first it collects the column names that take part in each kind of
// constraint or index, then it marks each column by looking its name up. The sets hold bare column
// names, so all the rows must belong to a single table.
domain::RelationalStructure build_structure(const StructureRows& rows, bool expression_defaults,
                                            std::optional<domain::StructureTableProperties> properties) {
  // Membership is per column, not per key: with UNIQUE (a, b), both a and b are marked unique
  // though neither is unique alone.
  std::set<std::string> primary, unique, foreign, indexed;
  for (const RawRow& row : rows.constraints.fetched.rows) {
    std::string column = read_text(rows.constraints, row, "COLUMN_NAME");
    std::string type = read_text(rows.constraints, row, "CONSTRAINT_TYPE");
    if (type == "PRIMARY KEY") primary.insert(column);
    else if (type == "UNIQUE") unique.insert(column);
    else if (type == "FOREIGN KEY") foreign.insert(column);
  }
  for (const RawRow& row : rows.indexes.fetched.rows) {
    std::string column = read_text(rows.indexes, row, "COLUMN_NAME");
    if (!column.empty()) indexed.insert(std::move(column));
  }

  domain::RelationalStructure out;
  const CatalogueRows& c = rows.columns;
  for (const RawRow& row : c.fetched.rows) {
    domain::StructureColumn column;
    column.name = read_text(c, row, "COLUMN_NAME");
    column.data_type = read_text(c, row, "COLUMN_TYPE");
    column.nullable = read_text(c, row, "IS_NULLABLE") == "YES";
    column.default_value = read_optional_text(c, row, "COLUMN_DEFAULT");
    std::optional<std::string> extra = read_optional_text(c, row, "EXTRA");
    // COLUMN_DEFAULT alone can't tell an expression from a literal with the same text;
    // DEFAULT_GENERATED in EXTRA does. When the server gives no such mark, default_kind keeps its
    // initial value.
    if (column.default_value && expression_defaults) {
      bool generated = extra && sql_text::ascii_upper(*extra).find("DEFAULT_GENERATED") != std::string::npos;
      column.default_kind = generated ? domain::DefaultKind::Expression : domain::DefaultKind::Literal;
    }
    column.is_primary_key = primary.count(column.name) != 0;
    column.is_unique = unique.count(column.name) != 0;
    column.is_indexed = indexed.count(column.name) != 0;
    column.is_foreign_key = foreign.count(column.name) != 0;
    column.comment = non_empty(read_optional_text(c, row, "COLUMN_COMMENT"));
    column.collation = read_optional_text(c, row, "COLLATION_NAME");
    auto position = read_int64(c, row, "ORDINAL_POSITION");
    // Catalogue positions start at 1, so 0 stands for a missing or out-of-range one.
    column.ordinal_position =
        position && *position >= 0 && *position <= static_cast<std::int64_t>(INT32_MAX) ? static_cast<std::int32_t>(*position) : 0;
    // Must run before the next statement, which moves `extra` away.
    column.auto_increment = has_auto_increment(extra);
    column.extra = non_empty(std::move(extra));
    column.charset = read_optional_text(c, row, "CHARACTER_SET_NAME");
    out.columns.push_back(std::move(column));
  }
  for (const auto& [name, group] : group_rows(rows.indexes, "INDEX_NAME")) {
    out.indexes.push_back(build_index(name, rows.indexes, group));
  }
  for (const auto& [name, group] : group_rows(rows.foreign_keys, "CONSTRAINT_NAME")) {
    out.foreign_keys.push_back(build_foreign_key(name, rows.foreign_keys, group));
  }
  for (const RawRow& row : rows.triggers.fetched.rows) {
    domain::StructureTrigger trigger;
    trigger.name = read_text(rows.triggers, row, "TRIGGER_NAME");
    trigger.event = read_text(rows.triggers, row, "EVENT_MANIPULATION");
    trigger.timing = read_text(rows.triggers, row, "ACTION_TIMING");
    trigger.definition = read_text(rows.triggers, row, "ACTION_STATEMENT");
    // Not read from the rows: each trigger listed is reported as enabled.
    trigger.enabled = true;
    out.triggers.push_back(std::move(trigger));
  }
  for (const RawRow& row : rows.checks.fetched.rows) {
    domain::StructureCheckConstraint check;
    check.name = read_text(rows.checks, row, "CONSTRAINT_NAME");
    check.expression = read_text(rows.checks, row, "CHECK_CLAUSE");
    out.check_constraints.push_back(std::move(check));
  }
  out.table_properties = std::move(properties);
  return out;
}

// For InnoDB, TABLE_ROWS is an estimate and not an exact count. Owner and tablespace aren't filled
// in here.
domain::StructureTableProperties table_properties_from_row(const CatalogueRows& rows, const RawRow& row) {
  domain::StructureTableProperties p;
  p.engine = read_optional_text(rows, row, "ENGINE");
  p.collation = read_optional_text(rows, row, "TABLE_COLLATION");
  p.comment = non_empty(read_optional_text(rows, row, "TABLE_COMMENT"));
  p.row_count = read_int64(rows, row, "TABLE_ROWS");
  p.data_size = read_int64(rows, row, "DATA_LENGTH");
  return p;
}

domain::TableProperties table_properties_json(const domain::StructureTableProperties& p) {
  domain::TableProperties out;
  // Writes an explicit null for an absent value, so every key is present in the result. It is
  // generic because the values are both text and numbers.
  auto put = [&](const char* key, const auto& v) {
    if (v) out.value[key] = *v;
    else out.value[key] = nullptr;
  };
  put("engine", p.engine);
  put("comment", p.comment);
  put("owner", p.owner);
  put("tablespace", p.tablespace);
  put("collation", p.collation);
  put("rowCount", p.row_count);
  put("dataSize", p.data_size);
  return out;
}

namespace {

struct BuiltColumn {
  domain::SnapshotColumn snapshot;
  domain::ColumnInfo info;
};

// Builds the snapshot and info forms from one row so that they agree; each caller keeps one of
// them.
BuiltColumn build_column(const CatalogueRows& rows, const RawRow& row, bool is_foreign_key) {
  BuiltColumn out;
  domain::SnapshotColumn& s = out.snapshot;
  s.name = read_text(rows, row, "column_name");
  // Upper-cased here, unlike in build_structure: int(11) becomes INT(11).
  s.type = sql_text::ascii_upper(read_text(rows, row, "column_type"));
  s.nullable = read_text(rows, row, "is_nullable") == "YES";
  std::string key = read_optional_text(rows, row, "column_key").value_or("");
  s.is_primary_key = key == "PRI";
  // MySQL gives UNI only to a column that is unique by itself; members of a composite unique index
  // show MUL and aren't marked. Each column of a composite primary key shows PRI, and so counts as
  // unique here.
  s.is_unique = key == "PRI" || key == "UNI";
  s.is_foreign_key = is_foreign_key;
  s.default_value = read_optional_text(rows, row, "column_default");
  s.comment = non_empty(read_optional_text(rows, row, "column_comment"));
  if (auto position = read_int64(rows, row, "ordinal_position")) s.position = static_cast<std::int32_t>(*position);

  domain::ColumnInfo& c = out.info;
  c.name = s.name;
  c.data_type = s.type;
  c.nullable = s.nullable;
  // Both optionals were assigned above, whatever the row held, so they can be dereferenced.
  c.is_primary_key = *s.is_primary_key;
  c.is_unique = *s.is_unique;
  c.is_foreign_key = is_foreign_key;
  c.default_value = s.default_value;
  c.comment = s.comment;
  c.ordinal_position = s.position;
  return out;
}

}  // namespace

// Holds column names without their table, so the rows should cover one table; build_column_infos
// looks its columns up here by exact name.
std::set<std::string> foreign_key_column_set(const CatalogueRows& rows) {
  std::set<std::string> out;
  for (const RawRow& row : rows.fetched.rows) {
    if (auto name = read_optional_text(rows, row, "COLUMN_NAME")) out.insert(*name);
  }
  return out;
}

std::vector<domain::ColumnInfo> build_column_infos(const CatalogueRows& columns,
                                                   const std::set<std::string>& foreign_key_columns) {
  std::vector<domain::ColumnInfo> out;
  for (const RawRow& row : columns.fetched.rows) {
    std::string name = read_text(columns, row, "column_name");
    out.push_back(build_column(columns, row, foreign_key_columns.count(name) != 0).info);
  }
  return out;
}

// Groups columns and foreign keys by table name first, then walks the listing, which decides which
// tables appear and in what order.
std::vector<domain::SnapshotTable> build_snapshot_tables(const std::vector<std::pair<std::string, std::string>>& listing,
                                                         const CatalogueRows& columns,
                                                         const CatalogueRows& foreign_key_columns,
                                                         const CatalogueRows& foreign_keys) {
  // Keyed by table and column together, since the rows span tables and a name such as user_id may
  // be a foreign key in only some of them.
  std::set<std::pair<std::string, std::string>> fk_pairs;
  for (const RawRow& row : foreign_key_columns.fetched.rows) {
    auto table = read_optional_text(foreign_key_columns, row, "table_name");
    auto column = read_optional_text(foreign_key_columns, row, "column_name");
    if (table && column) fk_pairs.emplace(*table, *column);
  }
  std::unordered_map<std::string, std::vector<domain::SnapshotColumn>> by_table;
  for (const RawRow& row : columns.fetched.rows) {
    std::string table = read_text(columns, row, "table_name");
    std::string column = read_text(columns, row, "column_name");
    by_table[table].push_back(build_column(columns, row, fk_pairs.count({table, column}) != 0).snapshot);
  }
  // Constraint names are unique per table; a map keeps each table's keys in name order.
  std::unordered_map<std::string, std::map<std::string, domain::SnapshotForeignKey>> keys;
  for (const RawRow& row : foreign_keys.fetched.rows) {
    std::string table = read_text(foreign_keys, row, "table_name");
    std::string name = read_text(foreign_keys, row, "constraint_name");
    // The first row of a key creates its entry and later rows find it again, so a two-column key
    // becomes one entry with two columns. Both lists grow by one per row, which keeps a column and
    // the one it references at the same index.
    domain::SnapshotForeignKey& fk = keys[table][name];
    fk.name = name;
    fk.referenced_table = read_text(foreign_keys, row, "referenced_table");
    fk.columns.push_back(read_text(foreign_keys, row, "column_name"));
    fk.referenced_columns.push_back(read_text(foreign_keys, row, "referenced_column"));
  }
  std::vector<domain::SnapshotTable> out;
  for (const auto& [name, kind] : listing) {
    // Other kinds are dropped, along with any columns gathered for them.
    if (kind != "TABLE" && kind != "VIEW") continue;
    domain::SnapshotTable table;
    table.name = name;
    table.type = kind == "VIEW" ? "view" : "table";
    // A listed table without column rows is still reported, with an empty column list.
    if (auto it = by_table.find(name); it != by_table.end()) {
      table.columns = std::move(it->second);
      by_table.erase(it);
    }
    if (auto it = keys.find(name); it != keys.end()) {
      for (auto& [_, fk] : it->second) table.foreign_keys.push_back(std::move(fk));
      keys.erase(it);
    }
    out.push_back(std::move(table));
  }
  return out;
}

// create_database_sql places these values in the statement unquoted, so only letters, digits and
// underscores pass: utf8mb4_unicode_ci is accepted, while an empty value or one with a space,
// quote or semicolon throws VALID_001.
void check_charset_value(std::string_view value) {
  bool ok = !value.empty();
  for (char ch : value) {
    // std::isalnum is undefined for negative values, which a plain char may hold, hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') ok = false;
  }
  if (!ok) throw AppError(ErrorCode::VALID_001, fmt::format("Invalid charset/collation value: '{}'", value));
}

std::string create_database_sql(std::string_view name, const domain::CreateDatabaseOptions& options) {
  std::optional<std::string> charset, collation;
  if (options) {
    if (auto it = options->find("charset"); it != options->end()) charset = it->second;
    if (auto it = options->find("collation"); it != options->end()) collation = it->second;
  }
  // Checked before any SQL is built. An option given as an empty string is rejected and doesn't
  // count as absent.
  if (charset) check_charset_value(*charset);
  if (collation) check_charset_value(*collation);
  // With IF NOT EXISTS, a database that already exists keeps its own character set and collation.
  std::string sql = "CREATE DATABASE IF NOT EXISTS " + sql_quoting::quote_identifier(SqlFlavor::Mysql, name);
  if (!charset && !collation) {
    sql += " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci";
    return sql;
  }
  // The server derives the half not given; filling it with a utf8mb4 default
  // would refuse every other character set.
  if (charset) sql += " CHARACTER SET " + *charset;
  if (collation) sql += " COLLATE " + *collation;
  return sql;
}

// Only counts above zero are named: 2, 0, 0, 1 gives "2 view(s), 1 trigger(s)", and all zeros give
// an empty string.
std::string unmovable_objects_phrase(std::int64_t views, std::int64_t routines, std::int64_t events,
                                     std::int64_t triggers) {
  std::vector<std::string> parts;
  if (views > 0) parts.push_back(fmt::format("{} view(s)", views));
  if (routines > 0) parts.push_back(fmt::format("{} routine(s)", routines));
  if (events > 0) parts.push_back(fmt::format("{} event(s)", events));
  if (triggers > 0) parts.push_back(fmt::format("{} trigger(s)", triggers));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Anything other than "function" in any case, even an empty type, becomes PROCEDURE. The view
// refers to a string literal, so it stays valid after the argument is gone.
std::string_view routine_keyword(std::string_view routine_type) {
  return sql_text::ascii_lower(routine_type) == "function" ? "FUNCTION" : "PROCEDURE";
}

}  // namespace quorvelin::providers::mysql::schema
