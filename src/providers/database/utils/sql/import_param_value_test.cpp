/*
 * Checks how a value read from an import file becomes a parameter for its column's declared type,
 * and how ClickHouse composite and marked cells become SQL expression text. Tables of rows hold an
 * input, a type and the expected outcome; a loop runs the conversion on them and compares.
 * Expected refusals are checked through the lib::AppError they throw, by its code and its message.
 * The tests share no mutable state, so they can run alone or in any order, and SCOPED_TRACE puts
 * the row's input into a failure's output.
 */
#include "providers/database/utils/sql/import_param_value.h"

#include <cmath>
#include <limits>
#include <variant>

#include <gtest/gtest.h>

namespace quorvelin::providers::sql_helpers {
namespace {

using domain::DecimalValue;
using domain::JsonParam;
using domain::JsonValue;
using domain::ParamArray;
using domain::ParamValue;

struct Converts {
  // Goes through JsonValue::parse, so quotes inside the raw literal matter: R"(" -7 ")" is a JSON
  // string whose spaces the conversion has to trim, while "-5" is a JSON number.
  const char* json;
  // nullopt means that no type was declared: the number 7 is then expected as the text 7.
  std::optional<std::string_view> type;
  // An absent result differs from a null inside an array: "[1, null, 3]" as integer[] yields a
  // present array whose middle element is an empty ParamValue.
  std::optional<ParamValue> want;  // nullopt: SQL NULL
};

// Type names are matched loosely, which the rows exercise with upper case, arguments as in
// numeric(10,2), a wrapper as in Nullable(UInt64) and stray spaces as in "text []  ". The expected
// C++ type matters as much as the value: 3 into a float column must come back as the double 3.0,
// and true into an integer-like column as the integer 1.
TEST(ImportParamValue, ConvertsByDeclaredType) {
  // 18446744073709551615 is above INT64_MAX (9223372036854775807), so an unsigned 64-bit column
  // gets it as a DecimalValue with its digits, whereas "7" for UInt256 fits and stays an int64.
  // Decimal text is trimmed but not rewritten: " 1e3 " becomes "1e3", not 1000, while "1.5e3" for
  // double precision becomes 1500.0. Text too small for a double, 1e-400, is expected as 0.0 and
  // not as a refusal. Text kept for types such as interval retains its outer spaces.
  Converts cases[] = {
      {R"("Yes")", "boolean", ParamValue(true)},
      {R"(" t ")", "bool", ParamValue(true)},
      {R"("0")", "BOOLEAN", ParamValue(false)},
      {R"("+42")", "integer", ParamValue(std::int64_t{42})},
      {R"(" -7 ")", "bigint", ParamValue(std::int64_t{-7})},
      {R"("9223372036854775807")", "int8", ParamValue(std::int64_t{INT64_MAX})},
      {"9223372036854775807", "integer", ParamValue(std::int64_t{INT64_MAX})},
      {"-5", "smallint", ParamValue(std::int64_t{-5})},
      // Past int64 only where the column's range goes there; the engine checks the rest.
      {"18446744073709551615", "bigint(20) unsigned", ParamValue(DecimalValue{"18446744073709551615"})},
      {R"(" +18446744073709551615 ")", "BIGINT UNSIGNED", ParamValue(DecimalValue{"18446744073709551615"})},
      {R"("18446744073709551615")", "Nullable(UInt64)", ParamValue(DecimalValue{"18446744073709551615"})},
      {R"("-170141183460469231731687303715884105728")", "Int128",
       ParamValue(DecimalValue{"-170141183460469231731687303715884105728"})},
      {R"("7")", "UInt256", ParamValue(std::int64_t{7})},
      {R"("1.5e3")", "double precision", ParamValue(1500.0)},
      {R"(".5")", "real", ParamValue(0.5)},
      {R"("1e-400")", "float8", ParamValue(0.0)},
      {"3", "float", ParamValue(3.0)},
      {R"("12.345")", "numeric(10,2)", ParamValue(DecimalValue{"12.345"})},
      {R"(" 1e3 ")", "decimal", ParamValue(DecimalValue{"1e3"})},
      {"12.5", "numeric", ParamValue(DecimalValue{"12.5"})},
      {"true", "numeric", ParamValue(std::int64_t{1})},
      {"false", "integer", ParamValue(std::int64_t{0})},
      {"true", "boolean", ParamValue(true)},
      {"true", "text", ParamValue(std::string("true"))},
      {"12.5", "text", ParamValue(std::string("12.5"))},
      {"7", std::nullopt, ParamValue(std::string("7"))},
      {R"(" 1 day ")", "interval", ParamValue(std::string(" 1 day "))},
      // Types whose names hold "int" without being integers take their text.
      {R"x("(1.5,-2)")x", "point", ParamValue(std::string("(1.5,-2)"))},
      {R"x("[1,5)")x", "int4range", ParamValue(std::string("[1,5)"))},
      {R"x("{[1,3), [7,9)}")x", "int8multirange", ParamValue(std::string("{[1,3), [7,9)}"))},
      {R"("2024-01-02")", "timestamp", ParamValue(std::string("2024-01-02"))},
      {R"("\\x00ff")", "bytea", ParamValue(std::string("\\x00ff"))},
      {R"(" keep ")", std::nullopt, ParamValue(std::string(" keep "))},
      {"null", "integer", std::nullopt},
      {"null", std::nullopt, std::nullopt},
      // A file's null is a missing value in a document column as in any other,
      // so a table's NULL comes back as NULL, not as the JSON document null.
      {"null", "jsonb", std::nullopt},
      {R"("text")", "json", ParamValue(JsonParam{"text"})},
      {R"({"a": [1]})", "JSON", ParamValue(JsonParam{nlohmann::json::parse(R"({"a": [1]})")})},
      {"[1, 2]", "jsonb", ParamValue(JsonParam{nlohmann::json::parse("[1, 2]")})},
      {"[1, null, 3]", "integer[]", ParamValue(ParamArray{std::int64_t{1}, ParamValue{}, std::int64_t{3}})},
      {R"(["a", "b"])", "text []  ", ParamValue(ParamArray{std::string("a"), std::string("b")})},
      {R"([{"x": 1}, [2]])", "jsonb[]", ParamValue(ParamArray{JsonParam{nlohmann::json::parse(R"({"x": 1})")},
                                                            JsonParam{nlohmann::json::parse("[2]")}})},
      {"[]", "integer[]", ParamValue(ParamArray{})},
      // A column declared without a type keeps a number a number; a typed text column takes its text.
      {"42", "", ParamValue(std::int64_t{42})},
      {"2.5", "", ParamValue(2.5)},
      {"42", "text", ParamValue(std::string("42"))},
      // Binary as the JSON exports mark it; in a document column it stays a document.
      {R"({"$base64": "AP8A"})", "blob", ParamValue(std::vector<std::uint8_t>{0x00, 0xff, 0x00})},
      {R"({"$base64": ""})", std::nullopt, ParamValue(std::vector<std::uint8_t>{})},
      {R"({"$base64": "AP8A"})", "jsonb", ParamValue(JsonParam{nlohmann::json::parse(R"({"$base64": "AP8A"})")})},
      // A document the JSON exports mark goes in as the text it wraps; elsewhere
      // the shape is an ordinary object.
      {R"({"$json": "null"})", "jsonb", ParamValue(std::string("null"))},
      {R"({"$json": 1})", "jsonb", ParamValue(JsonParam{nlohmann::json::parse(R"({"$json": 1})")})},
      {R"({"$json": "null", "k": 1})", "json",
       ParamValue(JsonParam{nlohmann::json::parse(R"({"$json": "null", "k": 1})")})},
      // An array column's text is the engine's own array literal, not an element.
      {R"("{\"1\",\"2\"}")", "integer[]", ParamValue(std::string(R"({"1","2"})"))},
  };
  for (const auto& c : cases) {
    // An undeclared type is printed as (none), so that it can be told from a declared one in a
    // failure.
    SCOPED_TRACE(std::string(c.json) + " as " + std::string(c.type.value_or("(none)")));
    // Both sides are optionals: a row expecting SQL NULL passes only if the conversion returns
    // nullopt, and a row expecting a value fails if it does.
    EXPECT_EQ(import_param_value(JsonValue::parse(c.json), c.type), c.want);
  }
}

// Our exports write an infinity as 1e999 (SQLite) or Infinity (PostgreSQL), NaN
// as NaN: they go to engines that store them, and are refused by name where the
// engine has none.
TEST(ImportParamValue, InfinitiesAndNanWhereTheEngineStoresThem) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* json;
    std::string_view type;
    // Copied into the column type before the conversion. It turns infinities and NaN into refusals
    // but leaves large finite numbers alone: "1e300" still converts with it set.
    bool finite_only;
    // The alternative held here also selects the check in the loop: a double is compared as a
    // number, a DecimalValue as a whole parameter, and a string as the exact error message.
    std::variant<double, DecimalValue, std::string> want;  // a string: the refusal
  };
  // Common tail of the refusal messages; a row puts the offending value in front, as in: cannot
  // convert "NaN" to a finite number and so on. It is a std::string so that a plain literal can be
  // joined to it with +.
  const std::string refused = " to a finite number (this engine stores no infinity or NaN)";
  // Decimal columns expect the special values as text, not as doubles: the number -1e999 has
  // already overflowed when it arrives, so it becomes the decimal "-Infinity". Real and double
  // columns expect the floating-point infinity or NaN itself.
  Case cases[] = {
      {R"("1e999")", "real", false, inf},
      {R"("-1e999")", "REAL", false, -inf},
      {R"("Infinity")", "double precision", false, inf},
      {R"(" -Infinity ")", "float8", false, -inf},
      {R"("inf")", "double", false, inf},
      {R"("NaN")", "real", false, std::nan("")},
      {"1e999", "real", false, inf},
      {R"("NaN")", "numeric", false, DecimalValue{"NaN"}},
      {R"("-Infinity")", "decimal", false, DecimalValue{"-Infinity"}},
      {"-1e999", "numeric", false, DecimalValue{"-Infinity"}},
      {R"("1e999")", "double", true, R"(cannot convert "1e999")" + refused},
      {R"("NaN")", "float", true, R"(cannot convert "NaN")" + refused},
      {"-1e999", "double", true, "cannot convert -1e999" + refused},
      {R"("Infinity")", "decimal(10,2)", true, R"(cannot convert "Infinity")" + refused},
      {R"("1e300")", "double", true, 1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " as " + std::string(c.type) + (c.finite_only ? " (finite only)" : ""));
    ImportColumnType type{std::optional<std::string_view>(c.type)};
    // Has to be set before the call, since the flag travels to the conversion inside the type.
    type.finite_only = c.finite_only;
    // The JSON reader hands a file's 1e999 over as the double it overflows to.
    const std::string_view json = c.json;
    // The comparison is with the row's source text, so the quoted "1e999" does not match and is
    // parsed as a JSON string. The table thus covers an infinity spelled as text as well as one
    // that is already a double.
    auto value = json == "1e999" ? JsonValue(inf) : json == "-1e999" ? JsonValue(-inf) : JsonValue::parse(json);
    if (const auto* message = std::get_if<std::string>(&c.want)) {
      try {
        auto got = import_param_value(value, type);
        // Reached only when nothing was thrown; without it a value that converts by mistake would
        // let the row pass.
        ADD_FAILURE() << "converted";
      } catch (const lib::AppError& e) {
        EXPECT_TRUE(e.is(lib::ErrorCode::IMPORT_001)) << e.code();
        // The whole message is compared, so the value must be quoted exactly as the row gives it:
        // text in quotation marks, the number -1e999 bare.
        EXPECT_EQ(e.message(), *message);
      }
      // A refused row has no result to inspect, so the value checks below are skipped.
      continue;
    }
    const auto got = import_param_value(value, type);
    // ASSERT leaves the test function at once, because the lines below dereference the optional;
    // rows after a failing one are then not run.
    ASSERT_TRUE(got.has_value());
    if (const auto* decimal = std::get_if<DecimalValue>(&c.want)) {
      EXPECT_EQ(*got, ParamValue(*decimal));
      continue;
    }
    // Looks at the held alternative directly instead of comparing parameters, because NaN needs a
    // check of its own.
    const auto* number = std::get_if<double>(&got->value);
    ASSERT_NE(number, nullptr);
    const double want = std::get<double>(c.want);
    // NaN compares unequal even to itself, so EXPECT_EQ would fail on a correct result. For the
    // infinities == is enough and also tells inf from -inf.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(*number)) << *number;
    } else {
      EXPECT_EQ(*number, want);
    }
  }
}

