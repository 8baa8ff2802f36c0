#include "domain/connections/database_type.h"

#include <string>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvelin::domain {
namespace {

constexpr std::array<std::string_view, kDatabaseTypeCount> kWire{
    "postgresql", "cockroachdb", "redshift", "mysql",         "mariadb",    "sqlite",
    "mssql",      "oracle",      "redis",    "mongodb",       "cassandra",  "elasticsearch",
    "clickhouse", "neo4j",       "dynamodb", "influxdb"};

constexpr std::array<std::string_view, kDatabaseTypeCount> kDisplay{
    "PostgreSQL", "CockroachDB", "Redshift", "MySQL",         "MariaDB",    "SQLite",
    "Mssql",      "Oracle",      "Redis",    "MongoDB",       "Cassandra",  "Elasticsearch",
    "ClickHouse", "Neo4j",       "DynamoDB", "InfluxDB"};

constexpr std::array<std::pair<std::string_view, DatabaseType>, 14> kAliases{{
    {"pg", DatabaseType::Postgresql},
    {"postgres", DatabaseType::Postgresql},
    {"crdb", DatabaseType::Cockroachdb},
    {"cockroach", DatabaseType::Cockroachdb},
    {"sqlite3", DatabaseType::Sqlite},
    {"sqlserver", DatabaseType::Mssql},
    {"sql_server", DatabaseType::Mssql},
    {"mongo", DatabaseType::Mongodb},
    {"es", DatabaseType::Elasticsearch},
    {"elastic", DatabaseType::Elasticsearch},
    {"ch", DatabaseType::Clickhouse},
    {"dynamo", DatabaseType::Dynamodb},
    {"influx", DatabaseType::Influxdb},
    {"postgresql", DatabaseType::Postgresql},
}};

}  // namespace

const std::array<DatabaseType, kDatabaseTypeCount>& all_database_types() {
  static const auto all = [] {
    std::array<DatabaseType, kDatabaseTypeCount> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<DatabaseType>(i);
    return a;
  }();
  return all;
}

std::string_view wire_name(DatabaseType type) { return kWire[static_cast<std::size_t>(type)]; }
std::string_view display_name(DatabaseType type) { return kDisplay[static_cast<std::size_t>(type)]; }

std::optional<DatabaseType> database_type_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kWire.size(); ++i) {
    if (kWire[i] == text) return static_cast<DatabaseType>(i);
  }
  return std::nullopt;
}

std::optional<DatabaseType> parse_alias(std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  if (auto t = database_type_from_wire(lowered)) return t;
  for (const auto& [alias, type] : kAliases) {
    if (alias == lowered) return type;
  }
  return std::nullopt;
}

}  // namespace quorvelin::domain
