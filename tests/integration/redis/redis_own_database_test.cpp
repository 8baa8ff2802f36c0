// A command that names no database runs in the connection's own database,
// whatever database a key command, a console line with a database, a
// transaction or a typed SELECT used before it. Judged by redis-cli -n.
#include <gtest/gtest.h>

#include <functional>

#include "support/headless_client.h"
#include "support/redis_server.h"

namespace quorvelin::testing {
namespace {

// Runs a Redis server and a headless client, saves a connection whose configured database is 2,
// then follows each way of using another database with a plain SET and GET that name none.
// Requests go through call(), which adds the connection id, and on_key() supplies a database and
// key where a command takes them. Results are read back by get() through redis-cli, past the
// driver. The rounds share one connection, so a database left selected by a step would show in the
// very next write.
class RedisOwnDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_REDIS();
    server_ = std::make_unique<RedisServer>();
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    // The connection's own database is 2, neither the server's default nor one
    // the commands below name.
    Json config = {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", server_->port()}, {"database", "2"}};
    auto created = driver_->call("connections_create",
                                 Json{{"data", {{"name", "cache"}, {"type", "redis"}, {"config", config}}}});
    // A fatal check, because the id read next exists only in a successful answer and later calls
    // depend on it.
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value["id"];
    ASSERT_TRUE(driver_->call("connections_connect", Json{{"id", id_}}).ok);
  }

  DriverAnswer call(const std::string& cmd, Json args) {
    args["connectionId"] = id_;
    return driver_->call(cmd, args);
  }
  Json on_key(const std::string& db, const std::string& key, Json args = Json::object()) {
    args["database"] = db;
    args["key"] = key;
    return args;
  }
  std::string get(int db, const std::string& key) const {
    return server_->cli({"-n", std::to_string(db), "GET", key});
  }

  // Members are destroyed in reverse order: the client goes before the server it is connected to,
  // and the home directory goes last.
  TempDir home_;
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(RedisOwnDatabase, ACommandWithoutADatabaseRunsInTheConnectionsOwn) {
  struct Before {
    std::string name;
    std::function<DriverAnswer(const std::string& db)> run;
  };
  // Order matters for the delete: the first entry has by then written k in both 3 and 5, so there
  // is a key to remove in each.
  const std::vector<Before> befores{
      {"redis_set_string", [&](const std::string& db) { return call("redis_set_string", on_key(db, "k", {{"value", "v"}})); }},
      {"redis_lpush", [&](const std::string& db) { return call("redis_lpush", on_key(db, "l", {{"value", "x"}})); }},
      {"redis_delete_key", [&](const std::string& db) { return call("redis_delete_key", on_key(db, "k")); }},
      {"console in a database",
       [&](const std::string& db) {
         return call("db_queries_execute", Json{{"query", "SET c 1"}, {"options", {{"database", db}}}});
       }},
      {"key listing in a database",
       [&](const std::string& db) {
         return call("db_queries_execute", Json{{"query", "KEYS_WITH_METADATA"}, {"options", {{"database", db}}}});
       }},
      {"transaction in a database",
       [&](const std::string& db) {
         return call("db_queries_execute_in_transaction", Json{{"queries", {"INCR n"}}, {"database", db}});
       }},
      {"typed SELECT", [&](const std::string& db) { return call("db_queries_execute", Json{{"query", "SELECT " + db}}); }},
  };
  int serial = 0;
  for (const auto& before : befores) {
    for (const std::string db : {"3", "5"}) {
      SCOPED_TRACE(before.name + " in database " + db);
      auto first = before.run(db);
      ASSERT_TRUE(first.ok) << first.value.dump();
      // A new key each round (7 entries by 2 databases, console_1 to console_14) keeps a value
      // written in an earlier round from satisfying this one's checks.
      const std::string key = "console_" + std::to_string(++serial);
      auto written = call("db_queries_execute", Json{{"query", "SET " + key + " 1"}});
      ASSERT_TRUE(written.ok) << written.value.dump();
      EXPECT_EQ(get(2, key), "1\n");
      // For a missing key redis-cli prints an empty line, so a bare newline means the write did
      // not land in the database used just before.
      EXPECT_EQ(get(std::stoi(db), key), "\n");
      // A read without a database answers from there too.
      auto read = call("db_queries_execute", Json{{"query", "GET " + key}});
      ASSERT_TRUE(read.ok) << read.value.dump();
      EXPECT_EQ(read.value["rows"], Json::parse(R"([["1"]])"));
    }
  }
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing
