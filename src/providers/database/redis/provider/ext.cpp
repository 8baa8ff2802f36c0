/*
 * Carries out key operations on a chosen Redis database: creating, reading, changing and deleting
 * keys and their elements. The public methods pass a callback to in_database, which supplies the
 * connection, and most send their commands through run, which checks the reply's shape and turns
 * failures into AppError. Moving between databases is done with SELECT, and go_back_home returns a
 * connection to the provider's own database. Creating a key is the one operation here that uses a
 * MULTI, and its steps must stay in order.
 */
#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/redis/provider/text.h"

namespace quorvelin::providers::redis {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;
using resp::Reply;
using resp::ReplyKind;

// A rejected login counts as a lost connection here, like an error that breaks the link. Other
// errors keep their own text under QUERY_001.
lib::AppError redis_ext::classify_connection_loss(const resp::Error& error) {
  if (error.breaks_connection() || error.kind() == resp::ErrorKind::kAuth)
    return AppError(ErrorCode::CONN_011, "Connection lost \u2014 the Redis server is unreachable");
  return AppError(ErrorCode::QUERY_001, error.what());
}

std::optional<std::uint64_t> redis_ext::database_number(std::string_view database) {
  return text::parse_u64(text::strip_db_prefix(database));
}

// The last selected database wins over the one in the connection info. Empty means that neither is
// known.
std::optional<std::uint64_t> RedisProvider::own_database() {
  std::scoped_lock lock(state_mutex_);
  if (selected_database_) return *selected_database_;
  if (info_ && info_->db >= 0) return static_cast<std::uint64_t>(info_->db);
  return std::nullopt;
}

// Being noexcept, it reports trouble by marking the connection broken instead of throwing. With
// home 0 and moved_to 3 it sends SELECT 0; with an empty moved_to it sends the SELECT regardless,
// since the current database is unknown.
void RedisProvider::go_back_home(resp::Connection& c, std::optional<std::uint64_t> moved_to) noexcept {
  std::optional<std::uint64_t> own;
  try {
    own = own_database();
  } catch (...) {
  }
  if (moved_to && own && *moved_to == *own) return;
  if (!c.usable()) return;
  // This also covers a failed own_database call. Without a known home the connection could go on
  // working in the wrong database, so it is given up.
  if (!own) {
    c.mark_broken();
    return;
  }
  try {
    c.checked({"SELECT", std::to_string(*own)});
  } catch (...) {
    c.mark_broken();
  }
}

// The number is parsed before anything is sent, so a bad name leaves the connection where it was.
void redis_ext::select_database(resp::Connection& c, std::string_view database) {
  const auto number = text::parse_u64(text::strip_db_prefix(database));
  if (!number) throw AppError(ErrorCode::QUERY_001, "Invalid Redis database name: " + std::string(database));
  try {
    c.checked({"SELECT", std::to_string(*number)});
  } catch (const resp::Error& e) {
    throw classify_connection_loss(e).with_context("op", "SELECT " + std::to_string(*number));
  }
}

namespace {

// Names the reply shape a command must have. kOptionalText also admits nil, and kAny leaves the
// reply unchecked.
enum class Expect { kInteger, kText, kOptionalText, kAny };

// One command of a key operation; the reply must be of the expected kind.
Reply run(resp::Connection& c, const resp::Args& args, Expect expect, const char* prefix = "Redis command failed: ") {
  Reply r;
  try {
    r = c.checked(args);
  } catch (const resp::Error& e) {
    throw AppError(ErrorCode::QUERY_001, prefix + std::string(e.what()));
  }
  // Text must also be valid UTF-8, so a binary string fails under kText and kOptionalText instead
  // of reaching the JSON output.
  const bool text_ok = (r.kind == ReplyKind::kBulkString || r.kind == ReplyKind::kSimpleString ||
                        r.kind == ReplyKind::kVerbatim) && text::is_utf8(r.str);
  bool ok = true;
  switch (expect) {
    case Expect::kInteger: ok = r.kind == ReplyKind::kInteger; break;
    case Expect::kText: ok = text_ok; break;
    case Expect::kOptionalText: ok = text_ok || r.kind == ReplyKind::kNil; break;
    case Expect::kAny: break;
  }
  if (!ok)
    throw AppError(ErrorCode::QUERY_001, prefix + std::string("unexpected reply ") + text::lossy_utf8(resp::describe(r)));
  return r;
}

std::string s(std::string_view v) { return std::string(v); }

}  // namespace

// Runs in a fixed order: refuse an existing key, probe the expiry time, build the write command,
// then write. Empty payloads are refused while building, so they too fail before anything is
// stored. A ttl of 0 means no expiry, the same as none given.
void RedisProvider::create_key(std::string_view database, std::string_view key,
                               std::optional<std::uint64_t> ttl_seconds, const domain::CreateRedisKeyPayload& payload) {
  using P = domain::CreateRedisKeyPayload;
  in_database(database, [&](resp::Connection& c) {
    if (run(c, {"EXISTS", s(key)}, Expect::kInteger, "EXISTS failed: ").integer == 1)
      throw AppError(ErrorCode::CONN_013, "Redis key '" + s(key) + "' already exists");
    // The server checks an EXPIRE's time before it looks the key up: sent while
    // the key is still absent it changes nothing, and a time it refuses stops the
    // create before anything is written.
    if (ttl_seconds && *ttl_seconds > 0) {
      try {
        c.checked({"EXPIRE", s(key), std::to_string(*ttl_seconds)});
      } catch (const resp::Error& e) {
        const std::string text = e.what();
        // A broken connection is excluded first, so that the caller's ttl is blamed just for a
        // refusal the server really sent.
        const bool bad_time = !e.breaks_connection() && (text.find("invalid expire time") != std::string::npos ||
                                                         text.find("out of range") != std::string::npos);
        if (!bad_time) throw AppError(ErrorCode::QUERY_001, "Redis command failed: " + text);
        throw AppError(ErrorCode::VALID_001, "ttlSeconds " + std::to_string(*ttl_seconds) +
                                                 " is refused by the server (" + text + "); nothing was created");
      }
    }
    // The visitor fills in the command and the reply it should give: a count for hash, list, set
    // and sorted set, the new entry's id for a stream. SET answers with a status, so it is left
    // unchecked.
    resp::Args args;
    Expect expect = Expect::kInteger;
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, P::String>) {
            args = {"SET", s(key), p.value};
            expect = Expect::kAny;
          } else if constexpr (std::is_same_v<T, P::Hash>) {
            if (p.fields.empty()) throw AppError(ErrorCode::QUERY_001, "Hash payload requires at least one field");
            args = {"HSET", s(key)};
            for (const auto& f : p.fields) args.insert(args.end(), {f.field, f.value});
          } else if constexpr (std::is_same_v<T, P::List>) {
            if (p.values.empty()) throw AppError(ErrorCode::QUERY_001, "List payload requires at least one value");
            args = {"RPUSH", s(key)};
            args.insert(args.end(), p.values.begin(), p.values.end());
          } else if constexpr (std::is_same_v<T, P::Set>) {
            if (p.members.empty()) throw AppError(ErrorCode::QUERY_001, "Set payload requires at least one member");
            args = {"SADD", s(key)};
            args.insert(args.end(), p.members.begin(), p.members.end());
          } else if constexpr (std::is_same_v<T, P::Zset>) {
            if (p.entries.empty())
              throw AppError(ErrorCode::QUERY_001, "Sorted set payload requires at least one entry");
            args = {"ZADD", s(key)};
            for (const auto& e : p.entries) args.insert(args.end(), {text::score_text(e.score), e.member});
          } else {
            if (p.fields.empty()) throw AppError(ErrorCode::QUERY_001, "Stream payload requires at least one field");
            args = {"XADD", s(key), "*"};
            for (const auto& f : p.fields) args.insert(args.end(), {f.field, f.value});
            expect = Expect::kText;
          }
        },
        payload.content);
    // Without an expiry one command does the whole job, so no MULTI is needed. This is also the
    // one path that uses expect, because commands queued in a MULTI do not return their results
    // until EXEC.
    if (!ttl_seconds || *ttl_seconds == 0) {
      run(c, args, expect);
      return;
    }
    // The value and its expiry go in one MULTI, so no other client sees the key
    // without its expiry. The server still runs the write when the EXPIRE fails
    // inside EXEC (a time at its clock's limit passes the check above and overflows
    // a moment later), so a refused expiry takes the new key away again.
    const std::string ttl_text = std::to_string(*ttl_seconds);
    c.checked({"MULTI"});
    try {
      c.checked(args);
      c.checked({"EXPIRE", s(key), ttl_text});
    } catch (...) {
      // Leaves the MULTI, as later commands on this connection would otherwise just be queued. A
      // failing DISCARD is swallowed so that the rethrow below reports the first error.
      try {
        c.checked({"DISCARD"});
      } catch (const resp::Error&) {
      }
      throw;
    }
    const Reply done = run(c, {"EXEC"}, Expect::kAny);
    const auto failed = [](const Reply& r) { return r.kind == ReplyKind::kError; };
    // Element 0 answers the write and element 1 the EXPIRE. The size is tested before the elements
    // are touched, and errors inside the array have to be looked for here because EXEC itself
    // succeeded.
    if (done.kind != ReplyKind::kArray || done.elements.size() != 2 || failed(done.elements[0])) {
      const std::string why = done.elements.empty() ? text::lossy_utf8(resp::describe(done))
                                                    : text::lossy_utf8(done.elements[0].str);
      throw AppError(ErrorCode::QUERY_001, "Redis command failed: " + why);
    }
    if (failed(done.elements[1])) {
      // The delete comes before the throw so that the message holds; if it fails, its own error
      // goes out instead.
      c.checked({"DEL", s(key)});
      throw AppError(ErrorCode::VALID_001, "ttlSeconds " + ttl_text + " is refused by the server (" +
                                               text::lossy_utf8(done.elements[1].str) + "); nothing was created");
    }
  });
}

