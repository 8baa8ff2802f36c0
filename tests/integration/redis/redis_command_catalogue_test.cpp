// The console's command classes against the server's own catalogue (COMMAND on a
// real Redis 7): every command the server flags readonly and not write is a read
// to us, bar the few kept off for what they do besides reading; every command it
// flags blocking runs on a connection of its own. A command a new server adds
// fails here until it is classed.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "providers/database/redis/provider/classify.h"
#include "providers/database/redis/provider/text.h"
#include "resp/connection.h"
#include "support/redis_server.h"

namespace quorvelin::testing {
namespace {

namespace classify = providers::redis::classify;

bool has_flag(const resp::Reply& flags, std::string_view flag) {
  for (const auto& f : flags.elements) {
    std::string text;
    if (f.as_text(text) && text == flag) return true;
  }
  return false;
}

TEST(RedisCommandCatalogue, ReadsAndWaitsAreClassedAsTheServerFlagsThem) {
  QV_REQUIRE_REDIS();
  RedisServer server;
  auto c = resp::Connection::open(resp::parse_url(server.url()), resp::Clock::now() + std::chrono::seconds(10));
  const resp::Reply all = c->checked({"COMMAND"});
  ASSERT_GT(all.elements.size(), 100u);
  // TOUCH changes the keys' access time; the _RO script runners run a script.
  const std::set<std::string> kept_off = {"TOUCH", "EVAL_RO", "EVALSHA_RO", "FCALL_RO"};
  std::size_t reads = 0, waits = 0;
  for (const auto& command : all.elements) {
    ASSERT_GE(command.elements.size(), 3u);
    std::string name;
    ASSERT_TRUE(command.elements[0].as_text(name));
    name = providers::redis::text::upper(name);
    const resp::Reply& flags = command.elements[2];
    SCOPED_TRACE(name);
    if (has_flag(flags, "readonly") && !has_flag(flags, "write")) {
      ++reads;
      EXPECT_NE(classify::read_only_verdict(name + " k").read_only, kept_off.contains(name));
    }
    // SORT writes only with STORE, which the server's flag covers whatever the words.
    if (has_flag(flags, "write")) {
      EXPECT_FALSE(classify::read_only_verdict(name + " k STORE d").read_only);
    }
    if (has_flag(flags, "blocking")) {
      ++waits;
      // XREAD and XREADGROUP wait only when told to.
      const bool needs_block = name == "XREAD" || name == "XREADGROUP";
      EXPECT_TRUE(classify::is_blocking(needs_block ? name + " BLOCK 0 STREAMS s $" : name + " k 0"));
      if (needs_block) {
        EXPECT_FALSE(classify::is_blocking(name + " COUNT 1 STREAMS s $"));
      }
    }
  }
  EXPECT_GT(reads, 50u);
  EXPECT_GE(waits, 10u);
  // WAIT and WAITAOF wait for replicas without the blocking flag.
  EXPECT_TRUE(classify::is_blocking("WAIT 1 0"));
  EXPECT_FALSE(classify::is_blocking("XREAD STREAMS BLOCK 0"));
}

}  // namespace
}  // namespace quorvelin::testing
