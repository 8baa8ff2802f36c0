// The connection catalogue's commands: saved connections, groups and the tree,
// moves, tags, export and import, and the sample database.
#pragma once

#include "base/dispatcher/command_table.h"

namespace quorvelin::api {

void register_connections_commands(lib::CommandTable& table);

}  // namespace quorvelin::api
