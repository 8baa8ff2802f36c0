// The databases_ commands: listing, facts, overview, creation, removal and
// renaming of a connection's databases, through the database service's schema
// operations. The commands check no names themselves: the engine answers.
#include <map>
#include <string>

#include "domain/database/catalogue_records.h"
#include "base/dispatcher/command_table.h"
#include "state/services.h"
#include "services/database/schema_ops.h"
#include "support/file_path.h"

namespace quorvelin::api {

namespace schema_ops = services::database::schema_ops;
using lib::Invocation;
using lib::Json;

namespace {
// Maps each databases_ command onto one schema_ops function. A handler decodes its arguments
// first, then fetches the database service through database() and passes it on with the connection
// id. The reading commands answer JSON made from the result, while create, drop and rename answer
// null, so that a failure can reach the page only as an exception. database() takes the service
// pointer as set, so the Services must carry a database service before a command runs.
services::database::DatabaseService& database(Invocation& call) { return *call.services().database; }
}  // namespace

void register_databases_commands(lib::CommandTable& table) {
  table.add("databases_list", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto query_id = call.optional<std::string>("queryId");
    // Starts as an array so that a connection without databases answers [] and not null.
    Json out = Json::array();
    for (auto& name : schema_ops::list_databases(database(call), connection_id, query_id)) out.push_back(name);
    return out;
  });
  table.add("databases_get_overview", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    return schema_ops::database_overview(database(call), connection_id);
  });
  table.add("databases_get_info", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto name = call.required<std::string>("databaseName");
    return domain::database_info_json(schema_ops::get_database_info(database(call), connection_id, name));
  });
  table.add("databases_create", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto name = call.required<std::string>("databaseName");
    auto options = call.optional<std::map<std::string, std::string>>("options");
    if (options) {
      // Only the "path" entry is checked, and before create_database is reached. The database name
      // and the other options go on as they came.
      if (auto it = options->find("path"); it != options->end()) support::checked_path(it->second, "options.path");
    }
    schema_ops::create_database(database(call), connection_id, name, options);
    return nullptr;
  });
  table.add("databases_drop", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    // Both arguments are decoded before the drop begins, so a call without a name changes nothing.
    auto name = call.required<std::string>("databaseName");
    schema_ops::drop_database(database(call), connection_id, name);
    return nullptr;
  });
  table.add("databases_rename", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto old_name = call.required<std::string>("oldName");
    auto new_name = call.required<std::string>("newName");
    // Old name first, then new: both are strings, so the compiler would not notice a swap.
    schema_ops::rename_database(database(call), connection_id, old_name, new_name);
    return nullptr;
  });
}

}  // namespace quorvelin::api
