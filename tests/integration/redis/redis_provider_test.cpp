// The Redis provider against a real redis-server: connecting (password, TLS with
// client certificates), the console, the client-side transaction, key editing,
// databases and key structure. redis-cli is the independent reader of what was
// written; redis-cli MONITOR is the oracle of what was sent and in which order.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "providers/database/redis/provider/redis_provider.h"
#include "support/redis_server.h"

namespace quorvelin::testing {
namespace {

using domain::JsonValue;

JsonValue row_json(const domain::RowView& row) {
  JsonValue cells = JsonValue::array();
  for (std::size_t i = 0; i < row.size(); ++i) cells.push_back(row[i].to_json());
  return cells;
}
using providers::redis::RedisProvider;

class RedisProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!redis_available()) return;
    server_ = new RedisServer({{"databases 32"}, false, std::nullopt});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) {
      if (running_in_ci()) FAIL() << "redis-server is required";
      GTEST_SKIP() << "redis-server not installed";
    }
    server_->cli({"FLUSHALL"});
    provider_ = std::make_unique<RedisProvider>(domain::ProviderSettings::defaults());
    provider_->connect(server_->url());
  }

  std::string cli(const std::vector<std::string>& args, const std::string& input = {}) { return server_->cli(args, input); }

  template <typename F>
  lib::AppError error_of(F&& f) {
    try {
      f();
    } catch (const lib::AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return lib::AppError(lib::ErrorCode::SYS_001, "none");
  }

  static RedisServer* server_;
  std::unique_ptr<RedisProvider> provider_;
};
RedisServer* RedisProviderTest::server_ = nullptr;

JsonValue rows_of(const domain::QueryResult& r) {
  JsonValue out = JsonValue::array();
  for (const auto& row : r.rows) out.push_back(row_json(row));
  return out;
}