// No ttl means PERSIST. A ttl of 0 is sent as it is, unlike in create_key, and Redis deletes a key
// whose EXPIRE time is 0.
void RedisProvider::set_ttl(std::string_view database, std::string_view key, std::optional<std::uint64_t> ttl) {
  in_database(database, [&](resp::Connection& c) {
    // Both answer 0 for a key that is not there (PERSIST also for one without an
    // expiry): a time set on nothing is the caller's mistake, not a success.
    const bool changed = ttl ? run(c, {"EXPIRE", s(key), std::to_string(*ttl)}, Expect::kInteger).integer == 1
                             : run(c, {"PERSIST", s(key)}, Expect::kInteger).integer == 1;
    if (changed) return;
    // Tells the two meanings of 0 apart: PERSIST on a key without expiry gives 0, EXISTS gives 1,
    // and the call succeeds; on a missing key EXISTS gives 0 and RES_001 is thrown.
    if (run(c, {"EXISTS", s(key)}, Expect::kInteger).integer == 0) {
      throw AppError(ErrorCode::RES_001, "Redis key '" + text::lossy_utf8(key) + "' does not exist");
    }
  });
}

// Redis replaces new_key if it already exists, and no check is made here as create_key does. A
// missing source key is a server error and comes out as QUERY_001.
void RedisProvider::rename_key(std::string_view database, std::string_view key, std::string_view new_key) {
  in_database(database, [&](resp::Connection& c) { run(c, {"RENAME", s(key), s(new_key)}, Expect::kAny); });
}

