/*
 * Checks style, paging and SQL support together from one table, so that an engine's expected
 * behaviour can be read in a single row. It needs no services or store, because the three
 * functions under test depend only on the engine type.
 */
#include "api/database_common.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"

namespace quorvelin::api {
namespace {

using domain::DatabaseType;
using services::database::PagingForm;

// One row of expectations. `has_sql` is kept apart from `style` because Other covers both engines
// with a dialect, such as Oracle, and engines without one, such as Redis.
struct StyleCase {
  DatabaseType type;
  SqlStyle style;
  PagingForm paging;
  bool has_sql;
};

TEST(DatabaseCommon, StyleAndPagingOfEveryEngine) {
  const auto L = PagingForm::LimitOffset;
  const StyleCase cases[] = {
      {DatabaseType::Postgresql, SqlStyle::Postgresql, L, true},
      {DatabaseType::Cockroachdb, SqlStyle::Postgresql, L, true},
      {DatabaseType::Redshift, SqlStyle::Postgresql, L, true},
      {DatabaseType::Mysql, SqlStyle::Mysql, L, true},
      {DatabaseType::Mariadb, SqlStyle::Mysql, L, true},
      {DatabaseType::Sqlite, SqlStyle::Sqlite, L, true},
      {DatabaseType::Mssql, SqlStyle::Mssql, PagingForm::OrderedOffsetFetch, true},
      {DatabaseType::Oracle, SqlStyle::Other, PagingForm::OffsetFetch, true},
      {DatabaseType::Clickhouse, SqlStyle::Other, L, true},
      {DatabaseType::Redis, SqlStyle::Other, L, false},
      {DatabaseType::Mongodb, SqlStyle::Other, L, false},
      {DatabaseType::Cassandra, SqlStyle::Other, L, false},
      {DatabaseType::Elasticsearch, SqlStyle::Other, L, false},
      {DatabaseType::Neo4j, SqlStyle::Other, L, false},
      {DatabaseType::Dynamodb, SqlStyle::Other, L, false},
      {DatabaseType::Influxdb, SqlStyle::Other, L, false},
  };
  for (const auto& c : cases) {
    // Adds the engine's name to failures inside the loop, which would otherwise show the same
    // source line for each row.
    SCOPED_TRACE(std::string(domain::wire_name(c.type)));
    EXPECT_EQ(sql_style_of(c.type), c.style);
    EXPECT_EQ(paging_form_for(c.type), c.paging);
    if (c.has_sql) {
      EXPECT_NO_THROW(require_sql_engine(c.type));
    } else {
      // Caught by hand because both the code and the message are examined afterwards.
      try {
        require_sql_engine(c.type);
        // Reached only when the call did not throw. ADD_FAILURE is non-fatal, so the remaining
        // engines are still checked.
        ADD_FAILURE() << "accepted";
      } catch (const lib::AppError& e) {
        EXPECT_EQ(e.code(), "RES_003");
        // The message must name the engine by its wire name, so rewording the error is fine as
        // long as that stays in.
        EXPECT_NE(e.message().find(domain::wire_name(c.type)), std::string::npos) << e.message();
      }
    }
  }
}

}  // namespace
}  // namespace quorvelin::api
