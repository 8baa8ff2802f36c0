// The schemas_ commands: whole-database schema snapshots through the schema cache.
#include "api/list_text.h"
#include "base/dispatcher/command_table.h"
#include "base/error/app_error.h"
#include "services/connections/connection_service.h"
#include "services/schema/schema_service.h"
#include "state/services.h"

namespace quorvelin::api {

namespace {

// Text that is not UTF-8 fails the call with dump()'s own words, as list_text has it.
template <class Read>
lib::TextAnswer shared_text(Read&& read) {
  try {
    return lib::TextAnswer(read());
  } catch (const nlohmann::json::type_error& e) {
    throw lib::CallFailure(e.what());
  }
}

}  // namespace

void register_schemas_commands(lib::CommandTable& table) {
  // Answered as the cached text itself, shared with the cache: the snapshot is
  // written from the engine's rows, never stands as a tree of values, and is not
  // copied for the answer.
  table.add_text("schemas_get", [](lib::Invocation& call) -> lib::TextAnswer {
    auto& schema = *call.services().schema;
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("database");
    return shared_text([&] { return schema.shared_text_for_database(connection_id, database); });
  });
  table.add_text("schemas_refresh", [](lib::Invocation& call) -> lib::TextAnswer {
    auto& schema = *call.services().schema;
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("database");
    return shared_text([&] { return schema.shared_refresh_text_for_database(connection_id, database); });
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
