// A Redis connection over TLS with a password, driven exactly as the page drives
// it through the headless driver: console and transactions in a named database,
// every key-browser command, subscriptions and their closing message.
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include <map>

#include "support/headless_client.h"
#include "support/redis_server.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

class RedisThroughDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_REDIS();
    // Others hear BUSY 100 ms into a long script, which tells a test that one runs.
    server_ = std::make_unique<RedisServer>(
        RedisServerOptions{{"requirepass s3cret", "busy-reply-threshold 100"}, true, "s3cret"});
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    const auto& f = server_->tls();
    Json config = {{"type", "redis"},
                   {"host", "127.0.0.1"},
                   {"port", server_->port()},
                   {"auth", {{"type", "password"}, {"password", "s3cret"}}},
                   {"ssl",
                    {{"mode", "verify-full"},
                     {"caCert", f.ca_cert.string()},
                     {"clientCert", f.client_cert.string()},
                     {"clientKey", f.client_key.string()}}}};
    auto created = call("connections_create", {{"data", {{"name", "cache"}, {"type", "redis"}, {"config", config}}}});
    id_ = created["id"];
    call("connections_connect", {{"id", id_}});
  }

  Json call(const std::string& cmd, Json args, bool expect_ok = true) {
    auto answer = driver_->call(cmd, args);
    EXPECT_EQ(answer.ok, expect_ok) << cmd << ": " << answer.value.dump();
    return answer.value;
  }
  Json with_key(Json args, const std::string& key, const std::string& db = "db1") {
    args["connectionId"] = id_;
    args["database"] = db;
    args["key"] = key;
    return args;
  }
  // Pages a collection to its end; answers every item.
  Json walk(const std::string& cmd, const std::string& key, std::uint64_t count) {
    Json items = Json::array();
    Json cursor = nullptr;
    for (int pages = 0; pages < 1000; ++pages) {
      Json page = call(cmd, with_key({{"cursor", cursor}, {"count", count}}, key));
      for (auto& item : page["items"]) items.push_back(item);
      cursor = page["nextCursor"];
      if (cursor.is_null()) return items;
    }
    ADD_FAILURE() << "endless walk of " << key;
    return items;
  }

  TempDir home_;
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(RedisThroughDriver, ConsoleAndTransactionsInANamedDatabase) {
  Json r = call("db_queries_execute", {{"connectionId", id_}, {"query", "SET greeting \"hello world\""},
                                       {"options", {{"database", "db2"}}}});
  EXPECT_EQ(server_->cli({"-n", "2", "GET", "greeting"}), "hello world\n");
  r = call("db_queries_execute", {{"connectionId", id_}, {"query", "GET greeting"}, {"options", {{"database", "db2"}}}});
  EXPECT_EQ(r["rows"], Json::parse(R"([["hello world"]])"));
  EXPECT_EQ(r["columns"][0]["name"], "value");

  r = call("db_queries_execute_in_transaction",
           {{"connectionId", id_}, {"queries", {"LPUSH q \"a b\"", "INCR n", "INCR n"}}, {"database", "db3"}});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(server_->cli({"-n", "3", "LRANGE", "q", "0", "-1"}), "a b\n");
  EXPECT_EQ(server_->cli({"-n", "3", "GET", "n"}), "2\n");

  r = call("db_queries_execute", {{"connectionId", id_}, {"query", "KEYS_WITH_METADATA"}, {"options", {{"database", "3"}}}});
  EXPECT_EQ(r["rows"].size(), 2u);
}

