// The catalogue half of the Oracle provider: the session's container, owners,
// tables and views, columns with their key flags, and the bulk schema snapshot.
// Names from callers are bound, never spliced into the dictionary statements.
#include "providers/database/oracle/provider/schema.h"

#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/database/schema_snapshot.h"
#include "domain/events/timestamp.h"
#include "providers/database/oracle/provider/oracle_provider.h"

namespace quorvelin::providers::oracle {

using domain::ParamValue;
using lib::AppError;
using lib::ErrorCode;

namespace schema {

std::string cell_text(const domain::RowView& row, std::size_t i) {
  if (i >= row.size() || row[i].type() != domain::CellType::Text) return {};
  return std::string(row[i].text());
}

std::optional<std::string> cell_optional_text(const domain::RowView& row, std::size_t i) {
  if (i >= row.size() || row[i].type() != domain::CellType::Text) return std::nullopt;
  return std::string(row[i].text());
}

std::optional<std::int64_t> cell_integer(const domain::RowView& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  auto cell = row[i];
  if (cell.type() == domain::CellType::Int64) return cell.as_int64();
  if (cell.type() == domain::CellType::UInt64) {
    if (cell.as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(cell.as_uint64());
  }
  if (cell.type() != domain::CellType::Text) return std::nullopt;
  std::string_view t = cell.text();
  auto b = t.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  t = t.substr(b, t.find_last_not_of(" \t\r\n\f\v") - b + 1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN fits.
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (value < (INT64_MIN + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace schema

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Full Unicode upper-casing is the dictionary's rule for unquoted names; owners
// outside ASCII are rare enough that ASCII folding plus the bytes as given serves.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

constexpr const char* kOwnersNotMaintained = "SELECT username FROM all_users WHERE oracle_maintained = 'N'";

}  // namespace

domain::RowPage OracleProvider::query_rows(const std::string& sql, domain::ParamList binds) {
  return execute_read(sql, std::move(binds)).rows;
}

std::optional<std::string> OracleProvider::current_schema_name() {
  auto rows = query_rows("SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM DUAL", {});
  if (rows.size() == 0) return std::nullopt;
  auto name = schema::cell_text(rows[0], 0);
  if (name.empty()) return std::nullopt;
  return name;
}

std::string OracleProvider::resolve_owner(std::optional<std::string_view> given) {
  if (given && !trim(*given).empty()) return upper(*given);
  auto current = current_schema_name();
  if (!current) throw AppError(ErrorCode::CONN_008, "No current Oracle schema");
  return *current;
}

std::pair<std::string, std::string> OracleProvider::split_owner_and_name(std::string_view name) {
  auto dot = name.find('.');
  if (dot != std::string_view::npos) return {upper(name.substr(0, dot)), std::string(name.substr(dot + 1))};
  return {resolve_owner(std::nullopt), std::string(name)};
}

std::optional<std::string> OracleProvider::current_container() {
  {
    std::scoped_lock lock(cache_mutex_);
    if (current_database_cache_) return current_database_cache_;
  }
  std::string name;
  for (const char* sql : {"SELECT SYS_CONTEXT('USERENV', 'CON_NAME') FROM DUAL",
                          "SELECT SYS_CONTEXT('USERENV', 'DB_NAME') FROM DUAL"}) {
    auto rows = query_rows(sql, {});
    if (rows.size() > 0) name = schema::cell_text(rows[0], 0);
    if (!name.empty()) break;
  }
  if (name.empty()) return std::nullopt;
  std::scoped_lock lock(cache_mutex_);
  current_database_cache_ = name;
  return name;
}

std::vector<std::string> OracleProvider::list_databases() {
  auto name = current_container();
  if (!name) return {};
  return {*name};
}

std::optional<std::string> OracleProvider::current_database() { return current_container(); }
std::optional<std::string> OracleProvider::current_schema() { return current_schema_name(); }

domain::DatabaseInfo OracleProvider::get_database_info(std::string_view database) {
  domain::DatabaseInfo info;
  info.name = std::string(database);
  info.size = "0";
  info.table_count = 0;
  return info;
}

void OracleProvider::switch_database(std::string_view name) {
  auto current = current_container();
  auto fold = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  if (current ? fold(*current) == fold(name) : name.empty()) return;
  throw AppError(ErrorCode::RES_003,
                 fmt::format("Oracle: cannot switch to database '{}' - reconnect to that PDB/service instead", name));
}

void OracleProvider::create_database(std::string_view, const domain::CreateDatabaseOptions&) {
  throw AppError(ErrorCode::RES_003, "Oracle: a database (PDB) cannot be created from a PDB session");
}

void OracleProvider::drop_database(std::string_view) {
  throw AppError(ErrorCode::RES_003, "Oracle: a database (PDB) cannot be dropped from a PDB session");
}

std::vector<domain::TableEntry> OracleProvider::list_tables(std::string_view, bool include_system) {
  std::string filter = include_system ? "" : " AND u.oracle_maintained = 'N'";
  std::vector<domain::TableEntry> out;
  struct Listing {
    const char* sql;
    const char* kind;
  };
  for (auto l : {Listing{"SELECT t.owner, t.table_name, u.oracle_maintained FROM all_tables t JOIN all_users u ON "
                         "u.username = t.owner WHERE 1 = 1{} ORDER BY t.owner, t.table_name",
                         "TABLE"},
                 Listing{"SELECT v.owner, v.view_name, u.oracle_maintained FROM all_views v JOIN all_users u ON "
                         "u.username = v.owner WHERE 1 = 1{} ORDER BY v.owner, v.view_name",
                         "VIEW"}}) {
    auto rows = query_rows(fmt::format(fmt::runtime(l.sql), filter), {});
    for (auto row : rows) {
      domain::TableEntry e;
      e.name = schema::cell_text(row, 1);
      e.kind = l.kind;
      e.schema = schema::cell_text(row, 0);
      e.is_system = schema::cell_text(row, 2) == "Y";
      out.push_back(std::move(e));
    }
  }
  return out;
}

domain::TableInfo OracleProvider::get_table_info(std::string_view schema_name, std::string_view table) {
  auto owner = resolve_owner(schema_name.empty() ? std::nullopt : std::optional<std::string_view>(schema_name));
  domain::TableInfo info;
  info.value["name"] = std::string(table);
  info.value["schema"] = owner;
  info.value["type"] = "TABLE";
  info.value["isSystem"] = false;
  return info;
}

std::optional<std::int64_t> OracleProvider::get_estimated_row_count(std::string_view schema_name,
                                                                    std::string_view table) {
  auto owner = resolve_owner(schema_name.empty() ? std::nullopt : std::optional<std::string_view>(schema_name));
  auto rows = query_rows("SELECT num_rows FROM all_tables WHERE owner = :1 AND table_name = :2",
                         {ParamValue{owner}, ParamValue{std::string(table)}});
  if (rows.size() == 0) return std::nullopt;
  return schema::cell_integer(rows[0], 0);
}

std::vector<domain::ColumnInfo> OracleProvider::get_columns(std::string_view, std::string_view table) {
  auto [owner, name] = split_owner_and_name(table);
  domain::ParamList binds{ParamValue{owner}, ParamValue{name}};
  std::map<std::string, std::set<std::string>> keys;
  auto constraint_rows = query_rows(
      "SELECT c.constraint_type, cc.column_name FROM all_cons_columns cc JOIN all_constraints c ON c.owner = "
      "cc.owner AND c.constraint_name = cc.constraint_name WHERE c.owner = :1 AND c.table_name = :2 AND "
      "c.constraint_type IN ('P', 'R', 'U') ORDER BY cc.position",
      binds);
  for (auto row : constraint_rows) keys[schema::cell_text(row, 0)].insert(schema::cell_text(row, 1));
  auto rows = query_rows(
      "SELECT column_name, data_type, nullable, data_default, column_id FROM all_tab_columns WHERE owner = :1 AND "
      "table_name = :2 ORDER BY column_id",
      binds);
  std::vector<domain::ColumnInfo> out;
  for (auto row : rows) {
    domain::ColumnInfo c;
    c.name = schema::cell_text(row, 0);
    c.data_type = schema::cell_text(row, 1);
    c.nullable = schema::cell_text(row, 2) == "Y";
    if (auto d = schema::cell_optional_text(row, 3)) c.default_value = trim(*d);
    if (auto pos = schema::cell_integer(row, 4)) c.ordinal_position = static_cast<std::int32_t>(*pos);
    c.is_primary_key = keys["P"].count(c.name) > 0;
    c.is_unique = keys["U"].count(c.name) > 0 || c.is_primary_key;
    out.push_back(std::move(c));
  }
  return out;
}

domain::DatabaseSchema OracleProvider::get_database_schema(std::string_view) {
  auto entries = list_tables("", false);
  domain::DatabaseSchema out;
  out.value = domain::JsonValue::array();
  if (entries.empty()) return out;
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<domain::SnapshotColumn>> columns;
  auto column_rows = query_rows(fmt::format("SELECT owner, table_name, column_name, data_type, nullable, data_default, "
                                            "column_id FROM all_tab_columns WHERE owner IN ({}) ORDER BY owner, "
                                            "table_name, column_id",
                                            kOwnersNotMaintained),
                                {});
  for (auto row : column_rows) {
    domain::SnapshotColumn c;
    c.name = schema::cell_text(row, 2);
    c.type = schema::cell_text(row, 3);
    c.nullable = schema::cell_text(row, 4) == "Y";
    if (auto d = schema::cell_optional_text(row, 5)) c.default_value = trim(*d);
    if (auto pos = schema::cell_integer(row, 6)) c.position = static_cast<std::int32_t>(*pos);
    c.is_primary_key = false;
    c.is_foreign_key = false;
    c.is_unique = false;
    columns[{schema::cell_text(row, 0), schema::cell_text(row, 1)}].push_back(std::move(c));
  }
  auto key_rows = query_rows(
      fmt::format("SELECT c.constraint_type, cc.owner, cc.table_name, cc.column_name FROM all_constraints c JOIN "
                  "all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name WHERE "
                  "c.constraint_type IN ('P', 'U', 'R') AND c.owner IN ({})",
                  kOwnersNotMaintained),
      {});
  for (auto row : key_rows) {
    auto type = schema::cell_text(row, 0);
    if (type.size() != 1) continue;
    auto it = columns.find({schema::cell_text(row, 1), schema::cell_text(row, 2)});
    if (it == columns.end()) continue;
    auto column = schema::cell_text(row, 3);
    for (auto& c : it->second) {
      if (c.name != column) continue;
      if (type == "P") c.is_primary_key = c.is_unique = true;
      else if (type == "U") c.is_unique = true;
      else if (type == "R") c.is_foreign_key = true;
      break;
    }
  }
  std::map<Key, std::vector<domain::SnapshotForeignKey>> fks;
  auto fk_rows = query_rows(
      fmt::format("SELECT c.owner, c.table_name, c.constraint_name, cc.column_name, rc.table_name, rcc.column_name, "
                  "rc.owner FROM all_constraints c JOIN all_cons_columns cc ON cc.owner = c.owner AND "
                  "cc.constraint_name = c.constraint_name JOIN all_constraints rc ON rc.owner = c.r_owner AND "
                  "rc.constraint_name = c.r_constraint_name JOIN all_cons_columns rcc ON rcc.owner = rc.owner AND "
                  "rcc.constraint_name = rc.constraint_name AND rcc.position = cc.position WHERE c.constraint_type = "
                  "'R' AND c.owner IN ({}) ORDER BY c.owner, c.table_name, c.constraint_name, cc.position",
                  kOwnersNotMaintained),
      {});
  for (auto row : fk_rows) {
    auto owner = schema::cell_text(row, 0);
    auto& list = fks[{owner, schema::cell_text(row, 1)}];
    auto constraint = schema::cell_text(row, 2);
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& fk) { return fk.name == constraint; });
    if (it == list.end()) {
      domain::SnapshotForeignKey fk;
      fk.name = constraint;
      auto ref_owner = schema::cell_text(row, 6);
      auto ref_table = schema::cell_text(row, 4);
      fk.referenced_table = ref_owner.empty() || ref_owner == owner ? ref_table : ref_owner + "." + ref_table;
      list.push_back(std::move(fk));
      it = list.end() - 1;
    }
    if (auto col = schema::cell_text(row, 3); !col.empty()) it->columns.push_back(col);
    if (auto ref = schema::cell_text(row, 5); !ref.empty()) it->referenced_columns.push_back(ref);
  }
  domain::SchemaSnapshot snapshot;
  for (const auto& e : entries) {
    domain::SnapshotTable t;
    t.name = e.name;
    t.schema = e.schema;
    t.type = e.kind == "VIEW" ? "view" : "table";
    Key key{e.schema.value_or(""), e.name};
    if (auto it = columns.find(key); it != columns.end()) t.columns = it->second;
    if (auto it = fks.find(key); it != fks.end()) t.foreign_keys = it->second;
    snapshot.tables.push_back(std::move(t));
  }
  out.value = domain::snapshot_to_json(snapshot)["tables"];
  return out;
}

domain::SchemaObjects OracleProvider::get_schema_objects(std::string_view database) {
  auto tables = get_database_schema(database);
  domain::SchemaObjects snapshot;
  snapshot.value["connectionId"] = "";
  snapshot.value["databaseName"] = std::string(database);
  snapshot.value["tables"] = std::move(tables.value);
  auto now = domain::rfc3339_utc(std::chrono::system_clock::now());
  if (!now.empty() && now.back() == 'Z') now = now.substr(0, now.size() - 1) + "+00:00";
  snapshot.value["lastUpdated"] = now;
  return snapshot;
}

}  // namespace quorvelin::providers::oracle
