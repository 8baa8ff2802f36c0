/*
 * Checks both renderings of a Redis reply against one table of cases, so the JSON and the display
 * text of a reply kind sit side by side. Replies of the rarer kinds are put together field by
 * field before the table, and a single loop compares the results with the expected strings.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "providers/database/redis/provider/reply_cells.h"

namespace quorvelin::providers::redis {
namespace {

using resp::Reply;

// A map keeps keys and values alternating in the same flat element list as an array, so changing
// the kind is enough: {1, "a", 2, "b"} stands for 1 to "a" and 2 to "b".
Reply map_reply(std::vector<Reply> items) {
  Reply r = Reply::array(std::move(items));
  r.kind = resp::ReplyKind::kMap;
  return r;
}

TEST(RedisRender, RepliesToJsonAndText) {
  Reply dbl;
  dbl.kind = resp::ReplyKind::kDouble;
  Reply push = Reply::array({Reply::bulk("news"), Reply::of_integer(1)});
  push.kind = resp::ReplyKind::kPush;
  push.str = "subscribe";
  Reply big;
  big.kind = resp::ReplyKind::kBigNumber;
  big.str = "-123456789012345678901234567890";
  Reply attr;
  attr.kind = resp::ReplyKind::kAttribute;
  attr.elements = {Reply::simple("a"), Reply::of_integer(1)};
  attr.inner = std::make_shared<const Reply>(Reply::of_integer(9));
  struct Case {
    const char* name;
    Reply reply;
    std::string json;
    std::optional<std::string> text;
  };
  auto with_number = [&](double v) {
    Reply r = dbl;
    r.number = v;
    return r;
  };
  // The bytes FF FE are not UTF-8, so their JSON is "binary:" followed by the Base64 "//4=", while
  // their text gets one replacement character per byte. Two integer keys share the name "unknown",
  // and the later value replaces the earlier one.
  const std::vector<Case> cases = {
      {"nil", Reply::nil(), "null", ""},
      {"integer", Reply::of_integer(-5), "-5", "-5"},
      {"utf8 bulk", Reply::bulk("h\xC3\xA9"), "\"h\xC3\xA9\"", "h\xC3\xA9"},
      {"binary bulk", Reply::bulk("\xFF\xFE"), "\"binary://4=\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"map with integer keys", map_reply({Reply::of_integer(1), Reply::bulk("a"), Reply::of_integer(2), Reply::bulk("b")}),
       "{\"unknown\":\"b\"}", std::nullopt},
      {"map keeps first position", map_reply({Reply::bulk("x"), Reply::of_integer(1), Reply::bulk("y"), Reply::of_integer(2),
                                              Reply::bulk("x"), Reply::of_integer(3)}),
       "{\"x\":3,\"y\":2}", std::nullopt},
      {"nan", with_number(std::nan("")), "null", "NaN"},
      {"three", with_number(3.0), "3.0", "3"},
      {"two and a half", with_number(2.5), "2.5", "2.5"},
      {"push", push, "{\"push_kind\":\"subscribe\",\"data\":[\"news\",1]}", std::nullopt},
      {"big number", big, "\"-123456789012345678901234567890\"", std::nullopt},
      {"attribute", attr, "9", std::nullopt},
      {"error", Reply::error("WRONGTYPE Operation against a key"), "\"Error: WRONGTYPE Operation against a key\"",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redis_helpers::reply_to_json(c.reply).dump(), c.json);
    // A case without an expected text leaves value_to_text unchecked for that reply.
    if (c.text) {
      EXPECT_EQ(redis_helpers::value_to_text(c.reply), *c.text);
    }
  }
}

}  // namespace
}  // namespace quorvelin::providers::redis
