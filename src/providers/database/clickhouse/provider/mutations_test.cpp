/*
 * Pins the exact SQL text that the literal, placeholder and browse functions produce, so a change
 * in spacing, quoting or escaping fails a test. Values take two steps on their way into a
 * statement: container_literals builds a cast expression where the column type and the JSON text
 * call for one, and substitute_placeholders puts it in place of the question mark, or the
 * parameter's plain literal where there is none. The tests share no state and need no server. Most
 * walk a table of cases and print the input on a mismatch, so a new case is usually one more row.
 */
#include "providers/database/clickhouse/provider/mutations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvelin::providers::clickhouse {
namespace {

using domain::JsonValue;
using domain::ParamList;
using domain::ParamValue;

TEST(ClickHousePlaceholders, OnlyBarePlaceholdersCount) {
  struct Case {
    std::string sql;
    ParamList params;
    std::string expected;
  };
  // The backslashed quote in 'a\'?' must not end the string. If it did, the mark after it would
  // count as a placeholder and the empty parameter list would make the call throw. A string that
  // is never closed runs to the end of the text, so its mark stays too.
  const Case cases[] = {
      {"SELECT '?' , `a?b`, x -- ?", {}, "SELECT '?' , `a?b`, x -- ?"},
      {"SELECT 'it''s ?'", {}, "SELECT 'it''s ?'"},
      {"SELECT 'a\\'?' # ?\n, \"?\" /* ? */", {}, "SELECT 'a\\'?' # ?\n, \"?\" /* ? */"},
      {"SELECT c ? 1 : 2", {ParamValue(true)}, "SELECT c 1 1 : 2"},
      {"UPDATE t SET s = ? WHERE id = ?", {ParamValue(std::string("O'Brien")), ParamValue(std::int64_t{7})},
       "UPDATE t SET s = 'O\\'Brien' WHERE id = 7"},
      {"SELECT 'unclosed ?", {}, "SELECT 'unclosed ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(substitute_placeholders(c.sql, c.params), c.expected) << c.sql;
  try {
    substitute_placeholders("SELECT ?", {});
    // Reached only when the call returns normally; FAIL leaves the test at once.
    FAIL();
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::VALID_001));
    EXPECT_EQ(e.message(), "ClickHouse mutation placeholder/param count mismatch: 1 `?` placeholder(s) for 0 param(s)");
  }
  // The count check works in the other direction too: a parameter left over with no placeholder
  // throws instead of being dropped.
  EXPECT_THROW(substitute_placeholders("SELECT 1", {ParamValue(1)}), lib::AppError);
}

// JSON text bound for an Array, Map or Tuple column goes as literals cast accurately
// to the column's type; the engine's own text, other columns and unknown types as before.
TEST(ClickHousePlaceholders, JsonOfContainerColumnsIsCastAccuratelyToTheirType) {
  const ParamList params = {ParamValue(std::string(R"({"k":-0.5})")), ParamValue(std::string(R"([1,"it's"])")),
                            ParamValue(std::string("['a']")),          ParamValue(std::string("[1]")),
                            ParamValue(std::string("[1")),             ParamValue(std::int64_t{7}),
                            ParamValue(std::string("[2]"))};
  // Six types for seven parameters: the list may be shorter, and the last parameter, "[2]", then
  // counts as having no known type.
  const std::vector<std::optional<std::string>> types = {"Map(String, Float64)", "Tuple(Int8, String)",
                                                         "Array(String)",        "String",
                                                         "Array(Int8)",          "UInt32"};
  const auto literals = container_literals(params, types);
  ASSERT_EQ(literals.size(), params.size());
  EXPECT_EQ(literals[0], R"(accurateCast(map('k', '-0.5'), 'Map(String, Float64)'))");
  EXPECT_EQ(literals[1], R"(accurateCast(tuple('1', 'it\'s'), 'Tuple(Int8, String)'))");
  // Each of these fails a different condition: ['a'] is not JSON because of its single quotes,
  // "[1]" is bound for a String column, "[1" is cut off, 7 is not text, and "[2]" has no type
  // entry.
  for (std::size_t i = 2; i < literals.size(); ++i) EXPECT_EQ(literals[i], std::nullopt) << i;
  // The literals list may be shorter than the parameters as well. The second parameter has an
  // empty entry and the third has none, so both get their plain literals: a quoted string with its
  // inner quotes escaped, and 7.
  EXPECT_EQ(substitute_placeholders("ALTER TABLE t UPDATE m = ?, a = ? WHERE id = ?",
                                    {params[0], params[2], params[5]}, {literals[0], std::nullopt}),
            R"(ALTER TABLE t UPDATE m = accurateCast(map('k', '-0.5'), 'Map(String, Float64)'), a = '[\'a\']' WHERE id = 7)");
}

// A map as the list of its pairs (how a read shows one with a key that is not
// UTF-8), like a string marked with its bytes, is written as literals, such a key as
// unhex of its bytes; a real U+FFFD in a plain key is that character.
TEST(ClickHousePlaceholders, MapsOfPairsAndMarkedBytesAreWrittenAsLiterals) {
  struct Case {
    std::string json;
    std::string type;
    std::string literal;
  };
  // For a marked string the literal comes from $bytes, while the U+FFFD in $text is ignored. In
  // the second row the inner "$map" is an ordinary key of the pair list and must not be read as
  // another marker.
  const Case cases[] = {
      {R"({"$map":[[{"$text":"\ufffd","$bytes":"/w=="},"v"],["ok","w"]]})", "Map(String, String)",
       "accurateCast(map(unhex('FF'), 'v', 'ok', 'w'), 'Map(String, String)')"},
      {R"([{"$map":[["$map",1]]}])", "Array(Map(String, UInt8))",
       "accurateCast([map('$map', '1')], 'Array(Map(String, UInt8))')"},
      {R"({"k":{"$text":"\ufffd","$bytes":"gA=="}})", "Map(String, String)",
       "accurateCast(map('k', unhex('80')), 'Map(String, String)')"},
      {"{\"a\xEF\xBF\xBD\":\"x\"}", "Map(String, String)",
       "accurateCast(map('a\xEF\xBF\xBD', 'x'), 'Map(String, String)')"},
  };
  for (const Case& c : cases) {
    const ParamList params = {ParamValue(c.json)};
    const std::vector<std::optional<std::string>> types = {c.type};
    EXPECT_EQ(container_literals(params, types)[0], c.literal) << c.json;
  }
  // A pair list that is not pairs is refused, not written as some other map.
  const ParamList bad = {ParamValue(std::string(R"({"$map":[["k"]]})"))};
  EXPECT_THROW(container_literals(bad, {std::optional<std::string>("Map(String, String)")}), lib::AppError);
}

// A map of any key type, at any depth, is written as literals, its keys as their
// texts for the cast to read (a tuple key as the server's text of it).
TEST(ClickHousePlaceholders, MapsKeyedByOtherTypesAreWrittenAsLiterals) {
  struct Case {
    std::string json;
    std::string type;
    std::string literal;
  };
  // Numbers are quoted with the spelling they have in the JSON, so -0e0 stays '-0e0'. A named
  // tuple arrives as an object, but only its values reach tuple(). The type is itself inside a
  // string literal, which is why its own quotes are escaped. The Enum8 row has a map type's text
  // as a value name, and that must not make the element a map.
  const Case cases[] = {
      {R"({"1":2,"255":0})", "Map(UInt8, UInt8)", "accurateCast(map('1', '2', '255', '0'), 'Map(UInt8, UInt8)')"},
      {R"([{"1":"nan","2":-0e0},{}])", "Array(Map(UInt16, Float64))",
       "accurateCast([map('1', 'nan', '2', '-0e0'), map()], 'Array(Map(UInt16, Float64))')"},
      {R"({"m":{"1":1},"n":"a"})", "Tuple(m Map(UInt8, UInt8), n String)",
       "accurateCast(tuple(map('1', '1'), 'a'), 'Tuple(m Map(UInt8, UInt8), n String)')"},
      {R"({"k":{"2024-02-29":1}})", "Map(String, Map(Date, UInt8))",
       "accurateCast(map('k', map('2024-02-29', '1')), 'Map(String, Map(Date, UInt8))')"},
      {R"x({"(1,'a')":"x"})x", "Map(Tuple(UInt8, String), String)",
       R"(accurateCast(map('(1,\'a\')', 'x'), 'Map(Tuple(UInt8, String), String)'))"},
      {R"({"a":1})", "Map(LowCardinality(String), UInt8)",
       R"(accurateCast(map('a', '1'), 'Map(LowCardinality(String), UInt8)'))"},
      {R"({"a":{"b":1}})", "Map(String, Map(String, UInt8))",
       R"(accurateCast(map('a', map('b', '1')), 'Map(String, Map(String, UInt8))'))"},
      {R"(["x"])", "Array(Enum8('Map(UInt8, UInt8)' = 1))",
       R"(accurateCast(['x'], 'Array(Enum8(\'Map(UInt8, UInt8)\' = 1))'))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const ParamList params = {ParamValue(c.json)};
    EXPECT_EQ(container_literals(params, {c.type})[0], c.literal) << c.json;
  }
}

// A Variant's or Dynamic's cell marked with its active type goes back as that type:
// a Variant's through the Variant of that type alone (a String cast straight to the
// column would be parsed, 'inf' turning into the float); other JSON as its text.
TEST(ClickHousePlaceholders, CellsMarkedWithTheirActiveTypeAreCastToIt) {
  struct Case {
    std::string json;
    std::string type;
    std::optional<std::string> literal;
  };
  // An array held as text in $value is split into element literals when it is valid JSON, as with
  // "nan" in quotes. A bare nan is not JSON, so that text is cast whole. A further member beside
  // $type and $value means the object is plain data, and no literal is built.
  const Case cases[] = {
      {R"({"$type":"String","$value":"inf"})", "Variant(Float64, String)",
       "CAST(CAST(CAST('inf', 'String'), 'Variant(String)'), 'Variant(Float64, String)')"},
      {R"({"$type":"Float64","$value":"1.5"})", "Dynamic", "CAST(CAST('1.5', 'Float64'), 'Dynamic')"},
      {R"x({"$type":"Array(Float32)","$value":"[\"nan\",-0e0,1.5]"})x", "Dynamic",
       "CAST(CAST(['nan', '-0e0', '1.5'], 'Array(Float32)'), 'Dynamic')"},
      {R"x({"$type":"Array(Float64)","$value":"[nan,-0,1.5]"})x", "Dynamic",
       "CAST(CAST('[nan,-0,1.5]', 'Array(Float64)'), 'Dynamic')"},
      {R"({"$type":"String","$value":{"$text":"\ufffd","$bytes":"/w=="}})", "Dynamic",
       "CAST(CAST(unhex('FF'), 'String'), 'Dynamic')"},
      {R"({"$type":"String","$value":"x","more":1})", "Dynamic", std::nullopt},
      {R"({"a":1})", "Dynamic", std::nullopt},
  };
  for (const Case& c : cases) {
    const ParamList params = {ParamValue(c.json)};
    EXPECT_EQ(container_literals(params, {c.type})[0], c.literal) << c.json;
  }
  // With exactly the two marker members but a $type that is not a string, the value is refused,
  // not passed on as ordinary JSON.
  const ParamList bad = {ParamValue(std::string(R"({"$type":7,"$value":"x"})"))};
  EXPECT_THROW(container_literals(bad, {std::optional<std::string>("Dynamic")}), lib::AppError);
}

TEST(ClickHousePlaceholders, Literals) {
  domain::UuidValue uuid;
  // Multiples of 17 give the bytes 0x00, 0x11 up to 0xff (15 * 17 = 255), so each byte shows a
  // repeated digit and a swapped position is easy to spot.
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 17);
  struct Case {
    ParamValue value;
    std::string literal;
  };
  // Doubles are written without an exponent, decimals lose surrounding blanks but keep trailing
  // zeros, and 500000000 nanoseconds become .500.
  const Case cases[] = {
      {ParamValue(), "NULL"},
      {ParamValue(true), "1"},
      {ParamValue(std::int32_t{-5}), "-5"},
      {ParamValue(1e20), "100000000000000000000"},
      {ParamValue(0.1), "0.1"},
      {ParamValue(1.5e-7), "0.00000015"},
      {ParamValue(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {ParamValue(-std::numeric_limits<double>::infinity()), "-inf"},
      {ParamValue(domain::DecimalValue{" -12.50 "}), "-12.50"},
      {ParamValue(std::vector<std::uint8_t>{0x00, 0xff}), "unhex('00ff')"},
      // Text that is not UTF-8, or holds a NUL, goes as its bytes.
      {ParamValue(std::string("a\xFF" "b")), "unhex('61ff62')"},
      {ParamValue(std::string("a\0b", 3)), "unhex('610062')"},
      {ParamValue(std::string("caf\xC3\xA9")), "'caf\xC3\xA9'"},
      {ParamValue(domain::CalendarDate{2024, 5, 1}), "'2024-05-01'"},
      {ParamValue(domain::TimeOfDay{10, 20, 30, 500000000}), "'10:20:30.500'"},
      {ParamValue(uuid), "'00112233-4455-6677-8899-aabbccddeeff'"},
      {ParamValue(domain::ParamArray{ParamValue(1), ParamValue(2)}), "[1, 2]"},
      {ParamValue(domain::ParamArray{}), "[]"},
      {ParamValue(domain::JsonParam{nlohmann::json{{"a", "b'c"}}}), "'{\"a\":\"b\\'c\"}'"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_literal(c.value), c.literal);
  // Decimal text is placed in the SQL unquoted, so anything but a plain number must be refused:
  // two points, an exponent, empty text and a lone sign.
  for (std::string bad : {"1.2.3", "1e5", "", "+"}) {
    try {
      render_literal(ParamValue(domain::DecimalValue{bad}));
      // ADD_FAILURE records the miss and lets the remaining inputs run.
      ADD_FAILURE() << bad;
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(lib::ErrorCode::RES_002)) << bad;
      EXPECT_EQ(e.message(), "ClickHouse does not support param kind Decimal");
    }
  }
}

TEST(ClickHouseBrowse, ConditionsHonourTheOperator) {
  std::map<std::string, std::string> types{{"id", "UInt64"}, {"nid", "Nullable(UInt64)"}, {"s", "String"}};
  std::optional<std::map<std::string, std::string>> t = types;
  // Builds the filter object; a discarded value leaves the "value" key out altogether, which
  // differs from a key holding null.
  auto cond = [&t](const std::string& column, const std::string& op, JsonValue value) {
    JsonValue f{{"column", column}, {"operator", op}};
    if (!value.is_discarded()) f["value"] = std::move(value);
    return browse_condition(f, t);
  };
  const JsonValue none = JsonValue(JsonValue::value_t::discarded);
  EXPECT_EQ(cond("s", "=", "ok"), "`s` = 'ok'");
  EXPECT_EQ(cond("id", "=", "42"), "`id` = 42");
  // Only the plain UInt64 column gets a bare number; under Nullable the same text stays quoted.
  EXPECT_EQ(cond("nid", "=", "42"), "`nid` = '42'");
  EXPECT_EQ(cond("s", "!=", "ok"), "`s` != 'ok'");
  EXPECT_EQ(cond("s", "LIKE", "a%"), "`s` LIKE 'a%'");
  EXPECT_EQ(cond("s", "NOT LIKE", "a'%"), "`s` NOT LIKE 'a\\'%'");
  EXPECT_EQ(cond("id", ">=", 5), "`id` >= 5");
  // Text given to IN is split at the commas, and each part is written for the column's type.
  EXPECT_EQ(cond("id", "IN", "1, 2"), "`id` IN (1, 2)");
  EXPECT_EQ(cond("s", "NOT IN", JsonValue::array({"a", "b"})), "`s` NOT IN ('a', 'b')");
  EXPECT_EQ(cond("s", "IS NULL", none), "`s` IS NULL");
  EXPECT_EQ(cond("s", "IS NOT NULL", none), "`s` IS NOT NULL");
  // Null and a missing value both yield no condition, so a half-filled filter does not narrow the
  // browse. An operator that is not recognised does the same and never reaches the SQL.
  EXPECT_EQ(cond("s", "=", nullptr), std::nullopt);
  EXPECT_EQ(cond("s", "=", none), std::nullopt);
  EXPECT_EQ(cond("s", "; DROP", "x"), std::nullopt);
  // This column has no entry in the type map. Its backtick is escaped inside the quoted name, and
  // the object is compared as its JSON text.
  EXPECT_EQ(cond("we`ird", "=", JsonValue{{"k", 1}}), "`we\\`ird` = '{\"k\":1}'");
  EXPECT_EQ(cond("id", "=", "inf"), "`id` = inf");
  // Text for a numeric column goes in bare only if it reads as a number; this does not, so it
  // stays one quoted string.
  EXPECT_EQ(cond("id", "=", "1; DROP TABLE t"), "`id` = '1; DROP TABLE t'");
}

}  // namespace
}  // namespace quorvelin::providers::clickhouse
