// Server cursors of the MongoDB provider: the cursor document of a reply, getMore
// and killCursors, and a cursor followed to the read cap.
// Errors: QUERY_001 for a reply without its cursor, and the runner's errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mongodb/command/bson_value.h"
#include "providers/database/mongodb/provider/command_runner.h"

namespace quorvelin::providers::mongodb::mongo_helpers {

/// The most documents one read holds.
inline constexpr std::size_t kReadCap = 10000;

struct CursorReply {
  std::vector<BsonDocument> first_batch;
  std::int64_t id = 0;
  std::string collection;
};
/// QUERY_001 "Missing cursor in response" without a cursor document.
CursorReply read_cursor_reply(const BsonDocument& reply);
/// The collection of a namespace text: after the first dot; empty without one.
std::string collection_of_ns(std::string_view ns);

struct NextBatch {
  std::vector<BsonDocument> documents;
  std::int64_t id = 0;
};
NextBatch get_more(const CommandTarget& target, const std::string& collection, std::int64_t id,
                   std::int64_t batch_size, Session* session);
/// Sends killCursors (nothing for an empty collection or id 0); outcome ignored.
void kill_cursors(const CommandTarget& target, const std::string& collection, std::int64_t id, Session* session);
/// The documents of a cursor document, following it to at most kReadCap.
std::vector<BsonDocument> drain_cursor(const BsonDocument& reply_cursor, const CommandTarget& target,
                                       Session* session, bool* capped);

}  // namespace quorvelin::providers::mongodb::mongo_helpers
