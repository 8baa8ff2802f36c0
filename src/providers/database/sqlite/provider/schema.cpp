// Catalogue of SqliteProvider: databases, tables, columns and the schema snapshot.
// The open file is the schema "main"; database and schema arguments are ignored
// except where a name is qualified ("main.t", "aux.t") and where the columns of an
// attached database's table are asked for by that database's name.
#include <fmt/format.h>

#include <functional>

#include "domain/events/timestamp.h"
#include "providers/database/sqlite/provider/columns.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"
#include "providers/database/sqlite/provider/statement.h"
#include "providers/database/sqlite/provider/statement_run.h"
#include "providers/database/sqlite/provider/unicode_case.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"
#include "providers/database/utils/sql/table_names.h"
#include "support/json/array_text.h"

namespace quorvelin::providers::sqlite {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;
namespace helpers = sqlite_helpers;

namespace {

// fmt::runtime turns off the compile-time check of the format, so one that asks for more than the
// single text argument would throw only while the error is being built.
AppError error(ErrorCode code, std::string_view format, std::string_view text) {
  return AppError(code, fmt::format(fmt::runtime(format), text));
}


// Runs statements whose rows, if any, are not wanted. The failure keeps SQLite's result code next
// to the text, and each caller turns it into an AppError with its own code.
void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return;
  // The message is copied before it is freed. SQLite may fail without writing one, and then the
  // general text for the result code stands in.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  throw helpers::SqliteFailure(rc, text);
}

// Gives a value only when it is held as text: NULL, a number or a blob gives nothing instead of
// SQLite's converted form. The copy matters because the next step of the statement invalidates
// SQLite's buffer.
std::optional<std::string> text_column(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)));
}

domain::ColumnInfo column_info_of(sqlite3_stmt* stmt) {
  domain::ColumnInfo column;
  column.ordinal_position = sqlite3_column_int(stmt, 0);
  column.name = text_column(stmt, 1).value_or("");
  column.data_type = helpers::unicode_upper(text_column(stmt, 2).value_or(""));
  column.nullable = sqlite3_column_int(stmt, 3) == 0;
  // The default is the SQL text of the expression, not its value: DEFAULT 'abc' arrives with its
  // quotes, and DEFAULT NULL as the text NULL. Only a column with no default clause has a real
  // NULL here.
  if (sqlite3_column_type(stmt, 4) != SQLITE_NULL) {
    column.default_value = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4)));
  }
  // pk is the column's place in the primary key counted from 1, or 0 outside it. The second column
  // of a two-column key has 2, so a test for 1 would miss it.
  column.is_primary_key = sqlite3_column_int(stmt, 5) > 0;
  return column;
}

// Folds ASCII letters only, as SQLite does when it matches schema names: AUX equals aux, but É and
// é stay different.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sql_text::ascii_lower(a) == sql_text::ascii_lower(b);
}

// The table_xinfo statement (table_info plus generated columns) for a possibly
// schema-qualified name: the whole name
// when a table or view has it, else "<schema>".table_info for an attached schema
// named like the prefix, else the whole name again. A quoted name ("a.b"."c")
// names its attached schema and table by its quotes, dots and all.
std::string table_info_statement(sqlite3* db, std::string_view table) {
  std::string whole = fmt::format("PRAGMA table_xinfo({})", sql_quoting::quote_literal(table));
  const auto parts = sql_helpers::quoted_name_parts(SqlFlavor::Sqlite, table);
  // Three or more quoted parts cannot be a schema and a table, so the text is only looked up as
  // one name.
  if (parts && parts->size() > 2) return whole;
  std::size_t dot = table.find('.');
  if (dot == std::string_view::npos) return whole;
  // Quoted parts win over the first dot. Unquoted aux.a.b is cut into aux and a.b, while "a.b"."c"
  // gives a.b and c. With a single quoted part the prefix is cut inside the quotes, but it is not
  // used: the function returns before the schema search.
  std::string_view prefix = parts && parts->size() == 2 ? std::string_view((*parts)[0]) : table.substr(0, dot);
  std::string_view rest = parts ? std::string_view(parts->back()) : table.substr(dot + 1);
  try {
    auto probe = helpers::prepare(db, whole);
    int rc = sqlite3_step(probe.get());
    if (rc == SQLITE_ROW) return whole;
    if (rc != SQLITE_DONE) throw helpers::failure_of(db, rc);
    // One quoted name has its dot inside the quotes, so no schema is searched: "a.b" is looked up
    // as the table a.b, without its quotes.
    if (parts && parts->size() == 1) return fmt::format("PRAGMA table_xinfo({})", sql_quoting::quote_literal(rest));
    auto list = helpers::prepare(db, "PRAGMA database_list");
    while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
      auto name = text_column(list.get(), 1);
      if (name && ascii_iequal(*name, prefix)) {
        return fmt::format("PRAGMA {}.table_xinfo({})", sql_quoting::quote_identifier(SqlFlavor::Sqlite, prefix),
                           sql_quoting::quote_literal(rest));
      }
    }
    // The loop ends on an error as well as on the last row. Without this test a failed read of the
    // list would pass for a prefix that matches no schema.
    if (rc != SQLITE_DONE) throw helpers::failure_of(db, rc);
  } catch (const helpers::SqliteFailure& f) {
    throw error(ErrorCode::SCHEMA_010, "Failed to resolve table: {}", f.text());
  }
  // Nothing matched, so the caller runs the statement that has just given no rows and ends up with
  // an empty column list.
  return whole;
}

