// Shell literals to Extended JSON: every constructor form, identifier and error.
#include "providers/database/mongodb/command/literals.h"

#include <gtest/gtest.h>

#include "providers/database/mongodb/command/parser.h"

namespace quorvelin::providers::mongodb {
namespace {

using mongo_literals::shell_value_to_json;

// The argument value of db.c.find(<value>), read by the parser's own walker.
ShellValue value_of(const std::string& text) {
  auto tree = parse_query_tree("db.c.find(" + text + ")");
  // Steps down from the root to the db command, its dotted access and the collection name, then
  // sideways to the find call. From there the call's name is followed by its arguments, whose
  // first child is the value.
  ShellNode method = tree->root().first_child().first_child().first_child().next_sibling();
  // `tree` has to live until this returns, because the nodes refer to it. The ShellValue that
  // comes back holds its own strings.
  return mongo_command::parse_value(method.first_child().next_sibling().first_child());
}

// Failures become text with an "error: " prefix, so a single table can list converted values and
// errors side by side. dump() without arguments writes compact JSON, hence no spaces in the
// expected texts.
std::string json_of(const std::string& text) {
  try {
    return shell_value_to_json(value_of(text)).dump();
  } catch (const ShellError& e) {
    return std::string("error: ") + e.what();
  }
}

// Pins three outcomes: a wrapper object, "unknown constructor" for a wrong name, count or argument
// kind, and the specific messages of the numeric constructors, Timestamp and BinData.
TEST(ShellLiterals, Constructors) {
  struct Case {
    const char* text;
    const char* json;
  };
  // Contents of string arguments are not checked at this stage, so ObjectId('not hex') converts.
  // Some rows exist for the order of checks: Timestamp(-1, 'x') must complain about the first
  // part, and BinData('x', 5) about the call as a whole before its subtype. The subtype is written
  // in hex, so 128 is expected as "80".
  const Case cases[] = {
      {"ObjectId('507f1f77bcf86cd799439011')", R"({"$oid":"507f1f77bcf86cd799439011"})"},
      {"ObjectId('not hex')", R"({"$oid":"not hex"})"},
      {"new ObjectId('ab')", R"({"$oid":"ab"})"},
      {"ObjectId()", "error: unknown constructor: ObjectId()"},
      {"ObjectId(1)", "error: unknown constructor: ObjectId()"},
      {"ObjectId('a', 'b')", "error: unknown constructor: ObjectId()"},
      {"objectid('a')", "error: unknown constructor: objectid()"},
      {"ISODate('2024-01-01T00:00:00Z')", R"({"$date":"2024-01-01T00:00:00Z"})"},
      {"Date('2024')", R"({"$date":"2024"})"},
      {"new Date()", "error: unknown constructor: Date()"},
      {"Date(1700000000000)", "error: unknown constructor: Date()"},
      {"ISODate(5)", "error: unknown constructor: ISODate()"},
      {"UUID('123e4567-e89b-12d3-a456-426614174000')",
       R"({"$uuid":"123e4567-e89b-12d3-a456-426614174000"})"},
      {"UUID()", "error: unknown constructor: UUID()"},
      {"RegExp('a+')", R"({"$regularExpression":{"pattern":"a+","options":""}})"},
      {"RegExp('a+', 'im')", R"({"$regularExpression":{"pattern":"a+","options":"im"}})"},
      {"RegExp('a', 1)", "error: unknown constructor: RegExp()"},
      {"RegExp(1)", "error: unknown constructor: RegExp()"},
      {"RegExp('a', 'b', 'c')", "error: unknown constructor: RegExp()"},
      {"NumberInt(5)", R"({"$numberInt":"5"})"},
      {"NumberInt('7')", R"({"$numberInt":"7"})"},
      {"NumberInt(1.5)", R"({"$numberInt":"1.5"})"},
      {"NumberInt(true)", "error: NumberInt() expects a numeric argument"},
      {"NumberInt()", "error: unknown constructor: NumberInt()"},
      {"NumberInt(1, 2)", "error: unknown constructor: NumberInt()"},
      {"NumberLong(5)", R"({"$numberLong":"5"})"},
      {"NumberLong('5')", R"({"$numberLong":"5"})"},
      {"NumberLong(-9223372036854775808)", R"({"$numberLong":"-9223372036854775808"})"},
      {"NumberLong(5.0)", R"({"$numberLong":"5.0"})"},
      {"NumberLong(null)", "error: NumberLong() expects a numeric argument"},
      {"NumberDecimal('1.10')", R"({"$numberDecimal":"1.10"})"},
      {"NumberDecimal(0.1)", R"({"$numberDecimal":"0.1"})"},
      {"Decimal128(3)", R"({"$numberDecimal":"3"})"},
      {"Decimal128({})", "error: Decimal128() expects a numeric argument"},
      {"Timestamp(1, 2)", R"({"$timestamp":{"t":1,"i":2}})"},
      {"Timestamp(1, -2)", "error: Timestamp() expects unsigned integer parts"},
      {"Timestamp(1.5, 2)", "error: Timestamp() expects unsigned integer parts"},
      {"Timestamp('1', 2)", "error: Timestamp() expects numeric parts"},
      {"Timestamp(1, '2')", "error: Timestamp() expects numeric parts"},
      {"Timestamp(-1, 'x')", "error: Timestamp() expects unsigned integer parts"},
      {"Timestamp(1)", "error: unknown constructor: Timestamp()"},
      {"Timestamp()", "error: unknown constructor: Timestamp()"},
      {"BinData(0, 'AAAA')", R"({"$binary":{"base64":"AAAA","subType":"00"}})"},
      {"BinData(4, 'AAAA')", R"({"$binary":{"base64":"AAAA","subType":"04"}})"},
      {"BinData(128, '')", R"({"$binary":{"base64":"","subType":"80"}})"},
      {"BinData(256, '')", R"({"$binary":{"base64":"","subType":"100"}})"},
      {"BinData(-1, 'AAAA')", "error: BinData() subtype must be an unsigned integer"},
      {"BinData(1.0, 'AAAA')", "error: BinData() subtype must be an unsigned integer"},
      {"BinData('0', 'AAAA')", "error: BinData() subtype must be a number"},
      {"BinData(0, 5)", "error: unknown constructor: BinData()"},
      {"BinData('x', 5)", "error: unknown constructor: BinData()"},
      {"BinData(0)", "error: unknown constructor: BinData()"},
      {"Code('x')", "error: unknown constructor: Code()"},
      // The first failing value ends the conversion, depth first in source order.
      {"[1, Foo(), undefined]", "error: unknown constructor: Foo()"},
      {"{a: [{b: undefined}], c: Foo()}", "error: unsupported identifier: undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // json_of() returns a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(json_of(c.text), c.json);
  }
}

TEST(ShellLiterals, IdentifiersAndPlainValues) {
  struct Case {
    const char* text;
    const char* json;
  };
  // The regex row with a slash goes through two layers of escaping. The C++ literal stands for the
  // shell text /a\/b/, the pattern keeps its backslash, and JSON then doubles it. The rows with a
  // repeated key `a` stay below the size where the index is used, so they cover the in-place
  // lookup.
  const Case cases[] = {
      {"NaN", R"({"$numberDouble":"NaN"})"},
      {"Infinity", R"({"$numberDouble":"Infinity"})"},
      {"MinKey", R"({"$minKey":1})"},
      {"MaxKey", R"({"$maxKey":1})"},
      {"undefined", "error: unsupported identifier: undefined"},
      {"nan", "error: unsupported identifier: nan"},
      {"/ab+c/i", R"({"$regularExpression":{"pattern":"ab+c","options":"i"}})"},
      {"/a\\/b/", R"({"$regularExpression":{"pattern":"a\\/b","options":""}})"},
      {"{a: 1, a: 2}", R"({"a":2})"},
      {"{a: 1, b: 2, a: 3}", R"({"a":3,"b":2})"},
      {"[1, -2, 2.5, 'x', true, null, {}]", R"([1,-2,2.5,"x",true,null,{}])"},
      {"5.0", "5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_of(c.text), c.json);
  }
  // Number kinds survive: unsigned, signed, double.
  auto j = shell_value_to_json(value_of("[1, -1, 1.5]"));
  EXPECT_TRUE(j[0].is_number_unsigned());
  // is_number_integer() is also true for unsigned numbers, so the second test is what proves -1 is
  // stored as signed.
  EXPECT_TRUE(j[1].is_number_integer() && !j[1].is_number_unsigned());
  EXPECT_TRUE(j[2].is_number_float());
}

TEST(ShellLiterals, ManyKeysStayInFirstPosition) {
  // Large objects take the indexed path; the rule is the same.
  std::string text = "{";
  // 40 distinct keys, k0 to k39, each with its own number as value. With the two repeats added
  // below the object has 42 entries, well over the 16 up to which keys are looked up in place.
  for (int i = 0; i < 40; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
  // The repeats come in the opposite order to the first k0 and k3. If a repeated key moved to the
  // end, or were stored a second time, the size or the position checks below would fail.
  text += "k3: 'again', k0: 'first'}";
  auto j = shell_value_to_json(value_of(text));
  // An ASSERT, because keys[39] below would read past the end if fewer keys had come back.
  ASSERT_EQ(j.size(), 40u);
  std::vector<std::string> keys;
  // Iteration follows insertion order, so the index in `keys` is the position in the object.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[3], "k3");
  EXPECT_EQ(keys[39], "k39");
  EXPECT_EQ(j["k0"], "first");
  EXPECT_EQ(j["k3"], "again");
}

TEST(ShellLiterals, ShortestDoubles) {
  // The same value with and without the fraction kept: only the flag decides between "5.0" and
  // "5".
  EXPECT_EQ(mongo_literals::shortest_double(5.0, true), "5.0");
  EXPECT_EQ(mongo_literals::shortest_double(5.0, false), "5");
  EXPECT_EQ(mongo_literals::shortest_double(0.1, true), "0.1");
  EXPECT_EQ(mongo_literals::shortest_double(-1.5, false), "-1.5");
  // The shortest form of 1e21 is scientific. It already contains an 'e', so no ".0" is added even
  // though the value is integral and the flag is set.
  EXPECT_EQ(mongo_literals::shortest_double(1e21, true), "1e+21");
}

}  // namespace
}  // namespace quorvelin::providers::mongodb
