// The six settings commands (settings_get, settings_list, settings_set,
// settings_set_many, settings_delete, settings_reset) over Services::settings.
#pragma once

#include "base/dispatcher/command_table.h"

namespace quorvelin::api {

void register_settings_commands(lib::CommandTable& table);

}  // namespace quorvelin::api