// The attached schema a database argument names, as the database list spells it;
// nothing for the open file itself, an empty argument or a name not attached.
std::optional<std::string> attached_schema(sqlite3* db, std::string_view database) {
  // With no schema to name, read_columns goes through table_info_statement, which can still find a
  // schema prefix in the table name itself.
  if (database.empty() || ascii_iequal(database, "main")) return std::nullopt;
  try {
    auto list = helpers::prepare(db, "PRAGMA database_list");
    int rc;
    while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
      auto name = text_column(list.get(), 1);
      if (name && ascii_iequal(*name, database)) return name;
    }
    // A broken read must not look like a name that is not attached: the columns would then be
    // taken from a same-named table of the open file.
    if (rc != SQLITE_DONE) throw helpers::failure_of(db, rc);
  } catch (const helpers::SqliteFailure& f) {
    throw error(ErrorCode::SCHEMA_010, "Failed to resolve table: {}", f.text());
  }
  return std::nullopt;
}

std::vector<domain::ColumnInfo> read_columns(sqlite3* db, std::string_view database, std::string_view table) {
  // The row commands name an attached database's table by the database argument;
  // its columns are read there, not from a same-named table of the open file.
  const auto schema = attached_schema(db, database);
  std::string sql =
      schema ? fmt::format("PRAGMA {}.table_xinfo({})", sql_quoting::quote_identifier(SqlFlavor::Sqlite, *schema),
                           sql_quoting::quote_literal(table))
             : table_info_statement(db, table);
  // Declared outside the try so that it lives on for the loop below, which reports failed steps
  // with a message of its own.
  helpers::StatementPtr stmt;
  try {
    stmt = helpers::prepare(db, sql);
  } catch (const helpers::SqliteFailure& f) {
    throw error(ErrorCode::SCHEMA_010, "Failed to fetch columns: {}", f.text());
  }
  std::vector<domain::ColumnInfo> columns;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (!helpers::is_hidden_column(stmt.get())) columns.push_back(column_info_of(stmt.get()));
  }
  // Only a failed step is an error. A table that does not exist gives no rows and so an empty
  // list.
  if (rc != SQLITE_DONE) throw error(ErrorCode::SCHEMA_010, "Failed to read column: {}", sqlite3_errmsg(db));
  return columns;
}

// Both ways of reading the schema build their columns here, so their JSON has the same shape. A
// key, default or position that does not apply is left out, not written as false or null.
JsonValue column_json(const domain::ColumnInfo& c) {
  JsonValue out = JsonValue::object();
  out["name"] = c.name;
  out["type"] = c.data_type;
  out["nullable"] = c.nullable;
  if (c.is_primary_key) out["isPrimaryKey"] = true;
  if (c.default_value) out["defaultValue"] = *c.default_value;
  // This tests that a position is present, not that it is above zero: the first column has cid 0
  // and is written with position 0.
  if (c.ordinal_position) out["position"] = *c.ordinal_position;
  return out;
}

}  // namespace

domain::DatabaseInfo SqliteProvider::get_database_info(std::string_view database) {
  domain::DatabaseInfo info;
  info.name = std::string(database);
  info.size = "0";
  info.table_count = 0;
  return info;
}

