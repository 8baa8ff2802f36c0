/*
 * Checks how typed values become bound MySQL parameters and which inputs are refused before
 * anything is sent. The tests fill a BoundParams through the bind functions and read each slot
 * back by index, so the order of the values in a list fixes the indexes in the assertions. Column
 * hints are descriptors built by column(), and error_of() flattens a thrown AppError into one
 * string that the refusal table and the multi-statement test compare whole.
 */
#include "providers/database/mysql/provider/bind.h"

#include <gtest/gtest.h>

#include "providers/database/mysql/provider/schema_loader.h"

namespace quorvelin::providers::mysql::query {
namespace {

using domain::ParamValue;
using schema_loader::NativeType;

// Only engine_details is filled in, as the JSON form of the MySQL details, so the binder has
// nothing but the native type and the length to decide on. Types for which the test needs no
// length leave it unset.
std::optional<domain::ColumnDescriptor> column(NativeType type, std::optional<std::uint32_t> length = std::nullopt) {
  schema_loader::MySqlColumnDetails d;
  d.native_type = type;
  d.length = length;
  domain::ColumnDescriptor c;
  c.engine_details = d.to_json();
  return c;
}

// Gives the code and message as one text, such as "RES_002 MySQL does not support ...". A callable
// that does not throw yields "no error", which shows up as a plain mismatch. Exceptions other than
// AppError pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const lib::AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST(MysqlBind, ValuesByKind) {
  BoundParams b;
  // One value per supported kind; the position here is the index used in every assertion below, so
  // a new kind belongs at the end.
  bind_all_values(b, {ParamValue(), ParamValue(true), ParamValue(std::int32_t{-7}), ParamValue(std::int64_t{1} << 40),
                      ParamValue(1.5f), ParamValue(2.25), ParamValue(std::string("x")),
                      ParamValue(std::vector<std::uint8_t>{0, 255}), ParamValue(domain::DecimalValue{"-12.50"}),
                      ParamValue(domain::UuidValue{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 1, 2, 3, 4, 5, 6, 0xff}}),
                      ParamValue(domain::JsonParam{nlohmann::json::parse(R"({"a": [1, 2]})")})});
  ASSERT_EQ(b.size(), 11u);
  EXPECT_TRUE(b.null_at(0));
  EXPECT_EQ(b.type_at(0), MYSQL_TYPE_NULL);
  EXPECT_EQ(b.type_at(1), MYSQL_TYPE_TINY);
  // A bool travels as an unsigned one-byte integer holding 1.
  EXPECT_TRUE(b.unsigned_at(1));
  EXPECT_EQ(b.int_at(1), 1);
  EXPECT_EQ(b.type_at(2), MYSQL_TYPE_LONG);
  EXPECT_EQ(b.int_at(2), -7);
  EXPECT_EQ(b.type_at(3), MYSQL_TYPE_LONGLONG);
  // 2^40 does not fit 32 bits, so a binding that narrowed the value would be caught here.
  EXPECT_EQ(b.int_at(3), std::int64_t{1} << 40);
  EXPECT_EQ(b.type_at(4), MYSQL_TYPE_FLOAT);
  // 1.5 has an exact binary form, so widening the float to double allows an exact comparison.
  EXPECT_EQ(b.double_at(4), 1.5);
  EXPECT_EQ(b.type_at(5), MYSQL_TYPE_DOUBLE);
  EXPECT_EQ(b.type_at(6), MYSQL_TYPE_VAR_STRING);
  EXPECT_EQ(b.bytes_at(6), "x");
  EXPECT_EQ(b.type_at(7), MYSQL_TYPE_BLOB);
  // The length is given explicitly because the value starts with a zero byte, where a plain
  // literal would end.
  EXPECT_EQ(b.bytes_at(7), std::string("\0\xff", 2));
  EXPECT_EQ(b.type_at(8), MYSQL_TYPE_NEWDECIMAL);
  // The decimal stays text, so its trailing zero survives.
  EXPECT_EQ(b.bytes_at(8), "-12.50");
  // Without a column hint a UUID is bound as lower-case hyphenated text, not as its 16 bytes.
  EXPECT_EQ(b.bytes_at(9), "12345678-9abc-def0-0001-0203040506ff");
  EXPECT_EQ(b.type_at(10), MYSQL_TYPE_STRING);
  // The JSON is written compactly: the spaces of the parsed source are gone.
  EXPECT_EQ(b.bytes_at(10), R"({"a":[1,2]})");
}

