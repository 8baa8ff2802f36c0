#include "providers/database/sqlite/provider/columns.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "providers/database/sqlite/provider/cells.h"
#include "providers/database/sqlite/provider/statement.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

using domain::Editability;
using domain::ParamKind;

namespace {

std::string checked_text(const char* text, std::string_view what) {
  if (text == nullptr) return {};
  std::string_view view(text);
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(view.data()), static_cast<std::int32_t>(view.size()))) {
    throw SqliteFailure(SQLITE_MISMATCH, fmt::format("{} is not valid UTF-8", what));
  }
  return std::string(view);
}

struct TableKey {
  std::string database;
  std::string table;
  auto operator<=>(const TableKey&) const = default;
};

// Number of declared primary-key columns of one table (0 for a rowid table
// without one).
std::int64_t primary_key_width(sqlite3* db, const TableKey& key) {
  StatementPtr stmt = prepare(db, "SELECT COUNT(*) FROM pragma_table_info(?1, ?2) WHERE pk > 0");
  sqlite3_bind_text(stmt.get(), 1, key.table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, key.database.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(stmt.get(), 0);
}

// How many reads of a table the plan of the very statement makes (each "SCAN" or
// "SEARCH" step of its query plan); -1 when the plan cannot be had.
int table_reads(sqlite3* db, sqlite3_stmt* stmt) {
  const char* text = sqlite3_sql(stmt);
  if (text == nullptr) return -1;
  sqlite3_stmt* plan = nullptr;
  const std::string explain = std::string("EXPLAIN QUERY PLAN ") + text;
  if (sqlite3_prepare_v2(db, explain.c_str(), static_cast<int>(explain.size()), &plan, nullptr) != SQLITE_OK ||
      plan == nullptr) {
    sqlite3_finalize(plan);
    return -1;
  }
  int reads = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(plan)) == SQLITE_ROW) {
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    const std::string_view step = detail == nullptr ? std::string_view() : std::string_view(detail);
    if (step.starts_with("SCAN ") || step.starts_with("SEARCH ")) ++reads;
  }
  sqlite3_finalize(plan);
  return rc == SQLITE_DONE ? reads : -1;
}

// Marks a result as one table's rows, as the engine resolves the statement: every
// plain column comes from one table (its database, table and column as the engine
// names them), that table's whole primary key is among them, and the plan reads the
// table once, so each row is one of its rows (a self-join reads it twice). Only then
// do the key columns carry the key mark and the plain columns their stored column.
void mark_primary_keys(sqlite3* db, sqlite3_stmt* stmt, std::vector<domain::ResultColumn>& columns) {
  std::map<TableKey, std::vector<std::size_t>> candidates;
  std::map<TableKey, std::set<std::string>> origins;
  std::set<TableKey> tables;
  std::vector<std::pair<std::size_t, std::string>> sources;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    int c = static_cast<int>(i);
    const char* database = sqlite3_column_database_name(stmt, c);
    const char* table = sqlite3_column_table_name(stmt, c);
    const char* origin = sqlite3_column_origin_name(stmt, c);
    if (database == nullptr || table == nullptr || origin == nullptr) continue;
    tables.insert(TableKey{database, table});
    sources.emplace_back(i, origin);
    int not_null = 0;
    int primary = 0;
    if (sqlite3_table_column_metadata(db, database, table, origin, nullptr, nullptr, &not_null, &primary, nullptr) !=
        SQLITE_OK) {
      continue;
    }
    // A NOT NULL column is offered no "Set NULL" the engine would refuse.
    if (not_null != 0) columns[i].nullable = false;
    if (primary == 0) continue;
    TableKey key{database, table};
    candidates[key].push_back(i);
    origins[key].insert(sql_text::ascii_lower(origin));
  }
  // One table behind every plain column, or the rows are no one table's rows.
  if (tables.size() != 1 || candidates.size() != 1) return;
  const auto& [key, indexes] = *candidates.begin();
  std::int64_t width = primary_key_width(db, key);
  if (width < 0) return;
  // A part of a composite key does not identify a row; the rowid does.
  if (static_cast<std::int64_t>(origins[key].size()) < std::max<std::int64_t>(width, 1)) return;
  if (table_reads(db, stmt) != 1) return;
  for (std::size_t i : indexes) columns[i].primary_key = true;
  for (const auto& [i, origin] : sources) columns[i].source = domain::ColumnSource{key.database, key.table, origin};
}

