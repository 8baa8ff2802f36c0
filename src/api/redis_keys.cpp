// The key browser's redis_ commands that edit keys: one RedisExt operation each,
// on the connection's provider under its lock, with the connection-loss check of
// a failure made before the lock is released. Writes refuse on a read-only
// connection before anything is looked up.
#include <limits>
#include <string>

#include "api/redis_args.h"
#include "base/crypto/base64.h"
#include "base/dispatcher/command_table.h"
#include "state/services.h"
#include "providers/database/redis/provider/redis_ext.h"
#include "providers/database/utils/connection_pool.h"
#include "services/database/database_service.h"

namespace quorvelin::api {
namespace {

using domain::RedisExt;
using lib::AppError;
using lib::ErrorCode;
using lib::Invocation;
using lib::Json;

services::database::DatabaseService& database(Invocation& call) {
  auto& svc = call.services().database;
  if (!svc) throw AppError(ErrorCode::SYS_009, "database service is not available");
  return *svc;
}

// The frame of every key command; `op(ext)` answers the command's JSON.
template <class Op>
Json on_redis(Invocation& call, const std::string& connection_id, std::string_view op_name, bool writes, Op op) {
  auto& db = database(call);
  if (writes) db.check_read_only_mode(connection_id, {false, domain::StatementKind::Write});
  auto handle = db.pool()->get(connection_id);
  auto guard = handle.lock();
  RedisExt* ext = guard->as_redis_ext();
  if (!ext) throw AppError(ErrorCode::SCHEMA_011, std::string(op_name) + " is only available for Redis connections");
  try {
    return op(*ext);
  } catch (const AppError& e) {
    throw db.check_connection_loss(e, connection_id);
  }
}

struct KeyArgs {
  std::string connection_id;
  std::string database;
  std::string key;
};

KeyArgs key_args(Invocation& call) {
  KeyArgs a;
  a.connection_id = call.required<std::string>("connectionId");
  a.database = call.required<std::string>("database");
  a.key = call.required<std::string>("key");
  return a;
}

// A field, member or value named by its text, or by its exact bytes as Base64
// under `<arg>Bytes` (what the listing gives for a name that is not UTF-8 or was
// cut for display): the bytes win, so an edit reaches the entry it was read from.
std::string text_or_bytes(Invocation& call, const std::string& arg) {
  const auto bytes = call.optional<std::string>(arg + "Bytes");
  if (!bytes) return call.required<std::string>(arg);
  std::vector<std::uint8_t> out;
  std::string reason;
  if (!lib::base64::decode(*bytes, out, reason)) {
    throw AppError(ErrorCode::VALID_001, arg + "Bytes must be Base64 text (" + reason + ")");
  }
  return std::string(out.begin(), out.end());
}

// A command taking one more text after the key.
template <void (RedisExt::*Op)(std::string_view, std::string_view, std::string_view)>
lib::CommandBody one_text(const char* op_name, const char* arg) {
  return [op_name, arg](Invocation& call) {
    const KeyArgs a = key_args(call);
    const std::string v = text_or_bytes(call, arg);
    return on_redis(call, a.connection_id, op_name, true, [&](RedisExt& r) {
      (r.*Op)(a.database, a.key, v);
      return Json(nullptr);
    });
  };
}

template <void (RedisExt::*Op)(std::string_view, std::string_view)>
lib::CommandBody key_only(const char* op_name) {
  return [op_name](Invocation& call) {
    const KeyArgs a = key_args(call);
    return on_redis(call, a.connection_id, op_name, true, [&](RedisExt& r) {
      (r.*Op)(a.database, a.key);
      return Json(nullptr);
    });
  };
}

Json redis_hset_field(Invocation& call) {
  const KeyArgs a = key_args(call);
  const auto field = text_or_bytes(call, "field");
  const auto value = call.required<std::string>("value");
  return on_redis(call, a.connection_id, "hset_field", true, [&](RedisExt& r) {
    r.hset_field(a.database, a.key, field, value);
    return Json(nullptr);
  });
}

Json redis_zadd(Invocation& call) {
  const KeyArgs a = key_args(call);
  // A number, or Redis's own words for the infinite scores.
  const auto raw = call.required<Json>("score");
  double score = 0;
  if (raw.is_number()) {
    score = raw.get<double>();
  } else if (raw == "inf" || raw == "+inf") {
    score = std::numeric_limits<double>::infinity();
  } else if (raw == "-inf") {
    score = -std::numeric_limits<double>::infinity();
  } else {
    throw AppError(ErrorCode::VALID_001, "score must be a number, \"inf\" or \"-inf\"");
  }
  const auto member = text_or_bytes(call, "member");
  return on_redis(call, a.connection_id, "zadd", true, [&](RedisExt& r) {
    r.zadd(a.database, a.key, score, member);
    return Json(nullptr);
  });
}

Json redis_lset_at(Invocation& call) {
  const KeyArgs a = key_args(call);
  const auto index = call.required<std::int64_t>("index");
  const auto value = call.required<std::string>("value");
  return on_redis(call, a.connection_id, "lset_at", true, [&](RedisExt& r) {
    r.lset_at(a.database, a.key, index, value);
    return Json(nullptr);
  });
}

Json redis_xadd(Invocation& call) {
  const KeyArgs a = key_args(call);
  const auto fields = call.required<std::vector<domain::RedisFieldPair>>("fields");
  return on_redis(call, a.connection_id, "xadd", true,
                  [&](RedisExt& r) { return Json(r.xadd(a.database, a.key, fields)); });
}

// A time to live is a whole number of seconds above 0; none (absent or null) is
// no expiry. EXPIRE 0 would delete the key, so 0 has no meaning of its own.
std::optional<std::uint64_t> ttl_arg(Invocation& call) {
  const auto raw = call.optional<Json>("ttlSeconds");
  if (raw && raw->is_number_integer() && (raw->is_number_unsigned() ? raw->get<std::uint64_t>() == 0
                                                                      : raw->get<std::int64_t>() <= 0))
    throw AppError(ErrorCode::VALID_001,
                   "ttlSeconds must be a whole number of seconds above 0; leave it out or send null for no expiry");
  return call.optional<std::uint64_t>("ttlSeconds");
}

Json redis_create_key(Invocation& call) {
  const KeyArgs a = key_args(call);
  const auto ttl = ttl_arg(call);
  const auto payload = call.required<domain::CreateRedisKeyPayload>("payload");
  return on_redis(call, a.connection_id, "create_key", true, [&](RedisExt& r) {
    r.create_key(a.database, a.key, ttl, payload);
    return Json(nullptr);
  });
}

Json redis_set_ttl(Invocation& call) {
  const KeyArgs a = key_args(call);
  const auto ttl = ttl_arg(call);
  return on_redis(call, a.connection_id, "set_ttl", true, [&](RedisExt& r) {
    r.set_ttl(a.database, a.key, ttl);
    return Json(nullptr);
  });
}

Json redis_rename_key(Invocation& call) {
  const auto connection_id = call.required<std::string>("connectionId");
  const auto db = call.required<std::string>("database");
  const auto old_key = call.required<std::string>("oldKey");
  const auto new_key = call.required<std::string>("newKey");
  return on_redis(call, connection_id, "rename_key", true, [&](RedisExt& r) {
    r.rename_key(db, old_key, new_key);
    return Json(nullptr);
  });
}

Json redis_flush_database(Invocation& call) {
  const auto connection_id = call.required<std::string>("connectionId");
  const auto db = call.required<std::string>("database");
  return on_redis(call, connection_id, "flush_database", true, [&](RedisExt& r) {
    r.flush_database(db);
    return Json(nullptr);
  });
}

}  // namespace

void register_redis_key_commands(lib::CommandTable& table) {
  table.add("redis_hset_field", redis_hset_field);
  table.add("redis_hdel_field", one_text<&RedisExt::hdel_field>("hdel_field", "field"));
  table.add("redis_sadd", one_text<&RedisExt::sadd>("sadd", "member"));
  table.add("redis_srem", one_text<&RedisExt::srem>("srem", "member"));
  table.add("redis_zadd", redis_zadd);
  table.add("redis_zrem", one_text<&RedisExt::zrem>("zrem", "member"));
  table.add("redis_lset_at", redis_lset_at);
  table.add("redis_lpush", one_text<&RedisExt::lpush>("lpush", "value"));
  table.add("redis_rpush", one_text<&RedisExt::rpush>("rpush", "value"));
  table.add("redis_lpop", key_only<&RedisExt::lpop>("lpop"));
  table.add("redis_rpop", key_only<&RedisExt::rpop>("rpop"));
  table.add("redis_set_string", one_text<&RedisExt::set_string>("set_string", "value"));
  table.add("redis_xadd", redis_xadd);
  table.add("redis_xdel", one_text<&RedisExt::xdel>("xdel", "id"));
  table.add("redis_create_key", redis_create_key);
  table.add("redis_set_ttl", redis_set_ttl);
  table.add("redis_rename_key", redis_rename_key);
  table.add("redis_delete_key", key_only<&RedisExt::delete_key>("delete_key"));
  table.add("redis_flush_database", redis_flush_database);
}

}  // namespace quorvelin::api
