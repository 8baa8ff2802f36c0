/*
 * Checks the pure parts of the Redis provider against tables of inputs and expected results:
 * tokenizing, command classification, range rewriting, truncation, reply rendering, console pages,
 * parameter texts and number parsing. Replies are built in memory, so no server is needed. The
 * table loops use EXPECT checks, which let the remaining rows run after a failure, and
 * SCOPED_TRACE names the row that failed. Cases are independent of each other, so a new row can go
 * anywhere in its table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "providers/database/redis/provider/classify.h"
#include "providers/database/redis/provider/helpers.h"
#include "providers/database/redis/provider/text.h"

namespace quorvelin::providers::redis {
namespace {

using domain::StatementKind;
using resp::Reply;
using Words = std::vector<std::string>;

// Quotes group characters and then vanish, and text touching a quoted run joins it. A pair of
// quotes with nothing inside adds no word, so SET k "" gives two words and not three.
TEST(RedisTokenize, SplitsLikeTheConsole) {
  struct Case {
    const char* name;
    std::string line;
    Words expected;
  };
  // In the no-escapes row the backslash is an ordinary character and the quote after it opens a
  // run that reaches the end of the line, which leaves a\b. The Unicode rows tell separators of
  // several bytes from letters such as é, which must stay whole.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"white space only", " \t\r\n", {}},
      {"plain", "HGETALL user:1", {"HGETALL", "user:1"}},
      {"empty quotes add nothing", "SET k \"\"", {"SET", "k"}},
      {"double quotes keep a space", "SET k \"hello world\"", {"SET", "k", "hello world"}},
      {"single quotes keep a double quote", "SET k '\"'", {"SET", "k", "\""}},
      {"quoted runs join their neighbours", "a\"b\"'c d'", {"abc d"}},
      {"no escapes", "a\\\"b", {"a\\b"}},
      {"unclosed quote runs to the end", "SET k 'a b", {"SET", "k", "a b"}},
      {"no-break space separates", "GET\xC2\xA0k", {"GET", "k"}},
      {"ideographic space separates", "GET\xE3\x80\x80k", {"GET", "k"}},
      {"other unicode kept", "SET k \xC3\xA9t\xC3\xA9", {"SET", "k", "\xC3\xA9t\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redis_query::tokenize(c.line), c.expected);
  }
}

// The command word is matched without regard to case and after its quotes are removed. Options of
// SET do not change its verdict, so SET k v GET is still a write, while CONFIG, CLIENT and ACL are
// judged by their subcommand.
TEST(RedisClassify, ReadOnlyVerdictByCommandWord) {
  struct Case {
    const char* line;
    // Independent of kind: DEBUG SLEEP is expected as Read yet not read-only, and WAIT as Utility
    // yet read-only, so neither value can be computed from the other.
    bool read_only;
    StatementKind kind;
  };
  // Words the classifier does not know, such as the misspelt GETT, and container commands without
  // a subcommand must come out as not read-only. SORT turns into a write once STORE appears, in
  // either case.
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
      {"SORT_RO mylist", false, StatementKind::Unknown},
      {"DEBUG SLEEP 0", false, StatementKind::Read},
      {"WAIT 1 0", true, StatementKind::Utility},
      {"OBJECT FREQ k", true, StatementKind::Read},
      {"HELLO 3", false, StatementKind::Unknown},
      {"MONITOR", false, StatementKind::Unknown},
      {"SHUTDOWN", false, StatementKind::Unknown},
      {"GETT k", false, StatementKind::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto v = classify::read_only_verdict(c.line);
    EXPECT_EQ(v.read_only, c.read_only);
    EXPECT_EQ(v.kind, c.kind);
  }
}

// One table drives two functions that have to agree: the rows with verdict 0 are the ones
// rewrite_range changes, and those with 1 or 2 must give nothing. The quoted key shows the limit
// of the rewrite: its space shifts the words, so the third is no longer 0.
TEST(RedisClassify, AutoLimitVerdictAndRangeRewrite) {
  struct Case {
    const char* line;
    std::uint8_t verdict;
    std::optional<std::string> rewritten;  // with limit 100, offset 0
  };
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
  // A nonzero offset moves both ends: 100 + 50 - 1 = 149. With limit 0 the range shrinks to the
  // single position 5.
  EXPECT_EQ(redis_query::rewrite_range("ZRANGE scores 0 -1 WITHSCORES", 50, 100), "ZRANGE scores 100 149 WITHSCORES");
  EXPECT_EQ(redis_query::rewrite_range("LRANGE mylist 0 -1", 0, 5), "LRANGE mylist 5 5");
}

// The limit counts bytes, but a character that straddles it is kept whole: in ab€x with limit 3
// the euro sign covers bytes 3 to 5, so 5 of 6 bytes stay. If that already is the whole text, no
// marker follows. The marker is not counted against the limit.
TEST(RedisTruncate, CutsAtCharacterBoundariesWithAMarker) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::vector<Case> cases = {
      {"short enough", "abc", 3, "abc"},
      {"ascii", "abcdef", 4, "abcd\xE2\x80\xA6[truncated, 4 of 6 bytes]"},
      {"straddling character is the whole text", "ab" + euro, 3, "ab" + euro},
      {"straddling character kept whole", "ab" + euro + "x", 3, "ab" + euro + "\xE2\x80\xA6[truncated, 5 of 6 bytes]"},
      {"limit zero", "abc", 0, "\xE2\x80\xA6[truncated, 0 of 3 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redis_helpers::truncate_text(c.text, c.limit), c.expected);
  }
}

// A map reply holds keys and values alternating in one flat list, so it is built as an array and
// then given the map kind.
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
  // The attribute's own elements differ from the inner reply, so the expected 9 proves that only
  // the inner one is rendered.
  attr.kind = resp::ReplyKind::kAttribute;
  attr.elements = {Reply::simple("a"), Reply::of_integer(1)};
  attr.inner = std::make_shared<const Reply>(Reply::of_integer(9));
  struct Case {
    const char* name;
    Reply reply;
    std::string json;
    // No value means the text form is not checked for that row; an empty string, as for nil, is an
    // expectation.
    std::optional<std::string> text;
  };
  auto with_number = [&](double v) {
    Reply r = dbl;
    r.number = v;
    return r;
  };
  // The expected JSON is compared as dumped text, so member order counts too: in the map x, y, x
  // the repeated key takes the last value, 3, but keeps its first place. The doubles show the two
  // forms parting: 3.0 in JSON, 3 as text.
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
    if (c.text) {
      EXPECT_EQ(redis_helpers::value_to_text(c.reply), *c.text);
    }
  }
}

TEST(RedisRender, TypedConsolePages) {
  struct Case {
    const char* line;
    Reply reply;
    Words columns;
    std::string rows;
  };
  // Rows are written as JSON arrays of cells. Lower-case hgetall must still find its branch, the
  // INFO body mixes a heading, a blank line and a line without a colon that must all disappear,
  // and an empty line falls back to the result column.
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
    // These checks hold for all the commands in the table, since the pages share one builder; the
    // row keys must match the rows in number.
    EXPECT_EQ(page.total_rows, page.rows.size());
    EXPECT_EQ(page.page_size, page.rows.size());
    EXPECT_EQ(page.rows_in_page, 0u);
    EXPECT_EQ(page.page, 1u);
    EXPECT_EQ(page.row_keys.size(), page.rows.size());
  }
}

TEST(RedisParams, EachKindBecomesOneArgument) {
  // The two plain doubles pin that numbers are written without an exponent, so 1e21 becomes a 1
  // and 21 zeros. The time carries 120'000'000 ns to exercise the three-digit fraction, and the
  // date-time has none.
  domain::ParamList params = {domain::ParamValue{},
                              domain::ParamValue{true},
                              domain::ParamValue{std::int32_t{-7}},
                              domain::ParamValue{0.1},
                              domain::ParamValue{1e21},
                              domain::ParamValue{std::numeric_limits<double>::infinity()},
                              domain::ParamValue{domain::DecimalValue{"12.50"}},
                              domain::ParamValue{std::vector<std::uint8_t>{0, 255}},
                              domain::ParamValue{domain::CalendarDate{2024, 2, 9}},
                              domain::ParamValue{domain::TimeOfDay{7, 5, 3, 120'000'000}},
                              domain::ParamValue{domain::DateTimeValue{{2024, 2, 9}, {7, 5, 3, 0}}},
                              domain::ParamValue{domain::UuidValue{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2,
                                                                    3, 4, 5, 6, 7, 8}}}};
  // Starts with two words to show that existing arguments are kept.
  std::vector<std::string> args{"SET", "k"};
  redis_query::append_params(args, params);
  // The explicit length 2 is needed because the first byte is zero, where a plain C string would
  // end.
  EXPECT_EQ(args, (Words{"SET", "k", "", "1", "-7", "0.1", "1000000000000000000000", "inf", "12.50",
                         std::string("\0\xff", 2), "2024-02-09", "07:05:03.120", "2024-02-09T07:05:03+00:00",
                         "12345678-9abc-def0-0102-030405060708"}));
  std::vector<std::string> refused{"SET"};
  // A try block is used because both code and message are checked. The first parameter is
  // acceptable, so the throw comes from the second; reaching ADD_FAILURE means nothing was thrown.
  try {
    redis_query::append_params(refused, {domain::ParamValue{std::string("a")}, domain::ParamValue{domain::IntervalValue{}}});
    ADD_FAILURE() << "accepted";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "RES_002");
    EXPECT_EQ(e.message(), "Redis does not support param kind Interval");
  }
}

TEST(RedisText, ScoreTextsAndDatabaseNames) {
  struct Score {
    double v;
    const char* text;
  };
  // Scores have their own text form, unlike the parameter texts above: 2 keeps a decimal as 2.0,
  // 1e21 keeps its exponent, and negative zero keeps its sign.
  for (const Score& s : std::vector<Score>{{2, "2.0"},
                                           {0, "0.0"},
                                           {-0.0, "-0.0"},
                                           {1.5, "1.5"},
                                           {1e21, "1e21"},
                                           {1e-7, "1e-7"},
                                           {0.0001, "0.0001"},
                                           {123456789.25, "123456789.25"},
                                           {std::numeric_limits<double>::infinity(), "inf"},
                                           {-std::numeric_limits<double>::infinity(), "-inf"},
                                           {std::nan(""), "NaN"}}) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(text::score_text(s.v), s.text);
  }
  struct Name {
    const char* name;
    std::optional<std::uint64_t> select;  // strip "db", unsigned 64-bit
    std::optional<std::uint8_t> drop;     // no strip, unsigned 8-bit
    std::optional<std::int32_t> create;   // strip "db", signed 32-bit
  };
  // The same name goes through three readings that may disagree: db3 is refused where the prefix
  // is not stripped, 256 is one too large for 8 bits, and -1 fits only the signed reading. The
  // last row is 2 to the power 64, one above the unsigned 64-bit maximum.
  const std::vector<Name> names = {
      {"db3", 3, std::nullopt, 3},
      {"3", 3, 3, 3},
      {"+3", 3, 3, 3},
      {"db+3", 3, std::nullopt, 3},
      {"db03", 3, std::nullopt, 3},
      {"DB3", std::nullopt, std::nullopt, std::nullopt},
      {"db", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, -1},
      {"db-1", std::nullopt, std::nullopt, -1},
      {"3a", std::nullopt, std::nullopt, std::nullopt},
      {" 3", std::nullopt, std::nullopt, std::nullopt},
      {"256", 256, std::nullopt, 256},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(text::parse_u64(text::strip_db_prefix(n.name)), n.select);
    EXPECT_EQ(text::parse_u8(n.name), n.drop);
    EXPECT_EQ(text::parse_i32(text::strip_db_prefix(n.name)), n.create);
  }
  // A count that cannot be read as an unsigned number falls back to 100.
  EXPECT_EQ(text::read_count("+20"), 20u);
  EXPECT_EQ(text::read_count("-5"), 100u);
  EXPECT_EQ(text::read_count("+"), 100u);
}

}  // namespace
}  // namespace quorvelin::providers::redis
