/*
 * Builds the dispatcher's command table by passing one empty table by reference through the
 * registration function of each command area. The functions return nothing, so the table is the
 * one thing they share, and an area whose function is not called here adds no commands to it. The
 * filled table is then handed to the caller by value.
 */
#include "api/commands.h"

#include "api/connections.h"
#include "api/database_queries.h"
#include "api/settings.h"

namespace quorvelin::api {

// These functions are declared here and defined in their areas' own files, so a signature that
// drifts from its definition shows up only at link time. The settings and connections
// registrations are missing from this list because they come in through the included headers.
void register_app_commands(lib::CommandTable& table);
void register_files_commands(lib::CommandTable& table);
void register_maker_commands(lib::CommandTable& table);
void register_sessions_commands(lib::CommandTable& table);
void register_table_filters_commands(lib::CommandTable& table);
void register_schemas_commands(lib::CommandTable& table);
void register_database_queries_commands(lib::CommandTable& table);
void register_connections_runtime_commands(lib::CommandTable& table);
void register_structures_commands(lib::CommandTable& table);
void register_databases_commands(lib::CommandTable& table);
void register_tables_commands(lib::CommandTable& table);
void register_rows_commands(lib::CommandTable& table);
void register_redis_key_commands(lib::CommandTable& table);
void register_redis_page_commands(lib::CommandTable& table);
void register_redis_pubsub_commands(lib::CommandTable& table);
void register_queries_commands(lib::CommandTable& table);
void register_history_commands(lib::CommandTable& table);
void register_exports_commands(lib::CommandTable& table);
void register_backups_commands(lib::CommandTable& table);
void register_cli_tools_commands(lib::CommandTable& table);
void register_imports_commands(lib::CommandTable& table);
void register_assistant_copilot_commands(lib::CommandTable& table);
void register_assistant_commands(lib::CommandTable& table);
void register_assistant_config_commands(lib::CommandTable& table);
void register_driver_commands(lib::CommandTable& table);
void register_mcp_commands(lib::CommandTable& table);

// Each call builds a new, independent table. A new area needs both a declaration above and a call
// in this body; a declaration alone compiles but registers nothing.
lib::CommandTable build_command_table() {
  lib::CommandTable table;
  register_app_commands(table);
  register_files_commands(table);
  register_maker_commands(table);
  register_settings_commands(table);
  register_connections_commands(table);
  register_table_filters_commands(table);
  register_schemas_commands(table);
  register_database_queries_commands(table);
  // Adds more names with the `connections_` prefix that register_connections_commands also uses,
  // such as connections_connect next to connections_get, so a new name has to be checked against
  // both areas.
  register_connections_runtime_commands(table);
  register_sessions_commands(table);
  register_structures_commands(table);
  register_databases_commands(table);
  register_tables_commands(table);
  register_rows_commands(table);
  register_redis_key_commands(table);
  register_redis_page_commands(table);
  register_redis_pubsub_commands(table);
  register_queries_commands(table);
  register_history_commands(table);
  register_exports_commands(table);
  register_backups_commands(table);
  register_cli_tools_commands(table);
  register_imports_commands(table);
  register_assistant_copilot_commands(table);
  register_assistant_commands(table);
  register_assistant_config_commands(table);
  register_driver_commands(table);
  register_mcp_commands(table);
  return table;
}

}  // namespace quorvelin::api
