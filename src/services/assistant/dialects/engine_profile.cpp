/*
 * Answers which profile belongs to a database type by using the enum value as an index into a
 * constant table. Rows must therefore keep the enumeration's order, and a new type needs its row
 * at the matching place. A table with too few rows would still compile, leaving blank profiles at
 * its end.
 */
#include "services/assistant/dialects/engine_profile.h"

#include <array>

namespace quorvelin::services::assistant::dialects {
namespace {

using domain::SqlDialect;

// Fills in what plain SQL engines share. Oracle is written out in full because it carries a
// caveat.
constexpr EngineProfile sql_engine(std::string_view name, SqlDialect dialect, bool postgres_family = false) {
  // The two trailing flags are key-value store, then Postgres family. Both are bool, so swapping
  // them would still compile.
  return {std::nullopt, name, dialect, ToolFamily::Sql, false, postgres_family};
}

// Engines without a provider share one profile; "connected" keeps sentences built
// around the display name readable.
constexpr EngineProfile kUnsupported{std::nullopt, "connected", std::nullopt, ToolFamily::None, false, false};

// Indexed by DatabaseType's declaration order.
constexpr std::array<EngineProfile, domain::kDatabaseTypeCount> kProfiles{
    sql_engine("PostgreSQL", SqlDialect::Postgres, true),
    sql_engine("CockroachDB", SqlDialect::Postgres, true),
    sql_engine("Amazon Redshift", SqlDialect::Postgres, true),
    sql_engine("MySQL", SqlDialect::MySql),
    sql_engine("MariaDB", SqlDialect::MySql),
    sql_engine("SQLite", SqlDialect::Sqlite),
    sql_engine("SQL Server", SqlDialect::SqlServer),
    EngineProfile{"a column and a parameterless function look the same", "Oracle", SqlDialect::Oracle,
                  ToolFamily::Sql, false, false},
    EngineProfile{std::nullopt, "Redis", std::nullopt, ToolFamily::KeyValue, true, false},
    EngineProfile{std::nullopt, "MongoDB", std::nullopt, ToolFamily::Document, false, false},
    kUnsupported,  // cassandra
    kUnsupported,  // elasticsearch
    sql_engine("ClickHouse", SqlDialect::ClickHouse),
    kUnsupported,  // neo4j
    kUnsupported,  // dynamodb
    kUnsupported,  // influxdb
};

}  // namespace

EngineProfile engine_profile(domain::DatabaseType type) {
  const auto index = static_cast<std::size_t>(type);
  // A value cast from outside the enumeration gets the shared unsupported profile, not a read past
  // the table.
  return index < kProfiles.size() ? kProfiles[index] : kUnsupported;
}

}  // namespace quorvelin::services::assistant::dialects
