// Helpers shared by the row command bodies: the stored engine of a connection,
// the SQL style of an engine, and the column-value builders.
//
// Called on the command's task; lookup_database_type reads the metadata store.
// Errors are lib::AppError, thrown.
#pragma once

#include <string>

#include "domain/connections/database_type.h"
#include "domain/queries/execute_options.h"
#include "services/database/row_statements.h"

namespace quorvelin::lib {
struct Services;
}

namespace quorvelin::api {

using services::database::column_assignments;
using services::database::object_entries;
using services::database::SqlStyle;

/// The stored connection's type; CONN_002 "Connection not found" for an id with no
/// stored connection, a store failure unchanged.
domain::DatabaseType lookup_database_type(lib::Services& services, const std::string& connection_id);

/// From the dialect of the engine's profile: PostgreSQL 1, MySQL 0, SQLite 2, SQL
/// Server 3, anything else (ClickHouse, Oracle, no dialect) 4.
SqlStyle sql_style_of(domain::DatabaseType type);

/// How a browse page of this engine is cut.
services::database::PagingForm paging_form_for(domain::DatabaseType type);

/// RES_003 for an engine whose profile has no SQL dialect: the row commands build
/// SQL text, which such an engine cannot run.
void require_sql_engine(domain::DatabaseType type);

inline domain::TableContext table_context(std::string database, std::string table) {
  return domain::TableContext{std::move(database), std::move(table)};
}

}  // namespace quorvelin::api
