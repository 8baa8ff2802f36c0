/*
 * Sends command documents to the server and turns failures into errors. run_command picks the
 * client and session, with an open transaction first, then the caller's session, then a fresh
 * lease. send makes the driver call, and check_reply inspects what came back.
 */
#include "providers/database/mongodb/provider/command_runner.h"

#include "providers/database/mongodb/provider/bson_fields.h"
#include "providers/database/mongodb/provider/driver_errors.h"

namespace quorvelin::providers::mongodb {

using bson_fields::get_field;

namespace mongo_helpers {

void check_reply(const BsonDocument& reply) {
  bson_iter_t it;
  // A reply without "ok", or with one of a type not handled below, passes unjudged.
  if (!get_field(reply, "ok", it)) return;
  bool failed = false;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      failed = !(bson_iter_double(&it) == 1.0);
      break;
    // Servers and fixtures also answer "ok" as an integer; a 0 there is a failure too.
    case BSON_TYPE_INT32:
      failed = bson_iter_int32(&it) != 1;
      break;
    case BSON_TYPE_INT64:
      failed = bson_iter_int64(&it) != 1;
      break;
    default:
      return;
  }
  if (!failed) return;
  std::string message = "Unknown error";
  bson_iter_t em;
  if (get_field(reply, "errmsg", em) && BSON_ITER_HOLDS_UTF8(&em)) message = bson_iter_utf8(&em, nullptr);
  throw query_error("MongoDB command error: " + message);
}

namespace {
BsonDocument send(const BsonDocument& command, mongoc_client_t* client, const std::string& database,
                  mongoc_client_session_t* session) {
  bson_t opts = BSON_INITIALIZER;
  bson_error_t error{};
  // Appending the session to the options is what makes the command run in it and in its
  // transaction.
  if (session && !mongoc_client_session_append(session, &opts, &error)) {
    bson_destroy(&opts);
    throw_command_failed(error);
  }
  mongoc_database_t* db = mongoc_client_get_database(client, database.c_str());
  bson_t cmd = command.view();
  bson_t reply;
  const bool ok = mongoc_database_command_with_opts(db, &cmd, nullptr, &opts, &reply, &error);
  mongoc_database_destroy(db);
  bson_destroy(&opts);
  // The driver sets reply on failure too, so it is converted and freed before the outcome is
  // looked at.
  BsonDocument out = BsonDocument::from_bson(&reply);
  bson_destroy(&reply);
  if (!ok) throw_command_failed(error);
  return out;
}
}  // namespace

BsonDocument run_command(const BsonDocument& command, const CommandTarget& target, Session* session) {
  if (!target.pool) throw not_connected();
  BsonDocument reply;
  if (target.slot) {
    // Held across send because a session and its client serve one thread at a time. Without an
    // open session the lock ends with this block, so ordinary commands run side by side.
    std::unique_lock lock(target.slot->mutex);
    if (target.slot->session) {
      reply = send(command, target.slot->session->client(), target.database, target.slot->session->get());
      lock.unlock();
      check_reply(reply);
      return reply;
    }
  }
  if (session) {
    reply = send(command, session->client(), target.database, session->get());
  } else {
    ClientLease lease(target.pool);
    reply = send(command, lease.get(), target.database, nullptr);
  }
  check_reply(reply);
  return reply;
}

}  // namespace mongo_helpers

}  // namespace quorvelin::providers::mongodb
