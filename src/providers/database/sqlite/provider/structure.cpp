// Table structure and DDL of SqliteProvider, read from SQLite's own catalogue
// (table_xinfo, foreign_key_list, index_list, index_info pragmas and sqlite_master)
// under one hold of the connection lock.
#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "providers/database/sqlite/provider/check_constraints.h"
#include "providers/database/sqlite/provider/columns.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"
#include "providers/database/sqlite/provider/statement.h"
#include "providers/database/sqlite/provider/statement_run.h"
#include "providers/database/sqlite/provider/unicode_case.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::sqlite {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;
namespace helpers = sqlite_helpers;

namespace {

// Checks the type before reading, because sqlite3_column_text would turn a number into text; NULL,
// numbers and blobs all give nullopt. The text is copied since SQLite's pointer is valid only
// until the next step or finalize.
std::optional<std::string> text_at(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)));
}

// Keeps a missing text apart from an empty one: nullopt becomes JSON null, "" stays a string.
JsonValue optional_text(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(nullptr); }

/// Every row of a catalogue statement; `fetch` and `query` are the messages for a
/// statement that cannot be prepared or started. Later step failures end the rows.
template <class RowFn>
void for_each_row(sqlite3* db, const std::string& sql, std::string_view fetch, std::string_view query,
                  const std::optional<std::string>& bound, RowFn&& row) {
  // Declared outside the try block so the statement lives through the stepping below; it is
  // finalized on every way out, including an exception from the row callback.
  helpers::StatementPtr stmt;
  try {
    stmt = helpers::prepare(db, sql);
  } catch (const helpers::SqliteFailure& f) {
    // The message is a run-time argument, so fmt cannot check it while compiling; a caller's text
    // must be a valid format string with one placeholder.
    throw AppError(ErrorCode::QUERY_001, fmt::format(fmt::runtime(fetch), f.text()));
  }
  if (bound) sqlite3_bind_text(stmt.get(), 1, bound->c_str(), -1, SQLITE_TRANSIENT);
  for (bool first = true;; first = false) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
      row(stmt.get());
      continue;
    }
    // A result without rows gives SQLITE_DONE on the first step, which is no error: the callback
    // simply never runs.
    if (rc != SQLITE_DONE && first) {
      throw AppError(ErrorCode::QUERY_001, fmt::format(fmt::runtime(query), sqlite3_errmsg(db)));
    }
    return;
  }
}

