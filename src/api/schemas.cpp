// The schemas_ commands: whole-database schema snapshots through the schema cache.
#include "base/dispatcher/command_table.h"
#include "base/error/app_error.h"
#include "services/connections/connection_service.h"
#include "services/schema/schema_service.h"
#include "state/services.h"

namespace quorvelin::api {

void register_schemas_commands(lib::CommandTable& table) {
  table.add("schemas_get", [](lib::Invocation& call) -> lib::Json {
    auto& schema = *call.services().schema;
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("database");
    return schema.get_for_database(connection_id, database);
  });
  table.add("schemas_refresh", [](lib::Invocation& call) -> lib::Json {
    auto& schema = *call.services().schema;
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("database");
    return schema.refresh_for_database(connection_id, database);
  });
  table.add("schemas_clear_cache", [](lib::Invocation& call) -> lib::Json {
    auto& schema = *call.services().schema;
    auto connection_id = call.optional<std::string>("connectionId");
    auto database = call.optional<std::string>("database");
    // As schemas_get and schemas_refresh answer for a connection nobody saved.
    if (connection_id && !call.services().connections->get(*connection_id)) {
      throw lib::AppError::from_code(lib::ErrorCode::CONN_002);
    }
    schema.clear_cache(connection_id, database);
    return nullptr;
  });
}

}  // namespace quorvelin::api
