// The tables_ commands: the table tree's listing, one table's facts, its
// estimated row count and column list, and emptying, dropping and renaming a
// table. Changing commands run the provider's statements through statement
// execution, so a read-only connection refuses them.
#include <string>

#include "api/list_text.h"
#include "domain/database/catalogue_records.h"
#include "base/dispatcher/command_table.h"
#include "state/services.h"
#include "services/database/schema_ops.h"
#include "services/database/table_ops.h"

namespace quorvelin::api {

namespace schema_ops = services::database::schema_ops;
namespace table_ops = services::database::table_ops;
using lib::Invocation;
using lib::Json;

namespace {
services::database::DatabaseService& database(Invocation& call) { return *call.services().database; }
}  // namespace

void register_tables_commands(lib::CommandTable& table) {
  table.add_text("tables_list", [](Invocation& call) {
    auto connection_id = call.required<std::string>("connectionId");
    auto db = call.optional<std::string>("database");
    auto include_system = call.optional<bool>("includeSystemSchemas").value_or(false);
    auto query_id = call.optional<std::string>("queryId");
    const auto entries = schema_ops::list_tables(database(call), connection_id, db, include_system, query_id);
    // Each table's small tree is written and dropped before the next: a catalogue of
    // many tables is held as its entries and the answer's text, never as one tree.
    return list_text([&entries](std::string& out) {
      support::json::ArrayText list(out);
      for (const auto& entry : entries) list.add(domain::table_info_of_entry(entry));
      list.close();
    });
  });
  table.add("tables_get_info", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto name = call.required<std::string>("table");
    auto schema = call.optional<std::string>("schema");
    return domain::table_info_json(schema_ops::table_info(database(call), connection_id, name, schema));
  });
  table.add("tables_get_estimated_count", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto name = call.required<std::string>("table");
    auto schema = call.optional<std::string>("schema");
    call.optional<std::string>("tabId");  // accepted; the estimate is not logged per tab
    // The table's own database, where the engine keeps a session per database.
    auto db = call.optional<std::string>("databaseName");
    auto estimate = schema_ops::estimated_count(database(call), connection_id, name, schema, db);
    return estimate ? Json(*estimate) : Json(nullptr);
  });
  table.add("tables_get_schema", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto db = call.required<std::string>("databaseName");
    auto name = call.required<std::string>("table");
    return schema_ops::table_schema(database(call), connection_id, db, name);
  });
  table.add("tables_get_statistics", [](Invocation& call) -> Json {
    call.required<std::string>("connectionId");
    call.required<std::string>("databaseName");
    call.required<std::string>("table");
    throw lib::AppError(lib::ErrorCode::RES_002, "get_table_statistics not yet implemented");
  });
  table.add("tables_truncate", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto db = call.required<std::string>("databaseName");
    auto name = call.required<std::string>("table");
    auto options = call.optional<domain::TruncateOptions>("options").value_or(domain::TruncateOptions{});
    table_ops::truncate_table(database(call), connection_id, db, name, options);
    return nullptr;
  });
  table.add("tables_drop", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto db = call.required<std::string>("databaseName");
    auto name = call.required<std::string>("table");
    auto kind = table_ops::drop_kind_of(call.optional<std::string>("tableType"));
    auto signature = call.optional<std::string>("signature");
    table_ops::drop_table(database(call), connection_id, db, name, kind, signature);
    return nullptr;
  });
  table.add("tables_rename", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto db = call.required<std::string>("databaseName");
    auto old_name = call.required<std::string>("oldName");
    auto new_name = call.required<std::string>("newName");
    table_ops::rename_table(database(call), connection_id, db, old_name, new_name);
    return nullptr;
  });
}

}  // namespace quorvelin::api
