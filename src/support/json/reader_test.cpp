/*
 * Checks the reader by parsing literal texts and comparing the resulting values, the kept number
 * and member texts, and the error messages with their positions. Tests with many inputs loop over
 * a local case table, and a failure names the case that caused it. parse_failure runs with default
 * options, so tests of an option also use it to show that the same text is refused without that
 * option. Round trips through write() check member order and kept lexemes, so a change in the
 * writer can fail these tests too.
 */
#include "support/json/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/comma_locale.h"
#include "support/json/writer.h"

namespace quorvelin::support::json {
namespace {

// Returns the message of the JsonError, or "(parsed)" when the text is accepted, so a wrongly
// accepted text shows up as an ordinary mismatch. An exception of another type is not caught here
// and fails the calling test.
std::string parse_failure(std::string_view text) {
  try {
    parse(text);
  } catch (const JsonError& error) {
    return error.what();
  }
  return "(parsed)";
}

TEST(JsonReader, RefusesMalformedTextWithPosition) {
  struct Case {
    const char* name;
    // A std::string with an explicit length keeps embedded NUL bytes; built from a plain literal,
    // the text would end at the first NUL and those cases would test something else.
    std::string text;
    const char* message;
  };
  // Columns count from 1 and name the byte at which the reader gave up: "[1,]" fails at column 4,
  // the closing bracket. At the end of input the column is that of the last byte read, so three
  // blanks give 3 and an empty text gives 0. A line break restarts the count, which puts the "@"
  // on the second line at column 3.
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", "   ", "EOF while parsing a value at line 1 column 3"},
      {"second value", "{} {}", "trailing characters at line 1 column 4"},
      {"junk after object", "{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"junk on next line", "{\"a\":1}\n  @", "trailing characters at line 2 column 3"},
      {"NUL after object", std::string("{\"a\":1}\0x", 9), "trailing characters at line 1 column 8"},
      {"NUL alone after object", std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"NUL inside a string", std::string("\"a\0b\"", 5), "EOF while parsing a string at line 1 column 2"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"open list", "[1", "EOF while parsing a list at line 1 column 2"},
      {"value after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"value after colon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"list trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"object trailing comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"bare key", "{a:1}", "key must be a string at line 1 column 2"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing object comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"missing list comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"bad literal", "[tru]", "expected ident at line 1 column 5"},
      {"comment", "// note\n{}", "expected value at line 1 column 1"},
      {"bad escape", "\"a\\x\"", "invalid escape at line 1 column 4"},
      {"raw control character", std::string("\"a\x01\""),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"number without digits after point", "[1.]", "invalid number at line 1 column 4"},
      {"number beyond double", "[1e400]", "number out of range at line 1 column 6"},
      {"lone surrogate", "\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_failure(c.text), c.message);
  }
}

TEST(JsonReader, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* message;
    const char* path;
  };
  // The column is that of the closing quote of the repeated key: in the first text the second
  // "host" fills columns 13 to 18. A first value of null still counts as a key already seen. Path
  // indexes count from 0, so x[1].k lies in the second list element.
  const Case cases[] = {
      {R"({"host":"a","host":"b"})", "duplicate field `host` at line 1 column 18", "host"},
      {R"({"host":null,"host":"b"})", "duplicate field `host` at line 1 column 19", "host"},
      {R"({"x":[1,{"k":1,"k":2}]})", "duplicate field `k` at line 1 column 18", "x[1].k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      // Reached only when parse() did not throw; without it a text that is wrongly accepted would
      // pass the test silently.
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      EXPECT_EQ(error.kind(), JsonErrorKind::DuplicateField);
      EXPECT_EQ(path_to_string(error.path()), c.path);
    }
  }
  // Wide objects take another path through the key check.
  std::string wide = "{";
  // Builds an object left open after a comma, so each use below must add one last member and the
  // closing brace.
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_NO_THROW(parse(wide + "\"last\":0}"));
  // Repeats an early key and the last one of the loop, so a check that looks at only part of the
  // earlier keys is caught. detail() is compared because it leaves out the position, which differs
  // with the length of the key.
  for (const char* repeated : {"k3", "k39"}) {
    SCOPED_TRACE(repeated);
    try {
      parse(wide + "\"" + repeated + "\":1}");
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& error) {
      EXPECT_EQ(error.detail(), std::string("duplicate field `") + repeated + "`");
    }
  }
  // The same key in sibling objects is no repetition.
  EXPECT_NO_THROW(parse(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":3},{"k":4}]})"));
}

// Asked to, the reader keeps a repeated key as a member of its own, in order, in
// narrow and wide objects alike, and says the document holds one.
TEST(JsonReader, KeepsRepeatedKeysWhenAsked) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
  struct Case {
    std::string text;
    bool repeated;
  };
  // The texts hold no white space and no number that the writer would spell differently, because
  // the loop compares write() with the input byte for byte.
  const Case cases[] = {
      {R"([{"k":"x","j":1,"k":"z"}])", true},
      {R"({"a":[{"k":1},{"k":2,"k":3}]})", true},
      {wide + "\"k3\":1}", true},
      {wide + "\"last\":1}", false},
      {R"({"a":{"k":1},"b":{"k":2}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Document document = parse_document(c.text, {.keep_repeated_keys = true});
    EXPECT_EQ(document.repeated_keys(), c.repeated);
    EXPECT_EQ(write(document.root()), c.text) << "every member, in the order of the text";
  }
  // The size counts both members named "k" and the "j" between them; a reader that let the last
  // value win would give 2.
  EXPECT_EQ(parse_document(R"([{"k":"x","j":1,"k":"z"}])", {.keep_repeated_keys = true}).root()[0].size(), 3U);
  EXPECT_FALSE(parse_document(R"({"k":1})").repeated_keys());
}

TEST(JsonReader, KeepsMemberOrderAndValues) {
  // The input spells é as an escape and the expected output holds its two UTF-8 bytes, so the
  // comparison covers decoding as well as member order and the dropped outer white space.
  const Value v = parse(" {\"b\":1,\"a\":[true,null,-5,\"x\\u00e9\"],\"c\":{}} \n");
  EXPECT_EQ(write(v), "{\"b\":1,\"a\":[true,null,-5,\"x\xc3\xa9\"],\"c\":{}}");
  ASSERT_TRUE(v["a"][2].is_number_integer());
  EXPECT_EQ(v["a"][2].get<int>(), -5);
}

TEST(JsonReader, LimitsNesting) {
  // The limit is inclusive: 128 open brackets parse, and the 129th fails at its own column, before
  // any closing bracket is read.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_EQ(parse_failure(deep), "recursion limit exceeded at line 1 column 129");
  std::string fine(128, '[');
  fine += std::string(128, ']');
  EXPECT_NO_THROW(parse(fine));
}

TEST(JsonReader, KeepsNumberLexemesWhenAsked) {
  // Mixes numbers that lose their spelling as doubles with one that does not. 18446744073709551616
  // is 2^64, one more than an unsigned 64-bit integer holds, so it becomes a double and has a
  // lexeme. The 2 stays an integer, has none, and number_text gives its compact JSON text instead.
  const std::string text = R"({"big":12345678901234567890.12,"huge":18446744073709551616,"f":[1.50,2,-0.0,1e2]})";
  const Document doc = parse_document(text, ParseOptions{.keep_number_lexemes = true});
  EXPECT_EQ(doc.number_lexeme(doc.root()["big"]), "12345678901234567890.12");
  EXPECT_EQ(doc.number_lexeme(doc.root()["huge"]), "18446744073709551616");
  EXPECT_EQ(doc.number_lexeme(doc.root()["f"][0]), "1.50");
  EXPECT_EQ(doc.number_lexeme(doc.root()["f"][1]), std::nullopt);  // exact integer
  EXPECT_EQ(doc.number_text(doc.root()["f"][1]), "2");
  EXPECT_EQ(doc.number_text(doc.root()["f"][3]), "1e2");
  EXPECT_EQ(write(doc), text);

  // A document that is moved keeps its lexemes.
  Document moved = parse_document("[0.10]", ParseOptions{.keep_number_lexemes = true});
  // Lexemes are found by the address of their node. The root is held through a unique_ptr, so
  // moving the document hands over the same nodes and the addresses stay valid; a root stored
  // inside the Document itself would get a new address.
  Document target = std::move(moved);
  EXPECT_EQ(write(target), "[0.10]");

  const Document plain = parse_document(text);
  EXPECT_EQ(plain.number_lexeme(plain.root()["big"]), std::nullopt);
  // Without lexemes the doubles come out in shortest form: 1.50 becomes 1.5 and 1e2 becomes 100.0,
  // while the integer 2 is unchanged.
  EXPECT_EQ(write(plain), R"({"big":1.2345678901234567e+19,"huge":1.8446744073709552e+19,"f":[1.5,2,-0.0,100.0]})");
}

// Row members of the chosen keys keep their text as written (spacing, order,
// long numbers, repeated keys inside them); others are read as before.
TEST(JsonReader, KeepsChosenRowMembersAsWritten) {
  ParseOptions options;
  // Accepts every key that begins with "j", so "id" is the only key in the rows whose text is not
  // kept.
  options.keep_member_text = [](std::string_view key) { return key.starts_with("j"); };
  const std::string text = "[{\"id\": 1, \"j\" :\t{\"b\": 1,  \"a\": 12345678901234567890123, \"b\": 2},"
                           " \"js\": \"x\\u00e9\", \"jn\": -1.50e3, \"jt\":true},\n"
                           " {\"j\": [ 1 ,[2]] , \"id\": 2, \"jnull\": null}]";
  const Document doc = parse_document(text, options);
  const auto& rows = doc.root();
  struct Case {
    // A reference, not a copy: member_text looks a node up by its address, and a copied Value
    // would not be found.
    const Value& node;
    std::optional<std::string_view> text;
  };
  const Case cases[] = {
      {rows[0]["j"], R"({"b": 1,  "a": 12345678901234567890123, "b": 2})"},
      {rows[0]["js"], R"("x\u00e9")"},
      {rows[0]["jn"], "-1.50e3"},
      {rows[0]["jt"], "true"},
      {rows[1]["j"], "[ 1 ,[2]]"},
      {rows[1]["jnull"], "null"},
      {rows[0]["id"], std::nullopt},
      {rows[1]["id"], std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(doc.member_text(c.node), c.text) << c.node.dump();
  // A single object is a row too; repeated keys outside kept members are refused.
  const Document one = parse_document(R"({"j": {"x": 1, "x": 2}})", options);
  // The repeated "x" is accepted only because it stands inside a kept member. The next two checks
  // mark the limits of that: a repetition inside "id", which is not kept, and a repetition of the
  // kept key "j" itself in one row are both refused.
  EXPECT_EQ(one.member_text(one.root()["j"]), R"({"x": 1, "x": 2})");
  EXPECT_THROW(parse_document(R"([{"id": {"x": 1, "x": 2}}])", options), JsonError);
  EXPECT_THROW(parse_document(R"([{"j": 1, "j": 2}])", options), JsonError);
}

// Numbers past a double read as infinities only when asked, with their text as
// written; an underflow or the largest double is an ordinary number either way.
TEST(JsonReader, OverflowingNumbersReadAsInfinitiesWhenAsked) {
  ParseOptions options;
  options.keep_number_lexemes = true;
  options.keep_member_text = [](std::string_view key) { return key == "j"; };
  options.overflow_as_infinity = true;
  const std::string text = R"([{"f": -1.5e999, "j": [1, {"k": 1e999}, "1e999"], "u": 1e-999, "m": 1.7976931348623157e308,)"
                           R"( "big": 2e308, "s": "2e999"}])";
  // Column 15 is the last digit of -1.5e999, the first number in the text that is too large.
  EXPECT_EQ(parse_failure(text), "number out of range at line 1 column 15") << "refused unless asked";
  const Document doc = parse_document(text, options);
  const auto& row = doc.root()[0];
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* key;
    double value;
    std::optional<std::string_view> lexeme;
  };
  // 1e-999 is too small rather than too large, so it reads as 0.0 with its lexeme, and the largest
  // double stays finite.
  const Case cases[] = {
      {"f", -infinity, "-1.5e999"},
      {"u", 0.0, "1e-999"},
      {"m", 1.7976931348623157e308, "1.7976931348623157e308"},
      {"big", infinity, "2e308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(row[c.key].is_number_float());
    EXPECT_EQ(row[c.key].get<double>(), c.value);
    EXPECT_EQ(doc.number_lexeme(row[c.key]), c.lexeme);
  }
  // The kept text still says 1e999 although the node inside it, checked on the next line, holds an
  // infinity. The string "1e999" is left alone in both.
  EXPECT_EQ(doc.member_text(row["j"]), R"([1, {"k": 1e999}, "1e999"])");
  EXPECT_EQ(row["j"][1]["k"].get<double>(), infinity);
  EXPECT_EQ(row["s"], "2e999");
  // The value decides, not the size of the exponent: 10e308 is 1e309 and -0.0001e313 is -1e309, so
  // both are listed, while 0.0e999 is zero and 9.99e307 still fits. The quoted "1e999" is skipped.
  // The first pair, {26, 6}, is the offset and length of 10e308.
  EXPECT_EQ(overflowing_numbers(R"(["1e999", 1e99, 9.99e307, 10e308, -0.0001e313, 0.0e999, )" + std::string(310, '9') + "]"),
            (std::vector<std::pair<std::size_t, std::size_t>>{{26, 6}, {34, 11}, {56, 310}}));
}

// A number written with all its digits and no exponent is an infinity only when
// its value lies past the double range, as 1e999 is: the largest double and
// anything that rounds to it stay that number, and a text JSON does not allow
// stays refused.
TEST(JsonReader, LongDigitStringsOverflowOnlyPastTheDoubleRange) {
  const double infinity = std::numeric_limits<double>::infinity();
  const double largest = std::numeric_limits<double>::max();
  // Printed without a fraction, the largest double has 309 digits, so the number of digits alone
  // cannot tell an overflow: 1e308 and the "past that midpoint" case have 309 as well.
  const std::string largest_digits = fmt::format("{:.0f}", largest);
  ASSERT_EQ(largest_digits.size(), 309u);
  struct Case {
    const char* name;
    std::string number;
    double value;
  };
  // Two cases stand on either side of the midpoint, about 1.7976931348623158079e308.
  // 1.797693134862315807e308 lies below it and rounds down to the largest double, while
  // 1.79769313486231581e308 lies above it and overflows.
  const Case cases[] = {
      {"the largest double in digits", largest_digits, largest},
      {"1e308 in digits", "1" + std::string(308, '0'), 1e308},
      {"below the midpoint to the next power", "1797693134862315807" + std::string(290, '0'), largest},
      {"past that midpoint", "179769313486231581" + std::string(291, '0'), infinity},
      {"310 digits", "1" + std::string(309, '0'), infinity},
      {"negative with a fraction", "-" + std::string(309, '9') + ".5", -infinity},
  };
  ParseOptions options;
  options.keep_number_lexemes = true;
  options.keep_member_text = [](std::string_view key) { return key == "j"; };
  options.overflow_as_infinity = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = R"([{"n": )" + c.number + R"(, "j": [)" + c.number + "]}]";
    const Document doc = parse_document(text, options);
    const auto& row = doc.root()[0];
    ASSERT_TRUE(row["n"].is_number_float());
    EXPECT_EQ(row["n"].get<double>(), c.value);
    EXPECT_EQ(doc.number_lexeme(row["n"]), c.number);
    EXPECT_EQ(row["j"][0].get<double>(), c.value);
    EXPECT_EQ(doc.member_text(row["j"]), "[" + c.number + "]");
    const bool overflows = c.value == infinity || c.value == -infinity;
    // The number starts after the seven characters of `[{"n": `, so its last character is at
    // column 7 plus its length; the 310-digit case fails at column 317.
    EXPECT_EQ(parse_failure(text), overflows ? "number out of range at line 1 column " + std::to_string(7 + c.number.size())
                                             : "(parsed)")
        << "refused unless asked";
  }
  // Each text has enough digits to overflow but breaks the number grammar: a leading zero before
  // other digits, a point with no digit after it, and a minus sign with no digit before the point.
  for (const std::string& bad : {"0" + std::string(309, '9'), std::string(309, '9') + ".", "-." + std::string(309, '9')}) {
    SCOPED_TRACE(bad.substr(0, 3));
    const std::string text = "[" + bad + "]";
    try {
      parse_document(text, options);
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& error) {
      // Refused as it is without the option, and not for its size.
      EXPECT_EQ(error.what(), parse_failure(text));
      // Equal messages alone would not be enough, since both could blame the size of the number.
      EXPECT_EQ(std::string(error.what()).find("out of range"), std::string::npos) << error.what();
    }
  }
}

// The JSON lexer writes the locale's decimal point into the number texts it hands
// over; a kept lexeme must still be the text as written.
TEST(JsonReader, KeptLexemesIgnoreTheLocale) {
  testing::CommaLocale comma;
  // Under a locale with a decimal point the lexemes would match whether or not the reader puts the
  // point back, so the test means nothing unless the comma locale is active. CI fails in that
  // case, and elsewhere the test is skipped.
  if (!comma.active()) {
    if (testing::running_in_ci()) FAIL() << "localedef and the de_DE locale sources are needed";
    GTEST_SKIP() << "no decimal-comma locale can be built here";
  }
  const Document doc = parse_document(R"([12.50, -1.5e3, 0.1E+2])", ParseOptions{.keep_number_lexemes = true});
  EXPECT_EQ(doc.number_lexeme(doc.root()[0]), "12.50");
  EXPECT_EQ(doc.number_lexeme(doc.root()[1]), "-1.5e3");
  EXPECT_EQ(doc.number_lexeme(doc.root()[2]), "0.1E+2");
  EXPECT_EQ(doc.root()[0].get<double>(), 12.5) << "the value itself was always read right";
  EXPECT_EQ(write(doc), "[12.50,-1.5e3,0.1E+2]");
}

}  // namespace
}  // namespace quorvelin::support::json
