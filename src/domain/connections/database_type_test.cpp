#include "domain/connections/database_type.h"

#include <gtest/gtest.h>

namespace quorvelin::domain {
namespace {

TEST(DatabaseType, WireNamesRoundTripInDeclarationOrder) {
  const std::string_view expected[] = {"postgresql", "cockroachdb", "redshift", "mysql", "mariadb", "sqlite",
                                       "mssql", "oracle", "redis", "mongodb", "cassandra", "elasticsearch",
                                       "clickhouse", "neo4j", "dynamodb", "influxdb"};
  for (std::size_t i = 0; i < kDatabaseTypeCount; ++i) {
    auto t = all_database_types()[i];
    EXPECT_EQ(wire_name(t), expected[i]);
    EXPECT_EQ(database_type_from_wire(expected[i]), t);
  }
  EXPECT_EQ(display_name(DatabaseType::Mssql), "Mssql");
  EXPECT_EQ(display_name(DatabaseType::Clickhouse), "ClickHouse");
  EXPECT_FALSE(database_type_from_wire("Postgresql").has_value());
}

TEST(DatabaseType, ParseAliasLowerCasesAndKnowsAliases) {
  struct Case {
    std::string_view text;
    std::optional<DatabaseType> want;
  } cases[] = {
      {"PG", DatabaseType::Postgresql},       {"Postgres", DatabaseType::Postgresql},
      {"CRDB", DatabaseType::Cockroachdb},    {"sqlite3", DatabaseType::Sqlite},
      {"SQL_SERVER", DatabaseType::Mssql},    {"SqlServer", DatabaseType::Mssql},
      {"Mongo", DatabaseType::Mongodb},       {"ES", DatabaseType::Elasticsearch},
      {"ch", DatabaseType::Clickhouse},       {"Influx", DatabaseType::Influxdb},
      {"MariaDB", DatabaseType::Mariadb},     {" pg", std::nullopt},
      {"", std::nullopt},                     {"postgresq", std::nullopt},
      // U+0130 lower-cases to "i" plus a combining dot: no match, not a crash.
      {"\xC4\xB0nfluxdb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_alias(c.text), c.want);
  }
}

}  // namespace
}  // namespace quorvelin::domain
