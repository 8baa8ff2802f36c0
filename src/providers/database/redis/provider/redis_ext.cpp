#include "providers/database/redis/provider/redis_ext.h"

namespace quorvelin::domain {

JsonValue RedisPage::to_json() const {
  JsonValue out = JsonValue::object();
  out["items"] = JsonValue(items);
  out["nextCursor"] = next_cursor ? JsonValue(*next_cursor) : JsonValue(nullptr);
  out["total"] = total ? JsonValue(*total) : JsonValue(nullptr);
  return out;
}

}  // namespace quorvelin::domain
