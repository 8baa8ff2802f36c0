// RedisExt: the Redis-only operations reached through
// DatabaseProvider::as_redis_ext, and the records they exchange. Every operation
// names its logical database ("db3" or "3") and selects it first; failures are
// lib::AppError. Blocking; called under the provider's pool lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"

namespace quorvelin::providers {
class SubscriptionWorker;
}

namespace quorvelin::domain {

struct RedisFieldPair {
  std::string field;
  std::string value;
};

struct RedisZsetEntry {
  std::string member;
  double score = 0;
};

/// The typed content of a new key; one alternative per kind.
struct CreateRedisKeyPayload {
  struct String { std::string value; };
  struct Hash { std::vector<RedisFieldPair> fields; };
  struct List { std::vector<std::string> values; };
  struct Set { std::vector<std::string> members; };
  struct Zset { std::vector<RedisZsetEntry> entries; };
  struct Stream { std::vector<RedisFieldPair> fields; };
  std::variant<String, Hash, List, Set, Zset, Stream> content;
};

/// One key read whole: the server's TYPE reply and the value built by type.
struct RedisKeyValue {
  std::string type;
  JsonValue value;
};

/// One page of keys or members: items as their JSON wire form, the cursor to send
/// back (absent at the end) and the collection's size when known.
struct RedisPage {
  std::vector<JsonValue> items;
  std::optional<std::string> next_cursor;
  std::optional<std::uint64_t> total;
  JsonValue to_json() const;
};

/// One key of a key page: its name and type as texts, the time to live when it has one.
struct RedisKeyInfo {
  std::string key;
  std::string key_type;
  std::optional<std::int64_t> ttl_seconds;
};

/// A key page as plain records. A million-key walk is thousands of these pages, so
/// the browser's answer is written straight from them (to_json_text) rather than
/// through a value tree per key; to_page() is the same page in the general form.
struct RedisKeyList {
  std::vector<RedisKeyInfo> keys;
  std::optional<std::uint64_t> next_cursor;
  RedisPage to_page() const;
  /// Byte for byte to_page().to_json().dump().
  std::string to_json_text() const;
};

class RedisExt {
 public:
  virtual ~RedisExt() = default;

  // Paged reads: one page each, the cursor to send back for the next.
  virtual RedisPage scan_keys_paged(std::string_view database, std::string_view pattern, std::uint64_t cursor,
                                    std::uint64_t count) = 0;
  /// The same page as scan_keys_paged, as records.
  virtual RedisKeyList scan_key_list(std::string_view database, std::string_view pattern, std::uint64_t cursor,
                                     std::uint64_t count) = 0;
  virtual RedisPage hscan_paged(std::string_view database, std::string_view key, std::uint64_t cursor,
                                std::uint64_t count) = 0;
  virtual RedisPage lrange_paged(std::string_view database, std::string_view key, std::uint64_t offset,
                                 std::uint64_t count) = 0;
  virtual RedisPage sscan_paged(std::string_view database, std::string_view key, std::uint64_t cursor,
                                std::uint64_t count) = 0;
  virtual RedisPage zrange_paged(std::string_view database, std::string_view key, std::uint64_t offset,
                                 std::uint64_t count) = 0;
  virtual RedisPage xrevrange_paged(std::string_view database, std::string_view key,
                                    const std::optional<std::string>& cursor, std::uint64_t count) = 0;

  /// A worker for a new subscription over a connection of its own; null while
  /// the provider holds no connection settings. No input or output.
  virtual std::unique_ptr<providers::SubscriptionWorker> subscribe(const std::string& connection_id,
                                                                   std::vector<std::string> channels,
                                                                   std::vector<std::string> patterns) = 0;
  /// PUBLISH on the shared connection; the number of receivers.
  virtual std::int64_t publish(std::string_view channel, std::string_view message) = 0;

  virtual QueryResult run_command_in_db(std::string_view database, std::string_view line, const ParamList& params,
                                        std::optional<std::pair<std::uint64_t, std::uint64_t>> page) = 0;
  /// For a command that waits on the server (BLPOP, XREAD BLOCK, WAIT, ...): the
  /// run of `line` in `database` on a connection of its own, to be called without
  /// the provider's lock, so that the console, the key browser and disconnect go
  /// on meanwhile. Cancelling `query_id` or disconnecting closes that connection
  /// and the call answers QUERY_002. Empty for any other command, and inside a
  /// client-side transaction (where the command is queued).
  using BlockingCall = std::function<QueryResult()>;
  virtual BlockingCall blocking_call(std::string_view database, std::string_view line, const ParamList& params,
                                     const std::optional<std::string>& query_id) = 0;

  virtual void create_key(std::string_view database, std::string_view key, std::optional<std::uint64_t> ttl_seconds,
                          const CreateRedisKeyPayload& payload) = 0;
  virtual void set_ttl(std::string_view database, std::string_view key, std::optional<std::uint64_t> ttl_seconds) = 0;
  virtual void rename_key(std::string_view database, std::string_view key, std::string_view new_key) = 0;
  virtual void delete_key(std::string_view database, std::string_view key) = 0;
  virtual void flush_database(std::string_view database) = 0;
  virtual RedisKeyValue get_key_value(std::string_view database, std::string_view key) = 0;
  virtual void hset_field(std::string_view database, std::string_view key, std::string_view field,
                          std::string_view value) = 0;
  virtual void hdel_field(std::string_view database, std::string_view key, std::string_view field) = 0;
  virtual void sadd(std::string_view database, std::string_view key, std::string_view member) = 0;
  virtual void srem(std::string_view database, std::string_view key, std::string_view member) = 0;
  virtual void zadd(std::string_view database, std::string_view key, double score, std::string_view member) = 0;
  virtual void zrem(std::string_view database, std::string_view key, std::string_view member) = 0;
  virtual void lset_at(std::string_view database, std::string_view key, std::int64_t index,
                       std::string_view value) = 0;
  virtual void lpush(std::string_view database, std::string_view key, std::string_view value) = 0;
  virtual void rpush(std::string_view database, std::string_view key, std::string_view value) = 0;
  virtual void lpop(std::string_view database, std::string_view key) = 0;
  virtual void rpop(std::string_view database, std::string_view key) = 0;
  virtual void set_string(std::string_view database, std::string_view key, std::string_view value) = 0;
  virtual std::string xadd(std::string_view database, std::string_view key,
                           const std::vector<RedisFieldPair>& fields) = 0;
  virtual void xdel(std::string_view database, std::string_view key, std::string_view id) = 0;
};

}  // namespace quorvelin::domain
