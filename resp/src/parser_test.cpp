/*
 * Drives the reply parser through feed() and next() and compares what comes out with the text
 * describe() makes of it. Well-formed streams run twice, whole and cut after each byte, so a
 * result cannot depend on where the input was split. Other tests cover the two ways next() yields
 * no reply: an empty result while bytes are still missing, and a thrown Error once input is
 * malformed or over a limit. The encoder tests check exact command bytes, including zero bytes and
 * empty words.
 */
#include "resp/parser.h"

#include <gtest/gtest.h>

#include "resp/error.h"

namespace resp {
namespace {

// Every reply of a byte stream, fed whole.
std::vector<std::string> decode_all(std::string_view bytes, ParserLimits limits = {}) {
  Parser p(limits);
  p.feed(bytes);
  std::vector<std::string> out;
  while (auto r = p.next()) out.push_back(describe(*r));
  return out;
}

// The same stream fed one byte at a time must give the same replies.
std::vector<std::string> decode_bytewise(std::string_view bytes) {
  Parser p;
  std::vector<std::string> out;
  // Draining after each byte puts a cut at every position, inside headers, lengths and CRLF pairs,
  // so the parser has to pick up again from each of them.
  for (char c : bytes) {
    p.feed(std::string_view(&c, 1));
    while (auto r = p.next()) out.push_back(describe(*r));
  }
  return out;
}

TEST(RespParser, DecodesEveryReplyKind) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // A length counts payload bytes alone: $4 covers a, CR, LF and b, and =9 covers txt: plus hello.
  // In a push of 3 the first element becomes the kind, which leaves two in the brackets. An
  // attribute wraps the reply after it, so |0 followed by +x fills one array slot.
  const std::vector<Case> cases = {
      {"simple", "+OK\r\n", "SimpleString(OK)"},
      {"error", "-ERR unknown command\r\n", "ServerError(ERR unknown command)"},
      {"integer", ":-42\r\n", "Int(-42)"},
      {"integer with plus", ":+7\r\n", "Int(7)"},
      {"bulk", "$5\r\nhello\r\n", "BulkString(hello)"},
      {"bulk with CRLF inside", std::string("$4\r\na\r\nb\r\n"), "BulkString(a\r\nb)"},
      {"empty bulk", "$0\r\n\r\n", "BulkString()"},
      {"nil bulk", "$-1\r\n", "Nil"},
      {"nil array", "*-1\r\n", "Nil"},
      {"null", "_\r\n", "Nil"},
      {"array", "*2\r\n:1\r\n$1\r\na\r\n", "Array[Int(1), BulkString(a)]"},
      {"empty array", "*0\r\n", "Array[]"},
      {"nested", "*2\r\n*1\r\n:1\r\n*0\r\n", "Array[Array[Int(1)], Array[]]"},
      {"map", "%1\r\n+k\r\n:2\r\n", "Map[SimpleString(k), Int(2)]"},
      {"set", "~2\r\n:1\r\n:2\r\n", "Set[Int(1), Int(2)]"},
      {"double", ",2.5\r\n", "Double(2.500000)"},
      {"double inf", ",-inf\r\n", "Double(-inf)"},
      {"boolean", "#t\r\n", "Boolean(true)"},
      {"verbatim", "=9\r\ntxt:hello\r\n", "VerbatimString(txt:hello)"},
      {"big number", "(-1234567890123456789012\r\n", "BigNumber(-1234567890123456789012)"},
      {"blob error", "!5\r\nERR x\r\n", "ServerError(ERR x)"},
      {"push", ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$1\r\nx\r\n", "Push(message)[BulkString(ch), BulkString(x)]"},
      {"attribute before reply", "|1\r\n+ttl\r\n:3\r\n:9\r\n", "Attribute(Int(9))"},
      {"attribute inside array", "*1\r\n|0\r\n+x\r\n", "Array[Attribute(SimpleString(x))]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_all(c.bytes), std::vector<std::string>{c.expected});
    EXPECT_EQ(decode_bytewise(c.bytes), std::vector<std::string>{c.expected});
  }
}

TEST(RespParser, KeepsBinaryBytesAndOrderAcrossReplies) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  const std::string payload("\0\xff\r\n\"'", 6);
  Parser p;
  p.feed("$6\r\n" + payload + "\r\n:1\r\n");
  auto first = p.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str, payload);
  auto second = p.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->integer, 1);
  EXPECT_FALSE(p.next());
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(RespParser, WaitsForTruncatedInput) {
  // The cuts fall inside a payload, between elements, in a line or header without its CRLF,
  // between a map key and its value, and after an attribute's pair but before the reply it belongs
  // to.
  for (std::string partial : {"$5\r\nhel", "*2\r\n:1\r\n", "+OK", "$5", "%1\r\n+k\r\n", "|1\r\n+a\r\n:1\r\n"}) {
    SCOPED_TRACE(partial);
    Parser p;
    p.feed(partial);
    EXPECT_FALSE(p.next());
  }
}

TEST(RespParser, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // The integer overflow case is one above the largest signed 64-bit value. A length of -1 is nil
  // for a bulk string or an array, but a set refuses it. The huge cases feed just a header, so the
  // limit must act before any payload arrives.
  const std::vector<Case> cases = {
      {"unknown type", "?x\r\n", "unknown reply type 0x3f"},
      {"garbage integer", ":12a\r\n", "invalid integer"},
      {"integer overflow", ":9223372036854775808\r\n", "invalid integer"},
      {"negative bulk", "$-2\r\n", "negative length"},
      {"negative array", "*-5\r\n", "negative length"},
      {"nil set", "~-1\r\n", "negative length"},
      {"huge bulk", "$99999999999\r\n", "string length over the limit"},
      {"huge array", "*99999999999999\r\n", "aggregate length over the limit"},
      {"bulk overruns its length", "$2\r\nabc\r\n", "string overruns its length"},
      {"bad boolean", "#x\r\n", "invalid boolean"},
      {"bad double", ",1.2.3\r\n", "invalid double"},
      {"bad big number", "(12x\r\n", "invalid big number"},
      {"verbatim without format", "=3\r\nabc\r\n", "verbatim string without format"},
      {"null with data", "_x\r\n", "invalid null"},
      {"empty push", ">0\r\n", "push message without kind"},
      {"push kind not text", ">1\r\n:1\r\n", "push kind is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parser p;
    p.feed(c.bytes);
    try {
      p.next();
      // Reached when next() returns at all, even with an empty result.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kParse);
      EXPECT_EQ(std::string(e.what()), "Protocol error: " + c.message);
    }
    EXPECT_THROW(p.next(), Error);  // stays unusable
  }
}

TEST(RespParser, BoundsNestingAndLineLength) {
  std::string deep;
  for (int i = 0; i < 128; ++i) deep += "*1\r\n";
  Parser ok;
  ok.feed(deep + ":1\r\n");
  EXPECT_TRUE(ok.next());  // exactly the limit

  Parser too_deep;
  // This makes 129 levels with no element inside the last, so the headers alone must cause the
  // refusal.
  too_deep.feed("*1\r\n" + deep);
  EXPECT_THROW(too_deep.next(), Error);

  ParserLimits small;
  small.max_line = 8;
  Parser long_line(small);
  long_line.feed("+0123456789");  // no CRLF yet, already past the limit
  EXPECT_THROW(long_line.next(), Error);
}

TEST(RespEncoder, WritesBinarySafeBulkStrings) {
  EXPECT_EQ(encode_command({"SET", "a b", std::string("\0\r\n", 3)}),
            std::string("*3\r\n$3\r\nSET\r\n$3\r\na b\r\n$3\r\n\0\r\n\r\n", 31));
  EXPECT_EQ(encode_command({"SET", ""}), "*2\r\n$3\r\nSET\r\n$0\r\n\r\n");
  // The copy-free form writes the same bytes, so pipelines built either way are one protocol.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"TYPE", std::string("k\0\r\n", 4)}, {"TTL", ""}, {"SCAN", "0", "MATCH", "*", "COUNT", "5000"}}) {
    std::string copied;
    append_command(copied, words);
    std::string viewed = "prefix";
    // The braced lists have a length fixed in the source, so a new row needs exactly two or six
    // words; with three to five, words[5] would read past the end.
    if (words.size() == 2) append_words(viewed, {words[0], words[1]});
    else append_words(viewed, {words[0], words[1], words[2], words[3], words[4], words[5]});
    EXPECT_EQ(viewed, "prefix" + copied);
  }
}

}  // namespace
}  // namespace resp
