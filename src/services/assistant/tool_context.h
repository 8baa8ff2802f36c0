// The tool context of one assistant call: the connection, its chosen database
// and the ports of its engine's tool family over the application services.
// The agent server builds it the same way, then puts its own ports in.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "domain/connections/database_type.h"
#include "services/assistant/tools/sql_ports.h"
#include "services/assistant/tools/tool.h"

namespace quorvelin::services::assistant {

/// Runner and schema reader of the assistant, the adapter of a document or
/// key-value engine; no approved writer.
tools::ToolContext build_tool_context(const tools::ToolServices& services,
                                      std::shared_ptr<schema::SchemaService> schema, const std::string& connection_id,
                                      domain::DatabaseType type, const std::optional<std::string>& database);

/// Over the shared application state (anything with its members' names).
template <class AppServices>
tools::ToolContext build_tool_context(const AppServices& services, std::shared_ptr<schema::SchemaService> schema,
                                      const std::string& connection_id, domain::DatabaseType type,
                                      const std::optional<std::string>& database) {
  return build_tool_context(tools::ToolServices::of(services), std::move(schema), connection_id, type, database);
}

/// The stored connection's default database; none when the connection is
/// missing, unreadable or stores none.
std::optional<std::string> connection_configured_database(const tools::ToolServices& services,
                                                          const std::string& connection_id);
template <class AppServices>
std::optional<std::string> connection_configured_database(const AppServices& services,
                                                          const std::string& connection_id) {
  return connection_configured_database(tools::ToolServices::of(services), connection_id);
}

}  // namespace quorvelin::services::assistant
