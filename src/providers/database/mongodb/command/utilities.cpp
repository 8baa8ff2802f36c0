/*
 * Reads counts out of server replies, builds the parts of default index names, and sorts driver
 * failures into lost connections and failed commands. default_index_name walks an index
 * specification and hands each element to index_name_part, which picks the text by BSON type.
 * command_failed asks connection_lost_error first and builds its own message only when that gives
 * nothing. No state is kept between calls.
 */
#include "providers/database/mongodb/command/utilities.h"

#include "providers/database/mongodb/command/literals.h"

namespace quorvelin::providers::mongodb {

namespace mongo_command {

// A missing field, a wrong type and a real zero all give 0, so callers can't tell them apart.
// Negative values pass through unchanged. The key goes in with its length because a string_view
// need not be null-terminated.
std::int64_t reply_count(const BsonDocument& reply, std::string_view key) {
  bson_t b = reply.view();
  bson_iter_t it;
  if (!bson_iter_init_find_w_len(&it, &b, key.data(), static_cast<int>(key.size()))) return 0;
  if (BSON_ITER_HOLDS_INT64(&it)) return bson_iter_int64(&it);
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
  return 0;
}

std::string index_name_part(std::string_view key, const bson_iter_t& value) {
  std::string out(key);
  out += '_';
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_INT32: return out + std::to_string(bson_iter_int32(&value));
    case BSON_TYPE_INT64: return out + std::to_string(bson_iter_int64(&value));
    case BSON_TYPE_DOUBLE:
      return out + mongo_literals::shortest_double(bson_iter_double(&value), false);
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&value, &len);
      return out.append(s, len);
    }
    // Other types are rendered by wrapping the value in a one-field document. For true, libbson
    // gives { "v" : true }; cutting after the first colon and before the last brace, then trimming
    // spaces, leaves true. The first colon is the wrapper's own, so colons inside the value
    // survive. If rendering fails, the part is just the key and an underscore.
    default: {
      bson_t holder = BSON_INITIALIZER;
      bson_append_iter(&holder, "v", 1, &value);
      std::size_t len = 0;
      char* json = bson_as_relaxed_extended_json(&holder, &len);
      std::string text = json ? std::string(json, len) : std::string();
      bson_free(json);
      bson_destroy(&holder);
      // {"v" : <value> }: keep the value's own text.
      std::size_t colon = text.find(':');
      if (colon != std::string::npos && text.size() >= 2) {
        text = text.substr(colon + 1, text.size() - colon - 2);
        while (!text.empty() && text.front() == ' ') text.erase(0, 1);
        while (!text.empty() && text.back() == ' ') text.pop_back();
      }
      return out + text;
    }
  }
}

// Order follows the document, since key order is part of an index's identity. An empty
// specification and one libbson can't iterate both give an empty vector.
std::vector<std::string> default_index_name(const BsonDocument& keys) {
  std::vector<std::string> parts;
  bson_t b = keys.view();
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return parts;
  while (bson_iter_next(&it)) parts.push_back(index_name_part(bson_iter_key(&it), it));
  return parts;
}

// For a lost connection the driver's own text is dropped in favour of the fixed message.
ClassifiedFailure command_failed(const DriverFailure& failure) {
  if (auto lost = mongo_helpers::connection_lost_error(failure)) return *lost;
  return {ClassifiedFailure::Code::CommandFailed, "MongoDB command failed: " + failure.text};
}

}  // namespace mongo_command

namespace mongo_helpers {

std::optional<ClassifiedFailure> connection_lost_error(const DriverFailure& failure) {
  switch (failure.kind) {
    case DriverFailure::Kind::Io:
    case DriverFailure::Kind::PoolCleared:
    case DriverFailure::Kind::ServerSelection:
      return ClassifiedFailure{ClassifiedFailure::Code::ConnectionLost,
                               "Connection lost - the database server is unreachable"};
    case DriverFailure::Kind::ServerCommand:
    case DriverFailure::Kind::Other:
      break;
  }
  return std::nullopt;
}

}  // namespace mongo_helpers
}  // namespace quorvelin::providers::mongodb