std::vector<domain::TableEntry> SqliteProvider::list_tables(std::string_view, bool include_system) {
  const char* sql = include_system
                        ? "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view')"
                        : "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE "
                          "'sqlite_%'";
  // The closure copies only a pointer, which is enough because both texts are string literals that
  // live as long as the program.
  return with_locked_connection(runtime_, require_connection(), [sql](sqlite3* db) {
    helpers::StatementPtr stmt;
    try {
      stmt = helpers::prepare(db, sql);
    } catch (const helpers::SqliteFailure& f) {
      throw error(ErrorCode::SCHEMA_006, "Failed to query tables: {}", f.text());
    }
    std::vector<domain::TableEntry> tables;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      auto name = text_column(stmt.get(), 0);
      auto type = text_column(stmt.get(), 1);
      // A row whose name or type is not text is passed over here, while tables_one_by_one fails on
      // such a row.
      if (!name || !type) continue;
      domain::TableEntry entry;
      entry.name = *name;
      entry.kind = *type == "view" ? "VIEW" : "TABLE";
      entry.is_system = name->starts_with("sqlite_");
      tables.push_back(std::move(entry));
    }
    if (rc != SQLITE_DONE && tables.empty()) throw error(ErrorCode::SCHEMA_006, "Failed to get tables: {}", sqlite3_errmsg(db));
    return tables;
  });
}

domain::TableInfo SqliteProvider::get_table_info(std::string_view, std::string_view table) {
  const bool exists = with_locked_connection(runtime_, require_connection(), [&](sqlite3* db) {
    try {
      auto stmt = helpers::prepare(db, "SELECT 1 FROM sqlite_master WHERE name = ?1 AND type IN ('table', 'view')");
      // The name is bound, so quotes in it need no escaping. Its size is passed because a
      // string_view need not end in a zero byte, and SQLITE_TRANSIENT makes SQLite keep its own
      // copy.
      sqlite3_bind_text(stmt.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
      return sqlite3_step(stmt.get()) == SQLITE_ROW;
    } catch (const helpers::SqliteFailure& f) {
      throw error(ErrorCode::SCHEMA_008, "Failed to get table info: {}", f.text());
    }
  });
  if (!exists) throw AppError(ErrorCode::RES_001, fmt::format("Table '{}' not found", table));
  domain::TableInfo info;
  info.value["name"] = std::string(table);
  info.value["type"] = "TABLE";
  info.value["isSystem"] = false;
  return info;
}

// The count is exact, whatever the name suggests: COUNT(*) walks the table or one of its indexes,
// so the call takes longer as the table grows.
std::optional<std::int64_t> SqliteProvider::get_estimated_row_count(std::string_view, std::string_view table) {
  std::string sql =
      fmt::format("SELECT COUNT(*) AS count FROM {}", sql_quoting::quote_identifier(SqlFlavor::Sqlite, table));
  return with_locked_connection(runtime_, require_connection(), [&sql](sqlite3* db) -> std::int64_t {
    try {
      auto stmt = helpers::prepare(db, sql);
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt.get(), 0);
      // Both failures are caught by the handler just below, so a missing row and an SQLite error
      // reach the caller alike as QUERY_001.
      throw rc == SQLITE_DONE ? helpers::SqliteFailure(rc, "Query returned no rows") : helpers::failure_of(db, rc);
    } catch (const helpers::SqliteFailure& f) {
      throw error(ErrorCode::QUERY_001, "Failed to get estimated count: {}", f.text());
    }
  });
}

// SQLite has no CREATE DATABASE. Attaching opens the file, creating a missing one if the
// connection was opened with that right, and detaching takes the schema off the connection again.
void SqliteProvider::create_database(std::string_view name, const domain::CreateDatabaseOptions& options) {
  // The name shop gives shop.db, which SQLite resolves against the process's working directory; a
  // "path" option replaces the whole path, extension included.
  std::string path = fmt::format("{}.db", name);
  if (options) {
    if (auto it = options->find("path"); it != options->end()) path = it->second;
  }
  // ATTACH and DETACH take an expression as the schema name, so a string literal works, and both
  // statements must use the same one.
  std::string schema = sql_quoting::quote_literal(name);
  std::string attach = fmt::format("ATTACH DATABASE {} AS {}", sql_quoting::quote_literal(path), schema);
  std::string detach = fmt::format("DETACH DATABASE {}", schema);
  with_locked_connection(runtime_, require_connection(), [&](sqlite3* db) {
    try {
      exec(db, attach);
    } catch (const helpers::SqliteFailure& f) {
      throw error(ErrorCode::SCHEMA_005, "Failed to create database: {}", f.text());
    }
    try {
      exec(db, detach);
    } catch (const helpers::SqliteFailure& f) {
      // The separate code tells this case apart: the attach has already succeeded, and the schema
      // may still be on the connection.
      throw error(ErrorCode::SCHEMA_004, "Failed to detach database: {}", f.text());
    }
  });
}

