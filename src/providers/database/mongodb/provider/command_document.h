// The database command document of a parsed shell command. Pure.
#pragma once

#include <cstdint>

#include "providers/database/mongodb/command/bson_value.h"
#include "providers/database/mongodb/command/parser.h"

namespace quorvelin::providers::mongodb {

namespace mongo_command {
/// The command document of a parsed shell command.
BsonDocument to_command_document(const ShellCommand& command);
}  // namespace mongo_command

namespace mongo_helpers {
/// The command of a cursor read, with "batchSize" on a Find when asked.
BsonDocument command_with_batch_size(const ShellCommand& command, bool add, std::uint64_t batch_size);
}  // namespace mongo_helpers

}  // namespace quorvelin::providers::mongodb
