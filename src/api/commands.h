// Registration of every built command with the dispatcher's table.
//
// Each command area has one `register_<area>_commands` function, defined in its
// own file under src/api/, and listed once in commands.cpp.
#pragma once

#include "base/dispatcher/command_table.h"

namespace quorvelin::api {

/// Every command whose body is built.
lib::CommandTable build_command_table();

}  // namespace quorvelin::api
