// The structure half of the Oracle provider: one table in depth, its usable
// primary key, its properties, and the server-generated DDL.
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/database/table_structure.h"
#include "providers/database/oracle/provider/oracle_provider.h"
#include "providers/database/oracle/provider/query.h"
#include "providers/database/oracle/provider/schema.h"

namespace quorvelin::providers::oracle {

using domain::ParamValue;
using lib::AppError;
using lib::ErrorCode;

namespace {

// Blank input gives an empty string, which get_primary_key takes to mean that no owner was given.
// For "'x'  \n" the first kept character is at 0 and the last at 2, so substr(0, 3) returns "'x'".
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Changes ASCII letters only and does not depend on the locale, so the bytes of a non-ASCII name
// pass through as they are. For example 'h' (104) becomes 104 - 97 + 65 = 72, which is 'H'.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The left joins let the row count tell two cases apart. A table or view without a primary key
// still gives one row, with both cells NULL, while an unknown object gives no row at all. A NULL
// :1 makes the server use the session's current schema. Ordering by position gives the key columns
// in key order.
constexpr const char* kPrimaryKeySql =
    "SELECT cc.column_name, tc.hidden_column FROM all_objects o LEFT JOIN all_constraints c ON c.owner = o.owner AND "
    "c.table_name = o.object_name AND c.constraint_type = 'P' LEFT JOIN all_cons_columns cc ON cc.owner = c.owner "
    "AND cc.constraint_name = c.constraint_name LEFT JOIN all_tab_cols tc ON tc.owner = cc.owner AND tc.table_name = "
    "cc.table_name AND tc.column_name = cc.column_name WHERE o.owner = NVL(:1, SYS_CONTEXT('USERENV', "
    "'CURRENT_SCHEMA')) AND o.object_name = :2 AND o.object_type IN ('TABLE', 'VIEW') ORDER BY cc.position";

}  // namespace

// An owner written before the dot takes precedence over the container and is upper-cased, so
// "hr.T" binds HR and T. An owner taken from the container keeps its case, and so does the table
// name. With neither, the owner is bound as NULL. An empty key list is a valid answer; a missing
// object is an error.
domain::PrimaryKeyLookup OracleProvider::get_primary_key(std::string_view container, std::string_view name) {
  std::optional<std::string> owner;
  std::string table(name);
  // Once the name has a dot, the container is not consulted, even when the part before the dot is
  // blank.
  if (auto dot = name.find('.'); dot != std::string_view::npos) {
    if (!trim(name.substr(0, dot)).empty()) owner = upper(name.substr(0, dot));
    table = std::string(name.substr(dot + 1));
  } else if (!trim(container).empty()) {
    // The row commands name an owner's table with the owner in the database's
    // place; the session's own container there means its current schema.
    auto current = current_container();
    // The comparison ignores case, so "freepdb1" matches a session in FREEPDB1 and leaves the
    // owner NULL. If the current container is not known, the given one is taken as an owner.
    if (!current || upper(*current) != upper(container)) owner = std::string(container);
  }
  std::string display = owner ? *owner + "." + table : table;
  domain::ParamList params{owner ? ParamValue{*owner} : ParamValue{}, ParamValue{table}};
  auto binds = query::bind_values(params);
  std::vector<TextRow> rows;
  try {
    // The lock covers both the null check and the query, so conn_ cannot be replaced between them
    // by code that takes the same mutex. It is released before the rows are decoded.
    std::scoped_lock lock(conn_mutex_);
    if (!conn_) throw AppError(ErrorCode::CONN_008, "Not connected to database");
    rows = conn_->query_text(kPrimaryKeySql, std::move(binds));
  } catch (const AppError& e) {
    std::string_view m = e.message();
    // These two codes become a result the caller can act on, not a failure. Anything else,
    // including the "Not connected" error thrown above, leaves through the rethrow below.
    if (m.find("ORA-01031") != std::string_view::npos || m.find("ORA-00942") != std::string_view::npos) {
      return domain::PrimaryKeyLookup::not_permitted();
    }
    throw;
  }
  if (rows.empty()) {
    throw AppError(ErrorCode::RES_001, fmt::format("primary-key lookup: no table or view {}", display));
  }
  // Builds the error without throwing it, so the throw stays visible at each call. It captures
  // display by reference and is used only inside this method.
  auto undecodable = [&](const char* label, const std::string& what) {
    return AppError(ErrorCode::QUERY_001,
                    fmt::format("primary-key lookup failed for {}: undecodable {}: {}", display, label, what));
  };
  std::vector<std::string> columns;
  bool hidden = false;
  for (const auto& row : rows) {
    if (row.size() < 1) throw undecodable("key column name", "missing cell");
    const auto& key = row[0];
    // For a cell marked as an error, value holds the error text and not a column name, so this
    // test has to come before value is used as data.
    if (key.error) throw undecodable("key column name", *key.value);
    if (!key.value) {
      // A NULL name means "no key" only when it is the single row from the left joins. Among
      // several rows it would mean that part of the key is unreadable, and returning the rest
      // would give a key that does not identify a row.
      if (rows.size() == 1) return domain::PrimaryKeyLookup::found({});
      throw undecodable("key column name", "None");
    }
    if (key.value->empty()) throw undecodable("key column name", "an empty name");
    if (row.size() < 2) throw undecodable("hidden flag", "missing cell");
    const auto& flag = row[1];
    if (flag.error) throw undecodable("hidden flag", *flag.value);
    if (!flag.value) throw undecodable("hidden flag", "None");
    // A hidden column does not end the loop, so the remaining rows are still checked and a bad
    // cell after it is still reported.
    if (*flag.value == "YES") hidden = true;
    else if (*flag.value != "NO") throw undecodable("hidden flag", *flag.value);
    columns.push_back(*key.value);
  }
  // One hidden column withdraws the whole key: for A (NO) and SYS_NC1$ (YES) the result is an
  // empty list, not just A, because A alone need not be unique.
  if (hidden) return domain::PrimaryKeyLookup::found({});
  return domain::PrimaryKeyLookup::found(std::move(columns));
}

// Runs one dictionary query after another and merges the rows into s. An error from any of these
// queries ends the method, so the caller gets either a full structure or an exception. The sets of
// constrained and indexed columns must be filled before the column loop, which reads them.
domain::TableStructure OracleProvider::get_table_structure(std::string_view container, std::string_view name) {
  auto [owner, table] = split_owner_and_name(name);
  domain::ParamList binds{ParamValue{owner}, ParamValue{table}};
  domain::RelationalStructure s;
  s.is_editable = true;

  // Maps a constraint type (P, R or U) to the names of the columns that take part in it. Check
  // constraints are handled apart and do not enter this map.
  std::map<std::string, std::set<std::string>> keyed;
  auto constraint_rows = query_rows(
      "SELECT c.constraint_type, c.constraint_name, cc.column_name, c.search_condition_vc FROM all_constraints c LEFT "
      "JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name WHERE c.owner = :1 "
      "AND c.table_name = :2 AND c.constraint_type IN ('P', 'R', 'U', 'C') ORDER BY c.constraint_type, "
      "c.constraint_name, cc.position",
      binds);
  std::set<std::string> checks_seen;
  for (auto row : constraint_rows) {
    auto type = schema::cell_text(row, 0);
    if (type == "C") {
      auto cname = schema::cell_text(row, 1);
      // The join returns a check constraint once for each column it mentions, so a check on AGE
      // and ID arrives as two rows. The set keeps the first and drops the repeats.
      if (checks_seen.insert(cname).second) {
        s.check_constraints.push_back({cname, schema::cell_text(row, 3), {}});
      }
      continue;
    }
    if (auto col = schema::cell_text(row, 2); !col.empty()) keyed[type].insert(col);
  }
  // Holds a column at whatever position it has in an index, not just the leading one.
  std::set<std::string> indexed;
  for (auto row : query_rows("SELECT column_name FROM all_ind_columns WHERE table_owner = :1 AND table_name = :2", binds))
    indexed.insert(schema::cell_text(row, 0));
  for (auto row : query_rows("SELECT column_name, data_type, nullable, data_default, column_id FROM all_tab_columns "
                             "WHERE owner = :1 AND table_name = :2 ORDER BY column_id",
                             binds)) {
    domain::StructureColumn c;
    c.name = schema::cell_text(row, 0);
    c.data_type = schema::cell_text(row, 1);
    c.nullable = schema::cell_text(row, 2) == "Y";
    if (auto d = schema::cell_optional_text(row, 3)) c.default_value = trim(*d);
    // A NULL column_id gives position 0, which cannot be confused with a real one because Oracle
    // numbers columns from 1.
    c.ordinal_position = static_cast<std::int32_t>(schema::cell_integer(row, 4).value_or(0));
    c.is_primary_key = keyed["P"].count(c.name) > 0;
    // Membership is tested per column, so both columns of a two-column unique constraint are
    // marked. A column that is only in the primary key is not.
    c.is_unique = keyed["U"].count(c.name) > 0;
    c.is_indexed = indexed.count(c.name) > 0;
    c.is_foreign_key = keyed["R"].count(c.name) > 0;
    s.columns.push_back(std::move(c));
  }
  // The index behind a primary key may have another name than the constraint, so index names are
  // collected here. This must precede the index loop, which sets is_primary when it first meets an
  // index.
  std::set<std::string> pk_indexes;
  for (auto row : query_rows(fmt::format("SELECT index_name FROM all_constraints WHERE owner = :1 AND table_name = :2 "
                                         "AND constraint_type = '{}' AND index_name IS NOT NULL",
                                         "P"),
                             binds))
    pk_indexes.insert(schema::cell_text(row, 0));
  for (auto row : query_rows("SELECT i.index_name, i.uniqueness, i.index_type, ic.column_name FROM all_indexes i JOIN "
                             "all_ind_columns ic ON ic.index_owner = i.owner AND ic.index_name = i.index_name WHERE "
                             "i.table_owner = :1 AND i.table_name = :2 ORDER BY i.index_name, ic.column_position",
                             binds)) {
    auto iname = schema::cell_text(row, 0);
    // Rows are sorted by index name, so a further column of the same index normally matches the
    // last entry and skips the search.
    if (s.indexes.empty() || s.indexes.back().name != iname) {
      auto it = std::find_if(s.indexes.begin(), s.indexes.end(), [&](const auto& i) { return i.name == iname; });
      if (it == s.indexes.end()) {
        domain::StructureIndex idx;
        idx.name = iname;
        idx.is_unique = schema::cell_text(row, 1) == "UNIQUE";
        idx.index_type = schema::cell_text(row, 2);
        idx.is_primary = pk_indexes.count(iname) > 0;
        idx.plainly_inlineable = true;
        s.indexes.push_back(std::move(idx));
      }
    }
    auto it = std::find_if(s.indexes.begin(), s.indexes.end(), [&](const auto& i) { return i.name == iname; });
    if (auto col = schema::cell_text(row, 3); !col.empty()) it->columns.push_back(col);
  }
  // Matching rcc.position to cc.position pairs each column with the one it refers to. Without it a
  // two-column key would come back as four rows instead of two.
  for (auto row : query_rows("SELECT c.constraint_name, cc.column_name, rc.table_name, rcc.column_name, c.delete_rule, "
                             "rc.owner FROM all_constraints c JOIN all_cons_columns cc ON cc.owner = c.owner AND "
                             "cc.constraint_name = c.constraint_name JOIN all_constraints rc ON rc.owner = c.r_owner AND "
                             "rc.constraint_name = c.r_constraint_name JOIN all_cons_columns rcc ON rcc.owner = "
                             "rc.owner AND rcc.constraint_name = rc.constraint_name AND rcc.position = cc.position "
                             "WHERE c.owner = :1 AND c.table_name = :2 AND c.constraint_type = 'R' ORDER BY "
                             "c.constraint_name, cc.position",
                             binds)) {
    auto fname = schema::cell_text(row, 0);
    auto it = std::find_if(s.foreign_keys.begin(), s.foreign_keys.end(), [&](const auto& f) { return f.name == fname; });
    if (it == s.foreign_keys.end()) {
      domain::StructureForeignKey fk;
      fk.name = fname;
      auto ref_owner = schema::cell_text(row, 5);
      auto ref_table = schema::cell_text(row, 2);
      // The owner is added only when it differs from this table's owner: seen from HR, a reference
      // to HR's DEPT reads "DEPT" and one to CORP's ORGS reads "CORP.ORGS".
      fk.referenced_table = ref_owner.empty() || ref_owner == owner ? ref_table : ref_owner + "." + ref_table;
      auto rule = schema::cell_text(row, 4);
      fk.on_delete = rule.empty() ? "NO ACTION" : rule;
      // Oracle has no ON UPDATE clause for foreign keys, so this is a constant and not read from
      // the dictionary.
      fk.on_update = "NO ACTION";
      s.foreign_keys.push_back(std::move(fk));
      // push_back may move the vector's storage and invalidate it, so the iterator is taken again
      // before the columns are appended below.
      it = s.foreign_keys.end() - 1;
    }
    if (auto col = schema::cell_text(row, 1); !col.empty()) it->columns.push_back(col);
    if (auto ref = schema::cell_text(row, 3); !ref.empty()) it->referenced_columns.push_back(ref);
  }
  for (auto row : query_rows("SELECT trigger_name, triggering_event, trigger_type, status FROM all_triggers WHERE "
                             "table_owner = :1 AND table_name = :2",
                             binds)) {
    s.triggers.push_back({schema::cell_text(row, 0), schema::cell_text(row, 1), schema::cell_text(row, 2), "",
                          schema::cell_text(row, 3) == "ENABLED"});
  }
  if (auto props = get_table_properties(container, name)) {
    domain::StructureTableProperties tp;
    const auto& p = props->value;
    // The type test matters as well as contains, because properties without a value are present as
    // JSON null. A null rowCount leaves row_count unset.
    if (p.contains("owner") && p["owner"].is_string()) tp.owner = p["owner"].get<std::string>();
    if (p.contains("rowCount") && p["rowCount"].is_number_integer()) tp.row_count = p["rowCount"].get<std::int64_t>();
    s.table_properties = std::move(tp);
  }
  return domain::make_table_structure(s);
}

// The result has the same seven keys for any table, and those not read here stay null. Only the
// row count may fail quietly; an error from splitting the name still reaches the caller.
std::optional<domain::TableProperties> OracleProvider::get_table_properties(std::string_view, std::string_view name) {
  auto [owner, table] = split_owner_and_name(name);
  std::optional<std::int64_t> rows;
  try {
    rows = get_estimated_row_count(owner, table);
  } catch (const AppError&) {
    // No statistics to report is not a failure of the properties.
  }
  domain::TableProperties props;
  props.value = domain::JsonValue{{"engine", nullptr},     {"comment", nullptr},
                                  {"owner", owner},        {"tablespace", nullptr},
                                  {"collation", nullptr},  {"rowCount", rows ? domain::JsonValue(*rows) : nullptr},
                                  {"dataSize", nullptr}};
  return props;
}

std::string OracleProvider::get_table_ddl(std::string_view, std::string_view name) {
  auto [owner, table] = split_owner_and_name(name);
  // GET_DDL takes the object name before the schema, so the binds run table, owner, the reverse of
  // the dictionary queries above.
  auto rows = query_rows("SELECT DBMS_METADATA.GET_DDL('TABLE', :1, :2) FROM DUAL",
                         {ParamValue{table}, ParamValue{owner}});
  if (rows.size() > 0) {
    auto ddl = schema::cell_text(rows[0], 0);
    // An empty text counts as no answer and falls through to the error, so a caller never receives
    // an empty DDL string.
    if (!ddl.empty()) return ddl;
  }
  throw AppError(ErrorCode::QUERY_001, fmt::format("No DDL returned for {}", name));
}

std::string OracleProvider::get_routine_ddl(const domain::RoutineRef& routine) {
  auto [owner, object] = split_owner_and_name(routine.name);
  auto type = upper(routine.routine_type);
  static const std::set<std::string> kTypes = {"TYPE",      "PACKAGE",   "TRIGGER",     "FUNCTION",
                                               "PROCEDURE", "TYPE BODY", "PACKAGE BODY"};
  // The type is formatted into the statement as text, not bound, so this list decides what can
  // reach the SQL. It is checked after upper-casing, so "trigger" passes as TRIGGER, and an
  // unlisted type fails before a statement is sent.
  if (!kTypes.count(type)) {
    throw AppError(ErrorCode::QUERY_001, fmt::format("Unsupported Oracle routine type for DDL: {}", routine.routine_type));
  }
  auto rows = query_rows(fmt::format("SELECT DBMS_METADATA.GET_DDL('{}', :1, :2) FROM DUAL", type),
                         {ParamValue{object}, ParamValue{owner}});
  if (rows.size() > 0) {
    auto ddl = schema::cell_text(rows[0], 0);
    if (!ddl.empty()) return ddl;
  }
  throw AppError(ErrorCode::QUERY_001, fmt::format("No DDL returned for routine {}", routine.name));
}

}  // namespace quorvelin::providers::oracle
