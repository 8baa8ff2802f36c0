/*
 * Checks the profile table against a second, hand-written list of expected facts. Each row is
 * found through the type's wire name and not its position, then compared field by field. Oracle's
 * caveat, the only one expected, has its exact wording checked separately.
 */
#include "services/assistant/dialects/engine_profile.h"

#include <gtest/gtest.h>

namespace quorvelin::services::assistant::dialects {
namespace {

using domain::DatabaseType;
using domain::SqlDialect;

// One engine's expected facts. The caveat has no column here, as the loop derives its presence
// from the wire name.
struct ProfileCase {
  std::string_view wire;
  std::string_view display;
  std::optional<SqlDialect> dialect;
  ToolFamily family;
  bool postgres_family;
  bool key_value;
};

// Looked up by wire name, so a profile sitting at the wrong index shows up.
constexpr ProfileCase kCases[] = {
    {"postgresql", "PostgreSQL", SqlDialect::Postgres, ToolFamily::Sql, true, false},
    {"cockroachdb", "CockroachDB", SqlDialect::Postgres, ToolFamily::Sql, true, false},
    {"redshift", "Amazon Redshift", SqlDialect::Postgres, ToolFamily::Sql, true, false},
    {"mysql", "MySQL", SqlDialect::MySql, ToolFamily::Sql, false, false},
    {"mariadb", "MariaDB", SqlDialect::MySql, ToolFamily::Sql, false, false},
    {"sqlite", "SQLite", SqlDialect::Sqlite, ToolFamily::Sql, false, false},
    {"mssql", "SQL Server", SqlDialect::SqlServer, ToolFamily::Sql, false, false},
    {"oracle", "Oracle", SqlDialect::Oracle, ToolFamily::Sql, false, false},
    {"redis", "Redis", std::nullopt, ToolFamily::KeyValue, false, true},
    {"mongodb", "MongoDB", std::nullopt, ToolFamily::Document, false, false},
    {"clickhouse", "ClickHouse", SqlDialect::ClickHouse, ToolFamily::Sql, false, false},
    {"cassandra", "connected", std::nullopt, ToolFamily::None, false, false},
    {"elasticsearch", "connected", std::nullopt, ToolFamily::None, false, false},
    {"neo4j", "connected", std::nullopt, ToolFamily::None, false, false},
    {"dynamodb", "connected", std::nullopt, ToolFamily::None, false, false},
    {"influxdb", "connected", std::nullopt, ToolFamily::None, false, false},
};

TEST(EngineProfile, EveryTypeHasItsRow) {
  // Adding a database type without a row here fails at once, before any row is looked at.
  ASSERT_EQ(std::size(kCases), domain::kDatabaseTypeCount);
  for (const auto& c : kCases) {
    // Names the row in every failure message, since the assertions below are the same for all
    // engines.
    SCOPED_TRACE(std::string(c.wire));
    auto type = domain::database_type_from_wire(c.wire);
    // Must be fatal, because the lines below dereference the type. An unknown wire name therefore
    // ends the whole test, not just its row.
    ASSERT_TRUE(type.has_value());
    // Going back to the wire name shows that the lookup found this very type.
    EXPECT_EQ(domain::wire_name(*type), c.wire);
    const EngineProfile p = engine_profile(*type);
    EXPECT_EQ(p.display_name, c.display);
    EXPECT_EQ(p.dialect, c.dialect);
    EXPECT_EQ(p.tool_family, c.family);
    EXPECT_EQ(p.is_postgres_family, c.postgres_family);
    EXPECT_EQ(p.is_key_value_store, c.key_value);
    // True for Oracle and false for all other rows, so a caveat added to another engine fails
    // here.
    EXPECT_EQ(p.caveat.has_value(), c.wire == "oracle");
  }
}

TEST(EngineProfile, OracleCaveatIsExact) {
  auto caveat = engine_profile(DatabaseType::Oracle).caveat;
  ASSERT_TRUE(caveat.has_value());
  EXPECT_EQ(*caveat, "a column and a parameterless function look the same");
  // The length counts the characters of the literal above, so the two must change together.
  EXPECT_EQ(caveat->size(), 51u);
}

}  // namespace
}  // namespace quorvelin::services::assistant::dialects