// A generated column (table_xinfo's hidden 2 or 3) refuses every written value.
void mark_generated(sqlite3* db, sqlite3_stmt* stmt, std::vector<domain::ResultColumn>& columns) {
  std::map<TableKey, std::set<std::string>> generated;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    int c = static_cast<int>(i);
    const char* database = sqlite3_column_database_name(stmt, c);
    const char* table = sqlite3_column_table_name(stmt, c);
    const char* origin = sqlite3_column_origin_name(stmt, c);
    if (database == nullptr || table == nullptr || origin == nullptr) continue;
    TableKey key{database, table};
    auto found = generated.find(key);
    if (found == generated.end()) {
      std::set<std::string> names;
      StatementPtr info = prepare(db, "SELECT name FROM pragma_table_xinfo(?1, ?2) WHERE hidden IN (2, 3)");
      sqlite3_bind_text(info.get(), 1, key.table.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(info.get(), 2, key.database.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(info.get()) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0));
        if (name != nullptr) names.insert(sql_text::ascii_lower(name));
      }
      found = generated.emplace(key, std::move(names)).first;
    }
    if (found->second.count(sql_text::ascii_lower(origin)) > 0) columns[i].editability = Editability::ReadOnly;
  }
}

// SQLite names a subquery's second "id" "id:1": a page of a statement whose
// columns share a name takes the names the statement alone has.
void name_as_the_statement(sqlite3* db, sqlite3_stmt* stmt, std::vector<domain::ResultColumn>& columns) {
  const bool renamed = std::any_of(columns.begin(), columns.end(),
                                   [](const domain::ResultColumn& c) { return c.name.find(':') != std::string::npos; });
  const char* text = renamed ? sqlite3_sql(stmt) : nullptr;
  if (text == nullptr) return;
  const auto statement = auto_limit_wrap::page_statement(text);
  if (!statement) return;
  sqlite3_stmt* alone = nullptr;
  if (sqlite3_prepare_v2(db, statement->data(), static_cast<int>(statement->size()), &alone, nullptr) == SQLITE_OK &&
      alone != nullptr && sqlite3_column_count(alone) == static_cast<int>(columns.size())) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      columns[c].name = checked_text(sqlite3_column_name(alone, static_cast<int>(c)), "A column name");
    }
  }
  sqlite3_finalize(alone);
}

}  // namespace

std::optional<std::pair<ParamKind, Editability>> declared_type_class(std::string_view declared) {
  static constexpr std::pair<std::string_view, ParamKind> kClasses[] = {
      {"integer", ParamKind::Int64}, {"real", ParamKind::Float64},   {"text", ParamKind::String},
      {"blob", ParamKind::Bytes},    {"int", ParamKind::Int32},      {"bigint", ParamKind::Int64},
      {"smallint", ParamKind::Int32}, {"double", ParamKind::Float64}, {"float", ParamKind::Float32},
      {"boolean", ParamKind::Bool},  {"decimal", ParamKind::Decimal}, {"numeric", ParamKind::Decimal},
      {"varchar", ParamKind::String}, {"char", ParamKind::String},
  };
  std::string word = sql_text::ascii_lower(sql_text::trim(declared.substr(0, declared.find('('))));
  for (const auto& [name, kind] : kClasses) {
    if (word == name) return std::pair{kind, Editability::Native};
  }
  return std::nullopt;
}

std::vector<domain::ResultColumn> build_columns(sqlite3* db, sqlite3_stmt* stmt) {
  int count = sqlite3_column_count(stmt);
  std::vector<domain::ResultColumn> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (int c = 0; c < count; ++c) {
    domain::ResultColumn column;
    column.name = checked_text(sqlite3_column_name(stmt, c), "A column name");
    const char* declared = sqlite3_column_decltype(stmt, c);
    column.type = declared != nullptr ? checked_text(declared, "A declared column type") : "VARIANT";
    auto cls = declared != nullptr ? declared_type_class(column.type) : std::nullopt;
    column.kind = domain::ColumnKind::of(cls ? cls->first : ParamKind::String);
    column.editability = Editability::Native;
    columns.push_back(std::move(column));
  }
  name_as_the_statement(db, stmt, columns);
  if (has_column_metadata()) {
    mark_primary_keys(db, stmt, columns);
    mark_generated(db, stmt, columns);
  }
  return columns;
}

bool has_column_metadata() {
  static const bool available = sqlite3_compileoption_used("ENABLE_COLUMN_METADATA") != 0;
  return available;
}

bool is_hidden_column(sqlite3_stmt* table_xinfo_row) {
  return sqlite3_column_count(table_xinfo_row) > 6 && sqlite3_column_int(table_xinfo_row, 6) == 1;
}

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