// Names that are not UTF-8 or too long to show whole are listed with their bytes,
// and an edit given those bytes reaches that entry, not one named by the shown text.
TEST_F(RedisThroughDriver, EntriesAreEditedByTheBytesOfTheirNames) {
  const std::string bad = "a\xff";
  const std::string wide(9000, 'w');
  server_->cli({"-n", "1", "HSET", "h", bad, "old", "plain", "p"});
  server_->cli({"-n", "1", "SADD", "s", bad, wide, "kept"});
  server_->cli({"-n", "1", "ZADD", "z", "+inf", bad, "-inf", "low", "1", "one"});

  Json fields = walk("redis_hscan_paged", "h", 10);
  Json named;
  for (const auto& f : fields) if (f.contains("fieldBytes")) named = f;
  EXPECT_EQ(named, Json::parse(R"({"field":"a\ufffd","value":"old","size":3,"fieldBytes":"Yf8="})")) << fields.dump();
  call("redis_hset_field", with_key({{"field", named["field"]}, {"fieldBytes", named["fieldBytes"]}, {"value", "new"}}, "h"));
  EXPECT_EQ(server_->cli({"-n", "1", "HLEN", "h"}), "2\n");
  EXPECT_EQ(server_->cli({"-n", "1", "HGET", "h", bad}), "new\n");
  call("redis_hdel_field", with_key({{"field", named["field"]}, {"fieldBytes", named["fieldBytes"]}}, "h"));
  EXPECT_EQ(server_->cli({"-n", "1", "HKEYS", "h"}), "plain\n");

  Json members = walk("redis_sscan_paged", "s", 10);
  ASSERT_EQ(members.size(), 3u) << members.dump();
  for (const auto& m : members) {
    if (m["member"] == "kept") {
      EXPECT_FALSE(m.contains("memberBytes"));
      continue;
    }
    ASSERT_TRUE(m.contains("memberBytes")) << m.dump();
    call("redis_srem", with_key({{"member", m["member"]}, {"memberBytes", m["memberBytes"]}}, "s"));
  }
  EXPECT_EQ(server_->cli({"-n", "1", "SMEMBERS", "s"}), "kept\n");

  EXPECT_EQ(walk("redis_zrange_paged", "z", 10),
            Json::parse(R"([{"member":"low","score":"-inf"},{"member":"one","score":1.0},)"
                        R"({"member":"a\ufffd","score":"inf","memberBytes":"Yf8="}])"));
  call("redis_zadd", with_key({{"member", "one"}, {"score", "-inf"}}, "z"));
  call("redis_zrem", with_key({{"member", "x"}, {"memberBytes", "Yf8="}}, "z"));
  EXPECT_EQ(server_->cli({"-n", "1", "ZRANGE", "z", "0", "-1", "WITHSCORES"}), "low\n-inf\none\n-inf\n");
  auto refused = driver_->call("redis_zadd", with_key({{"member", "one"}, {"score", "lots"}}, "z"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "VALID_001") << refused.value.dump();
}

// A hash value or list item shown cut or with U+FFFD is not the stored value: it is
// marked partial (so the page starts no editor from it), and a value shown whole is not.
TEST_F(RedisThroughDriver, ValuesNotShownWholeAreMarkedPartial) {
  const std::string bad = "v\xfe";
  const std::string wide(9000, 'w');
  const std::string edge(8192, 'e');
  server_->cli({"-n", "1", "HSET", "h", "bad", bad, "wide", wide, "edge", edge, "plain", "p"});
  server_->cli({"-n", "1", "RPUSH", "l", bad, wide, "p"});
  std::map<std::string, bool> partial;
  for (const auto& f : walk("redis_hscan_paged", "h", 10)) partial[f["field"]] = f.value("partial", false);
  EXPECT_EQ(partial, (std::map<std::string, bool>{{"bad", true}, {"wide", true}, {"edge", false}, {"plain", false}}));
  Json items = walk("redis_lrange_paged", "l", 10);
  ASSERT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(items[0].value("partial", false), true) << items[0].dump();
  EXPECT_EQ(items[1].value("partial", false), true);
  EXPECT_EQ(items[2], Json::parse(R"({"index":2,"value":"p"})"));
}

TEST_F(RedisThroughDriver, EveryKeyKindIsCreatedPagedEditedAndRemoved) {
  const std::vector<std::pair<std::string, Json>> payloads = {
      {"str", {{"kind", "string"}, {"value", "v\r\n\"q\""}}},
      {"h", {{"kind", "hash"}, {"fields", {{{"field", "f"}, {"value", "1"}}, {{"field", "g"}, {"value", "2"}}}}}},
      {"l", {{"kind", "list"}, {"values", {"a", "b", "c"}}}},
      {"s", {{"kind", "set"}, {"members", {"x", "y"}}}},
      {"z", {{"kind", "zset"}, {"entries", {{{"score", 2}, {"member", "two"}}, {{"score", 1.5}, {"member", "one"}}}}}},
      {"x", {{"kind", "stream"}, {"fields", {{{"field", "k"}, {"value", "v"}}}}}},
  };
  for (const auto& [key, payload] : payloads) call("redis_create_key", with_key({{"ttlSeconds", nullptr}, {"payload", payload}}, key));
  auto exists = driver_->call("redis_create_key", with_key({{"payload", {{"kind", "set"}, {"members", Json::array()}}}}, "h"));
  EXPECT_EQ(exists.value["code"], "CONN_013");
  auto bad = driver_->call("redis_create_key", with_key({{"payload", {{"kind", "List"}}}}, "n"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid args `payload` for command `redis_create_key`: unknown variant `List`, expected one of "
                       "`string`, `hash`, `list`, `set`, `zset`, `stream`");

  EXPECT_EQ(walk("redis_hscan_paged", "h", 1).size(), 2u);
  EXPECT_EQ(walk("redis_lrange_paged", "l", 2), Json::parse(R"([{"index":0,"value":"a"},{"index":1,"value":"b"},{"index":2,"value":"c"}])"));
  EXPECT_EQ(walk("redis_sscan_paged", "s", 1).size(), 2u);
  EXPECT_EQ(walk("redis_zrange_paged", "z", 1), Json::parse(R"([{"member":"one","score":1.5},{"member":"two","score":2.0}])"));
  EXPECT_EQ(walk("redis_xrevrange_paged", "x", 1).size(), 1u);
  Json keys = Json::array();
  Json cursor = nullptr;
  do {
    Json page = call("redis_scan_keys_paged", {{"connectionId", id_}, {"database", "db1"}, {"pattern", "*"},
                                              {"cursor", cursor}, {"count", 10000}});
    EXPECT_TRUE(page["total"].is_null());
    for (auto& k : page["items"]) keys.push_back(k["name"]);
    cursor = page["nextCursor"];
  } while (!cursor.is_null());
  EXPECT_EQ(keys.size(), 6u);

  call("redis_hset_field", with_key({{"field", "f"}, {"value", "10"}}, "h"));
  call("redis_hdel_field", with_key({{"field", "g"}}, "h"));
  call("redis_sadd", with_key({{"member", "z"}}, "s"));
  call("redis_srem", with_key({{"member", "x"}}, "s"));
  call("redis_zadd", with_key({{"score", 3}, {"member", "three"}}, "z"));
  call("redis_zrem", with_key({{"member", "one"}}, "z"));
  call("redis_lset_at", with_key({{"index", -1}, {"value", "C"}}, "l"));
  call("redis_lpush", with_key({{"value", "first"}}, "l"));
  call("redis_rpush", with_key({{"value", "last"}}, "l"));
  call("redis_lpop", with_key({}, "l"));
  call("redis_rpop", with_key({}, "l"));
  call("redis_set_string", with_key({{"value", "plain"}}, "str"));
  const std::string id = call("redis_xadd", with_key({{"fields", Json::array({Json::array({"k2", "v2"})})}}, "x"));
  call("redis_xdel", with_key({{"id", id}}, "x"));
  auto fractional = driver_->call("redis_lset_at", with_key({{"index", 2.0}, {"value", "v"}}, "l"));
  EXPECT_FALSE(fractional.ok);
  EXPECT_EQ(server_->cli({"-n", "1", "HGETALL", "h"}), "f\n10\n");
  EXPECT_EQ(server_->cli({"-n", "1", "LRANGE", "l", "0", "-1"}), "a\nb\nC\n");
  EXPECT_EQ(server_->cli({"-n", "1", "ZRANGE", "z", "0", "-1"}), "two\nthree\n");
  EXPECT_EQ(server_->cli({"-n", "1", "GET", "str"}), "plain\n");
  EXPECT_EQ(server_->cli({"-n", "1", "XLEN", "x"}), "1\n");

  call("redis_rename_key", {{"connectionId", id_}, {"database", "db1"}, {"oldKey", "s"}, {"newKey", "s2"}});
  call("redis_set_ttl", with_key({{"ttlSeconds", 100}}, "s2"));
  EXPECT_NE(server_->cli({"-n", "1", "TTL", "s2"}), "-1\n");
  call("redis_set_ttl", with_key({{"ttlSeconds", nullptr}}, "s2"));
  EXPECT_EQ(server_->cli({"-n", "1", "TTL", "s2"}), "-1\n");
  // Removing an expiry the key does not have is no change, and no error.
  call("redis_set_ttl", with_key({{"ttlSeconds", nullptr}}, "s2"));
  call("redis_delete_key", with_key({}, "s2"));
  EXPECT_EQ(server_->cli({"-n", "1", "EXISTS", "s2"}), "0\n");
  // A time set on a key that is not there is refused, and creates nothing.
  for (const Json& ttl : {Json(100), Json(nullptr)}) {
    const Json missing = call("redis_set_ttl", with_key({{"ttlSeconds", ttl}}, "s2"), false);
    EXPECT_EQ(missing.value("code", ""), "RES_001") << missing.dump();
    EXPECT_EQ(missing.value("message", ""), "Redis key 's2' does not exist");
  }
  EXPECT_EQ(server_->cli({"-n", "1", "EXISTS", "s2"}), "0\n");
  call("redis_flush_database", {{"connectionId", id_}, {"database", "db1"}});
  EXPECT_EQ(server_->cli({"-n", "1", "DBSIZE"}), "0\n");
}

// A time to live is above 0 on both commands (EXPIRE 0 deletes a key), and a
// time the server refuses leaves no key behind.
TEST_F(RedisThroughDriver, TimesToLiveAreAboveZeroAndARefusedOneWritesNothing) {
  server_->cli({"-n", "1", "SET", "kept", "v", "EX", "500"});
  const Json string_payload = {{"kind", "string"}, {"value", "v"}};
  const Json hash_payload = {{"kind", "hash"}, {"fields", {{{"field", "f"}, {"value", "1"}}}}};
  const struct {
    const char* cmd;
    Json ttl;
    Json payload;
    const char* message_start;
  } cases[] = {
      {"redis_set_ttl", 0, nullptr, "ttlSeconds must be a whole number of seconds above 0"},
      {"redis_set_ttl", -1, nullptr, "ttlSeconds must be a whole number of seconds above 0"},
      {"redis_create_key", 0, string_payload, "ttlSeconds must be a whole number of seconds above 0"},
      {"redis_create_key", -30, hash_payload, "ttlSeconds must be a whole number of seconds above 0"},
      {"redis_create_key", std::numeric_limits<std::int64_t>::max(), string_payload, "ttlSeconds 9223372036854775807 is refused"},
      {"redis_create_key", std::numeric_limits<std::uint64_t>::max(), hash_payload, "ttlSeconds 18446744073709551615 is refused"},
      {"redis_create_key", 9223372036854775ll, hash_payload, "ttlSeconds 9223372036854775 is refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.ttl.dump() + " " + c.payload.dump());
    const bool create = std::string(c.cmd) == "redis_create_key";
    Json args = with_key({{"ttlSeconds", c.ttl}}, create ? "fresh" : "kept");
    if (create) args["payload"] = c.payload;
    auto answer = driver_->call(c.cmd, args);
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(answer.value.is_object()) << answer.value.dump();
    EXPECT_EQ(answer.value.value("code", ""), "VALID_001") << answer.value.dump();
    EXPECT_EQ(answer.value.value("message", "").rfind(c.message_start, 0), 0u) << answer.value.dump();
    EXPECT_EQ(server_->cli({"-n", "1", "EXISTS", "fresh"}), "0\n");
    EXPECT_EQ(server_->cli({"-n", "1", "GET", "kept"}), "v\n");
    const int ttl = std::stoi(server_->cli({"-n", "1", "TTL", "kept"}));
    EXPECT_GT(ttl, 400);
  }
  // The largest time the server takes still creates the key with its expiry.
  call("redis_create_key", with_key({{"ttlSeconds", 1000000000000ll}, {"payload", hash_payload}}, "fresh"));
  EXPECT_GT(std::stoll(server_->cli({"-n", "1", "TTL", "fresh"})), 999999999000ll);
}

// A time to live at the server clock's limit is taken when the create is checked
// and overflows a moment later, when the expiry is set. Whatever the answer, the
// key exists with its expiry after a success and not at all after a refusal.
TEST_F(RedisThroughDriver, AtTheClocksLimitAKeyHasItsExpiryOrDoesNotExist) {
  const Json payload = {{"kind", "hash"}, {"fields", {{{"field", "f"}, {"value", "1"}}}}};
  const auto server_ms = [&] {
    const std::string t = server_->cli({"TIME"});
    const auto nl = t.find('\n');
    return std::stoll(t.substr(0, nl)) * 1000 + std::stoll(t.substr(nl + 1)) / 1000;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  int refused = 0;
  for (int attempt = 0; attempt < 24; ++attempt) {
    SCOPED_TRACE(attempt);
    // The largest time valid just before the next second's boundary of the limit,
    // sent a little earlier each attempt so that some land across it; the first few
    // are sent at or after the boundary, so the refusal is always reached.
    const std::int64_t now = server_ms();
    const std::int64_t until_boundary = (kMax - now) % 1000;
    const std::int64_t lead = 3 * (attempt - 3);
    // The time is valid only until the boundary, whenever it is sent.
    const std::int64_t ttl = (kMax - (now + until_boundary - 1)) / 1000;
    if (until_boundary > lead) std::this_thread::sleep_for(std::chrono::milliseconds(until_boundary - lead));
    const std::string key = "edge" + std::to_string(attempt);
    auto answer = driver_->call("redis_create_key", with_key({{"ttlSeconds", ttl}, {"payload", payload}}, key));
    const std::string exists = server_->cli({"-n", "1", "EXISTS", key});
    if (answer.ok) {
      EXPECT_EQ(exists, "1\n");
      EXPECT_GT(std::stoll(server_->cli({"-n", "1", "TTL", key})), 0) << "the key was written without its expiry";
    } else {
      ++refused;
      EXPECT_EQ(answer.value.value("code", ""), "VALID_001") << answer.value.dump();
      EXPECT_EQ(exists, "0\n") << "a refused create left its key: " << answer.value.dump();
    }
  }
  RecordProperty("refused", refused);
  EXPECT_GT(refused, 0) << "no attempt reached the refusal";
}

TEST_F(RedisThroughDriver, ACancelledPageSendsNothing) {
  server_->cli({"-n", "1", "HSET", "h", "f", "v"});
  RedisMonitor monitor(*server_);
  // A script that keeps the server busy for 5 s holds the shared connection (a
  // command that waits on the server would run on a connection of its own).
  const std::string busy = "local s = redis.call('TIME')[1] while redis.call('TIME')[1] - s < 5 do end return 1";
  const int sleeping =
      driver_->send("db_queries_execute", {{"connectionId", id_}, {"query", "EVAL \"" + busy + "\" 0"}});
  bool running = false;
  for (const auto end = std::chrono::steady_clock::now() + 20s; !running && std::chrono::steady_clock::now() < end;) {
    running = server_->cli({"PING"}).find("BUSY") != std::string::npos;
    if (!running) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(running) << "the script never ran: " << driver_->wait_answer(sleeping).value.dump();
  const int page = driver_->send("redis_hscan_paged", with_key({{"count", 200}, {"queryId", "redis-page-1"}}, "h"));
  // The page is queued behind the sleep once it is tracked.
  const auto active = [&] { return driver_->call("db_queries_list_active").value == Json::array({"redis-page-1"}); };
  for (const auto end = std::chrono::steady_clock::now() + 30s; !active() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(active()) << driver_->call("db_queries_list_active").value.dump();
  // The cancel answers without the provider: only a waiting command has a connection of its own to cut.
  const int cancel = driver_->send("db_queries_cancel", {{"queryId", "redis-page-1"}});
  const auto answer = driver_->wait_answer(page);
  // Answered while the engine still sleeps: the cancelled page did not wait for it.
  bool sleep_answered = true;
  try {
    EXPECT_TRUE(driver_->wait_answer(sleeping, 0ms).ok);
  } catch (const std::runtime_error&) {
    sleep_answered = false;
  }
  EXPECT_FALSE(sleep_answered) << "the cancelled page was answered only after the engine's 5 s sleep";
  EXPECT_TRUE(driver_->wait_answer(cancel).ok);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002");
  if (!sleep_answered) {
    EXPECT_TRUE(driver_->wait_answer(sleeping).ok);
  }
  std::this_thread::sleep_for(200ms);
  for (const std::string& c : monitor.commands()) EXPECT_EQ(c.find("HLEN"), std::string::npos) << c;
}

TEST_F(RedisThroughDriver, SubscriptionsDeliverEventsAndCloseOnDisconnect) {
  const std::string sub = call("redis_subscribe", {{"connectionId", id_}, {"channels", {"news"}}, {"patterns", Json::array()}});
  EXPECT_EQ(sub.size(), 36u);
  EXPECT_EQ(server_->cli({"PUBLISH", "news", "hello"}), "1\n");
  EXPECT_EQ(call("redis_publish", {{"connectionId", id_}, {"channel", "news"}, {"message", "again"}}), 1);
  auto events = driver_->wait_events("redis://pubsub", 1, 10s);
  std::vector<std::string> payloads;
  for (int tries = 0; tries < 50; ++tries) {
    payloads.clear();
    for (const auto& e : driver_->events("redis://pubsub"))
      for (const auto& m : e) payloads.push_back(m["payload"]);
    if (payloads.size() >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"hello", "again"}));
  auto empty = driver_->call("redis_subscribe", {{"connectionId", id_}, {"channels", Json::array()}, {"patterns", Json::array()}});
  EXPECT_EQ(empty.value["code"], "VALID_001");

  const std::size_t before = driver_->events("redis://pubsub").size();
  call("connections_disconnect", {{"id", id_}});
  events = driver_->wait_events("redis://pubsub", before + 1, 10s);
  const Json closing = events.back()[0];
  EXPECT_EQ(closing["subscriptionId"], sub);
  EXPECT_EQ(closing["closed"], true);
  EXPECT_TRUE(closing["error"].is_null());
  // The ended subscription's id still unsubscribes without error; a made-up one does not.
  call("redis_unsubscribe", {{"subscriptionId", sub}});
  const Json unknown = call("redis_unsubscribe", {{"subscriptionId", "f00dfeed-0000-4000-8000-000000000000"}}, false);
  EXPECT_EQ(unknown.value("code", ""), "RES_001") << unknown.dump();
}

}  // namespace
}  // namespace quorvelin::testing
