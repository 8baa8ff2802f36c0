/*
 * Answers engine questions for the row commands: one function reads a connection's type from the
 * store, and the others derive style, paging and SQL support from the dialect in the engine's
 * profile. A caller normally looks up the type once and passes it to the rest, which touch no
 * store.
 */
#include "api/database_common.h"

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "state/services.h"
#include "services/assistant/dialects/engine_profile.h"
#include "services/connections/connection_service.h"

namespace quorvelin::api {

using lib::AppError;
using lib::ErrorCode;
namespace dialects = services::assistant::dialects;

// A missing service is reported as SYS_009 before the id is looked at, so it is not mistaken for
// an unknown connection.
domain::DatabaseType lookup_database_type(lib::Services& services, const std::string& connection_id) {
  if (!services.connections) throw AppError(ErrorCode::SYS_009, "connection service is not available");
  auto connection = services.connections->get(connection_id);
  if (!connection) throw AppError::from_code(ErrorCode::CONN_002);
  return connection->type;
}

SqlStyle sql_style_of(domain::DatabaseType type) {
  const auto dialect = dialects::engine_profile(type).dialect;
  if (!dialect) return SqlStyle::Other;
  switch (*dialect) {
    case domain::SqlDialect::Postgres: return SqlStyle::Postgresql;
    case domain::SqlDialect::MySql: return SqlStyle::Mysql;
    case domain::SqlDialect::Sqlite: return SqlStyle::Sqlite;
    case domain::SqlDialect::SqlServer: return SqlStyle::Mssql;
    // Named without a `default`, so compilers that warn on unhandled enumerators can point out a
    // new dialect. Both leave the switch for the shared Other.
    case domain::SqlDialect::ClickHouse:
    case domain::SqlDialect::Oracle: break;
  }
  return SqlStyle::Other;
}

// Passes the optional dialect on even when it is empty, so Redis, which has none, still gets a
// paging form.
services::database::PagingForm paging_form_for(domain::DatabaseType type) {
  return services::database::paging_form_of(dialects::engine_profile(type).dialect);
}

// Tests for a dialect and not for a style: Oracle has the style Other and still passes, while
// Redis is refused.
void require_sql_engine(domain::DatabaseType type) {
  if (dialects::engine_profile(type).dialect) return;
  throw AppError(ErrorCode::RES_003,
                 fmt::format("Rows of a {} connection cannot be edited with SQL statements; use the engine's own "
                             "editing commands.",
                             domain::wire_name(type)));
}

}  // namespace quorvelin::api
