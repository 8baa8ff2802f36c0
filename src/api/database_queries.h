// The db_queries_ commands: plain, streamed and batched statement runs, plans,
// classification, cancellation and the running queries.
#pragma once

#include "base/dispatcher/command_table.h"

namespace quorvelin::api {

void register_database_queries_commands(lib::CommandTable& table);

}  // namespace quorvelin::api
