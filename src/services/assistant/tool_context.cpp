/*
 * Gathers what the tools of one call need: a runner and a schema reader for every engine, plus one
 * adapter picked by the engine's tool family. The lookup of a connection's default database is
 * separate and its result is not filled in here.
 */
#include "services/assistant/tool_context.h"

#include "services/assistant/dialects/engine_profile.h"
#include "services/assistant/tools/adapters.h"
#include "services/connections/connection_service.h"

namespace quorvelin::services::assistant {

tools::ToolContext build_tool_context(const tools::ToolServices& services,
                                      std::shared_ptr<schema::SchemaService> schema, const std::string& connection_id,
                                      domain::DatabaseType type, const std::optional<std::string>& database) {
  // Works on a copy, so the caller's services keep their own schema service. The swap has to come
  // before the ports are handed out below.
  tools::ToolServices ports = services;
  if (schema) ports.schema = std::move(schema);
  tools::ToolContext context;
  context.connection_id = connection_id;
  context.database = database;
  context.runner = std::make_shared<tools::DatabaseRunner>(ports);
  context.schema = std::make_shared<tools::DatabaseSchemaReader>(ports, std::nullopt);
  const ToolFamily family = dialects::engine_profile(type).tool_family;
  // Without a time limit here, the adapter's statements carry no maxTimeMS.
  if (family == ToolFamily::Document) context.mongo = std::make_shared<tools::MongoToolAdapter>(ports, std::nullopt);
  if (family == ToolFamily::KeyValue) context.redis = std::make_shared<tools::RedisToolAdapter>(ports);
  context.database_type = type;
  return context;
}

std::optional<std::string> connection_configured_database(const tools::ToolServices& services,
                                                          const std::string& connection_id) {
  try {
    if (!services.connections) return std::nullopt;
    auto stored = services.connections->get(connection_id);
    if (!stored) return std::nullopt;
    return stored->config.database;
  } catch (const std::exception&) {
    // A failed lookup gives the same answer as a connection without a default database.
    return std::nullopt;
  }
}

}  // namespace quorvelin::services::assistant
