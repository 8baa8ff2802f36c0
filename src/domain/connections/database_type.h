// DatabaseType: the engine family of a saved connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvelin::domain {

/// Declaration order is the stored and wire order; do not reorder.
enum class DatabaseType : std::uint8_t {
  Postgresql,
  Cockroachdb,
  Redshift,
  Mysql,
  Mariadb,
  Sqlite,
  Mssql,
  Oracle,
  Redis,
  Mongodb,
  Cassandra,
  Elasticsearch,
  Clickhouse,
  Neo4j,
  Dynamodb,
  Influxdb,
};

inline constexpr std::size_t kDatabaseTypeCount = 16;

/// Every type in declaration order.
const std::array<DatabaseType, kDatabaseTypeCount>& all_database_types();

/// "postgresql", "mssql", ... (the JSON and stored form).
std::string_view wire_name(DatabaseType type);
/// "PostgreSQL", "Mssql", ... (used in messages).
std::string_view display_name(DatabaseType type);
/// Exact wire name to type; absent for anything else.
std::optional<DatabaseType> database_type_from_wire(std::string_view text);
/// Wire names and aliases (pg, postgres, crdb, ...) after full Unicode lower-casing.
std::optional<DatabaseType> parse_alias(std::string_view text);

}  // namespace quorvelin::domain