TEST(MysqlBind, RefusalsAndBadValues) {
  struct Case {
    const char* name;
    std::function<void(BoundParams&)> bind;
    std::string expected;
  };
  // Each case expects the full code and message. The parse errors name the kind and the byte
  // length of the input, not the input itself. A typed date is refused even against a DATE column,
  // since only text is parsed there.
  const Case cases[] = {
      {"date kind", [](BoundParams& b) { bind_value(b, ParamValue(domain::CalendarDate{2024, 1, 2})); },
       "RES_002 MySQL does not support param kind Date"},
      {"date kind against DATE",
       [](BoundParams& b) { bind_params(b, {ParamValue(domain::CalendarDate{})}, {column(NativeType::Date)}); },
       "RES_002 MySQL does not support param kind Date"},
      {"interval", [](BoundParams& b) { bind_value(b, ParamValue(domain::IntervalValue{})); },
       "RES_002 MySQL does not support param kind Interval"},
      {"array", [](BoundParams& b) { bind_value(b, ParamValue(domain::ParamArray{})); },
       "RES_002 MySQL does not support param kind Array"},
      {"decimal letters", [](BoundParams& b) { bind_value(b, ParamValue(domain::DecimalValue{"abc"})); },
       "VALID_001 Invalid decimal value (byte length: 3): no digits"},
      {"lengths differ",
       [](BoundParams& b) { bind_params(b, {ParamValue(1), ParamValue(2)}, {std::nullopt}); },
       "SYS_009 mysql bind_all: 2 params vs 1 descriptors"},
      {"slashed date",
       [](BoundParams& b) { bind_params(b, {ParamValue(std::string("10/03/2024"))}, {column(NativeType::Date)}); },
       "VALID_001 Invalid date value (byte length: 10): input contains invalid characters"},
      {"month 13",
       [](BoundParams& b) { bind_params(b, {ParamValue(std::string("2024-13-01"))}, {column(NativeType::Date)}); },
       "VALID_001 Invalid date value (byte length: 10): input is out of range"},
      {"February 30",
       [](BoundParams& b) { bind_params(b, {ParamValue(std::string("2023-02-30"))}, {column(NativeType::Date)}); },
       "VALID_001 Invalid date value (byte length: 10): no possible date and time matching input"},
      {"short date",
       [](BoundParams& b) { bind_params(b, {ParamValue(std::string("2024-01"))}, {column(NativeType::Date)}); },
       "VALID_001 Invalid date value (byte length: 7): premature end of input"},
      {"date alone for DATETIME",
       [](BoundParams& b) { bind_params(b, {ParamValue(std::string("2024-01-02"))}, {column(NativeType::Datetime)}); },
       "VALID_001 Invalid datetime value (byte length: 10): expected `YYYY-MM-DD HH:MM:SS` or `YYYY-MM-DDTHH:MM[:SS]`"},
      {"hour 25",
       [](BoundParams& b) { bind_params(b, {ParamValue(std::string("25:00"))}, {column(NativeType::Time)}); },
       "VALID_001 Invalid time value (byte length: 5): expected `HH:MM[:SS]`"},
  };
  // Each case gets a fresh BoundParams, and the trace puts its name into a failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundParams b;
    EXPECT_EQ(error_of([&] { c.bind(b); }), c.expected);
  }
}

TEST(MysqlBind, TextAgainstColumnTypes) {
  BoundParams b;
  domain::UuidValue uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  // Values and hints pair up by index: slot 4 is a UUID for BINARY(16), slot 5 for CHAR(36), slot
  // 6 for BINARY(20), and slot 8 has no hint at all.
  bind_params(b,
              {ParamValue(std::string(" 2024-02-29 ")), ParamValue(std::string("2024-01-02T03:04")),
               ParamValue(std::string("2024-01-02 03:04:05.25")), ParamValue(std::string("07:08")),
               ParamValue(uuid), ParamValue(uuid), ParamValue(uuid), ParamValue(), ParamValue(std::string("x"))},
              {column(NativeType::Date), column(NativeType::Timestamp), column(NativeType::Datetime),
               column(NativeType::Time), column(NativeType::Binary, 16), column(NativeType::Char, 36),
               column(NativeType::Binary, 20), column(NativeType::Date), std::nullopt});
  // The blanks around the date are ignored, and February 29 is accepted because 2024 is a leap
  // year.
  EXPECT_EQ(b.type_at(0), MYSQL_TYPE_DATE);
  EXPECT_EQ(b.time_at(0).year, 2024u);
  EXPECT_EQ(b.time_at(0).day, 29u);
  EXPECT_EQ(b.type_at(1), MYSQL_TYPE_DATETIME);
  EXPECT_EQ(b.time_at(1).minute, 4u);
  // Seconds left out of the text count as zero.
  EXPECT_EQ(b.time_at(1).second, 0u);
  // The fraction is held in microseconds, so .25 becomes 250000.
  EXPECT_EQ(b.time_at(2).second_part, 250000u);
  EXPECT_EQ(b.type_at(3), MYSQL_TYPE_TIME);
  EXPECT_EQ(b.time_at(3).hour, 7u);
  EXPECT_EQ(b.time_at(3).second, 0u);
  EXPECT_EQ(b.type_at(4), MYSQL_TYPE_BLOB);
  // Only the 16-byte BINARY column receives the raw bytes; the next two slots get the 36-character
  // text.
  EXPECT_EQ(b.bytes_at(4).size(), 16u);
  EXPECT_EQ(b.bytes_at(5), "01020304-0506-0708-090a-0b0c0d0e0f10");
  EXPECT_EQ(b.bytes_at(6), "01020304-0506-0708-090a-0b0c0d0e0f10");
  // A null stays null whatever the column's type is.
  EXPECT_TRUE(b.null_at(7));
  EXPECT_EQ(b.type_at(8), MYSQL_TYPE_VAR_STRING);
}

TEST(MysqlBind, MultiStatementGuard) {
  // One statement with a closing semicolon still counts as one.
  EXPECT_NO_THROW(reject_multi_statement_in_transaction("SELECT 1;"));
  // Semicolons inside a string, a quoted identifier or a comment do not separate statements.
  EXPECT_NO_THROW(reject_multi_statement_in_transaction("SELECT ';' FROM `a;b` -- ;\n"));
  EXPECT_EQ(error_of([] { reject_multi_statement_in_transaction("SELECT 1; DELETE FROM t"); }),
            "QUERY_001 Multi-statement queries are not allowed on the text protocol inside a transaction");
}

}  // namespace
}  // namespace quorvelin::providers::mysql::query
