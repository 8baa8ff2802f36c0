// Schema browsing of ClickHouseProvider through the server's system tables.
#include <fmt/format.h>

#include "domain/database/schema_snapshot.h"
#include "domain/database/table_structure.h"
#include "domain/events/timestamp.h"
#include "providers/database/clickhouse/provider/clickhouse_provider.h"
#include "providers/database/clickhouse/provider/type_registry.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "support/json/writer.h"

namespace quorvelin::providers::clickhouse {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;

namespace {

struct Column {
  std::string name;
  std::string type;
  std::optional<std::string> default_expression;
  bool in_primary_key = false;
};

const JsonValue& cell(const JsonCompactAnswer& answer, std::size_t row, std::size_t column) {
  static const JsonValue kNull;
  if (row >= answer.rows.size() || answer.rows[row] == nullptr || column >= answer.rows[row]->size()) return kNull;
  return (*answer.rows[row])[column];
}

std::string display(const JsonValue& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return support::json::write(v);
}

std::vector<std::string> query_first_column(const HttpConnection& connection, std::string_view sql) {
  JsonCompactAnswer answer = query_json_compact(connection, sql, std::nullopt);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < answer.rows.size(); ++i) {
    std::string text = display(cell(answer, i, 0));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<Column> fetch_columns(const HttpConnection& connection, std::string_view database, std::string_view table) {
  JsonCompactAnswer answer = query_json_compact(
      connection,
      fmt::format("SELECT name, type, default_expression, is_in_primary_key FROM system.columns WHERE database = '{}' "
                  "AND table = '{}' ORDER BY position",
                  sql_quoting::escape_clickhouse_literal(database), sql_quoting::escape_clickhouse_literal(table)),
      std::nullopt);
  std::vector<Column> out;
  for (std::size_t i = 0; i < answer.rows.size(); ++i) {
    Column c;
    c.name = display(cell(answer, i, 0));
    c.type = display(cell(answer, i, 1));
    std::string def = display(cell(answer, i, 2));
    if (!def.empty()) c.default_expression = std::move(def);
    c.in_primary_key = cell_is_true(cell(answer, i, 3));
    out.push_back(std::move(c));
  }
  return out;
}

std::string engine_kind(std::string_view engine) {
  return engine == "View" || engine == "LiveView" || engine == "MaterializedView" ? "VIEW" : "TABLE";
}

template <class T>
JsonValue opt(const std::optional<T>& v) {
  return v ? JsonValue(*v) : JsonValue(nullptr);
}

}  // namespace

std::string ClickHouseProvider::database_or_default(std::string_view database) const {
  if (!database.empty()) return std::string(database);
  return stored_current_database().value_or("default");
}

std::pair<std::string, std::string> ClickHouseProvider::resolve_table_ref(std::string_view database,
                                                                          std::string_view reference) const {
  auto [db, table] = split_qualified_name(reference);
  if (db && !db->empty()) return {*db, table};
  return {database_or_default(database), table};
}

std::vector<std::string> ClickHouseProvider::list_databases() {
  auto connection = require_connection();
  std::vector<std::string> out;
  for (auto& name : query_first_column(*connection, "SELECT name FROM system.databases ORDER BY name")) {
    if (name == "system" || name == "information_schema" || name == "INFORMATION_SCHEMA") continue;
    out.push_back(std::move(name));
  }
  return out;
}

domain::DatabaseInfo ClickHouseProvider::get_database_info(std::string_view database) {
  auto connection = require_connection();
  domain::DatabaseInfo info;
  info.name = std::string(database);
  info.size = "0";
  try {
    JsonCompactAnswer answer = query_json_compact(*connection,
                                                  fmt::format("SELECT count() FROM system.tables WHERE database = '{}'",
                                                              sql_quoting::escape_clickhouse_literal(database)),
                                                  std::nullopt);
    info.table_count = json_as_i64(cell(answer, 0, 0)).value_or(0);
  } catch (const AppError&) {
    info.table_count = 0;
  }
  return info;
}

std::vector<domain::TableEntry> ClickHouseProvider::list_tables(std::string_view database, bool) {
  auto connection = require_connection();
  std::string db = database_or_default(database);
  JsonCompactAnswer answer =
      query_json_compact(*connection,
                         fmt::format("SELECT name, engine FROM system.tables WHERE database = '{}' ORDER BY name",
                                     sql_quoting::escape_clickhouse_literal(db)),
                         std::nullopt);
  std::vector<domain::TableEntry> out;
  for (std::size_t i = 0; i < answer.rows.size(); ++i) {
    std::string name = display(cell(answer, i, 0));
    if (name.empty()) continue;
    domain::TableEntry entry;
    entry.name = std::move(name);
    entry.kind = engine_kind(display(cell(answer, i, 1)));
    entry.schema = db;
    out.push_back(std::move(entry));
  }
  return out;
}

domain::TableInfo ClickHouseProvider::get_table_info(std::string_view container, std::string_view table) {
  auto connection = require_connection();
  std::string db = database_or_default(container);
  JsonCompactAnswer answer = query_json_compact(
      *connection,
      fmt::format("SELECT engine, total_rows FROM system.tables WHERE database = '{}' AND name = '{}'",
                  sql_quoting::escape_clickhouse_literal(db), sql_quoting::escape_clickhouse_literal(table)),
      std::nullopt);
  domain::TableInfo info;
  info.value["name"] = std::string(table);
  info.value["schema"] = db;
  info.value["type"] = answer.rows.empty() ? "TABLE" : engine_kind(display(cell(answer, 0, 0)));
  info.value["rowCount"] = opt(json_as_i64(cell(answer, 0, 1)));
  info.value["size"] = nullptr;
  info.value["createdAt"] = nullptr;
  info.value["updatedAt"] = nullptr;
  info.value["comment"] = nullptr;
  info.value["isSystem"] = false;
  info.value["signature"] = nullptr;
  return info;
}

std::optional<std::int64_t> ClickHouseProvider::get_estimated_row_count(std::string_view container,
                                                                       std::string_view table) {
  auto connection = require_connection();
  JsonCompactAnswer answer =
      query_json_compact(*connection,
                         fmt::format("SELECT total_rows FROM system.tables WHERE database = '{}' AND name = '{}'",
                                     sql_quoting::escape_clickhouse_literal(database_or_default(container)),
                                     sql_quoting::escape_clickhouse_literal(table)),
                         std::nullopt);
  return json_as_i64(cell(answer, 0, 0));
}

void ClickHouseProvider::create_database(std::string_view name, const domain::CreateDatabaseOptions&) {
  execute_discard(*require_connection(),
                  fmt::format("CREATE DATABASE {}", sql_quoting::quote_clickhouse_identifier(name)));
}

void ClickHouseProvider::drop_database(std::string_view name) {
  execute_discard(*require_connection(),
                  fmt::format("DROP DATABASE {}", sql_quoting::quote_clickhouse_identifier(name)));
}

std::optional<std::string> ClickHouseProvider::current_database() {
  if (auto db = stored_current_database()) return db;
  auto names = query_first_column(*require_connection(), "SELECT currentDatabase()");
  if (names.empty()) return std::nullopt;
  return names.front();
}

void ClickHouseProvider::switch_database(std::string_view name) {
  std::optional<std::string> current;
  {
    std::scoped_lock lock(state_mutex_);
    current = connection_string_;
  }
  if (!current) throw AppError(ErrorCode::CONN_008, "Not connected to ClickHouse");
  // connect replaces the connection only when the new one answers: a failed switch
  // leaves the old database in use.
  connect_with_config(with_database(*current, name), settings_);
}

std::vector<domain::ColumnInfo> ClickHouseProvider::get_columns(std::string_view container, std::string_view table) {
  auto connection = require_connection();
  auto [db, name] = resolve_table_ref(container, table);
  std::vector<domain::ColumnInfo> out;
  std::int32_t position = 0;
  for (auto& c : fetch_columns(*connection, db, name)) {
    domain::ColumnInfo info;
    info.name = c.name;
    info.nullable = normalize_type(c.type).nullable;
    info.data_type = std::move(c.type);
    info.default_value = std::move(c.default_expression);
    info.is_primary_key = c.in_primary_key;
    info.ordinal_position = position++;
    out.push_back(std::move(info));
  }
  return out;
}

domain::PrimaryKeyLookup ClickHouseProvider::get_primary_key(std::string_view container, std::string_view table) {
  auto connection = require_connection();
  auto [db, name] = resolve_table_ref(container, table);
  JsonCompactAnswer answer = query_json_compact(
      *connection,
      fmt::format("SELECT name FROM system.columns WHERE database = '{}' AND table = '{}' AND is_in_sorting_key "
                  "ORDER BY position",
                  sql_quoting::escape_clickhouse_literal(db), sql_quoting::escape_clickhouse_literal(name)),
      std::nullopt);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < answer.rows.size(); ++i) {
    std::string text = display(cell(answer, i, 0));
    if (!text.empty()) names.push_back(std::move(text));
  }
  return domain::PrimaryKeyLookup::found(std::move(names));
}

std::optional<domain::TableProperties> ClickHouseProvider::get_table_properties(std::string_view container,
                                                                               std::string_view table) {
  auto connection = require_connection();
  auto [db, name] = resolve_table_ref(container, table);
  JsonCompactAnswer answer = query_json_compact(
      *connection,
      fmt::format("SELECT engine, sorting_key, total_rows, total_bytes FROM system.tables WHERE database = '{}' AND "
                  "name = '{}'",
                  sql_quoting::escape_clickhouse_literal(db), sql_quoting::escape_clickhouse_literal(name)),
      std::nullopt);
  if (answer.rows.empty()) return std::nullopt;
  std::string engine = display(cell(answer, 0, 0));
  std::string sorting = display(cell(answer, 0, 1));
  domain::TableProperties props;
  props.value = JsonValue{{"engine", engine.empty() ? JsonValue(nullptr) : JsonValue(engine)},
                          {"comment", sorting.empty() ? JsonValue(nullptr) : JsonValue(fmt::format("ORDER BY ({})", sorting))},
                          {"owner", nullptr},
                          {"tablespace", nullptr},
                          {"collation", nullptr},
                          {"rowCount", opt(json_as_i64(cell(answer, 0, 2)))},
                          {"dataSize", opt(json_as_i64(cell(answer, 0, 3)))}};
  return props;
}

domain::TableStructure ClickHouseProvider::get_table_structure(std::string_view container, std::string_view table) {
  auto connection = require_connection();
  auto [db, name] = resolve_table_ref(container, table);
  domain::RelationalStructure structure;
  std::int32_t position = 0;
  for (auto& c : fetch_columns(*connection, db, name)) {
    domain::StructureColumn col;
    col.name = c.name;
    col.nullable = normalize_type(c.type).nullable;
    col.data_type = c.type;
    col.default_value = c.default_expression;
    col.is_primary_key = col.is_indexed = c.in_primary_key;
    col.ordinal_position = position++;
    structure.columns.push_back(std::move(col));
  }
  if (auto props = get_table_properties(container, table)) {
    const JsonValue& p = props->value;
    auto text = [&p](const char* key) -> std::optional<std::string> {
      return p[key].is_string() ? std::optional<std::string>(p[key].get<std::string>()) : std::nullopt;
    };
    auto number = [&p](const char* key) -> std::optional<std::int64_t> {
      return p[key].is_number_integer() ? std::optional<std::int64_t>(p[key].get<std::int64_t>()) : std::nullopt;
    };
    domain::StructureTableProperties tp;
    tp.engine = text("engine");
    tp.comment = text("comment");
    tp.row_count = number("rowCount");
    tp.data_size = number("dataSize");
    structure.table_properties = std::move(tp);
  }
  return domain::make_table_structure(structure);
}

std::string ClickHouseProvider::get_table_ddl(std::string_view container, std::string_view table) {
  auto connection = require_connection();
  auto [db, name] = resolve_table_ref(container, table);
  JsonCompactAnswer answer =
      query_json_compact(*connection,
                         fmt::format("SHOW CREATE TABLE {}.{}", sql_quoting::quote_clickhouse_identifier(db),
                                     sql_quoting::quote_clickhouse_identifier(name)),
                         std::nullopt);
  std::string ddl = display(cell(answer, 0, 0));
  if (ddl.empty()) throw AppError(ErrorCode::QUERY_001, fmt::format("No CREATE statement found for table {}.{}", db, name));
  return ddl;
}

std::string ClickHouseProvider::get_routine_ddl(const domain::RoutineRef& routine) {
  throw AppError(ErrorCode::RES_003, fmt::format("ClickHouse has no routine DDL for '{}'", routine.name));
}

domain::DatabaseSchema ClickHouseProvider::get_database_schema(std::string_view database) {
  domain::SchemaSnapshot snapshot;
  for (const auto& entry : list_tables(database, false)) {
    domain::SnapshotTable t;
    t.name = entry.name;
    t.schema = entry.schema;
    t.type = entry.kind == "VIEW" ? "view" : "table";
    try {
      for (const auto& c : get_columns(database, entry.name)) {
        domain::SnapshotColumn col;
        col.name = c.name;
        col.type = c.data_type;
        col.nullable = c.nullable;
        col.is_primary_key = c.is_primary_key;
        col.is_foreign_key = false;
        col.is_unique = false;
        col.default_value = c.default_value;
        col.position = c.ordinal_position;
        t.columns.push_back(std::move(col));
      }
    } catch (const AppError&) {
      t.columns.clear();  // one unreadable table does not hide the others
    }
    t.indexes = std::vector<std::string>{};
    snapshot.tables.push_back(std::move(t));
  }
  domain::DatabaseSchema schema;
  schema.value = domain::snapshot_to_json(snapshot)["tables"];
  return schema;
}

domain::SchemaObjects ClickHouseProvider::get_schema_objects(std::string_view database) {
  domain::DatabaseSchema tables = get_database_schema(database);
  domain::SchemaSnapshot snapshot;
  snapshot.database_name = std::string(database);
  snapshot.last_updated = domain::rfc3339_utc(std::chrono::system_clock::now());
  domain::SchemaObjects objects = domain::make_schema_objects(snapshot);
  objects.value["tables"] = std::move(tables.value);
  return objects;
}

domain::DatabaseInfoQueries ClickHouseProvider::database_info_queries() const {
  domain::DatabaseInfoQueries q;
  q.size = "SELECT sum(total_bytes) AS size FROM system.tables WHERE database = currentDatabase()";
  q.table_count = "SELECT count() AS count FROM system.tables WHERE database = currentDatabase()";
  q.version = "SELECT version()";
  q.current_database = "SELECT currentDatabase()";
  return q;
}

domain::MetadataStatementLabels ClickHouseProvider::metadata_statement_labels(std::string_view container,
                                                                             std::string_view table) const {
  return {fmt::format("-- DESCRIBE {}", qualified_name(container, table)), fmt::format("-- TABLE INFO: {}", table)};
}

std::string ClickHouseProvider::table_schema_query(std::string_view container, std::string_view table) const {
  return fmt::format(
      "SELECT name, type, default_expression, is_in_primary_key FROM system.columns WHERE database = '{}' AND table = "
      "'{}' ORDER BY position",
      sql_quoting::escape_clickhouse_literal(database_or_default(container)),
      sql_quoting::escape_clickhouse_literal(table));
}

std::vector<domain::ResultColumn> ClickHouseProvider::parse_table_schema(const domain::QueryResult& result) const {
  std::vector<domain::ResultColumn> out;
  for (const auto& row : result.rows) {
    domain::ResultColumn c;
    c.name = !row.empty() && row[0].type() == domain::CellType::Text ? std::string(row[0].text()) : "";
    std::string type = row.size() > 1 && row[1].type() == domain::CellType::Text ? std::string(row[1].text()) : "";
    TypeInfo info = normalize_type(type);
    bool primary = row.size() >= 4 && cell_is_true(row[3].to_json());
    c.type = type;
    c.kind = info.kind ? domain::ColumnKind::of(*info.kind) : domain::ColumnKind::variant();
    c.nullable = info.nullable;
    c.primary_key = primary;
    c.editability = primary ? domain::Editability::ReadOnly
                            : (info.degraded ? domain::Editability::Degraded : domain::Editability::Native);
    c.native_type_name = type;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quorvelin::providers::clickhouse
