// The schemas_ commands: whole-database schema snapshots through the schema cache.
#include "api/list_text.h"
#include "base/dispatcher/command_table.h"
#include "base/error/app_error.h"
#include "services/connections/connection_service.h"
#include "services/schema/schema_service.h"
#include "state/services.h"

namespace quorvelin::api {

void register_schemas_commands(lib::CommandTable& table) {
  // Answered as the cached text: the snapshot is written from the engine's rows
  // and never stands as a tree of values.
  table.add_text("schemas_get", [](lib::Invocation& call) {
    auto& schema = *call.services().schema;
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("database");
    return list_text([&](std::string& out) { out = schema.text_for_database(connection_id, database); });
  });
  table.add_text("schemas_refresh", [](lib::Invocation& call) {
    auto& schema = *call.services().schema;
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("database");
    return list_text([&](std::string& out) { out = schema.refresh_text_for_database(connection_id, database); });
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
