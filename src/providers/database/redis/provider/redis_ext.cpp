/*
 * Turns Redis key listings into the JSON page of items, nextCursor and total. A RedisKeyList gets
 * there through to_page and RedisPage::to_json, or directly as text through to_json_text. Both
 * routes spell out the same field names, so a change to one has to be made in the other.
 */
#include "providers/database/redis/provider/redis_ext.h"

#include "domain/database/json_text.h"

namespace quorvelin::domain {

JsonValue RedisPage::to_json() const {
  JsonValue out = JsonValue::object();
  out["items"] = JsonValue(items);
  out["nextCursor"] = next_cursor ? JsonValue(*next_cursor) : JsonValue(nullptr);
  out["total"] = total ? JsonValue(*total) : JsonValue(nullptr);
  return out;
}

RedisPage RedisKeyList::to_page() const {
  RedisPage page;
  page.items.reserve(keys.size());
  for (const RedisKeyInfo& k : keys) {
    JsonValue item = JsonValue::object();
    item["name"] = k.key;
    item["keyType"] = k.key_type;
    item["ttlSeconds"] = k.ttl_seconds ? JsonValue(*k.ttl_seconds) : JsonValue(nullptr);
    page.items.push_back(std::move(item));
  }
  // The cursor travels as a string, because a 64-bit number can lose digits in JSON readers that
  // use doubles. The total stays unset and becomes null.
  if (next_cursor) page.next_cursor = std::to_string(*next_cursor);
  return page;
}

std::string RedisKeyList::to_json_text() const {
  std::string out;
  // Only a starting size to save reallocations; escaped characters may push the text past it and
  // the string then grows.
  std::size_t bytes = 48;
  for (const RedisKeyInfo& k : keys) bytes += k.key.size() + k.key_type.size() + 48;
  out.reserve(bytes);
  out += "{\"items\":[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const RedisKeyInfo& k = keys[i];
    out += i == 0 ? "{\"name\":" : ",{\"name\":";
    json_text::append_string(out, k.key);
    out += ",\"keyType\":";
    json_text::append_string(out, k.key_type);
    out += ",\"ttlSeconds\":";
    if (k.ttl_seconds) json_text::append_int64(out, *k.ttl_seconds);
    else out += "null";
    out += '}';
  }
  out += "],\"nextCursor\":";
  if (next_cursor) {
    out += '"';
    json_text::append_uint64(out, *next_cursor);
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"total\":null}";
  return out;
}

}  // namespace quorvelin::domain