void SqliteProvider::drop_database(std::string_view) {
  throw AppError(ErrorCode::RES_003, "SQLite does not support dropping databases. Delete the database file directly.");
}

void SqliteProvider::switch_database(std::string_view name) {
  // The name is taken as a file path. The opened file stays main, and the tables of the new one
  // are reached as attached_db.t.
  std::string attach = fmt::format("ATTACH DATABASE {} AS attached_db", sql_quoting::quote_literal(name));
  with_locked_connection(runtime_, require_connection(), [&](sqlite3* db) {
    try {
      exec(db, attach);
    } catch (const helpers::SqliteFailure& f) {
      throw AppError(ErrorCode::SCHEMA_004, fmt::format("Failed to attach database '{}': {}", name, f.text()));
    }
  });
}

std::optional<std::string> SqliteProvider::current_database() { return db_path(); }

// With an empty or unattached database name the table may carry its own schema prefix, as in
// aux.t; with an attached one the table name is taken whole.
std::vector<domain::ColumnInfo> SqliteProvider::get_columns(std::string_view database, std::string_view table) {
  return with_locked_connection(runtime_, require_connection(),
                                [database, table](sqlite3* db) { return read_columns(db, database, table); });
}

namespace {

// Every table's and view's columns in one statement, in the order the per-table
// reads give them: by name, then by column position. The table-valued pragma
// looks each name up as PRAGMA table_xinfo does.
constexpr const char* kSnapshotColumns =
    "SELECT p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk, p.hidden, m.name, m.type "
    "FROM (SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%') AS m "
    "LEFT JOIN pragma_table_xinfo(m.name) AS p ORDER BY m.name, p.cid";

// False when the one statement fails (a view over a dropped table, say): the
// caller then reads table by table, which reports what failed. Each table is
// handed on once its last column is read.
bool snapshot_in_one_pass(sqlite3* db, const std::function<void(JsonValue&&)>& each_table) {
  helpers::StatementPtr stmt;
  try {
    stmt = helpers::prepare(db, kSnapshotColumns);
  } catch (const helpers::SqliteFailure&) {
    // The reason is dropped on purpose: the table-by-table read that follows meets the failure
    // again and reports it.
    return false;
  }
  // Rows come sorted by name, so a new name means the table being built is complete. For a(x, y)
  // and b(z), table a is handed on when the row of z arrives, and b after the loop.
  std::optional<JsonValue> table;
  std::optional<std::string> current;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    auto name = text_column(stmt.get(), 7);
    auto type = text_column(stmt.get(), 8);
    // Tables handed on earlier stay with the receiver: whenever this function answers false, its
    // caller has to throw them away before reading again.
    if (!name || !type) return false;
    if (!current || *current != *name) {
      if (table) each_table(std::move(*table));
      table = JsonValue::object();
      (*table)["name"] = *name;
      (*table)["type"] = *type == "view" ? "view" : "table";
      (*table)["columns"] = JsonValue::array();
      current = *name;
    }
    if (sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) continue;  // no columns read
    if (helpers::is_hidden_column(stmt.get())) continue;
    (*table)["columns"].push_back(column_json(column_info_of(stmt.get())));
  }
  if (rc != SQLITE_DONE) return false;
  // No later row announces the last table, so it is handed on here, and only after the statement
  // has ended without an error.
  if (table) each_table(std::move(*table));
  return true;
}

}  // namespace

domain::DatabaseSchema SqliteProvider::get_database_schema(std::string_view database) {
  JsonValue tables = JsonValue::array();
  const bool read = with_locked_connection(runtime_, require_connection(), [&tables](sqlite3* db) {
    return snapshot_in_one_pass(db, [&tables](JsonValue&& table) { tables.push_back(std::move(table)); });
  });
  domain::DatabaseSchema schema;
  // When the one pass fails, the tables it had already collected are dropped, not mixed with the
  // second read.
  schema.value = read ? std::move(tables) : tables_one_by_one(database);
  return schema;
}

