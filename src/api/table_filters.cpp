// The table_filters_ commands: the saved quick filters of table views, kept in the
// metadata store only. Answers use snake_case keys.
#include "base/dispatcher/command_table.h"
#include "base/error/app_error.h"
#include "services/connections/connection_service.h"
#include "state/services.h"
#include "base/store/storage.h"
#include "services/table_filters/table_filter_store.h"

namespace quorvelin::api {

namespace tf = services::table_filters;

namespace {

// Clearing the filters of a connection nobody saved is a caller's mistake, not a
// no-op to answer ok.
void require_saved_connection(lib::Invocation& call, const std::string& connection_id) {
  // Throws before the caller goes on, so it has to stand ahead of the delete it guards.
  if (!call.services().connections->get(connection_id)) throw lib::AppError::from_code(lib::ErrorCode::RES_001);
}

}  // namespace

// Saving and loading do not check that the connection is saved; the two clearing commands do. A
// table's state is addressed by connection, database and table name together, so all three are
// required wherever a single table is meant.
void register_table_filters_commands(lib::CommandTable& table) {
  table.add("table_filters_save", [](lib::Invocation& call) -> lib::Json {
    auto& store = *call.services().storage;
    auto connection_id = call.required<std::string>("connectionId");
    auto database_name = call.required<std::string>("databaseName");
    auto table_name = call.required<std::string>("tableName");
    // The filters travel as one text and are passed to the store without being parsed here.
    auto filters = call.required<std::string>("filters");
    auto show_filters = call.required<bool>("showFilters");
    // Answers with the state that save_state returns, so the caller needs no second call to read
    // it.
    return tf::state_to_json(tf::save_state(store, connection_id, database_name, table_name, filters, show_filters));
  });
  table.add("table_filters_get", [](lib::Invocation& call) -> lib::Json {
    auto& store = *call.services().storage;
    auto connection_id = call.required<std::string>("connectionId");
    auto database_name = call.required<std::string>("databaseName");
    auto table_name = call.required<std::string>("tableName");
    auto state = tf::load_state(store, connection_id, database_name, table_name);
    // No saved state is an ordinary case and is answered with null.
    return state ? tf::state_to_json(*state) : lib::Json(nullptr);
  });
  table.add("table_filters_clear", [](lib::Invocation& call) -> lib::Json {
    auto& store = *call.services().storage;
    auto connection_id = call.required<std::string>("connectionId");
    auto database_name = call.required<std::string>("databaseName");
    auto table_name = call.required<std::string>("tableName");
    // Checked after all arguments are decoded and before anything is removed: an unknown
    // connection fails with RES_001 and the store is left as it was.
    require_saved_connection(call, connection_id);
    tf::clear_state(store, connection_id, database_name, table_name);
    return nullptr;
  });
  table.add("table_filters_clear_by_connection", [](lib::Invocation& call) -> lib::Json {
    auto connection_id = call.required<std::string>("connectionId");
    require_saved_connection(call, connection_id);
    // Takes the connection alone, so it reaches across all its databases and tables.
    tf::clear_connection(*call.services().storage, connection_id);
    return nullptr;
  });
}

}  // namespace quorvelin::api
