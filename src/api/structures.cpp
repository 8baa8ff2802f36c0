// The structures_ commands: a table's structure and the engine's structure
// capabilities, structure changes as one unit, and CREATE / routine texts.
#include <fmt/format.h>

#include "base/dispatcher/command_table.h"
#include "state/services.h"
#include "runtime/runtime.h"
#include "services/database/cancellable_operation.h"
#include "services/database/database_service.h"
#include "services/database/structure_ops.h"

namespace quorvelin::api {

namespace structure_ops = services::database::structure_ops;

namespace {

// Has two paths to the same structure read: without a queryId it runs directly, and with one it
// goes through cancellable_operation under the tracker, where a cancel can answer the caller while
// the engine is still busy.
lib::Json get_table(lib::Invocation& call) {
  auto& services = call.services();
  auto connection_id = call.required<std::string>("connectionId");
  auto database = call.required<std::string>("databaseName");
  auto table = call.required<std::string>("table");
  auto query_id = call.optional<std::string>("queryId");
  auto service = services.database;
  if (!query_id) return structure_ops::get_table_structure(*service, connection_id, database, table).value;
  auto tracker = services.query_tracker;
  const auto label = fmt::format("STRUCTURE {}.{}", database, table);
  // Everything is captured by value because the read may go on after a cancelled call has
  // returned; references to this function's locals would then dangle.
  auto read = [service, tracker, connection_id, database, table, id = *query_id] {
    // A read the caller stopped waiting for leaves no log entry.
    auto entry = tracker->entry(id);
    // The token is looked up when the read runs. If the tracker no longer has an entry for the id,
    // the read goes ahead without one.
    auto dropped = entry ? std::optional(entry->requested_token) : std::nullopt;
    return structure_ops::get_table_structure(*service, connection_id, database, table, dropped);
  };
  // For database main and table users the label is "STRUCTURE main.users".
  return services::database::cancellable_operation(runtime::Runtime::global(), tracker, connection_id, query_id,
                                                   std::move(read), label)
      .value;
}

}  // namespace

void register_structures_commands(lib::CommandTable& table) {
  table.add("structures_get_table", get_table);
  table.add("structures_get_capabilities", [](lib::Invocation& call) -> lib::Json {
    auto& services = call.services();
    auto connection_id = call.required<std::string>("connectionId");
    // Takes the metadata store rather than the database service, so the answer depends on the
    // saved connection's record.
    return domain::to_json(structure_ops::get_capabilities(*services.storage, connection_id));
  });
  table.add("structures_apply_changes", [](lib::Invocation& call) -> lib::Json {
    auto& services = call.services();
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("databaseName");
    call.required<std::string>("table");  // accepted; the statements name their table
    auto statements = call.required<std::vector<std::string>>("statements");
    // The outcome travels in the answer object: an empty statement list, for example, is answered
    // ok with its error field filled, so callers have to read success and not just the kind of
    // answer.
    return domain::to_json(structure_ops::apply_changes(*services.database, connection_id, database, statements));
  });
  table.add("structures_get_ddl", [](lib::Invocation& call) -> lib::Json {
    auto& services = call.services();
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("databaseName");
    auto name = call.required<std::string>("table");
    // The text is answered as a JSON string, not wrapped in an object.
    return structure_ops::get_table_ddl(*services.database, connection_id, database, name);
  });
  table.add("structures_get_routine_ddl", [](lib::Invocation& call) -> lib::Json {
    auto& services = call.services();
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("databaseName");
    auto routine_name = call.required<std::string>("routineName");
    auto routine_type = call.required<std::string>("routineType");
    // Null and absent both arrive here as no signature, and that is passed on as it is, leaving
    // the choice among routines of one name to the operation.
    auto signature = call.optional<std::string>("signature");
    return structure_ops::get_routine_ddl(*services.database, connection_id, database, routine_name, routine_type,
                                          signature);
  });
}

}  // namespace quorvelin::api
