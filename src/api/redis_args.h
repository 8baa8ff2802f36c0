// Argument decoding of the key browser's records: a new key's payload
// (CreateRedisKeyPayload, tagged by `kind`, in object or array form) and its
// element records RedisFieldPair and RedisZsetEntry, with the reader's messages.
#pragma once

#include "base/dispatcher/arg_decode.h"
#include "providers/database/redis/provider/redis_ext.h"

namespace quorvelin::lib {

/// As an element of redis_xadd's `fields`.
template <>
struct ArgDecode<domain::RedisFieldPair> {
  static domain::RedisFieldPair decode(const nlohmann::ordered_json& v);
};

template <>
struct ArgDecode<domain::CreateRedisKeyPayload> {
  static domain::CreateRedisKeyPayload decode(const nlohmann::ordered_json& v);
};

}  // namespace quorvelin::lib
