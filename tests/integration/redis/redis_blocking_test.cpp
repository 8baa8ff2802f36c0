// Commands that wait on the server (BLPOP and its kin, XREAD and XREADGROUP with
// BLOCK, WAIT, WAITAOF where the server has it), typed in the console of a real
// Redis through the headless driver: while one waits, the console, the key
// browser and the ping answer; a cancel ends it and the server no longer counts
// a blocked client; a disconnect ends it too; the driver still exits at the end
// of its input. Every wait here is bounded by the call's own time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_client.h"
#include "support/redis_server.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

// What "at once" is allowed to mean on a loaded machine.
constexpr auto kPrompt = 5s;

class RedisBlocking : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_REDIS();
    server_ = std::make_unique<RedisServer>();
    server_->cli({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"});
    driver_ = std::make_unique<HeadlessClient>(home_.path());
  }

  std::string connect(bool read_only) {
    Json config = {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", server_->port()}};
    auto created = driver_->call(
        "connections_create",
        {{"data", {{"name", read_only ? "ro" : "rw"}, {"type", "redis"}, {"config", config}, {"readOnly", read_only}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    const std::string id = created.value["id"];
    EXPECT_TRUE(driver_->call("connections_connect", {{"id", id}}).ok);
    return id;
  }

  int blocked_clients() const {
    const std::string info = server_->cli({"INFO", "clients"});
    const auto at = info.find("blocked_clients:");
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + 16));
  }

  bool wait_blocked(int count) const {
    for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (blocked_clients() == count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  int start(const std::string& id, const std::string& line, const std::string& query_id) {
    return driver_->send("db_queries_execute",
                         {{"connectionId", id}, {"query", line}, {"options", {{"queryId", query_id}}}});
  }

  // The console, the key browser and the ping each answer while `line` waits.
  void others_answer(const std::string& id) {
    auto ping = driver_->call("db_queries_execute", {{"connectionId", id}, {"query", "PING"}}, kPrompt);
    EXPECT_TRUE(ping.ok) << ping.value.dump();
    auto keys = driver_->call("redis_scan_keys_paged",
                              {{"connectionId", id}, {"database", "db0"}, {"pattern", "*"}, {"cursor", "0"}, {"count", 10}},
                              kPrompt);
    EXPECT_TRUE(keys.ok) << keys.value.dump();
    auto alive = driver_->call("connections_is_healthy", {{"connectionId", id}}, kPrompt);
    EXPECT_TRUE(alive.ok) << alive.value.dump();
  }

  bool waitaof_exists() const { return server_->cli({"COMMAND", "INFO", "WAITAOF"}).find("waitaof") != std::string::npos; }

  std::vector<std::string> lines() const {
    std::vector<std::string> out = {
        "BLPOP bl 0",
        "BRPOP bl 0",
        "BLMOVE bl dst LEFT RIGHT 0",
        "BRPOPLPUSH bl dst 0",
        "BZPOPMIN bz 0",
        "BZPOPMAX bz 0",
        "BLMPOP 0 1 bl LEFT",
        "BZMPOP 0 1 bz MIN",
        "XREAD BLOCK 0 STREAMS s $",
        "XREADGROUP GROUP g c BLOCK 0 STREAMS s >",
        "WAIT 1 0",
    };
    if (waitaof_exists()) out.push_back("WAITAOF 1 0 0");
    return out;
  }

  TempDir home_;
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<HeadlessClient> driver_;
};

TEST_F(RedisBlocking, EveryWaitingCommandLeavesTheConnectionFreeAndIsCancelledAtOnce) {
  const std::string id = connect(false);
  int serial = 0;
  for (const std::string& line : lines()) {
    SCOPED_TRACE(line);
    const std::string query_id = "blk-" + std::to_string(++serial);
    const int run = start(id, line, query_id);
    ASSERT_TRUE(wait_blocked(1)) << "the command never blocked: " << driver_->wait_answer(run, kPrompt).value.dump();
    others_answer(id);
    auto cancel = driver_->call("db_queries_cancel", {{"queryId", query_id}}, kPrompt);
    EXPECT_TRUE(cancel.ok) << cancel.value.dump();
    auto answer = driver_->wait_answer(run, kPrompt);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value.dump();
    EXPECT_TRUE(wait_blocked(0)) << "the server still holds the blocked client";
  }
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

// A waiting command that gets what it waits for answers it as usual.
TEST_F(RedisBlocking, AWaitingPopAnswersWhatArrives) {
  const std::string id = connect(false);
  const int run = start(id, "BLPOP bl 0", "blk-pop");
  ASSERT_TRUE(wait_blocked(1));
  server_->cli({"RPUSH", "bl", "x"});
  auto answer = driver_->wait_answer(run, kPrompt);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_NE(answer.value.dump().find("\"x\""), std::string::npos) << answer.value.dump();
  EXPECT_EQ(server_->cli({"LLEN", "bl"}), "0\n");
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

TEST_F(RedisBlocking, DisconnectAndTheEndOfInputEndAWaitingCommand) {
  const std::string id = connect(false);
  const int run = start(id, "XREAD BLOCK 0 STREAMS s $", "blk-x");
  ASSERT_TRUE(wait_blocked(1));
  auto gone = driver_->call("connections_disconnect", {{"id", id}}, kPrompt);
  EXPECT_TRUE(gone.ok) << gone.value.dump();
  EXPECT_FALSE(driver_->wait_answer(run, kPrompt).ok);
  EXPECT_TRUE(wait_blocked(0));

  // Still waiting when the input ends: the driver exits all the same.
  const std::string again = connect(false);
  start(again, "BLPOP bl 0", "blk-end");
  ASSERT_TRUE(wait_blocked(1));
  EXPECT_EQ(driver_->close_and_wait(kPrompt * 2), 0);
  EXPECT_TRUE(wait_blocked(0));
}

// A read-only connection runs the waiting reads (they can no longer hold
// anything) and refuses the waiting pops, which write.
TEST_F(RedisBlocking, ReadOnlyRunsWaitingReadsAndRefusesWaitingPops) {
  const std::string id = connect(true);
  auto pop = driver_->call("db_queries_execute", {{"connectionId", id}, {"query", "BLPOP bl 0"}}, kPrompt);
  EXPECT_FALSE(pop.ok);
  EXPECT_EQ(pop.value["code"], "QUERY_010") << pop.value.dump();
  EXPECT_EQ(blocked_clients(), 0);
  const int run = start(id, "XREAD BLOCK 0 STREAMS s $", "blk-ro");
  ASSERT_TRUE(wait_blocked(1));
  others_answer(id);
  server_->cli({"XADD", "s", "*", "f", "v"});
  auto answer = driver_->wait_answer(run, kPrompt);
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(driver_->close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing
