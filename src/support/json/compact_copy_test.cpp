// The one-pass copy against the reader and dump(): on every text it copies, the
// copy must be what reading and writing give; on every text the reader refuses, it
// must refuse too.
#include "support/json/compact_copy.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/json/reader.h"
#include "support/json/writer.h"

namespace quorvelin::support::json {
namespace {

// Given to both the reader and the copy, so that nested(128) and nested(129) test the same edge on
// each side.
constexpr std::size_t kDepth = 128;

// What the general path gives: the written text, or none when the reader refuses.
std::optional<std::string> read_and_write(const std::string& text) {
  try {
    // Only JsonError counts as a refusal; an exception of another type escapes and fails the test.
    return dump_strict(parse(text, {.max_depth = kDepth}));
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

std::optional<std::string> copied(const std::string& text) {
  // The output starts non-empty on purpose. The copy records string and key positions as offsets
  // into the whole text, so offsets counted from its own start would show up here as wrong results
  // for repeated keys.
  std::string out = "prefix:";
  CompactCopy copy(text, out, kDepth);
  if (!copy.value() || !copy.finish()) return std::nullopt;
  EXPECT_EQ(out.rfind("prefix:", 0), 0u) << "the copy must append";
  // 7 is the length of "prefix:".
  return out.substr(7);
}

// Fails when the copy answers something the general path does not.
void expect_agrees(const std::string& text, const std::string& what, bool* took = nullptr) {
  const auto general = read_and_write(text);
  const auto copy = copied(text);
  // The check runs one way. A copy that declines a text the reader accepts is no error, since
  // callers then take the general path; `took` lets a test demand more.
  if (copy) {
    EXPECT_TRUE(general.has_value()) << what << ": copied a text the reader refuses";
    if (general) {
      EXPECT_EQ(*copy, *general) << what;
    }
  }
  if (took) *took = copy.has_value();
}

// nested(2) gives "[[]]": the depth equals the argument.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Writes `keys` numbered members and then one named `last`. With 40 keys that makes 41 members,
// past the limit of 16 for pairwise comparison, so the sorted check runs; "k3" as `last` repeats
// an earlier key.
std::string object_of(int keys, const std::string& last) {
  std::string text = "{";
  for (int k = 0; k < keys; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  return text + "\"" + last + "\":true}";
}

// The table fixes two things for its texts: that the copy agrees with the reader where it answers,
// and whether it answers at all.
TEST(CompactCopy, AgreesWithTheReaderOnATableOfTrickyTexts) {
  struct Case {
    std::string what;
    std::string text;
    bool copies;  // false: left to the general path (refused by the reader, or not handled)
  };
  // Some literals are split after a \x escape, as in "\x9f" "e", because the escape would
  // otherwise swallow the following hex digit. Texts with a NUL inside are built with an explicit
  // length, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"white space everywhere", " {\"a\" : 1 ,\n\t\"b\":[ true , null ]\r}\n", true},
      {"empty containers", "[{},[],[[]],{\"e\":{}}]", true},
      {"member order kept", R"({"z":1,"a":2,"m":{"b":1,"a":2}})", true},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", true},
      {"escaped ASCII written plain", R"("\u0041\u007f\u0020")", true},
      {"escaped controls in dump's form", R"("\u0000\u001F\u000a\u0008")", true},
      {"escaped non-ASCII written as UTF-8", R"("caf\u00e9 \u20AC")", true},
      {"surrogate pair", R"("\ud83d\ude00 \uD83D\uDE00")", true},
      {"raw UTF-8 kept", "\"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80 \xef\xbf\xbf\"", true},
      {"raw DEL kept", "\"a\x7f" "b\"", true},
      {"long plain string", "\"" + std::string(5000, 'x') + "\"", true},
      {"lone leading surrogate", R"("\ud83d")", false},
      {"leading surrogate then a letter", R"("\ud83dx")", false},
      {"leading surrogate then not a trailing one", R"("\ud83d\u0041")", false},
      {"lone trailing surrogate", R"("\ude00")", false},
      {"unknown escape", R"("\x41")", false},
      {"short unicode escape", R"("\u12")", false},
      {"escape cut by the end", "\"\\", false},
      {"raw control character", "\"a\x01" "b\"", false},
      {"raw line break", "\"a\nb\"", false},
      {"unclosed string", "\"abc", false},
      {"lone continuation byte", "\"a\x80\"", false},
      {"overlong form", "\"\xc0\x80\"", false},
      {"encoded surrogate", "\"\xed\xa0\x80\"", false},
      {"past U+10FFFF", "\"\xf4\x90\x80\x80\"", false},
      {"cut sequence", "\"\xe2\x82\"", false},
      {"integers", "[0,-1,42,9223372036854775807,-9223372036854775808,18446744073709551615]", true},
      {"minus zero integer", "-0", true},
      {"minus zero float", "-0.0", true},
      {"integer past 64 bits", "18446744073709551616", true},
      {"negative past 64 bits", "-9223372036854775809", true},
      {"huge integer", "123456789012345678901234567890", true},
      {"floats in other forms", "[1.0,1.50,1e5,1E+2,2.5e-3,0.1,1e15,1e16,1e-7,5e-324,1.7976931348623157e308]", true},
      // The reader reads it as 0; the copy leaves a value it cannot read exactly to it.
      {"float underflow", "1e-400", false},
      {"float overflow", "1e400", false},
      {"negative float overflow", "-1e400", false},
      {"leading zero", "01", false},
      {"point without digits", "1.", false},
      {"point first", ".5", false},
      {"plus sign", "+1", false},
      {"exponent without digits", "1e", false},
      {"minus alone", "-", false},
      {"literals", "[true,false,null]", true},
      {"cut literal", "nul", false},
      {"literal with tail", "truex", false},
      {"capital literal", "True", false},
      {"repeated key", R"({"a":1,"a":2})", false},
      {"repeated key deep inside", R"([{"x":{"a":1,"b":2,"a":3}}])", false},
      {"repeated key spelled with an escape", R"({"a":1,"\u0061":2})", false},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", true},
      {"same key at two levels", R"({"a":{"a":1}})", true},
      {"wide object", object_of(40, "last"), true},
      {"wide object with a repeat at its end", object_of(40, "k3"), false},
      {"nesting at the limit", nested(128), true},
      {"nesting past the limit", nested(129), false},
      {"trailing comma in an array", "[1,]", false},
      {"trailing comma in an object", R"({"a":1,})", false},
      {"missing colon", R"({"a" 1})", false},
      {"key not a string", "{1:2}", false},
      {"two values", "[1] [2]", false},
      {"text after the value", "{} x", false},
      {"NUL after the value", std::string("[1]\0", 4), false},
      {"NUL inside an array", std::string("[1,\0 2]", 7), false},
      {"empty text", "", false},
      {"white space only", " \n", false},
      {"comment", "[1 /* c */]", false},
      {"single quotes", "['a']", false},
      // The reader skips a byte order mark; the copy leaves such a text to it.
      {"byte order mark", "\xef\xbb\xbf[1]", false},
  };
  for (const auto& c : cases) {
    bool took = false;
    expect_agrees(c.text, c.what, &took);
    // Without this line a copy that refused everything would pass, because expect_agrees() accepts
    // a refusal.
    EXPECT_EQ(took, c.copies) << c.what;
  }
}

// The base text itself is one the copy takes, so a single harmless edit, such as added white
// space, still yields a copy, while most kinds of damage yield a refusal.
TEST(CompactCopy, AgreesWithTheReaderOnRandomEdits) {
  // A text with every kind of token, edited at random with the bytes where readers
  // and writers differ.
  const std::string base =
      R"( {"id":"a\"b\\c\u00e9\ud83d\ude00","n":[0,-0,1.5e3,-2E-2,18446744073709551616,true,false,null],)"
      "\"s\":\"Gr\xc3\xbc\xc3\x9f" "e\\n\\t\\/\",\"o\":{\"a\":{},\"b\":[[]],\"c\":\"\\u0001\"}} ";
  // Structure, escapes, digits, both exponent letters, white space, controls and pieces of UTF-8
  // sequences. The NUL is added as a string of its own, because a literal passed without a length
  // stops at it.
  const std::string pool = std::string("{}[],:\"\\u0123456789abcdefABCDEF-+.eE tnrl \t\n\x01\x7f") +
                           std::string("\xc3\xa9\x80\xbf\xed\xf0\xff", 7) + std::string(1, '\0');
  // A fixed seed repeats the same edits on each run, and the failure text names the edit's number
  // and shows the text.
  std::mt19937 random(66);
  int copies = 0;
  for (int n = 0; n < 6000; ++n) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may be one past the end: an insertion then appends, while an erasure or
      // replacement is skipped and leaves the text unchanged.
      const std::size_t at = random() % (text.size() + 1);
      const char c = pool[random() % pool.size()];
      switch (random() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    bool took = false;
    expect_agrees(text, "edit " + std::to_string(n) + ": " + text, &took);
    copies += took ? 1 : 0;
  }
  // Without copies on both sides of the line the table above proves nothing here.
  EXPECT_GT(copies, 300);
  // The bounds keep the test meaningful: more than 300 of the 6000 texts must be copied, and at
  // least one must be declined.
  EXPECT_LT(copies, 6000);
}

TEST(CompactCopy, StepsWalkAFixedShape) {
  std::string out;
  CompactCopy copy(R"( { "kind" : "te\u0078t" , "text" : "a\u000Ab" } )", out, kDepth);
  ASSERT_TRUE(copy.take('{'));
  // The mismatch has already consumed "kind", so this walk is over; the full walk below starts
  // afresh with its own copy and output.
  EXPECT_FALSE(copy.key("other"));
  std::string again;
  CompactCopy walk(R"( { "kind" : "te\u0078t" , "text" : "a\u000Ab" } )", again, kDepth);
  ASSERT_TRUE(walk.take('{') && walk.key("kind") && walk.string());
  EXPECT_EQ(walk.last_string(), "text");
  ASSERT_TRUE(walk.take(',') && walk.key("text") && walk.string());
  // The escaped line feed comes out as dump() writes it, a backslash and an n, so the expected
  // text has four characters.
  EXPECT_EQ(walk.last_string(), "a\\nb");
  // Neither probe takes anything beyond white space, which is why the closing brace can still be
  // taken after them.
  EXPECT_FALSE(walk.take(']'));
  EXPECT_FALSE(walk.boolean());
  ASSERT_TRUE(walk.take('}') && walk.finish());
  // The white space around the tokens is gone, and the members keep their order.
  EXPECT_EQ(again, R"({"kind":"text","text":"a\nb"})");
}

}  // namespace
}  // namespace quorvelin::support::json
