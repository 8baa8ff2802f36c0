/*
 * Feeds tables of raw console lines to the classifier and the range rewriter and compares the
 * results with fixed expectations. The first table pins the read-only flag and statement kind, the
 * second pins the auto-limit verdict beside the text rewrite_range returns for the same line.
 * Running both calls on one row keeps them in step: a verdict of 0 stands on exactly the rows that
 * have a rewritten line.
 */
#include <gtest/gtest.h>

#include "providers/database/redis/provider/classify.h"
#include "providers/database/redis/provider/command_line.h"

namespace quorvelin::providers::redis {
namespace {

using domain::StatementKind;

// Flag and kind are pinned separately because neither follows from the other: WAIT is read-only
// yet Utility, while DEBUG SLEEP has kind Read yet is not read-only.
TEST(RedisClassify, ReadOnlyVerdictByCommandWord) {
  struct Case {
    const char* line;
    bool read_only;
    StatementKind kind;
  };
  const std::vector<Case> cases = {
      {"", false, StatementKind::Unknown},
      {"  ", false, StatementKind::Unknown},
      {"get k", true, StatementKind::Read},
      {"\"GET\" k", true, StatementKind::Read},
      {"SET k v GET", false, StatementKind::Write},
      {"GETEX k", false, StatementKind::Write},
      {"FLUSHDB", false, StatementKind::Ddl},
      {"multi", false, StatementKind::Tcl},
      {"SELECT 1", false, StatementKind::Utility},
      {"SUBSCRIBE ch", false, StatementKind::Utility},
      {"CONFIG", false, StatementKind::Unknown},
      {"CONFIG GET maxmemory", true, StatementKind::Read},
      {"CONFIG SET maxmemory 1", false, StatementKind::Write},
      {"CONFIG RESETSTAT", false, StatementKind::Write},
      {"CLIENT LIST", true, StatementKind::Read},
      {"CLIENT KILL ID 5", false, StatementKind::Write},
      {"CLIENT", false, StatementKind::Unknown},
      {"ACL LOG", true, StatementKind::Read},
      {"ACL LOG 10", true, StatementKind::Read},
      {"ACL LOG reset", false, StatementKind::Write},
      {"ACL SETUSER x", false, StatementKind::Write},
      {"memory usage k", true, StatementKind::Read},
      {"SORT mylist LIMIT 0 10", true, StatementKind::Read},
      {"SORT mylist STORE dest", false, StatementKind::Write},
      {"SORT mylist store dest", false, StatementKind::Write},
      {"SORT_RO mylist", true, StatementKind::Read},
      {"sort_ro mylist BY w_* GET #", true, StatementKind::Read},
      {"GEOSEARCH k FROMLONLAT 0 0 BYRADIUS 1 km", true, StatementKind::Read},
      {"GEORADIUS k 0 0 1 km STORE d", false, StatementKind::Unknown},
      {"DEBUG SLEEP 0", false, StatementKind::Read},
      {"WAIT 1 0", true, StatementKind::Utility},
      {"OBJECT FREQ k", true, StatementKind::Read},
      {"HELLO 3", false, StatementKind::Unknown},
      {"MONITOR", false, StatementKind::Unknown},
      {"SHUTDOWN", false, StatementKind::Unknown},
      {"GETT k", false, StatementKind::Unknown},
  };
  for (const Case& c : cases) {
    // The trace names the failing line, and EXPECT lets the loop go on, so one wrong row does not
    // hide the later ones.
    SCOPED_TRACE(c.line);
    const auto v = classify::read_only_verdict(c.line);
    EXPECT_EQ(v.read_only, c.read_only);
    EXPECT_EQ(v.kind, c.kind);
  }
}

TEST(RedisClassify, AutoLimitVerdictAndRangeRewrite) {
  struct Case {
    const char* line;
    std::uint8_t verdict;
    std::optional<std::string> rewritten;  // with limit 100, offset 0
  };
  // The quoted key is refused because the rewriter splits on whitespace alone: its third word is
  // the tail of the key, not 0.
  const std::vector<Case> cases = {
      {"LRANGE l 0 -1", 0, "LRANGE l 0 99"},
      {"lrange l 0 -1", 0, "LRANGE l 0 99"},
      {"ZREVRANGE z 0 -1 WITHSCORES", 0, "ZREVRANGE z 0 99 WITHSCORES"},
      {"LRANGE l 0 99", 2, std::nullopt},
      {"LRANGE \"a b\" 0 -1", 2, std::nullopt},
      {"HGETALL h", 1, std::nullopt},
      {"SMEMBERS s", 1, std::nullopt},
      {"GET k", 2, std::nullopt},
      {"", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(classify::auto_limit_verdict(c.line), c.verdict);
    EXPECT_EQ(redis_query::rewrite_range(c.line, 100, 0), c.rewritten);
  }
  // A page of 50 starting at 100 ends at 100 + 50 - 1 = 149, since the stop index is inclusive.
  EXPECT_EQ(redis_query::rewrite_range("ZRANGE scores 0 -1 WITHSCORES", 50, 100), "ZRANGE scores 100 149 WITHSCORES");
  // A limit of 0 still yields a one-element range, start and stop both at the offset.
  EXPECT_EQ(redis_query::rewrite_range("LRANGE mylist 0 -1", 0, 5), "LRANGE mylist 5 5");
}

}  // namespace
}  // namespace quorvelin::providers::redis