// The count is not looked at, so deleting an absent key succeeds. The same holds for the field,
// member and entry removals below.
void RedisProvider::delete_key(std::string_view database, std::string_view key) {
  in_database(database, [&](resp::Connection& c) { run(c, {"DEL", s(key)}, Expect::kInteger); });
}

void RedisProvider::flush_database(std::string_view database) {
  in_database(database, [&](resp::Connection& c) { run(c, {"FLUSHDB"}, Expect::kText); });
}

// Type and value come from two commands, so the key can change in between. For a missing key TYPE
// answers none, and the result is that type with a null value.
domain::RedisKeyValue RedisProvider::get_key_value(std::string_view database, std::string_view key) {
  return in_database(database, [&](resp::Connection& c) -> domain::RedisKeyValue {
    const std::string type = run(c, {"TYPE", s(key)}, Expect::kText).str;
    return {type, value_by_type(c, type, key)};
  });
}

JsonValue RedisProvider::value_by_type(resp::Connection& c, const std::string& type, std::string_view key) {
  {
    // Turns a reply's elements into a JSON array of strings. One element that is not valid UTF-8
    // fails the whole read, so no partial value is returned.
    auto strings = [&](const Reply& r) {
      JsonValue out = JsonValue::array();
      for (const Reply& e : r.elements) {
        std::string t;
        if (!e.as_text(t) || !text::is_utf8(t))
          throw AppError(ErrorCode::QUERY_001, "Redis command failed: element is not valid UTF-8 text");
        out.push_back(std::move(t));
      }
      return out;
    };
    if (type == "string") {
      const Reply r = run(c, {"GET", s(key)}, Expect::kOptionalText);
      // Nil is possible here although TYPE said string, because the key may expire or be deleted
      // before the GET.
      return r.kind == ReplyKind::kNil ? JsonValue(nullptr) : JsonValue(r.str);
    }
    if (type == "list") return strings(run(c, {"LRANGE", s(key), "0", "-1"}, Expect::kAny));
    if (type == "set") return strings(run(c, {"SMEMBERS", s(key)}, Expect::kAny));
    if (type == "hash") {
      JsonValue flat = strings(run(c, {"HGETALL", s(key)}, Expect::kAny));
      JsonValue out = JsonValue::object();
      // Hash fields are unique, so they are appended without the ordered map's
      // linear look-up, which made a million-field hash quadratic.
      auto& fields = out.get_ref<JsonValue::object_t&>();
      fields.reserve(flat.size() / 2);
      // The flat list alternates name and value, so f1, v1, f2, v2 becomes two fields. Testing i +
      // 1 keeps the value's index inside the array.
      for (std::size_t i = 0; i + 1 < flat.size(); i += 2)
        fields.std::vector<JsonValue::object_t::value_type>::emplace_back(flat[i].get<std::string>(),
                                                                          std::move(flat[i + 1]));
      return out;
    }
    if (type == "zset") {
      // Member and score alternate in the same way. Scores stay JSON strings just as the server
      // wrote them, so no digits are lost in a conversion.
      const JsonValue flat = strings(run(c, {"ZRANGE", s(key), "0", "-1", "WITHSCORES"}, Expect::kAny));
      JsonValue out = JsonValue::array();
      for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
        JsonValue e = JsonValue::object();
        e["member"] = flat[i];
        e["score"] = flat[i + 1];
        out.push_back(std::move(e));
      }
      return out;
    }
    // Other types, streams among them, have no reader here and give null, while get_key_value
    // still reports their type name.
    return nullptr;
  }
}