TEST_F(RedisProviderTest, ConsoleReadsWritesAndPseudoCommands) {
  EXPECT_EQ(provider_->execute_write("SET k \"hello world\"", {}), 1u);
  EXPECT_EQ(cli({"GET", "k"}), "hello world\n");
  EXPECT_EQ(provider_->execute_write("INCR counter", {}), 1u);
  EXPECT_EQ(provider_->execute_write("INCR counter", {}), 2u);
  EXPECT_EQ(provider_->execute_write("DEL k counter missing", {}), 2u);
  EXPECT_EQ(provider_->execute_write("SET flag", {domain::ParamValue{true}}), 1u);
  EXPECT_EQ(cli({"GET", "flag"}), "1\n");

  cli({"HSET", "user:1", "name", "Ann", "age", "30"});
  EXPECT_EQ(rows_of(provider_->execute_read("hgetall user:1", {})).dump(), R"([["name","Ann"],["age","30"]])");
  cli({"RPUSH", "l", "a", "b", "c", "d"});
  EXPECT_EQ(rows_of(provider_->execute_read_with_pagination("LRANGE l 0 -1", {}, 2, 1)).dump(), R"([["b"],["c"]])");

  const auto listing = provider_->execute_read("KEYS_WITH_METADATA *", {});
  ASSERT_EQ(listing.columns.size(), 5u);
  EXPECT_EQ(listing.rows.size(), 3u);
  cli({"-n", "3", "SET", "only3", "x"});
  const auto in3 = provider_->execute_read("SELECT_DB_AND_KEYS db3 only*", {});
  ASSERT_EQ(in3.rows.size(), 1u);
  EXPECT_TRUE(row_json(in3.rows[0]).dump().starts_with(R"(["only3","x","string","No expiry",")"))
      << row_json(in3.rows[0]).dump();
  EXPECT_TRUE(in3.rows[0][4].to_json().get<std::string>().ends_with(" B"));

  struct Failure {
    const char* line;
    std::string code;
    std::string prefix;
  };
  for (const Failure& f : std::vector<Failure>{
           {"", "QUERY_001", "Empty command"},
           {"SELECT_DB_AND_KEYS", "QUERY_001", "SELECT_DB_AND_KEYS requires a database"},
           {"keys_with_metadata", "QUERY_001", "Redis query failed: ERR unknown command"},
           {"SUBSCRIBE news", "QUERY_001", "SUBSCRIBE would switch the shared connection"},
           {"CLIENT REPLY OFF", "QUERY_001", "CLIENT would switch the shared connection"},
       }) {
    SCOPED_TRACE(f.line);
    const auto e = error_of([&] { provider_->execute_read(f.line, {}); });
    EXPECT_EQ(e.code(), f.code);
    EXPECT_TRUE(e.message().starts_with(f.prefix)) << e.message();
  }
  // The refused mode changes left the shared connection in step.
  EXPECT_EQ(rows_of(provider_->run_command_in_db("db0", "GET flag", {}, std::nullopt)).dump(), R"([["1"]])");
}

TEST_F(RedisProviderTest, CommandsGoOutInOrderWithTheirDatabaseSelectedFirst) {
  RedisMonitor monitor(*server_);
  provider_->run_command_in_db("db2", "SET a 1", {}, std::nullopt);
  provider_->create_key("5", "l", 60, domain::CreateRedisKeyPayload{domain::CreateRedisKeyPayload::List{{"x", "y z"}}});
  ASSERT_TRUE(monitor.wait_for("\"RPUSH\" \"l\" \"x\" \"y z\""));
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       monitor.commands().size() < 11 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Each command ends back in the connection's own database; the value and its
  // expiry go in one transaction.
  EXPECT_EQ(monitor.commands(), (std::vector<std::string>{"\"SELECT\" \"2\"", "\"SET\" \"a\" \"1\"", "\"SELECT\" \"0\"",
                                                          "\"SELECT\" \"5\"", "\"EXISTS\" \"l\"",
                                                          // the time is checked before anything is written
                                                          "\"EXPIRE\" \"l\" \"60\"",
                                                          "\"MULTI\"", "\"RPUSH\" \"l\" \"x\" \"y z\"",
                                                          "\"EXPIRE\" \"l\" \"60\"", "\"EXEC\"", "\"SELECT\" \"0\""}));
  EXPECT_EQ(cli({"-n", "5", "LRANGE", "l", "0", "-1"}), "x\ny z\n");

  monitor.clear();
  provider_->begin_transaction();
  EXPECT_EQ(rows_of(provider_->run_command_in_db("db7", "LPUSH q \"a b\"", {}, std::nullopt)).dump(),
            R"([["QUEUED"]])");
  provider_->execute_write("INCR n", {});
  EXPECT_EQ(cli({"-n", "7", "EXISTS", "q"}), "0\n");  // nothing applied yet
  ASSERT_TRUE(monitor.wait_for("\"EXISTS\" \"q\""));
  monitor.clear();  // redis-cli's own check is not the provider's
  provider_->commit_transaction();
  ASSERT_TRUE(monitor.wait_for("\"EXEC\""));
  // The command queued without a database runs in the connection's own.
  EXPECT_EQ(monitor.commands(), (std::vector<std::string>{"\"MULTI\"", "\"SELECT\" \"7\"", "\"LPUSH\" \"q\" \"a b\"",
                                                          "\"SELECT\" \"0\"", "\"INCR\" \"n\"", "\"EXEC\""}));
  EXPECT_EQ(cli({"-n", "0", "GET", "n"}), "1\n");
  EXPECT_EQ(cli({"-n", "7", "LRANGE", "q", "0", "-1"}), "a b\n");
  EXPECT_FALSE(provider_->is_in_transaction());
}

TEST_F(RedisProviderTest, TransactionFailuresKeepOrEndTheQueueByWhatRan) {
  // Refused while queuing: EXECABORT, nothing ran, the queue is kept for a retry.
  provider_->begin_transaction();
  provider_->execute_write("SET a 1", {});
  provider_->execute_write("NOSUCHCOMMAND x", {});
  auto e = error_of([&] { provider_->commit_transaction(); });
  EXPECT_EQ(e.code(), "TX_003");
  EXPECT_TRUE(e.message().starts_with("Failed to execute transaction: EXECABORT")) << e.message();
  EXPECT_TRUE(provider_->is_in_transaction());
  EXPECT_EQ(cli({"EXISTS", "a"}), "0\n");
  provider_->rollback_transaction();

  // Failing at EXEC time: the other writes applied, so the transaction ends.
  cli({"SET", "s", "text"});
  provider_->begin_transaction();
  provider_->execute_write("INCR counter", {});
  provider_->execute_write("INCR s", {});
  e = error_of([&] { provider_->commit_transaction(); });
  EXPECT_EQ(e.code(), "TX_003");
  EXPECT_NE(e.message().find("command 2 (INCR) failed"), std::string::npos) << e.message();
  EXPECT_FALSE(provider_->is_in_transaction());
  EXPECT_EQ(cli({"GET", "counter"}), "1\n");
  EXPECT_EQ(error_of([&] { provider_->commit_transaction(); }).code(), "TX_003");  // no double apply
  EXPECT_EQ(cli({"GET", "counter"}), "1\n");
}

TEST_F(RedisProviderTest, KeyEditsReachTheServerByteForByte) {
  using P = domain::CreateRedisKeyPayload;
  const std::string odd = "a \"b\" 'c'\r\nd";
  provider_->create_key("db1", "h", std::nullopt, P{P::Hash{{{"f 1", odd}}}});
  provider_->create_key("db1", "s", 0, P{P::Set{{"m1", "m2"}}});
  provider_->create_key("db1", "z", std::nullopt, P{P::Zset{{{"a", 1}, {"b", 2.5}}}});
  provider_->create_key("db1", "x", std::nullopt, P{P::Stream{{{"f", "v"}}}});
  provider_->create_key("db1", "str", std::nullopt, P{P::String{""}});
  EXPECT_EQ(cli({"-n", "1", "HGET", "h", "f 1"}), odd + "\n");
  EXPECT_EQ(cli({"-n", "1", "TTL", "s"}), "-1\n");

  auto e = error_of([&] { provider_->create_key("db1", "h", std::nullopt, P{P::Set{}}); });
  EXPECT_EQ(e.code(), "CONN_013");
  EXPECT_EQ(e.message(), "Redis key 'h' already exists");
  e = error_of([&] { provider_->create_key("db1", "new", std::nullopt, P{P::Set{}}); });
  EXPECT_EQ(e.message(), "Set payload requires at least one member");
  EXPECT_EQ(cli({"-n", "1", "EXISTS", "new"}), "0\n");

  EXPECT_EQ(provider_->get_key_value("db1", "z").value.dump(), R"([{"member":"a","score":"1"},{"member":"b","score":"2.5"}])");
  EXPECT_EQ(provider_->get_key_value("db1", "h").value.dump(), JsonValue({{"f 1", odd}}).dump());
  EXPECT_TRUE(provider_->get_key_value("db1", "x").value.is_null());
  EXPECT_TRUE(provider_->get_key_value("db1", "missing").value.is_null());
  EXPECT_EQ(provider_->get_key_value("db1", "z").type, "zset");
  EXPECT_EQ(provider_->get_key_value("db1", "missing").type, "none");

  provider_->hset_field("db1", "h", "g", "2");
  provider_->hdel_field("db1", "h", "f 1");
  provider_->sadd("db1", "s", "m3");
  provider_->srem("db1", "s", "m1");
  provider_->zadd("db1", "z", 2, "c");
  provider_->zadd("db1", "z", std::numeric_limits<double>::infinity(), "top");
  provider_->zrem("db1", "z", "a");
  provider_->rpush("db1", "l", "b");
  provider_->lpush("db1", "l", "a");
  provider_->lset_at("db1", "l", -1, "B");
  provider_->set_ttl("db1", "l", 100);
  const std::string id = provider_->xadd("db1", "x", {{"k", "v"}});
  EXPECT_NE(id.find('-'), std::string::npos);
  provider_->xdel("db1", "x", id);
  provider_->rename_key("db1", "s", "s2");
  provider_->set_string("db1", "str", std::string("\0bin", 4));
  EXPECT_EQ(cli({"-n", "1", "HGETALL", "h"}), "g\n2\n");
  EXPECT_EQ(cli({"-n", "1", "SMEMBERS", "s2"}).size(), 6u);
  EXPECT_EQ(cli({"-n", "1", "ZRANGE", "z", "0", "-1", "WITHSCORES"}), "c\n2\nb\n2.5\ntop\ninf\n");
  EXPECT_EQ(cli({"-n", "1", "LRANGE", "l", "0", "-1"}), "a\nB\n");
  EXPECT_EQ(cli({"-n", "1", "XLEN", "x"}), "1\n");
  EXPECT_EQ(cli({"-n", "1", "STRLEN", "str"}), "4\n");

  e = error_of([&] { provider_->zadd("db1", "z", std::nan(""), "n"); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_TRUE(e.message().starts_with("Redis command failed: ")) << e.message();
  e = error_of([&] { provider_->rename_key("db1", "missing", "other"); });
  EXPECT_EQ(e.message(), "Redis command failed: ERR no such key");
  e = error_of([&] { provider_->hset_field("db1", "l", "f", "v"); });
  EXPECT_TRUE(e.message().starts_with("Redis command failed: WRONGTYPE")) << e.message();

  // A popped element that is not UTF-8 is still a success, and only one is popped.
  cli({"-n", "1", "RPUSH", "bin", "keep"});
  server_->cli({"-n", "1", "-x", "LPUSH", "bin"}, "\xff\xfe");
  provider_->lpop("db1", "bin");
  EXPECT_EQ(cli({"-n", "1", "LRANGE", "bin", "0", "-1"}), "keep\n");
  provider_->delete_key("db1", "bin");
  provider_->flush_database("db1");
  EXPECT_EQ(cli({"-n", "1", "DBSIZE"}), "0\n");
}

TEST_F(RedisProviderTest, DatabaseNamesSelectOrFailBeforeSending) {
  struct Case {
    const char* name;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"db3", true}, {"3", true}, {"+3", true}, {"db03", true}, {"DB3", false},
                                         {"db", false}, {"", false}, {"-1", false}, {" 3", false},
                                         {"18446744073709551616", false}}) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      provider_->set_string(c.name, "here", "1");
      EXPECT_EQ(cli({"-n", "3", "GET", "here"}), "1\n");
    } else {
      const auto e = error_of([&] { provider_->set_string(c.name, "here", "1"); });
      EXPECT_EQ(e.code(), "QUERY_001");
      EXPECT_EQ(e.message(), "Invalid Redis database name: " + std::string(c.name));
    }
  }
  const auto e = error_of([&] { provider_->delete_key("db99", "k"); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), "ERR DB index is out of range");
  EXPECT_EQ(e.context_value("op"), "SELECT 99");
}

