// Native client driver commands: status (no session needed).
#include "base/dispatcher/command_table.h"
#include "services/driver/driver_status.h"
#include "state/services.h"

namespace quorvelin::api {

void register_driver_commands(lib::CommandTable& table) {
  table.add("driver_status", [](lib::Invocation& call) {
    auto type = call.required<domain::DatabaseType>("databaseType");
    auto variant = call.optional<std::int64_t>("variant");
    auto dir = call.optional<std::string>("driverDir");
    auto status = services::driver::driver_status(call.services().data_dir, type, variant, dir);
    return lib::Json(status.to_json());
  });
}

}  // namespace quorvelin::api
