// The table_filters_ commands: the saved quick filters of table views, kept in the
// metadata store only. Answers use snake_case keys.
#include "base/dispatcher/command_table.h"
#include "state/services.h"
#include "base/store/storage.h"
#include "services/table_filters/table_filter_store.h"

namespace quorvelin::api {

namespace tf = services::table_filters;

void register_table_filters_commands(lib::CommandTable& table) {
  table.add("table_filters_save", [](lib::Invocation& call) -> lib::Json {
    auto& store = *call.services().storage;
    auto connection_id = call.required<std::string>("connectionId");
    auto database_name = call.required<std::string>("databaseName");
    auto table_name = call.required<std::string>("tableName");
    auto filters = call.required<std::string>("filters");
    auto show_filters = call.required<bool>("showFilters");
    return tf::state_to_json(tf::save_state(store, connection_id, database_name, table_name, filters, show_filters));
  });
  table.add("table_filters_get", [](lib::Invocation& call) -> lib::Json {
    auto& store = *call.services().storage;
    auto connection_id = call.required<std::string>("connectionId");
    auto database_name = call.required<std::string>("databaseName");
    auto table_name = call.required<std::string>("tableName");
    auto state = tf::load_state(store, connection_id, database_name, table_name);
    return state ? tf::state_to_json(*state) : lib::Json(nullptr);
  });
  table.add("table_filters_clear", [](lib::Invocation& call) -> lib::Json {
    auto& store = *call.services().storage;
    auto connection_id = call.required<std::string>("connectionId");
    auto database_name = call.required<std::string>("databaseName");
    auto table_name = call.required<std::string>("tableName");
    tf::clear_state(store, connection_id, database_name, table_name);
    return nullptr;
  });
  table.add("table_filters_clear_by_connection", [](lib::Invocation& call) -> lib::Json {
    tf::clear_connection(*call.services().storage, call.required<std::string>("connectionId"));
    return nullptr;
  });
}

}  // namespace quorvelin::api
