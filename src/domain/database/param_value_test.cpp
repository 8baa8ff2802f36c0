/*
 * Checks that each alternative a ParamValue can hold reports its own ParamKind and lower-case
 * text, and that the error builders and object kind names give fixed strings. The kind table runs
 * in variant order while the enum has its own order, so a kind() that cast the variant index would
 * fail here.
 */
#include "domain/database/param_value.h"

#include <gtest/gtest.h>

namespace quorvelin::domain {
namespace {

TEST(ParamValue, KindFollowsItsOwnOrderNotTheVariantOrder) {
  struct Case {
    // Serves both as the trace label and as the text expected from param_kind_json_text, so it
    // must match that text exactly.
    const char* name;
    ParamValue value;
    ParamKind kind;
  } cases[] = {
      {"null", ParamValue{}, ParamKind::Null},
      {"bool", ParamValue{true}, ParamKind::Bool},
      {"int32", ParamValue{std::int32_t{7}}, ParamKind::Int32},
      {"int64", ParamValue{std::int64_t{7}}, ParamKind::Int64},
      {"float32", ParamValue{1.5f}, ParamKind::Float32},
      {"float64", ParamValue{1.5}, ParamKind::Float64},
      {"string", ParamValue{std::string("x")}, ParamKind::String},
      {"bytes", ParamValue{std::vector<std::uint8_t>{1, 2}}, ParamKind::Bytes},
      {"decimal", ParamValue{DecimalValue{"1.10"}}, ParamKind::Decimal},
      {"date", ParamValue{CalendarDate{}}, ParamKind::Date},
      {"time", ParamValue{TimeOfDay{}}, ParamKind::Time},
      {"datetime", ParamValue{DateTimeValue{}}, ParamKind::Datetime},
      {"interval", ParamValue{IntervalValue{}}, ParamKind::Interval},
      {"uuid", ParamValue{UuidValue{}}, ParamKind::Uuid},
      {"inet", ParamValue{InetValue{"::1"}}, ParamKind::Inet},
      {"array", ParamValue{ParamArray{ParamValue{true}}}, ParamKind::Array},
      {"json", ParamValue{JsonParam{{1, 2}}}, ParamKind::Json},
      {"ejson", ParamValue{EjsonParam{{{"$oid", "x"}}}}, ParamKind::Ejson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(param_kind_json_text(c.kind), c.name);
  }
  // The number 6 means Decimal as a kind but String as a variant index, which is why neither may
  // be cast to the other.
  EXPECT_EQ(static_cast<int>(ParamKind::Decimal), 6);
  EXPECT_EQ(ParamValue{std::string("x")}.value.index(), 6u);
}

TEST(ParamValue, ErrorBuildersFillTheirTexts) {
  // The Decimal alternative has variant index 8, which as a kind would be Bytes; the expected
  // message proves the real kind is used.
  auto unsupported = param_kind::unsupported_error("SQLite", ParamValue{DecimalValue{"1"}}.kind());
  EXPECT_TRUE(unsupported.is(lib::ErrorCode::RES_002));
  EXPECT_EQ(unsupported.message(), "SQLite does not support param kind Decimal");

  auto bad_date = invalid_date_value(10, "input is out of range");
  EXPECT_TRUE(bad_date.is(lib::ErrorCode::VALID_001));
  EXPECT_EQ(bad_date.message(), "Invalid date value (byte length: 10): input is out of range");
  EXPECT_EQ(invalid_decimal_value(3, "bad").message(), "Invalid decimal value (byte length: 3): bad");
}

TEST(ObjectKind, NamesInOrder) {
  const char* names[] = {"table", "view", "materialized_view", "function", "procedure", "collection"};
  // The position in names is cast to the enum, so the array must stay in declaration order.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(object_kind_name(static_cast<ObjectKind>(i)), names[i]);
}

}  // namespace
}  // namespace quorvelin::domain