// The accepted spellings differ in case, outer spaces, hyphens, braces and the urn:uuid: prefix,
// yet must all give the same sixteen bytes.
TEST(ImportParamValue, ConvertsUuidForms) {
  domain::UuidValue want;
  // The bytes follow the order of the hex digits in the text, with no swapping within groups: the
  // leading 67e55044 gives 0x67, 0xe5, 0x50, 0x44.
  const std::uint8_t bytes[] = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  std::copy(std::begin(bytes), std::end(bytes), want.bytes.begin());
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", " 67E55044-10B1-426F-9247-BB680E5FE0C8 ",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(text);
    // JsonValue(text) wraps the text as a JSON string without parsing it, which is why these
    // literals need no inner quotes.
    EXPECT_EQ(import_param_value(JsonValue(text), "uuid"), ParamValue(want));
  }
}

struct Fails {
  const char* json;
  std::string_view type;
  // The rows use two codes: IMPORT_001 for a value that cannot be read as the column's type, and
  // RES_003 for array and object shapes the import does not support.
  lib::ErrorCode code;
  // The complete expected message, unlike the fragment used for the ClickHouse refusals.
  std::string_view message;
};

TEST(ImportParamValue, RefusesValuesThatDoNotFit) {
  using lib::ErrorCode;
  // Text and numbers are refused in different words: "9223372036854775808", one above INT64_MAX,
  // gives "cannot convert ... to integer" when quoted and "cannot import ... into an integer
  // column" when bare. Integer columns take no fraction or exponent, so 4.0 fails although it is
  // whole, and 1e19 fails for UInt64 although it lies below 18446744073709551615. For an array
  // column a bad element is reported on its own: [1, "x"] names "x", not the array.
  Fails cases[] = {
      {R"("y")", "boolean", ErrorCode::IMPORT_001, R"(cannot convert "y" to boolean)"},
      {R"("4.0")", "integer", ErrorCode::IMPORT_001, R"(cannot convert "4.0" to integer)"},
      {R"("")", "integer", ErrorCode::IMPORT_001, R"(cannot convert "" to integer)"},
      {R"("+")", "integer", ErrorCode::IMPORT_001, R"(cannot convert "+" to integer)"},
      {R"("+-1")", "integer", ErrorCode::IMPORT_001, R"(cannot convert "+-1" to integer)"},
      {R"("9223372036854775808")", "integer", ErrorCode::IMPORT_001,
       R"(cannot convert "9223372036854775808" to integer)"},
      {"4.0", "integer", ErrorCode::IMPORT_001, "cannot import 4.0 into an integer column"},
      {R"("1.5")", "bigint unsigned", ErrorCode::IMPORT_001, R"(cannot convert "1.5" to integer)"},
      {R"("1e19")", "UInt64", ErrorCode::IMPORT_001, R"(cannot convert "1e19" to integer)"},
      {"1e19", "UInt64", ErrorCode::IMPORT_001, "cannot import 1e+19 into an integer column"},
      {"9223372036854775808", "integer", ErrorCode::IMPORT_001,
       "cannot import 9223372036854775808 into an integer column"},
      {R"("0x10")", "real", ErrorCode::IMPORT_001, R"(cannot convert "0x10" to a number)"},
      {R"("infinite")", "double", ErrorCode::IMPORT_001, R"(cannot convert "infinite" to a number)"},
      {R"("abc")", "numeric(10,2)", ErrorCode::IMPORT_001, R"(cannot convert "abc" to a number)"},
      {R"("say \"hi\"\n")", "uuid", ErrorCode::IMPORT_001, R"(cannot convert "say \"hi\"\n" to uuid)"},
      {R"("67e55044-10b1-426f-9247-bb680e5fe0c")", "uuid", ErrorCode::IMPORT_001,
       R"(cannot convert "67e55044-10b1-426f-9247-bb680e5fe0c" to uuid)"},
      {"[[1]]", "integer[]", ErrorCode::RES_003, "multidimensional/nested arrays are not supported (element 0)"},
      {R"([1, "x"])", "int[]", ErrorCode::IMPORT_001, R"(cannot convert "x" to integer)"},
      {"[1]", "text", ErrorCode::RES_003,
       "cannot import a JSON array into a non-JSON column (native array/composite import is not supported yet)"},
      {R"({"a": 1})", "integer[]", ErrorCode::RES_003,
       "cannot import a JSON object into a non-JSON column (native array/composite import is not supported yet)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " as " + std::string(c.type));
    try {
      // The parse stands inside the try block, but only lib::AppError is caught; another exception
      // leaves the function and GoogleTest reports it as a failure.
      auto got = import_param_value(JsonValue::parse(c.json), c.type);
      ADD_FAILURE() << "converted";
    } catch (const lib::AppError& e) {
      // On a mismatch the actual code is printed, since is() yields just true or false.
      EXPECT_TRUE(e.is(c.code)) << e.code();
      EXPECT_EQ(e.message(), c.message);
    }
  }
}


// ClickHouse composite cells as our exports write them (JSON; 64-bit integers
// quoted, named tuples as objects) become an expression of escaped literals for the
// statement's cast to the column type.
TEST(ClickHouseCellText, BuildsAnExpressionFromTheType) {
  struct Case {
    // Handed over as text, not as a parsed value, because digits must survive: 1.50 is expected as
    // '1.50', and the decimal with thirty digits before its point keeps them, which a double could
    // not do.
    const char* json;
    const char* type;
    const char* want;
  };
  // Scalars become quoted literals, so a quote inside the text is escaped to keep it within its
  // literal. Bool keeps true and false, while true for UInt8 becomes '1'. A non-null element of a
  // Nullable type is wrapped in accurateCast, next to a bare NULL. Named tuples follow the type's
  // order: {"b": ..., "a": 1} puts a first. Maps follow the cell's order: k stays before a. The
  // "$map" and "$text" marks count only in their exact shape; {"$text": "x"} without "$bytes" is
  // an ordinary object and, for a String, becomes its own JSON text.
  const Case cases[] = {
      {"[1, -2]", "Array(Int32)", "['1', '-2']"},
      {R"(["a", "it's", "back\\slash", "nul\u0000"])", "Array(String)", R"(['a', 'it\'s', 'back\\slash', 'nul\0'])"},
      {R"(["18446744073709551615"])", "Array(UInt64)", "['18446744073709551615']"},
      {"[1.50, 123456789012345678901234567890.25]", "Array(Decimal(38, 2))", "['1.50', '123456789012345678901234567890.25']"},
      {R"(["nan", "-inf", 0.5])", "Array(Float64)", "['nan', '-inf', '0.5']"},
      {R"(["1'); DROP TABLE t; --"])", "Array(Int32)", R"(['1\'); DROP TABLE t; --'])"},
      {"[[1], []]", "Array(Array(Int8))", "[['1'], []]"},
      {"[true, false]", "Array(Bool)", "[true, false]"},
      {"[true]", "Array(UInt8)", "['1']"},
      {R"([null, "q"])", "Array(Nullable(String))", "[NULL, accurateCast('q', 'String')]"},
      {R"(["a"])", "Array(LowCardinality(String))", "['a']"},
      {R"(["b,c"])", "Array(Enum8('a' = 1, 'b,c' = 2))", "['b,c']"},
      {R"({"k": 1, "a": "2"})", "Map(String, UInt64)", "map('k', '1', 'a', '2')"},
      {R"({"1": "x"})", "Map(UInt8, String)", "map('1', 'x')"},
      {"{}", "Map(String, String)", "map()"},
      {R"({"k": [1, 2]})", "Map(LowCardinality(String), Array(UInt8))", "map('k', ['1', '2'])"},
      {R"([1, "x"])", "Tuple(Int32, String)", "tuple('1', 'x')"},
      {R"({"b": [null, "q"], "a": 1})", "Tuple(a Int32, b Array(Nullable(String)))",
       "tuple('1', [NULL, accurateCast('q', 'String')])"},
      {R"({"x y": 1})", "Tuple(`x y` Int32)", "tuple('1')"},
      {R"([{"x": 1, "y": {"z": 2}}])", "Nested(x Int32, y String)", R"x([tuple('1', '{"z":2}')])x"},
      {R"(["2024-01-02 03:04:05.123"])", "Array(DateTime64(3, 'UTC'))", "['2024-01-02 03:04:05.123']"},
      // A string marked with its bytes (a ClickHouse read of one that is not UTF-8).
      {R"([{"$text": "\ufffd", "$bytes": "/wD+"}, "ok"])", "Array(String)", "[unhex('FF00FE'), 'ok']"},
      {R"({"k": {"$bytes": "gA==", "$text": "\ufffd"}})", "Map(String, Nullable(String))",
       "map('k', accurateCast(unhex('80'), 'String'))"},
      {R"([{"$text": "x"}])", "Tuple(String)", R"(tuple('{"$text":"x"}'))"},
      // A map as its pairs, in their order: keys marked with their bytes, repeated keys kept.
      {R"({"$map": [[{"$text": "\ufffd", "$bytes": "/w=="}, "v"], ["a", "1"], ["a", "2"]]})", "Map(String, String)",
       "map(unhex('FF'), 'v', 'a', '1', 'a', '2')"},
      {R"({"$map": []})", "Map(String, UInt8)", "map()"},
      {R"([{"$map": [["$map", [["a"]]]]}])", "Array(Map(String, Array(Array(String))))", "[map('$map', [['a']])]"},
      {R"({"$map": [1], "k": 2})", "Map(String, String)", "map('$map', '[1]', 'k', '2')"},
      // A key of an array, map or tuple type is the server's text of it, for the cast to read.
      {R"x({"(1,'a')": "x"})x", "Map(Tuple(UInt8, String), String)", R"(map('(1,\'a\')', 'x'))"},
      {R"({"$map": [["[1,2]", 1], ["[1,2]", 2]]})", "Map(Array(UInt8), UInt8)", "map('[1,2]', '1', '[1,2]', '2')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " as " + c.type);
    // Guards the pairing of the two functions: a type the expression builder handles must also be
    // recognised as composite, or its cells would not be sent there.
    EXPECT_TRUE(is_clickhouse_composite(c.type));
    EXPECT_EQ(clickhouse_cell_expression(c.json, c.type), c.want);
  }
  // Through the cell conversion: a CSV cell's text and a JSON file's value alike.
  const auto type = clickhouse_column_type("Map(String, Array(Int32))");
  EXPECT_TRUE(type.clickhouse_composite);
  // The type text contains Int32, but that is the element type; the column itself must not be
  // taken for an integer one.
  EXPECT_FALSE(type.integer);
  // The first value is a JSON string that holds the cell's text, the second a parsed object; both
  // must end as the same expression, returned as a plain string parameter.
  EXPECT_EQ(import_param_value(JsonValue(R"({"a": [1]})"), type), ParamValue(std::string("map('a', ['1'])")));
  EXPECT_EQ(import_param_value(JsonValue::parse(R"({"a": [1]})"), type), ParamValue(std::string("map('a', ['1'])")));
  // A missing cell stays a missing value, not an expression for an empty map.
  EXPECT_EQ(import_param_value(JsonValue(), type), std::nullopt);
  // A wrapper around a scalar does not make a composite, and neither does the bare word Array
  // without an element type. Nullable around a Tuple does count, as the last check shows, so the
  // decision looks through the wrapper.
  for (const char* scalar : {"String", "Nullable(Int32)", "LowCardinality(String)", "FixedString(3)", "Array"}) {
    EXPECT_FALSE(is_clickhouse_composite(scalar)) << scalar;
  }
  EXPECT_TRUE(is_clickhouse_composite("Nullable(Tuple(Int8))"));
}

