/*
 * Pins the console page for a table of command lines and replies: the column names, the rows as
 * JSON and the page's counters. Each case feeds a hand-built reply straight to build_typed_result,
 * so no server is needed.
 */
#include <gtest/gtest.h>

#include "providers/database/redis/provider/result_pages.h"

namespace quorvelin::providers::redis {
namespace {

using resp::Reply;
using Words = std::vector<std::string>;

TEST(RedisRender, TypedConsolePages) {
  struct Case {
    const char* line;
    Reply reply;
    Words columns;
    std::string rows;
  };
  // The cases cover the edges: a lower-case command, a hash field without a value, INFO lines
  // without a colon, a SCAN cursor that becomes a row of its own, a nil, an error and an empty
  // line.
  const std::vector<Case> cases = {
      {"hgetall h", Reply::array({Reply::bulk("name"), Reply::bulk("Ann"), Reply::bulk("age")}), {"field", "value"},
       "[[\"name\",\"Ann\"]]"},
      {"INFO",
       Reply::bulk("# Server\r\nredis_version:7.0.15\r\n\r\nexecutable:/usr/bin/redis-server:x\r\nnocolon\r\n"),
       {"property", "value"},
       "[[\"redis_version\",\"7.0.15\"],[\"executable\",\"/usr/bin/redis-server:x\"]]"},
      {"SCAN 0", Reply::array({Reply::bulk("17"), Reply::array({Reply::bulk("a"), Reply::bulk("b")})}), {"key"},
       "[[\"17\"],[[\"a\",\"b\"]]]"},
      {"ZRANGE z 0 -1 WITHSCORES", Reply::array({Reply::bulk("a"), Reply::bulk("1")}), {"member"}, "[[\"a\"],[\"1\"]]"},
      {"GET k", Reply::nil(), {"value"}, "[[null]]"},
      {"LRANGE l 0 -1", Reply::error("WRONGTYPE x"), {"value"}, "[[\"Error: WRONGTYPE x\"]]"},
      {"INCR n", Reply::of_integer(4), {"result"}, "[[4]]"},
      {"", Reply::simple("OK"), {"result"}, "[[\"OK\"]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const domain::QueryResult page = redis_helpers::build_typed_result(c.line, c.reply);
    Words names;
    for (const auto& col : page.columns) {
      names.push_back(col.name);
      EXPECT_EQ(col.native_type_name, "STRING");
    }
    EXPECT_EQ(names, c.columns);
    const domain::JsonValue rows = page.rows.to_json();
    EXPECT_EQ(rows.dump(), c.rows);
    EXPECT_EQ(page.total_rows, page.rows.size());
    EXPECT_EQ(page.page_size, page.rows.size());
    EXPECT_EQ(page.rows_in_page, 0u);
    EXPECT_EQ(page.page, 1u);
    // Each row needs its key, also when its only cell is a nil or an error text.
    EXPECT_EQ(page.row_keys.size(), page.rows.size());
  }
}

}  // namespace
}  // namespace quorvelin::providers::redis
