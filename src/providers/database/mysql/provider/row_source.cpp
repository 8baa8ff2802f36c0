#include "providers/database/mysql/provider/row_source.h"

#include <mysqld_error.h>

#include <map>
#include <set>
#include <string>

#include "providers/database/mysql/provider/mysql_error.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::mysql {
namespace {

using helpers::ColumnMeta;

// The stored table's kind and columns, each with whether it is part of the
// primary key; no row when there is no such table.
constexpr std::string_view kStoredTableSql =
    "SELECT t.TABLE_TYPE, c.COLUMN_NAME, IF(s.COLUMN_NAME IS NULL, 'n', 'y')\n"
    "FROM information_schema.TABLES t\n"
    "JOIN information_schema.COLUMNS c ON c.TABLE_SCHEMA = t.TABLE_SCHEMA AND c.TABLE_NAME = t.TABLE_NAME\n"
    "LEFT JOIN information_schema.STATISTICS s ON s.TABLE_SCHEMA = c.TABLE_SCHEMA AND s.TABLE_NAME = c.TABLE_NAME\n"
    "AND s.COLUMN_NAME = c.COLUMN_NAME AND s.INDEX_NAME = 'PRIMARY'\n"
    "WHERE t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ?";

bool plain(const ColumnMeta& c) { return !c.org_name.empty() && !c.org_table.empty(); }

bool same_origin(const ColumnMeta& a, const ColumnMeta& b) {
  return a.name == b.name && a.db == b.db && a.table == b.table && a.org_table == b.org_table &&
         a.org_name == b.org_name;
}

// A cancel kills the statement running on the connection, which may be a lookup:
// then the run itself must end, not go on without it.
bool ends_the_run(const MysqlError& error, MysqlClient& client) {
  return client.broken() || error.kind == MysqlError::Kind::Io || error.is_server(ER_QUERY_INTERRUPTED) ||
         error.is_server(ER_STATEMENT_TIMEOUT);
}

std::string cell_text(const helpers::RawCell& cell) {
  return cell.form == helpers::RawCell::Form::Bytes ? cell.bytes : std::string();
}

RowSource look_up(MysqlClient& client, std::string_view sql, BoundParams& params,
                  const std::vector<ColumnMeta>& described) {
  RowSource found;
  found.seen = described;
  if (described.empty()) return found;
  // Our page passes the statement's columns through; the server names its derived
  // table behind them, so the statement inside says where they come from.
  std::vector<ColumnMeta> origins = described;
  if (auto inner = auto_limit_wrap::page_statement(sql)) {
    origins = describe_columns(client, *inner);
    if (origins.size() != described.size()) return found;
  }
  const ColumnMeta* first = nullptr;
  for (const ColumnMeta& c : origins) {
    if (!plain(c)) continue;
    if (first == nullptr) {
      first = &c;
    } else if (c.db != first->db || c.org_table != first->org_table || c.table != first->table) {
      return found;
    }
  }
  if (first == nullptr || first->db.empty()) return found;

  BoundParams names;
  names.add_bytes(first->db, MYSQL_TYPE_VAR_STRING);
  names.add_bytes(first->org_table, MYSQL_TYPE_VAR_STRING);
  FetchedRows stored = fetch_all(client, kStoredTableSql, names);
  std::map<std::string, std::string> columns;  // lower-case name -> stored name
  std::set<std::string> key;
  for (const auto& row : stored.rows) {
    if (row.size() < 3 || cell_text(row[0]) != "BASE TABLE") return found;
    const std::string name = cell_text(row[1]);
    columns[sql_text::ascii_lower(name)] = name;
    if (cell_text(row[2]) == "y") key.insert(sql_text::ascii_lower(name));
  }
  if (key.empty()) return found;  // no table, a view, or a table without a primary key
  // The catalogue lists base tables only, but the session's own temporary table of
  // that name is what the statement reads; its rows are no rows the pool's
  // connections, which save edits, can reach.
  const auto quoted = [](const std::string& name) {
    std::string out = "`";
    for (char ch : name) out += ch == '`' ? std::string("``") : std::string(1, ch);
    return out + "`";
  };
  FetchedRows created = fetch_all_text(client, "SHOW CREATE TABLE " + quoted(first->db) + "." + quoted(first->org_table));
  if (created.rows.size() != 1 || created.rows[0].size() < 2 ||
      cell_text(created.rows[0][1]).starts_with("CREATE TEMPORARY")) {
    return found;
  }
  std::set<std::string> shown;
  for (const ColumnMeta& c : origins) {
    if (plain(c)) shown.insert(sql_text::ascii_lower(c.org_name));
  }
  for (const std::string& k : key) {
    if (!shown.contains(k)) return found;
  }

  // The plan of the very text that runs, with its own parameters.
  FetchedRows plan = fetch_all(client, "EXPLAIN FORMAT=JSON " + std::string(sql), params);
  if (plan.rows.size() != 1 || plan.rows[0].empty()) return found;
  const domain::JsonValue tree = domain::JsonValue::parse(cell_text(plan.rows[0][0]), nullptr, false);
  std::string read;
  if (row_source::count_reads(tree, read) != 1 || read != first->table) return found;

  found.keys.assign(origins.size(), false);
  found.sources.assign(origins.size(), std::nullopt);
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (!plain(origins[i])) continue;
    auto column = columns.find(sql_text::ascii_lower(origins[i].org_name));
    if (column == columns.end()) continue;
    found.keys[i] = key.contains(column->first);
    found.sources[i] = domain::ColumnSource{first->db, first->org_table, column->second};
  }
  return found;
}

}  // namespace

namespace row_source {

int count_reads(const domain::JsonValue& node, std::string& name) {
  int reads = 0;
  if (node.is_array()) {
    for (const auto& item : node) reads += count_reads(item, name);
    return reads;
  }
  if (!node.is_object()) return 0;
  for (const auto& [key, value] : node.items()) {
    // A "table" without a name says no table was read ("No tables used", "Impossible WHERE").
    if (key == "table" && value.is_object() && value.contains("table_name") && value["table_name"].is_string() &&
        !value.contains("materialized") && !value.contains("materialized_from_subquery")) {
      ++reads;
      name = value["table_name"].get<std::string>();
    }
    if (value.is_object() || value.is_array()) reads += count_reads(value, name);
  }
  return reads;
}

}  // namespace row_source

void RowSource::apply(std::vector<helpers::ColumnMeta>& columns) const {
  if (sources.size() != columns.size() || seen.size() != columns.size()) return;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!same_origin(seen[i], columns[i])) return;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    columns[i].primary_key = keys[i];
    columns[i].source = sources[i];
  }
}

RowSource find_row_source(MysqlClient& client, std::string_view sql, BoundParams& params,
                          const std::vector<ColumnMeta>& described) {
  try {
    return look_up(client, sql, params, described);
  } catch (const MysqlException& e) {
    if (ends_the_run(e.error(), client)) throw;
    return {};
  }
}

RowSource find_text_row_source(MysqlClient& client, std::string_view sql) {
  try {
    BoundParams none;
    return look_up(client, sql, none, describe_columns(client, sql));
  } catch (const MysqlException& e) {
    if (ends_the_run(e.error(), client)) throw;
    return {};
  }
}

}  // namespace quorvelin::providers::mysql