// A Variant's or Dynamic's cell marked with its active type, as our CSV (its JSON
// text) and JSON (an object) exports write it, is cast to that type; anything else
// is no mark, and other columns take no marks.
TEST(ClickHouseCellText, MarkedAlternativesAreCastToTheirType) {
  // Only the outermost type decides: a Variant inside an Array, or a Dynamic inside a Map, does
  // not make the column one of alternatives. Parameters after Dynamic make no difference.
  EXPECT_TRUE(is_clickhouse_alternatives("Variant(Float64, String)"));
  EXPECT_TRUE(is_clickhouse_alternatives("Dynamic"));
  EXPECT_TRUE(is_clickhouse_alternatives("Dynamic(max_types=8)"));
  EXPECT_FALSE(is_clickhouse_alternatives("Array(Variant(Float64, String))"));
  EXPECT_FALSE(is_clickhouse_alternatives("String"));
  EXPECT_TRUE(clickhouse_column_type("Variant(Float64, String)").clickhouse_alternatives);
  EXPECT_FALSE(clickhouse_column_type("Map(String, Dynamic)").clickhouse_alternatives);

  const std::string text = R"({"$type":"String","$value":"inf"})";
  // The same mark as a JSON string, as a parsed object, and as cell text with whitespace around
  // it; the three must be recognised alike.
  const JsonValue forms[] = {JsonValue(text), JsonValue::parse(text), json_text_cell(" " + text + "\n")};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.dump());
    const auto mark = active_type_mark(form);
    // Stops the test before *mark is dereferenced below.
    ASSERT_TRUE(mark.has_value());
    // The innermost cast fixes the value as a String and the middle one puts it into a Variant
    // with that single alternative, before the cast to the column's type. So the text inf stays a
    // String although the column also offers Float64. Dynamic needs no middle step and is expected
    // with two casts.
    EXPECT_EQ(clickhouse_marked_expression(*mark, "Variant(Float64, String)"),
              "CAST(CAST(CAST('inf', 'String'), 'Variant(String)'), 'Variant(Float64, String)')");
    EXPECT_EQ(clickhouse_marked_expression(*mark, "Dynamic"), "CAST(CAST('inf', 'String'), 'Dynamic')");
  }
  // A mark needs exactly the two members: one missing, one extra or one with another name
  // disqualifies it, and so do an array, broken JSON and plain text. These are ordinary cells, so
  // the answer is nullopt and not an exception.
  for (const char* other : {R"({"$type":"String"})", R"({"$type":"String","$value":"x","more":1})", R"({"$value":1,"x":2})",
                            R"(["$type","$value"])", "{\"$type\"", "inf"}) {
    EXPECT_EQ(active_type_mark(JsonValue(other)), std::nullopt) << other;
  }
  // The mark is parsed directly here, bypassing active_type_mark, so the exception has to come
  // from building the expression.
  EXPECT_THROW(clickhouse_marked_expression(JsonValue::parse(R"({"$type":"","$value":"x"})"), "Dynamic"), lib::AppError);
}

