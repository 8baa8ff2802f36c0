// The one command runner of the MongoDB provider, with its reply check: every
// command document goes to the server through run_command.
// Errors: lib::AppError (QUERY_001 for command and reply failures, CONN_011 for a
// lost server, CONN_008 when not connected).
#pragma once

#include <memory>
#include <string>

#include "providers/database/mongodb/command/bson_value.h"
#include "providers/database/mongodb/provider/clients.h"

namespace quorvelin::providers::mongodb {

/// Where a command goes and in which session.
struct CommandTarget {
  std::shared_ptr<ClientPool> pool;
  std::string database;
  std::shared_ptr<TransactionSlot> slot;  // may be null (no transaction handling)
};

namespace mongo_helpers {

/// Runs one command document: inside the open transaction's session when there is
/// one (the passed session is then ignored), else in `session` or none. Fails with
/// the driver's classification, or QUERY_001 "MongoDB command error: {}" when the
/// reply's numeric "ok" is not 1.
BsonDocument run_command(const BsonDocument& command, const CommandTarget& target, Session* session);

/// The reply's "ok" check on its own (also used on replies the driver handed back).
void check_reply(const BsonDocument& reply);

}  // namespace mongo_helpers

}  // namespace quorvelin::providers::mongodb