TEST_F(RedisProviderTest, DatabasesAndKeyStructure) {
  const auto dbs = provider_->list_databases();
  ASSERT_EQ(dbs.size(), 32u);
  EXPECT_EQ(dbs.back(), "db31");
  provider_->switch_database("db3");
  EXPECT_EQ(provider_->current_database(), "3");
  EXPECT_EQ(error_of([&] { provider_->switch_database("db40"); }).message().substr(0, 34),
            "Failed to switch to database 40: E");
  cli({"-n", "4", "SET", "a", "1"});
  const auto info = provider_->get_database_info("db4");
  EXPECT_EQ(info.name, "db4");
  EXPECT_EQ(info.table_count, 1);
  EXPECT_FALSE(info.size.empty());
  EXPECT_EQ(error_of([&] { provider_->drop_database("db4"); }).message(), "Redis database must be a number (0-15)");
  provider_->drop_database("4");
  EXPECT_EQ(cli({"-n", "4", "DBSIZE"}), "0\n");
  EXPECT_EQ(error_of([&] { provider_->create_database("db16", std::nullopt); }).message(),
            "Database number must be between 0 and 15");
  provider_->create_database("db20", std::map<std::string, std::string>{{"max_databases", "32"}, {"init_key", "m"}});
  EXPECT_EQ(cli({"-n", "20", "GET", "m"}), "initialized\n");

  // A 2,000,000-byte string: the preview stops at 1,000,000 bytes.
  server_->cli({"-n", "6", "-x", "SET", "big"}, std::string(2'000'000, 'v'));
  auto s = provider_->get_table_structure("db6", "big").value;
  EXPECT_EQ(s["type"], "KeyValueReadOnly");
  EXPECT_EQ(s["data"]["keyInfo"]["keyType"], "string") << s.dump().substr(0, 400);
  EXPECT_EQ(s["data"]["stringValue"]["byteLength"], 2'000'000);
  EXPECT_EQ(s["data"]["stringValue"]["truncated"], true);
  EXPECT_EQ(s["data"]["stringValue"]["preview"].get<std::string>().size(), 1'000'000u);

  cli({"-n", "6", "XADD", "st", "*", "f", "v"});
  cli({"-n", "6", "XGROUP", "CREATE", "st", "g1", "0"});
  cli({"-n", "6", "XREADGROUP", "GROUP", "g1", "c1", "COUNT", "1", "STREAMS", "st", ">"});
  s = provider_->get_table_structure("db6", "st").value;
  const auto groups = s["data"]["consumerGroups"];
  ASSERT_EQ(groups.size(), 1u) << s.dump();
  EXPECT_EQ(groups[0]["name"], "g1");
  EXPECT_EQ(groups[0]["consumers"], 1);
  EXPECT_EQ(groups[0]["pending"], 1);
  EXPECT_EQ(error_of([&] { provider_->get_table_structure("db6", "nope"); }).message(), "Key 'nope' does not exist");

  const auto tables = provider_->list_tables("db6", false);
  EXPECT_EQ(tables.size(), 2u);
  const auto key_info = provider_->get_table_info("db6", "st").value;
  EXPECT_EQ(key_info["type"], "STREAM");
  EXPECT_EQ(key_info["comment"], "Type: stream, No expiration");
}