TEST(ClickHouseCellText, RefusesWhatDoesNotFitTheType) {
  struct Case {
    const char* json;
    const char* type;
    // Searched for within the message, so the wording around it may change without breaking the
    // row.
    const char* message;  // a part of it
  };
  // Object members and tuple elements must match both ways: for Tuple(a Int32, b String), {"a": 1}
  // lacks b, and an additional c is refused as well. Unnamed elements are reported by position
  // counted from 1. The pairs of a "$map" must have exactly two entries, so both "k" and ["k",
  // "v", "w"] fail.
  const Case cases[] = {
      {"[1, 2", "Array(Int32)", "a Array(Int32) value must be JSON as our exports write it"},
      {R"({"a": 1})", "Array(Int32)", R"(Array(Int32): Array(Int32) needs a JSON array, not {"a":1})"},
      {"[1]", "Map(String, Int32)", "needs a JSON object, not [1]"},
      {"[1, 2, 3]", "Tuple(Int32, String)", "a tuple of 2 elements cannot take 3 values"},
      {R"({"a": 1})", "Tuple(a Int32, b String)", "the tuple's element 'b' is missing"},
      {R"({"a": 1, "b": "x", "c": 2})", "Tuple(a Int32, b String)", "the object has members the tuple lacks"},
      {R"({"a": 1})", "Tuple(Int32)", "the tuple's element 1 is missing"},
      {R"([{"$text": "?", "$bytes": "not base64!"}])", "Array(String)", "cannot read the $bytes of a marked string"},
      {R"({"$map": ["k"]})", "Map(String, String)", R"(each pair of a "$map" is [key, value], not "k")"},
      {R"({"$map": [["k", "v", "w"]]})", "Map(String, String)", "each pair of a \"$map\" is [key, value]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " as " + c.type);
    try {
      const auto text = clickhouse_cell_expression(c.json, c.type);
      // Prints the expression that was built, which shows what was wrongly accepted.
      ADD_FAILURE() << "converted to " << text;
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(lib::ErrorCode::IMPORT_001)) << e.code();
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace quorvelin::providers::sql_helpers
