#include "api/commands.h"

namespace quorvelin::api {

lib::CommandTable build_command_table() {
  lib::CommandTable table;
  return table;
}

}  // namespace quorvelin::api
