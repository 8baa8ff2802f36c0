#include "api/commands.h"

#include "api/settings.h"

namespace quorvelin::api {

lib::CommandTable build_command_table() {
  lib::CommandTable table;
  register_settings_commands(table);
  return table;
}

}  // namespace quorvelin::api
