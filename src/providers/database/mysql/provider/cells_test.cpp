/*
 * Checks how a fetched MySQL cell becomes a JSON value, from text-protocol bytes and from typed
 * binary-protocol values. The first two tests pass hand-built cells through column_meta and
 * cell_to_json and compare the result with literals. The last has no literals: it takes
 * cell_to_json as the reference and requires the page path, cell_read and append_cell, to agree
 * with it. A change made to both paths at once is therefore caught only by the literal tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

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
    // nullptr stands for JSON null, the result both for SQL NULL and for a cell that cannot be
    // decoded.
    JsonValue expected;
  };
  // Integers stay numbers only within 2^53 - 1 of zero: 9007199254740991 is a number, while
  // -9007199254740992 becomes a string. BIT(10) takes the low ten bits of its bytes: 0x01 0x05 is
  // 0000000100000101, giving 0100000101. Cells with NUL bytes need a std::string built with a
  // length, since a C string would end at the first one. The byte 0xff makes a text cell null, but
  // in a JSON cell it is replaced by U+FFFD and the rest is kept.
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
    // Equality does not show that the value can be serialized, so dump() has to succeed as well.
    EXPECT_NO_THROW(v.dump());
  }
}

TEST(MysqlCells, BinaryProtocolTemporalAndNumbers) {
  RawCell time;
  time.form = RawCell::Form::Temporal;
  // TIME is a duration, not a time of day, so hours past 23 must not wrap or be refused.
  time.time.hour = 25;
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_TIME)), time), "25:00:00");
  time.time.neg = 1;
  time.time.hour = 838;
  // second_part counts microseconds and the column's decimals set how many digits are printed:
  // 500000 with decimals = 1 gives ".5".
  time.time.second_part = 500000;
  MYSQL_FIELD fractions = field(MYSQL_TYPE_TIME);
  fractions.decimals = 1;
  EXPECT_EQ(cell_to_json(column_meta(fractions), time), "-838:00:00.5");
  // Starts from a fresh cell so that the sign and fraction set above do not carry over; the form
  // falls back to Null and must be set again.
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
  // Five microseconds must be padded on the left to six digits, ".000005", not printed as ".5".
  stamp.time.second_part = 5;
  EXPECT_EQ(cell_to_json(column_meta(micros), stamp), "2024-01-02 00:00:00.000005");
  // The same cell read through a DATE column loses its time and fraction: the column's type picks
  // the layout, not the contents of MYSQL_TIME.
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_DATE)), stamp), "2024-01-02");
  RawCell f;
  f.form = RawCell::Form::Double;
  // A float widened to double keeps its rounding error, so 1.1f is expected as 1.100000023841858,
  // whereas the text cell "1.1" above gives exactly the double 1.1.
  f.d = static_cast<double>(1.1f);
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_FLOAT)), f), 1.100000023841858);
  RawCell u;
  u.form = RawCell::Form::UInt;
  u.u = 18446744073709551615ULL;
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20)), u), "18446744073709551615");
}


// Stores `i` in both integer members so one argument serves Int and UInt cells. The cast wraps
// modulo 2^64: -1 with UInt means 18446744073709551615.
RawCell typed(RawCell::Form form, std::int64_t i = 0, double d = 0) {
  RawCell c;
  c.form = form;
  c.i = i;
  c.u = static_cast<std::uint64_t>(i);
  c.d = d;
  return c;
}

// A page filled with append_cell holds, cell for cell, the value cell_to_json
// gives: same JSON text, and a typed cell wherever the value is a number or a
// truth value.
TEST(MysqlCells, PageCellsAreTheJsonValues) {
  MYSQL_FIELD micros = field(MYSQL_TYPE_DATETIME);
  micros.decimals = 6;
  RawCell stamp = typed(RawCell::Form::Temporal);
  stamp.time.year = 2024;
  stamp.time.month = 2;
  stamp.time.day = 29;
  stamp.time.hour = 23;
  stamp.time.second_part = 120034;
  RawCell long_time = typed(RawCell::Form::Temporal);
  long_time.time.neg = 1;
  // Binary TIME values can carry whole days apart from the hours: 34 * 24 + 22 = 838, so with
  // `neg` set this is 838 hours below zero.
  long_time.time.day = 34;
  long_time.time.hour = 22;
  struct Case {
    const char* what;
    MYSQL_FIELD f;
    RawCell cell;
  };
  // No expected values here, as both paths are compared with each other. The rows cover the places
  // where they could drift apart: integers on both sides of the safe range, a double with no JSON
  // form (HUGE_VAL), a truth value of 2, and bytes that fail to decode.
  const Case cases[] = {
      {"text", field(MYSQL_TYPE_VAR_STRING), text("a \"quoted\"\n é")},
      {"invalid text", field(MYSQL_TYPE_VAR_STRING), text("a\xff")},
      {"BIGINT", field(MYSQL_TYPE_LONGLONG), typed(RawCell::Form::Int, -42)},
      {"BIGINT past safe", field(MYSQL_TYPE_LONGLONG), typed(RawCell::Form::Int, INT64_MIN)},
      {"BIGINT UNSIGNED", field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), typed(RawCell::Form::UInt, 7)},
      {"BIGINT UNSIGNED past safe", field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), typed(RawCell::Form::UInt, -1)},
      {"BOOLEAN", field(MYSQL_TYPE_TINY, 0, 1), typed(RawCell::Form::Int, 2)},
      {"BOOLEAN text", field(MYSQL_TYPE_TINY, 0, 1), text("0")},
      {"DOUBLE", field(MYSQL_TYPE_DOUBLE), typed(RawCell::Form::Double, 0, 0.1)},
      {"DOUBLE infinite", field(MYSQL_TYPE_DOUBLE), typed(RawCell::Form::Double, 0, HUGE_VAL)},
      {"DOUBLE text", field(MYSQL_TYPE_DOUBLE), text("-1e300")},
      {"DECIMAL", field(MYSQL_TYPE_NEWDECIMAL), text("-0.05")},
      {"DATETIME(6)", micros, stamp},
      {"DATE", field(MYSQL_TYPE_DATE), stamp},
      {"TIME past a month", field(MYSQL_TYPE_TIME), long_time},
      {"YEAR", field(MYSQL_TYPE_YEAR), typed(RawCell::Form::Int, 901)},
      {"BIT(1)", field(MYSQL_TYPE_BIT, 0, 1, 63), text(std::string(1, '\1'))},
      {"BIT(12)", field(MYSQL_TYPE_BIT, 0, 12, 63), text(std::string("\x0a\x05", 2))},
      {"BLOB", field(MYSQL_TYPE_BLOB, 0, 65535, 63), text(std::string("\0\xff", 2))},
      {"JSON", field(MYSQL_TYPE_JSON), text("{\"a\": [1,  2]}")},
      {"GEOMETRY broken", field(MYSQL_TYPE_GEOMETRY, 0, 0, 63), text("abcd")},
      {"NULL", field(MYSQL_TYPE_LONGLONG), RawCell{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ColumnMeta meta = column_meta(c.f);
    const JsonValue value = cell_to_json(meta, c.cell);
    domain::RowPage page;
    // CellRef::of copies no bytes; it points into c.cell, which stays alive in the table for the
    // whole loop.
    append_cell(page, meta, cell_read(meta), CellRef::of(c.cell));
    page.end_row();
    std::string written;
    page[0][0].write_json(written);
    // Compares the written text as well as the value, since two JSON texts can differ in spacing
    // or escapes and still parse to equal values.
    EXPECT_EQ(written, value.dump());
    EXPECT_EQ(page[0][0].to_json(), value);
    const bool typed_value = value.is_number() || value.is_boolean();
    // A number or boolean must sit in the page as a typed cell, and everything else as Text or
    // Null. INT64_MIN counts as text here because its JSON value is a string.
    EXPECT_EQ(page[0][0].type() != domain::CellType::Text && page[0][0].type() != domain::CellType::Null,
              typed_value);
  }
}

}  // namespace
}  // namespace quorvelin::providers::mysql::helpers
