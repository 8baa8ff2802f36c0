#include <gtest/gtest.h>

#include "providers/database/mysql/provider/cells.h"
#include "providers/database/mysql/provider/field_fixture.h"

namespace quorvelin::providers::mysql::helpers {
namespace {

using domain::JsonValue;

TEST(MysqlCells, TextProtocolEdgeCases) {
  struct Case {
    const char* what;
    MYSQL_FIELD f;
    RawCell cell;
    JsonValue expected;
  };
  const Case cases[] = {
      {"invalid UTF-8 text", field(MYSQL_TYPE_VAR_STRING), text("a\xff"), nullptr},
      // Temporal text is the server's own, whatever its range.
      {"TIME past a day", field(MYSQL_TYPE_TIME), text("25:00:00"), "25:00:00"},
      {"negative TIME", field(MYSQL_TYPE_TIME), text("-01:00:00"), "-01:00:00"},
      {"TIME", field(MYSQL_TYPE_TIME), text("23:59:59.5"), "23:59:59.5"},
      {"zero date", field(MYSQL_TYPE_DATE), text("0000-00-00"), "0000-00-00"},
      {"zero day", field(MYSQL_TYPE_DATETIME), text("2024-01-00 00:00:00"), "2024-01-00 00:00:00"},
      {"DATETIME fraction", field(MYSQL_TYPE_DATETIME), text("2024-01-01 10:00:00.5"), "2024-01-01 10:00:00.5"},
      {"BIGINT UNSIGNED max", field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), text("18446744073709551615"),
       "18446744073709551615"},
      {"BIGINT UNSIGNED safe", field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), text("9007199254740991"),
       9007199254740991LL},
      {"BIGINT below safe", field(MYSQL_TYPE_LONGLONG), text("-9007199254740992"), "-9007199254740992"},
      {"FLOAT text", field(MYSQL_TYPE_FLOAT), text("1.1"), 1.1},
      {"DOUBLE nan", field(MYSQL_TYPE_DOUBLE), text("nan"), nullptr},
      {"DECIMAL", field(MYSQL_TYPE_NEWDECIMAL), text("12.50"), "12.50"},
      {"BIT", field(MYSQL_TYPE_BIT, 0, 1, 63), text(std::string(1, '\0')), false},
      {"BIT(10) as its bits", field(MYSQL_TYPE_BIT, 0, 10, 63), text(std::string("\x01\x05", 2)), "0100000101"},
      {"BIT(64) all ones", field(MYSQL_TYPE_BIT, 0, 64, 63), text(std::string(8, '\xff')), std::string(64, '1')},
      {"binary as base64", field(MYSQL_TYPE_BLOB, 0, 65535, 63), text("ab"), "YWI="},
      {"NULL", field(MYSQL_TYPE_VAR_STRING), RawCell{}, nullptr},
      {"YEAR", field(MYSQL_TYPE_YEAR), text("2024"), "2024"},
      {"YEAR zero", field(MYSQL_TYPE_YEAR), text("0"), "0000"},
      {"JSON as stored", field(MYSQL_TYPE_JSON), text("{\"a\":  [1, 2], \"a\": 12345678901234567890123}"),
       "{\"a\":  [1, 2], \"a\": 12345678901234567890123}"},
      {"JSON broken", field(MYSQL_TYPE_JSON), text("{\"a\xff"), "{\"a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue v = cell_to_json(column_meta(c.f), c.cell);
    EXPECT_EQ(v, c.expected);
    EXPECT_NO_THROW(v.dump());
  }
}

TEST(MysqlCells, BinaryProtocolTemporalAndNumbers) {
  RawCell time;
  time.form = RawCell::Form::Temporal;
  time.time.hour = 25;
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_TIME)), time), "25:00:00");
  time.time.neg = 1;
  time.time.hour = 838;
  time.time.second_part = 500000;
  MYSQL_FIELD fractions = field(MYSQL_TYPE_TIME);
  fractions.decimals = 1;
  EXPECT_EQ(cell_to_json(column_meta(fractions), time), "-838:00:00.5");
  time = RawCell{};
  time.form = RawCell::Form::Temporal;
  time.time.hour = 7;
  time.time.minute = 8;
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_TIME)), time), "07:08:00");
  RawCell stamp;
  stamp.form = RawCell::Form::Temporal;
  stamp.time = MYSQL_TIME{};
  MYSQL_FIELD micros = field(MYSQL_TYPE_DATETIME);
  micros.decimals = 6;
  EXPECT_EQ(cell_to_json(column_meta(micros), stamp), "0000-00-00 00:00:00.000000");
  stamp.time.year = 2024;
  stamp.time.month = 1;
  stamp.time.day = 2;
  stamp.time.second_part = 5;
  EXPECT_EQ(cell_to_json(column_meta(micros), stamp), "2024-01-02 00:00:00.000005");
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_DATE)), stamp), "2024-01-02");
  RawCell f;
  f.form = RawCell::Form::Double;
  f.d = static_cast<double>(1.1f);
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_FLOAT)), f), 1.100000023841858);
  RawCell u;
  u.form = RawCell::Form::UInt;
  u.u = 18446744073709551615ULL;
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20)), u), "18446744073709551615");
}

}  // namespace
}  // namespace quorvelin::providers::mysql::helpers