TEST(RedisProviderServers, PasswordsTlsAndRenamedCommands) {
  QV_REQUIRE_REDIS();
  {
    RedisServer locked({{"requirepass s3cret", "rename-command MEMORY \"\"", "rename-command CONFIG \"\""}, false,
                        "s3cret"});
    RedisProvider p(domain::ProviderSettings::defaults());
    try {
      p.connect(locked.url());
      ADD_FAILURE() << "connected";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "CONN_012");
      EXPECT_TRUE(e.message().starts_with("Redis authentication failed: NOAUTH")) << e.message();
    }
    try {
      p.connect("redis://:wrong@127.0.0.1:" + std::to_string(locked.port()));
      ADD_FAILURE() << "connected";
    } catch (const lib::AppError& e) {
      // A wrong password is the same kind of refusal as a missing one.
      EXPECT_EQ(e.code(), "CONN_012");
      EXPECT_TRUE(e.message().starts_with("Redis authentication failed: WRONGPASS")) << e.message();
    }
    p.connect("redis://:s3cret@127.0.0.1:" + std::to_string(locked.port()) + "/5");
    EXPECT_EQ(p.current_database(), "5");  // the opening selected it
    EXPECT_EQ(p.list_databases().size(), 16u);  // CONFIG renamed away
    locked.cli({"-n", "5", "SET", "k", "v"});
    // MEMORY refused: every key is still listed, its size unreadable.
    const auto page = p.run_command_in_db("5", "KEYS_WITH_METADATA", {}, std::nullopt);
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(row_json(page.rows[0]).dump(), R"(["k","v","string","No expiry","N/A"])");
  }
  {
    RedisServer tls({{"requirepass pw"}, true, "pw"});
    domain::ProviderSettings s;
    s.ca_cert = tls.tls().ca_cert.string();
    s.client_cert = tls.tls().client_cert.string();
    s.client_key = tls.tls().client_key.string();
    RedisProvider p(s);
    p.connect_with_config("rediss://:pw@127.0.0.1:" + std::to_string(tls.port()), s);
    p.execute_write("SET over tls", {});
    EXPECT_EQ(tls.cli({"GET", "over"}), "tls\n");
    EXPECT_TRUE(p.ping());
    tls.stop();
    EXPECT_FALSE(p.is_connected());
    try {
      p.set_string("0", "k", "v");
      ADD_FAILURE() << "wrote to a stopped server";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "CONN_011");
      EXPECT_EQ(e.message(), "Connection lost \u2014 the Redis server is unreachable");
    }
  }
}

}  // namespace
}  // namespace quorvelin::testing