// Redis answers 0 when it overwrites an existing field, so the integer is checked for its kind and
// not for its value.
void RedisProvider::hset_field(std::string_view database, std::string_view key, std::string_view field,
                               std::string_view value) {
  in_database(database, [&](resp::Connection& c) { run(c, {"HSET", s(key), s(field), s(value)}, Expect::kInteger); });
}
void RedisProvider::hdel_field(std::string_view database, std::string_view key, std::string_view field) {
  in_database(database, [&](resp::Connection& c) { run(c, {"HDEL", s(key), s(field)}, Expect::kInteger); });
}
void RedisProvider::sadd(std::string_view database, std::string_view key, std::string_view member) {
  in_database(database, [&](resp::Connection& c) { run(c, {"SADD", s(key), s(member)}, Expect::kInteger); });
}
void RedisProvider::srem(std::string_view database, std::string_view key, std::string_view member) {
  in_database(database, [&](resp::Connection& c) { run(c, {"SREM", s(key), s(member)}, Expect::kInteger); });
}
// An existing member gets the new score and Redis answers 0, which counts as success.
void RedisProvider::zadd(std::string_view database, std::string_view key, double score, std::string_view member) {
  in_database(database,
              [&](resp::Connection& c) { run(c, {"ZADD", s(key), text::score_text(score), s(member)}, Expect::kInteger); });
}
void RedisProvider::zrem(std::string_view database, std::string_view key, std::string_view member) {
  in_database(database, [&](resp::Connection& c) { run(c, {"ZREM", s(key), s(member)}, Expect::kInteger); });
}
// Redis counts negative indexes from the tail, so -1 sets the last element. An index out of range
// is a server error and surfaces as QUERY_001.
void RedisProvider::lset_at(std::string_view database, std::string_view key, std::int64_t index,
                            std::string_view value) {
  in_database(database,
              [&](resp::Connection& c) { run(c, {"LSET", s(key), std::to_string(index), s(value)}, Expect::kAny); });
}
void RedisProvider::lpush(std::string_view database, std::string_view key, std::string_view value) {
  in_database(database, [&](resp::Connection& c) { run(c, {"LPUSH", s(key), s(value)}, Expect::kInteger); });
}
void RedisProvider::rpush(std::string_view database, std::string_view key, std::string_view value) {
  in_database(database, [&](resp::Connection& c) { run(c, {"RPUSH", s(key), s(value)}, Expect::kInteger); });
}
// The popped element is dropped unread: reading it as text would report a
// non-UTF-8 element as a failure after the server already removed it.
void RedisProvider::lpop(std::string_view database, std::string_view key) {
  in_database(database, [&](resp::Connection& c) { run(c, {"LPOP", s(key)}, Expect::kAny); });
}
void RedisProvider::rpop(std::string_view database, std::string_view key) {
  in_database(database, [&](resp::Connection& c) { run(c, {"RPOP", s(key)}, Expect::kAny); });
}
// A plain SET replaces a value of whatever type and also drops the key's expiry.
void RedisProvider::set_string(std::string_view database, std::string_view key, std::string_view value) {
  in_database(database, [&](resp::Connection& c) { run(c, {"SET", s(key), s(value)}, Expect::kAny); });
}
std::string RedisProvider::xadd(std::string_view database, std::string_view key,
                                const std::vector<domain::RedisFieldPair>& fields) {
  // Checked before in_database, so an empty list fails without using the connection.
  if (fields.empty()) throw AppError(ErrorCode::QUERY_001, "XADD requires at least one field");
  return in_database(database, [&](resp::Connection& c) {
    resp::Args args{"XADD", s(key), "*"};
    for (const auto& f : fields) args.insert(args.end(), {f.field, f.value});
    // The star above lets the server choose the entry id, and this reply is how the caller learns
    // it.
    return run(c, args, Expect::kText).str;
  });
}
void RedisProvider::xdel(std::string_view database, std::string_view key, std::string_view id) {
  in_database(database, [&](resp::Connection& c) { run(c, {"XDEL", s(key), s(id)}, Expect::kInteger); });
}

}  // namespace quorvelin::providers::redis
