#include "providers/database/clickhouse/provider/type_registry.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::clickhouse {
namespace {

using domain::JsonValue;
using domain::ParamKind;

TEST(ClickHouseTypes, NormalisesWrappersAndKinds) {
  struct Case {
    std::string text;
    std::string inner;
    std::optional<ParamKind> kind;
    bool nullable;
    bool degraded;
  };
  const Case cases[] = {
      {"Nullable(LowCardinality(String))", "String", ParamKind::String, true, false},
      {"LowCardinality(Nullable(String))", "String", ParamKind::String, true, false},
      {"nullable(int32)", "int32", ParamKind::Int32, true, false},
      {"Nullable (Int32)", "Nullable (Int32)", ParamKind::String, false, true},
      {"Nullable(Int8", "Nullable(Int8", ParamKind::String, false, true},
      {"Nullable(a)b(c)", "Nullable(a)b(c)", ParamKind::String, false, true},
      {"  Nullable(Decimal(18, 4)) ", "Decimal(18, 4)", ParamKind::Decimal, true, false},
      {"DateTime64(3, 'UTC')", "DateTime64(3, 'UTC')", ParamKind::Datetime, false, false},
      {"DateTime('Europe/Berlin')", "DateTime('Europe/Berlin')", ParamKind::Datetime, false, false},
      {"FixedString(16)", "FixedString(16)", ParamKind::String, false, false},
      {"Enum8('a' = 1, 'b' = 2)", "Enum8('a' = 1, 'b' = 2)", ParamKind::String, false, false},
      {"Array(UInt8)", "Array(UInt8)", std::nullopt, false, true},
      {"Map(String, UInt64)", "Map(String, UInt64)", std::nullopt, false, true},
      {"Tuple(a Int8, b String)", "Tuple(a Int8, b String)", std::nullopt, false, true},
      {"Nested(x Int8)", "Nested(x Int8)", std::nullopt, false, true},
      {"Object('json')", "Object('json')", std::nullopt, false, true},
      {"JSON", "JSON", std::nullopt, false, true},
      {"UInt32", "UInt32", ParamKind::Int64, false, false},
      {"Int32", "Int32", ParamKind::Int32, false, false},
      {"UInt256", "UInt256", ParamKind::Int64, false, false},
      {"Bool", "Bool", ParamKind::Bool, false, false},
      {"IPv6", "IPv6", ParamKind::String, false, false},
      {"Date32", "Date32", ParamKind::Date, false, false},
      {"UUID", "UUID", ParamKind::Uuid, false, false},
      {"Float32", "Float32", ParamKind::Float32, false, false},
      {"AggregateFunction(sum, UInt64)", "AggregateFunction(sum, UInt64)", ParamKind::String, false, true},
      {"", "", ParamKind::String, false, true},
  };
  for (const Case& c : cases) {
    TypeInfo info = normalize_type(c.text);
    EXPECT_EQ(info.type_text, c.inner) << c.text;
    EXPECT_EQ(info.kind, c.kind) << c.text;
    EXPECT_EQ(info.nullable, c.nullable) << c.text;
    EXPECT_EQ(info.degraded, c.degraded) << c.text;
  }
}

TEST(ClickHouseTypes, BaseNameEndsAtParenthesisOrBlankOnly) {
  EXPECT_EQ(base_type_name("Decimal(18, 4)"), "Decimal");
  EXPECT_EQ(base_type_name("Nullable (Int32)"), "Nullable");
  EXPECT_EQ(base_type_name("Int\t32"), "Int\t32");
}

TEST(ClickHouseTypes, CellTruth) {
  for (const JsonValue& yes : {JsonValue(1), JsonValue(-1), JsonValue("1"), JsonValue("TRUE"), JsonValue(true)}) {
    EXPECT_TRUE(cell_is_true(yes)) << yes.dump();
  }
  for (const JsonValue& no : {JsonValue(0), JsonValue("0"), JsonValue("yes"), JsonValue(""), JsonValue(1.0),
                              JsonValue(nullptr), JsonValue(18446744073709551615ULL), JsonValue::array({1})}) {
    EXPECT_FALSE(cell_is_true(no)) << no.dump();
  }
}

TEST(ClickHouseQuoting, UnquotesIdentifiers) {
  EXPECT_EQ(unquote_identifier("`a``b`"), "a`b");
  EXPECT_EQ(unquote_identifier("`"), "`");
  EXPECT_EQ(unquote_identifier(" \"x\"\"y\" "), "x\"y");
  EXPECT_EQ(unquote_identifier(" plain "), "plain");
}

TEST(ClickHouseQuoting, SplitsAndQualifiesReferences) {
  struct Case {
    std::string reference;
    std::optional<std::string> database;
    std::string table;
  };
  const Case cases[] = {
      {"`my.db`.events", "my.db", "events"},
      {"db.`a.b`", "db", "a.b"},
      {"events", std::nullopt, "events"},
      {"a.b.c", "a", "b.c"},
      {".events", "", "events"},
      {"\"x`y\".t", "x`y", "t"},
  };
  for (const Case& c : cases) {
    auto [db, table] = split_qualified_name(c.reference);
    EXPECT_EQ(db, c.database) << c.reference;
    EXPECT_EQ(table, c.table) << c.reference;
  }
  EXPECT_EQ(qualified_name("", "events"), "`events`");
  EXPECT_EQ(qualified_name("logs", "events"), "`logs`.`events`");
  EXPECT_EQ(qualified_name("logs", "db.events"), "`db`.`events`");
  EXPECT_EQ(qualified_name("logs", "`ev`"), "`logs`.`\\`ev\\``");
}

// The type a level-1 read casts a value to, so that its floats come as their text:
// every float reachable through arrays, maps, tuples, Nullable and LowCardinality,
// and nothing else (a Variant is left as it is, quoted parts are not split).
TEST(ClickHouseTypes, FloatsAsStringsReachEveryNestedFloat) {
  struct Case {
    std::string type;
    std::string as_strings;
  };
  const Case cases[] = {
      {"Float64", "String"},
      {"Nullable(Float32)", "Nullable(String)"},
      {"Array(Array(LowCardinality(Float64)))", "Array(Array(LowCardinality(String)))"},
      {"Map(String, Array(Nullable(Float64)))", "Map(String, Array(Nullable(String)))"},
      {"Tuple(x Float64, `a, b` Array(Float32), e Enum8('a, Float64' = 1))",
       "Tuple(x String, `a, b` Array(String), e Enum8('a, Float64' = 1))"},
      {"Tuple(UInt8, Float64)", "Tuple(UInt8, String)"},
      {"Array(Variant(Float64, UInt64))", "Array(Variant(Float64, UInt64))"},
      {"Map(String, UInt64)", "Map(String, UInt64)"},
      {"Decimal(10, 2)", "Decimal(10, 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floats_as_strings(c.type), c.as_strings) << c.type;
    EXPECT_EQ(type_shape(c.type).holds_float(), c.type != c.as_strings) << c.type;
  }
}

}  // namespace
}  // namespace quorvelin::providers::clickhouse
