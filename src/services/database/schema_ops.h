// schema_ops: the catalogue operations of the database service behind the
// database and table commands: listing databases and tables, database and table
// facts, the estimated row count, the column list, database creation, removal and
// renaming, the overview and the server version.
//
// Catalogue reads are logged schema operations: one provider call under the
// provider's lock, timed, reported as one "execution-log" entry with a fixed text
// that starts with "-- " (the engine never sees it), and a failure passed through
// the connection-loss check. Schema changes log the statement they stand for
// ("CREATE DATABASE {}" ...) filled with the names as given, and drop the
// connection's cached column descriptions. The overview, the column list and the
// server version run their statements through DatabaseService::execute_query.
//
// Thread safety: every function may be called from any task; providers are
// reached through the pool, one call at a time. Errors: lib::AppError, thrown; a
// pool failure (CONN_002 ...) returns at once with no log entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/schema_types.h"
#include "services/database/database_service.h"

namespace quorvelin::services::database::schema_ops {

/// "-- LIST DATABASES". With a query id: registered with the query tracker and
/// raced against its cancellation (QUERY_002 "Query was cancelled"; a listing
/// dropped that way leaves no log entry). The id never reaches the provider.
std::vector<std::string> list_databases(DatabaseService& service, const std::string& connection_id,
                                        const std::optional<std::string>& query_id = std::nullopt);

/// "-- DATABASE INFO: {}", the database as the entry's database.
domain::DatabaseInfo get_database_info(DatabaseService& service, const std::string& connection_id,
                                       const std::string& database);

/// "-- LIST TABLES FROM {}" when a database is given, else "-- LIST TABLES".
/// With a query id the provider's tracked listing runs, raced against the id's
/// cancellation as for list_databases.
std::vector<domain::TableEntry> list_tables(DatabaseService& service, const std::string& connection_id,
                                            const std::optional<std::string>& database, bool include_system,
                                            const std::optional<std::string>& query_id = std::nullopt);

/// The provider's table facts, logged under its own information label.
domain::TableInfo table_info(DatabaseService& service, const std::string& connection_id, const std::string& table,
                             const std::optional<std::string>& schema);

/// "-- ESTIMATED COUNT: {}" with the bare table name. Outside a transaction the
/// count runs on a forked session where the engine offers one; nothing when the
/// engine has no estimate. `database` names the database the table is in, where the
/// engine keeps a session per database (PostgreSQL); the connection's own without it.
std::optional<std::int64_t> estimated_count(DatabaseService& service, const std::string& connection_id,
                                            const std::string& table, const std::optional<std::string>& schema,
                                            const std::optional<std::string>& database = std::nullopt);

/// {columns, indexes, primaryKey, foreignKeys} from the engine's column query;
/// empty columns without running anything when the engine has no such query.
domain::JsonValue table_schema(DatabaseService& service, const std::string& connection_id,
                               const std::string& database, const std::string& table);

void create_database(DatabaseService& service, const std::string& connection_id, const std::string& name,
                     const domain::CreateDatabaseOptions& options);
void drop_database(DatabaseService& service, const std::string& connection_id, const std::string& name);
void rename_database(DatabaseService& service, const std::string& connection_id, const std::string& old_name,
                     const std::string& new_name);

/// {database_size, table_count, version, database_name, encoding}: each the
/// single value its information query selects, or null ("UTF-8" for the
/// encoding). Only a pool failure fails it.
domain::JsonValue database_overview(DatabaseService& service, const std::string& connection_id);

/// The first cell of the first row `statement` yields; nothing when it fails or
/// yields no cell.
std::optional<domain::JsonValue> info_query_value(DatabaseService& service, const std::string& connection_id,
                                                  const std::string& statement);

/// The engine's version text: the last text cell of the version query's first
/// row. Never fails: any failure gives nothing.
std::optional<std::string> server_version(DatabaseService& service, const std::string& connection_id);

}  // namespace quorvelin::services::database::schema_ops
