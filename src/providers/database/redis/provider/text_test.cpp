/*
 * Table-driven tests for the pure text functions of the Redis provider. Each test walks a list of
 * input and expected-output rows, labels the row with SCOPED_TRACE and compares with EXPECT_EQ,
 * which records a mismatch and goes on to the next row. The tests share no state and need no
 * server.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "providers/database/redis/provider/text.h"

namespace quorvelin::providers::redis {
namespace {

using Words = std::vector<std::string>;

TEST(RedisTokenize, SplitsLikeTheConsole) {
  struct Case {
    const char* name;
    std::string line;
    Words expected;
  };
  // Non-ASCII input is spelled as UTF-8 byte escapes. A hex escape swallows the hex digits that
  // follow it, so the character after one must not be 0-9 or a-f. In the "no escapes" row the
  // input is a, backslash, quote, b: the backslash is kept as text and the quote opens a run that
  // reaches the end, giving a, backslash, b.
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

TEST(RedisTruncate, CutsAtCharacterBoundariesWithAMarker) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The limit counts bytes of the text, not the marker. "ab" plus the euro sign is 5 bytes and
  // limit 3 falls inside the sign, so the cut moves to 5: that is the whole text and no marker
  // follows. With an "x" behind it, 5 of 6 bytes are kept.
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

TEST(RedisText, ScoreTextsAndDatabaseNames) {
  struct Score {
    double v;
    const char* text;
  };
  // Zero and negative zero compare equal as numbers, so the expected values are texts, which tell
  // them apart. 0.0001 sits on the edge where the plain form still applies.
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
  // The same name can read differently per column: "db3" is no drop target because that reader
  // does not strip the prefix, and "256" overflows 8 bits but fits the others. "DB3" fails since
  // the prefix is case-sensitive. The last row is 2^64, one more than 64 unsigned bits hold.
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
  // A sign without digits and a negative number both fall back to 100.
  EXPECT_EQ(text::read_count("+20"), 20u);
  EXPECT_EQ(text::read_count("-5"), 100u);
  EXPECT_EQ(text::read_count("+"), 100u);
}

}  // namespace
}  // namespace quorvelin::providers::redis