// The names are collected first, and get_columns then goes to the connection anew for each table.
// A table dropped in between is therefore listed with no columns.
JsonValue SqliteProvider::tables_one_by_one(std::string_view) {
  using Entry = std::pair<std::string, std::string>;
  auto names = with_locked_connection(runtime_, require_connection(), [](sqlite3* db) {
    helpers::StatementPtr stmt;
    try {
      stmt = helpers::prepare(db,
                              "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT "
                              "LIKE 'sqlite_%' ORDER BY name");
    } catch (const helpers::SqliteFailure& f) {
      throw error(ErrorCode::SCHEMA_009, "Failed to fetch tables: {}", f.text());
    }
    std::vector<Entry> out;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      auto name = text_column(stmt.get(), 0);
      auto type = text_column(stmt.get(), 1);
      // One unreadable row fails the whole call, so the snapshot does not silently lack a table.
      if (!name || !type) throw error(ErrorCode::SCHEMA_009, "Failed to read table: {}", "not a text value");
      out.emplace_back(*name, *type);
    }
    if (rc != SQLITE_DONE) throw error(ErrorCode::SCHEMA_009, "Failed to read table: {}", sqlite3_errmsg(db));
    return out;
  });
  JsonValue tables = JsonValue::array();
  for (const auto& [name, type] : names) {
    JsonValue table = JsonValue::object();
    table["name"] = name;
    table["type"] = type == "view" ? "view" : "table";
    JsonValue columns = JsonValue::array();
    // The empty database name sends the lookup to the open file. A table whose name holds a dot is
    // still found, since the whole name is tried before any schema prefix.
    for (const auto& c : get_columns("", name)) columns.push_back(column_json(c));
    table["columns"] = std::move(columns);
    tables.push_back(std::move(table));
  }
  return tables;
}

domain::SchemaObjects SqliteProvider::get_schema_objects(std::string_view database) {
  domain::DatabaseSchema tables = get_database_schema(database);
  domain::SchemaObjects snapshot;
  // Left empty here. append_schema_objects_text does not write this member at all and leaves it to
  // the text it is given.
  snapshot.value["connectionId"] = "";
  snapshot.value["databaseName"] = std::string(database);
  snapshot.value["tables"] = std::move(tables.value);
  snapshot.value["lastUpdated"] = domain::rfc3339_utc(std::chrono::system_clock::now());
  return snapshot;
}

// The members get_schema_objects writes, each table put into the text as its last
// column is read.
void SqliteProvider::append_schema_objects_text(std::string_view database, std::string& out) {
  // The text starts with a comma and ends with the closing brace, so out must already hold an open
  // object with at least one member: {"connectionId":"c1" grows into a complete object.
  out += ",\"databaseName\":";
  support::json::append_dump(out, JsonValue(std::string(database)));
  out += ",\"tables\":[";
  // Marks the place just after the opening bracket, to which a failed pass is cut back.
  const std::size_t first = out.size();
  bool any = false;
  // Text that is not UTF-8 stops the read and fails the call as dump() fails it,
  // not as a failure of the task the read ran on.
  std::exception_ptr unwritable;
  const bool read = with_locked_connection(runtime_, require_connection(), [&](sqlite3* db) {
    try {
      // Each table is turned into text while the statement is still running, so only one table is
      // held as JSON at a time.
      return snapshot_in_one_pass(db, [&](JsonValue&& table) {
        if (any) out += ',';
        any = true;
        support::json::append_dump(out, table);
      });
    } catch (const nlohmann::json::type_error&) {
      unwritable = std::current_exception();
      // Answering true skips the table-by-table read. The error kept above is rethrown as soon as
      // the closure is done, and out then still holds the unfinished text.
      return true;
    }
  });
  if (unwritable) std::rethrow_exception(unwritable);
  if (!read) {
    // What the one pass wrote is taken back; the tables are read one by one.
    out.resize(first);
    const JsonValue tables = tables_one_by_one(database);
    for (std::size_t i = 0; i < tables.size(); ++i) {
      // The index decides the comma, not the flag above, which may already be true from the pass
      // that was taken back.
      if (i > 0) out += ',';
      support::json::append_dump(out, tables[i]);
    }
  }
  out += "],\"lastUpdated\":";
  // The time is taken after the tables are read, so it marks the end of the read.
  support::json::append_dump(out, JsonValue(domain::rfc3339_utc(std::chrono::system_clock::now())));
  out += '}';
}

}  // namespace quorvelin::providers::sqlite
