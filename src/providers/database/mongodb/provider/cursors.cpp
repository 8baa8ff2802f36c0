/*
 * Reads cursor documents out of replies and follows them with further commands. read_cursor_reply
 * serves callers that page by themselves, while drain_cursor loops over get_more until the cursor
 * ends or the read cap is met. An id of 0 means that the server has nothing more to give. A cursor
 * started in a session must be continued in it, so the session is passed along to every command.
 */
#include "providers/database/mongodb/provider/cursors.h"

#include "providers/database/mongodb/provider/bson_fields.h"
#include "providers/database/mongodb/provider/driver_errors.h"

namespace quorvelin::providers::mongodb::mongo_helpers {

using bson_fields::documents_of_array;
using bson_fields::finish;
using bson_fields::get_field;
using bson_fields::subdocument;
using lib::AppError;

std::string collection_of_ns(std::string_view ns) {
  // Collection names may contain dots, so only the first one splits: "shop.orders.old" gives
  // "orders.old".
  auto dot = ns.find('.');
  if (dot == std::string_view::npos) return {};
  return std::string(ns.substr(dot + 1));
}

namespace {
void read_cursor_fields(const BsonDocument& cursor, std::int64_t& id, std::string& collection) {
  bson_iter_t it;
  // A missing id, or one that is not a 64-bit integer, reads as 0, which ends the paging.
  id = get_field(cursor, "id", it) && BSON_ITER_HOLDS_INT64(&it) ? bson_iter_int64(&it) : 0;
  collection = get_field(cursor, "ns", it) && BSON_ITER_HOLDS_UTF8(&it) ? collection_of_ns(bson_iter_utf8(&it, nullptr))
                                                                         : std::string();
}
}  // namespace

CursorReply read_cursor_reply(const BsonDocument& reply) {
  auto cursor = subdocument(reply, "cursor");
  if (!cursor) throw query_error("Missing cursor in response");
  CursorReply out;
  bson_iter_t it;
  // A missing batch leaves the list empty here, whereas drain_cursor throws for it.
  if (get_field(*cursor, "firstBatch", it)) out.first_batch = documents_of_array(it);
  read_cursor_fields(*cursor, out.id, out.collection);
  return out;
}

NextBatch get_more(const CommandTarget& target, const std::string& collection, std::int64_t id,
                   std::int64_t batch_size, Session* session) {
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT64(&cmd, "getMore", id);
  BSON_APPEND_UTF8(&cmd, "collection", collection.c_str());
  BSON_APPEND_INT64(&cmd, "batchSize", batch_size);
  BsonDocument reply = run_command(finish(&cmd), target, session);
  auto cursor = subdocument(reply, "cursor");
  if (!cursor) throw query_error("Missing cursor in getMore response");
  NextBatch out;
  bson_iter_t it;
  if (get_field(*cursor, "nextBatch", it)) out.documents = documents_of_array(it);
  out.id = get_field(*cursor, "id", it) && BSON_ITER_HOLDS_INT64(&it) ? bson_iter_int64(&it) : 0;
  return out;
}

void kill_cursors(const CommandTarget& target, const std::string& collection, std::int64_t id, Session* session) {
  if (collection.empty() || id == 0) return;
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&cmd, "killCursors", collection.c_str());
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(&cmd, "cursors", &arr);
  BSON_APPEND_INT64(&arr, "0", id);
  // The nested array must be closed before the command is used again, as its length is only final
  // then.
  bson_append_array_end(&cmd, &arr);
  try {
    run_command(finish(&cmd), target, session);
  } catch (const AppError&) {
    // The server drops idle cursors itself; nothing more to do.
  }
}

std::vector<BsonDocument> drain_cursor(const BsonDocument& cursor, const CommandTarget& target, Session* session,
                                       bool* capped) {
  bson_iter_t it;
  if (!get_field(cursor, "firstBatch", it) || !BSON_ITER_HOLDS_ARRAY(&it))
    throw query_error("Missing firstBatch in cursor response");
  std::vector<BsonDocument> docs = documents_of_array(it);
  std::int64_t id = 0;
  std::string collection;
  read_cursor_fields(cursor, id, collection);
  while (id != 0 && !collection.empty()) {
    // Checked before each fetch, so the list may pass the cap by part of a batch. With 9,500
    // documents a batch of 1,000 makes 10,500; if the cursor is still open, the next round kills
    // it, and the trim below leaves 10,000.
    if (docs.size() >= kReadCap) {
      kill_cursors(target, collection, id, session);
      if (capped) *capped = true;
      break;
    }
    NextBatch next = get_more(target, collection, id, 1000, session);
    if (next.documents.empty()) break;
    for (auto& d : next.documents) docs.push_back(std::move(d));
    id = next.id;
  }
  // Also catches a cursor that ended on the batch that passed the cap, where there is nothing to
  // kill. Exactly 10,000 documents with id 0 are complete and leave capped untouched.
  if (docs.size() > kReadCap) {
    docs.resize(kReadCap);
    if (capped) *capped = true;
  }
  return docs;
}

}  // namespace quorvelin::providers::mongodb::mongo_helpers