// The first column of the first row. A failed prepare, a failed step, no row and a value that is
// not text all give nullopt, so callers cannot tell an error from an absent entry.
std::optional<std::string> single_text(sqlite3* db, const char* sql, const std::string& bound) {
  try {
    auto stmt = helpers::prepare(db, sql);
    sqlite3_bind_text(stmt.get(), 1, bound.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
    return text_at(stmt.get(), 0);
  } catch (const helpers::SqliteFailure&) {
    return std::nullopt;
  }
}

/// The text after the first " WHERE " (any letter case) of a CREATE INDEX, trimmed.
std::optional<std::string> partial_condition(std::string_view create_index) {
  // The offset found in the lowered copy is used on the original text, so lowering must keep every
  // byte in its place. For "CREATE INDEX i ON t(a) WHERE a > 0" the match is at 22, and skipping
  // the 7 characters of " where " leaves "a > 0" with its own letter case.
  std::string lower = sql_text::ascii_lower(create_index);
  std::size_t at = lower.find(" where ");
  if (at == std::string::npos) return std::nullopt;
  return std::string(sql_text::trim(create_index.substr(at + 7)));
}

// One column pair of a foreign key. A key over several columns arrives as several rows with the
// same id, and seq gives each pair its place.
struct ForeignKeyRow {
  int seq;
  std::string table, from, to, on_update, on_delete;
};

// The search is case-sensitive, so the caller must pass text that is already upper-cased; the same
// holds for trigger_event.
std::string trigger_timing(const std::string& upper) {
  if (upper.find("BEFORE") != std::string::npos) return "BEFORE";
  if (upper.find("INSTEAD OF") != std::string::npos) return "INSTEAD OF";
  if (upper.find("AFTER") != std::string::npos) return "AFTER";
  return "UNKNOWN";
}

std::string trigger_event(const std::string& upper) {
  if (upper.find("INSERT") != std::string::npos) return "INSERT";
  if (upper.find("UPDATE") != std::string::npos) return "UPDATE";
  if (upper.find("DELETE") != std::string::npos) return "DELETE";
  return "UNKNOWN";
}

JsonValue read_structure(sqlite3* db, const std::string& table) {
  std::string literal = sql_quoting::quote_literal(table);
  struct Column {
    int cid;
    std::string name, type;
    bool not_null;
    std::optional<std::string> default_value;
    bool primary;
    int hidden;
  };
  std::vector<Column> columns;
  // table_xinfo is used rather than table_info because the latter leaves out generated columns,
  // which are reported here.
  for_each_row(db, fmt::format("PRAGMA table_xinfo({})", literal), "Failed to fetch table info: {}",
               "Failed to query table info: {}", std::nullopt, [&](sqlite3_stmt* s) {
                 auto name = text_at(s, 1);
                 if (!name || helpers::is_hidden_column(s)) return;
                 // Field 5 is the column's 1-based place in the primary key, or 0 outside it. With
                 // PRIMARY KEY (a, b) the values are 1 and 2, so the test for above 0 marks both.
                 columns.push_back({sqlite3_column_int(s, 0), *name, text_at(s, 2).value_or(""),
                                    sqlite3_column_int(s, 3) != 0, text_at(s, 4), sqlite3_column_int(s, 5) > 0,
                                    sqlite3_column_int(s, 6)});
               });

  // Keyed by the id SQLite gives each foreign key; the ordered map makes the output follow
  // ascending ids.
  std::map<int, std::vector<ForeignKeyRow>> groups;
  std::unordered_set<std::string> fk_columns;
  for_each_row(db, fmt::format("PRAGMA foreign_key_list({})", literal), "Failed to fetch foreign keys: {}",
               "Failed to query foreign keys: {}", std::nullopt, [&](sqlite3_stmt* s) {
                 auto parent = text_at(s, 2), from = text_at(s, 3), to = text_at(s, 4), upd = text_at(s, 5),
                      del = text_at(s, 6);
                 if (!parent || !from || !to || !upd || !del) return;
                 fk_columns.insert(*from);
                 groups[sqlite3_column_int(s, 0)].push_back({sqlite3_column_int(s, 1), *parent, *from, *to, *upd, *del});
               });
  JsonValue foreign_keys = JsonValue::array();
  for (auto& [id, rows] : groups) {
    // Sorting by seq keeps both lists aligned: FOREIGN KEY (a, b) REFERENCES p(x, y) yields
    // columns a, b and referencedColumns x, y, matched by position.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    JsonValue fk = JsonValue::object();
    fk["name"] = fmt::format("fk_{}_{}", table, id);
    JsonValue from = JsonValue::array(), to = JsonValue::array();
    for (const auto& r : rows) {
      from.push_back(r.from);
      to.push_back(r.to);
    }
    fk["columns"] = std::move(from);
    // A group exists only once a row was pushed into it, so front() is valid. Parent table and
    // actions belong to the whole key and repeat in each of its rows.
    fk["referencedTable"] = rows.front().table;
    fk["referencedColumns"] = std::move(to);
    fk["onDelete"] = rows.front().on_delete;
    fk["onUpdate"] = rows.front().on_update;
    fk["definition"] = nullptr;
    fk["referencedSchema"] = nullptr;
    foreign_keys.push_back(std::move(fk));
  }

  struct IndexRow {
    std::string name, origin;
    bool unique;
  };
  // The index list is read to its end and its statement finalized before the loop below runs
  // further queries for each index.
  std::vector<IndexRow> index_rows;
  for_each_row(db, fmt::format("PRAGMA index_list({})", literal), "Failed to fetch indexes: {}",
               "Failed to query indexes: {}", std::nullopt, [&](sqlite3_stmt* s) {
                 auto name = text_at(s, 1), origin = text_at(s, 3);
                 if (name && origin) index_rows.push_back({*name, *origin, sqlite3_column_int(s, 2) != 0});
               });
  std::unordered_set<std::string> indexed, unique;
  JsonValue indexes = JsonValue::array();
  for (const auto& ix : index_rows) {
    JsonValue names = JsonValue::array();
    for_each_row(db, fmt::format("PRAGMA index_info({})", sql_quoting::quote_literal(ix.name)),
                 "Failed to fetch index info: {}", "Failed to query index info: {}", std::nullopt,
                 [&](sqlite3_stmt* s) {
                   auto name = text_at(s, 2);
                   // SQLite gives no name for an index part that is an expression or the rowid, so
                   // an index on (a, lower(b)) lists only a.
                   if (!name) return;
                   indexed.insert(*name);
                   if (ix.unique) unique.insert(*name);
                   names.push_back(*name);
                 });
    std::optional<std::string> condition;
    // Origin "c" means a CREATE INDEX statement made the index. Those behind UNIQUE and PRIMARY
    // KEY constraints have no stored SQL and cannot be partial, so their condition stays null.
    if (ix.origin == "c") {
      if (auto sql = single_text(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1", ix.name)) {
        condition = partial_condition(*sql);
      }
    }
    // A table whose key is its rowid, declared INTEGER PRIMARY KEY, has no such index; its key
    // then shows only in the column's isPrimaryKey.
    bool primary = ix.origin == "pk";
    JsonValue index = JsonValue::object();
    index["name"] = ix.name;
    index["columns"] = std::move(names);
    index["isUnique"] = ix.unique;
    index["isPrimary"] = primary;
    index["indexType"] = primary ? "PRIMARY" : "BTREE";
    index["condition"] = optional_text(condition);
    index["cardinality"] = nullptr;
    index["definition"] = nullptr;
    index["plainlyInlineable"] = true;
    indexes.push_back(std::move(index));
  }

  JsonValue column_list = JsonValue::array();
  for (const auto& c : columns) {
    // In table_xinfo, hidden is 2 for a virtual generated column and 3 for a stored one; ordinary
    // columns have 0.
    bool generated = c.hidden == 2 || c.hidden == 3;
    JsonValue col = JsonValue::object();
    col["name"] = c.name;
    col["dataType"] = helpers::unicode_upper(c.type);
    col["nullable"] = !c.not_null;
    col["defaultValue"] = optional_text(c.default_value);
    col["defaultKind"] = nullptr;
    col["isPrimaryKey"] = c.primary;
    col["isUnique"] = unique.contains(c.name);
    col["isIndexed"] = indexed.contains(c.name);
    col["isForeignKey"] = fk_columns.contains(c.name);
    col["comment"] = nullptr;
    col["collation"] = nullptr;
    // SQLite numbers columns from 0, so the first column has position 0.
    col["ordinalPosition"] = c.cid;
    col["extra"] = nullptr;
    col["autoIncrement"] = false;
    col["charset"] = nullptr;
    col["isGenerated"] = generated;
    col["generationExpression"] = nullptr;
    // Both branches are wrapped in JsonValue because a string and nullptr share no type the
    // conditional could yield.
    col["generatedKind"] = generated ? JsonValue(c.hidden == 2 ? "VIRTUAL" : "STORED") : JsonValue(nullptr);
    col["isIdentity"] = false;
    col["identityGeneration"] = nullptr;
    col["identityOptions"] = nullptr;
    column_list.push_back(std::move(col));
  }

  JsonValue triggers = JsonValue::array();
  for_each_row(db, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1",
               "Failed to fetch triggers: {}", "Failed to query triggers: {}", table, [&](sqlite3_stmt* s) {
                 auto name = text_at(s, 0);
                 if (!name) return;
                 std::string definition = text_at(s, 1).value_or("");
                 // The upper-cased copy serves only the keyword searches; the definition is
                 // returned as it was written.
                 std::string upper = helpers::unicode_upper(definition);
                 JsonValue trigger = JsonValue::object();
                 trigger["name"] = *name;
                 trigger["event"] = trigger_event(upper);
                 trigger["timing"] = trigger_timing(upper);
                 trigger["definition"] = definition;
                 // SQLite keeps no enabled state for a single trigger, so one that exists is
                 // reported as enabled.
                 trigger["enabled"] = true;
                 triggers.push_back(std::move(trigger));
               });

  JsonValue checks = JsonValue::array();
  // A view has no row of type 'table', so its list of checks stays empty.
  if (auto sql = single_text(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", table)) {
    for (auto& c : helpers::parse_check_constraints(*sql)) {
      checks.push_back({{"name", c.name}, {"expression", c.expression}, {"columns", JsonValue::array()}});
    }
  }

  JsonValue out = JsonValue::object();
  out["columns"] = std::move(column_list);
  out["indexes"] = std::move(indexes);
  out["foreignKeys"] = std::move(foreign_keys);
  out["triggers"] = std::move(triggers);
  out["checkConstraints"] = std::move(checks);
  out["tableProperties"] = nullptr;
  // A view's rows and structure cannot be edited like a table's.
  out["isEditable"] = !single_text(db, "SELECT type FROM sqlite_master WHERE type = 'view' AND name = ?1", table);
  return out;
}

}  // namespace

// The first argument is ignored. Capturing name by reference is sound because
// with_locked_connection waits for the pool job to end, and an AppError thrown in read_structure
// reaches the caller unchanged.
domain::TableStructure SqliteProvider::get_table_structure(std::string_view, std::string_view table) {
  std::string name(table);
  domain::TableStructure structure;
  auto data =
      with_locked_connection(runtime_, require_connection(), [&](sqlite3* db) { return read_structure(db, name); });
  structure.value = JsonValue::object();
  structure.value["type"] = "Relational";
  structure.value["data"] = std::move(data);
  return structure;
}

std::string SqliteProvider::get_table_ddl(std::string_view, std::string_view table) {
  std::string name(table);
  return with_locked_connection(runtime_, require_connection(), [&](sqlite3* db) {
    // Only builds the error, so each use below has to throw it.
    auto fail = [&](std::string_view text) {
      return AppError(ErrorCode::QUERY_001, fmt::format("Failed to get DDL for table '{}': {}", name, text));
    };
    try {
      auto stmt = helpers::prepare(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
      sqlite3_bind_text(stmt.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
      int rc = sqlite3_step(stmt.get());
      // Tested apart from other codes because SQLITE_DONE is not an error and has no message of
      // its own. A view or an unknown name ends here, since the query accepts only type 'table'.
      if (rc == SQLITE_DONE) throw fail("Query returned no rows");
      if (rc != SQLITE_ROW) throw fail(sqlite3_errmsg(db));
      auto sql = text_at(stmt.get(), 0);
      if (!sql) throw fail("the stored sql is not text");
      // SQLite stores the CREATE text without its closing semicolon: "CREATE TABLE t(a)" comes
      // back as "CREATE TABLE t(a);".
      return fmt::format("{};", *sql);
    } catch (const helpers::SqliteFailure& f) {
      // Reached when prepare fails; the AppErrors thrown inside the try block are of another type
      // and pass this handler untouched.
      throw fail(f.text());
    }
  });
}

// SQLite has no stored routines, so every call throws without touching the connection.
std::string SqliteProvider::get_routine_ddl(const domain::RoutineRef&) {
  throw AppError(ErrorCode::RES_003, "SQLite: routine DDL generation not supported");
}

}  // namespace quorvelin::providers::sqlite
