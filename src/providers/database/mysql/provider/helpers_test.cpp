/*
 * Checks, on hand-built inputs and with no server, how MySQL field descriptions and fetched cells
 * turn into type names, JSON values and result pages. The helpers `field` and `text` supply those
 * inputs. The cell tests run each field through `column_meta` first, because the resulting
 * metadata decides how `cell_to_json` reads the cell. The row tests go on to `result_column` and
 * `row_to_json`, where key marks and page counts are settled.
 */
#include "providers/database/mysql/provider/helpers.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace quorvelin::providers::mysql::helpers {
namespace {

using domain::JsonValue;

// The defaults describe a signed text-charset column; a case passes charset 63 to make the same
// type binary.
MYSQL_FIELD field(enum_field_types type, unsigned flags = 0, unsigned long length = 11, unsigned charset = 45) {
  MYSQL_FIELD f;
  // Zeroing leaves `org_table` null with length 0, so a field belongs to no source table until a
  // test sets one.
  std::memset(&f, 0, sizeof f);
  // The literal outlives the call, so the pointer stays valid in the struct returned by value.
  f.name = const_cast<char*>("c");
  f.name_length = 1;
  f.type = type;
  f.flags = flags;
  f.length = length;
  f.charsetnr = charset;
  return f;
}

TEST(MysqlTypeNames, FromFieldDescriptions) {
  struct Case {
    MYSQL_FIELD f;
    const char* name;
  };
  // Type alone does not settle the name. TINY with length 1 is BOOLEAN but with length 4 is
  // TINYINT, and STRING turns into ENUM or SET by flag. Blob lengths count bytes: at four bytes a
  // character, text of 255 characters gives 1020 (TINYTEXT) and 65535 gives 262140 (TEXT), while a
  // binary BLOB is 65535 itself.
  const Case cases[] = {
      {field(MYSQL_TYPE_TINY, 0, 1), "BOOLEAN"},
      {field(MYSQL_TYPE_TINY, 0, 4), "TINYINT"},
      {field(MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3), "TINYINT UNSIGNED"},
      {field(MYSQL_TYPE_LONG, UNSIGNED_FLAG), "INT UNSIGNED"},
      {field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), "BIGINT UNSIGNED"},
      {field(MYSQL_TYPE_NEWDECIMAL), "DECIMAL"},
      {field(MYSQL_TYPE_STRING, 0, 12), "CHAR"},
      {field(MYSQL_TYPE_STRING, 0, 16, 63), "BINARY"},
      {field(MYSQL_TYPE_STRING, ENUM_FLAG), "ENUM"},
      {field(MYSQL_TYPE_STRING, SET_FLAG), "SET"},
      {field(MYSQL_TYPE_VAR_STRING, 0, 40), "VARCHAR"},
      {field(MYSQL_TYPE_VAR_STRING, 0, 4, 63), "VARBINARY"},
      {field(MYSQL_TYPE_BLOB, 0, 1020), "TINYTEXT"},
      {field(MYSQL_TYPE_BLOB, 0, 262140), "TEXT"},
      {field(MYSQL_TYPE_BLOB, 0, 4294967295UL), "LONGTEXT"},
      {field(MYSQL_TYPE_BLOB, 0, 65535, 63), "BLOB"},
      {field(MYSQL_TYPE_BLOB, 0, 16777215, 63), "MEDIUMBLOB"},
      {field(MYSQL_TYPE_JSON, 0, 4294967295UL), "JSON"},
      {field(MYSQL_TYPE_NULL), "NULL"},
      {field(MYSQL_TYPE_YEAR), "YEAR"},
      {field(MYSQL_TYPE_GEOMETRY, 0, 0, 63), "GEOMETRY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(column_meta(c.f).type_name, c.name);
  }
}

// `full_length` stays 0, which marks the bytes as the whole value rather than the start of a
// longer one.
RawCell text(std::string s) {
  RawCell c;
  c.form = RawCell::Form::Bytes;
  c.bytes = std::move(s);
  return c;
}

TEST(MysqlCells, TextProtocolEdgeCases) {
  struct Case {
    const char* what;
    MYSQL_FIELD f;
    RawCell cell;
    // A `nullptr` here means JSON null, the result for a cell that cannot be decoded.
    JsonValue expected;
  };
  // Integers stay JSON numbers up to 9007199254740991 (2^53 - 1), the range a double holds
  // exactly; -9007199254740992 is one step outside it and becomes a string. Fractions of a second
  // are cut, not rounded: 23:59:59.5 gives 23:59:59. A stray 0xff byte makes plain text null, but
  // in broken JSON it is replaced by U+FFFD (ef bf bd) and the rest is kept.
  const Case cases[] = {
      {"invalid UTF-8 text", field(MYSQL_TYPE_VAR_STRING), text("a\xff"), nullptr},
      {"TIME past a day", field(MYSQL_TYPE_TIME), text("25:00:00"), nullptr},
      {"negative TIME", field(MYSQL_TYPE_TIME), text("-01:00:00"), nullptr},
      {"TIME", field(MYSQL_TYPE_TIME), text("23:59:59.5"), "23:59:59"},
      {"zero date", field(MYSQL_TYPE_DATE), text("0000-00-00"), nullptr},
      {"zero day", field(MYSQL_TYPE_DATETIME), text("2024-01-00 00:00:00"), nullptr},
      {"DATETIME fraction", field(MYSQL_TYPE_DATETIME), text("2024-01-01 10:00:00.5"), "2024-01-01 10:00:00"},
      {"BIGINT UNSIGNED max", field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), text("18446744073709551615"),
       "18446744073709551615"},
      {"BIGINT UNSIGNED safe", field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), text("9007199254740991"),
       9007199254740991LL},
      {"BIGINT below safe", field(MYSQL_TYPE_LONGLONG), text("-9007199254740992"), "-9007199254740992"},
      {"FLOAT text", field(MYSQL_TYPE_FLOAT), text("1.1"), 1.1},
      {"DOUBLE nan", field(MYSQL_TYPE_DOUBLE), text("nan"), nullptr},
      {"DECIMAL", field(MYSQL_TYPE_NEWDECIMAL), text("12.50"), "12.50"},
      {"BIT", field(MYSQL_TYPE_BIT, 0, 1, 63), text(std::string(1, '\0')), false},
      {"binary as base64", field(MYSQL_TYPE_BLOB, 0, 65535, 63), text("ab"), "YWI="},
      {"NULL", field(MYSQL_TYPE_VAR_STRING), RawCell{}, nullptr},
      {"YEAR", field(MYSQL_TYPE_YEAR), text("2024"), nullptr},
      {"JSON compact", field(MYSQL_TYPE_JSON), text("{\"a\": [1, 2]}"), "{\"a\":[1,2]}"},
      {"JSON broken", field(MYSQL_TYPE_JSON), text("{\"a\xff"), "{\"a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue v = cell_to_json(column_meta(c.f), c.cell);
    EXPECT_EQ(v, c.expected);
    // Equality does not show that a value can be serialised, so each result is also dumped.
    EXPECT_NO_THROW(v.dump());
  }
}

TEST(MysqlCells, BinaryProtocolTemporalAndNumbers) {
  RawCell time;
  time.form = RawCell::Form::Temporal;
  // The other time fields are zero from `RawCell`'s initialiser, so this is 25:00:00, out of range
  // just as in the text protocol.
  time.time.hour = 25;
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_TIME)), time), nullptr);
  time.time.hour = 7;
  time.time.minute = 8;
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_TIME)), time), "07:08:00");
  RawCell f;
  f.form = RawCell::Form::Double;
  // Widening the float exposes its rounding, so the binary protocol gives 1.100000023841858 where
  // the text "1.1" gives 1.1.
  f.d = static_cast<double>(1.1f);
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_FLOAT)), f), 1.100000023841858);
  RawCell u;
  u.form = RawCell::Form::UInt;
  // Beyond 2^53 - 1, so it becomes a string just as its text form does.
  u.u = 18446744073709551615ULL;
  EXPECT_EQ(cell_to_json(column_meta(field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20)), u), "18446744073709551615");
}

// Only the server's key flag on a column of a table marks a key: never a name, nor
// an expression (which has no source table even when the server sets flags).
TEST(MysqlRows, KeyMarksFollowTheServersFlag) {
  const struct {
    const char* what;
    unsigned flags;
    const char* org_table;
    bool key;
  } cases[] = {
      {"key column", PRI_KEY_FLAG | NOT_NULL_FLAG, "items", true},
      {"unique column", UNIQUE_KEY_FLAG, "items", false},
      {"plain column named id", 0, "items", false},
      {"expression", PRI_KEY_FLAG, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MYSQL_FIELD f = field(MYSQL_TYPE_LONG, c.flags);
    // Every case is named "id", so a mark that followed the name would fail the unflagged ones.
    f.name = const_cast<char*>("id");
    f.name_length = 2;
    f.org_table = const_cast<char*>(c.org_table);
    // An expression gets length 0 here, which is what sets it apart from a real column despite its
    // key flag.
    f.org_table_length = std::strlen(c.org_table);
    EXPECT_EQ(column_meta(f).primary_key, c.key);
    EXPECT_EQ(result_column(column_meta(f)).primary_key, c.key);
  }
}

TEST(MysqlRows, PageShapeAndKeys) {
  // A column is passed in, yet a page without rows comes back with no columns either.
  auto empty = row_to_json({column_meta(field(MYSQL_TYPE_LONG))}, {});
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.total_rows, 0u);
  MYSQL_FIELD keyed = field(MYSQL_TYPE_LONGLONG, PRI_KEY_FLAG);
  keyed.org_table = const_cast<char*>("customers");
  keyed.org_table_length = 9;
  ColumnMeta id = column_meta(keyed);
  id.name = "customer_id";
  // Has neither the key flag nor a source table, so only the first column may be marked.
  ColumnMeta name = column_meta(field(MYSQL_TYPE_VAR_STRING));
  name.name = "customer_id";  // duplicate names stay two columns
  auto r = row_to_json({id, name}, {{text("7"), text("x")}});
  // Stops the test here on a mismatch, before the indexing below could run past the end.
  ASSERT_EQ(r.columns.size(), 2u);
  EXPECT_TRUE(r.columns[0].primary_key);
  EXPECT_FALSE(r.columns[1].primary_key) << "a name ending in _id is no key";
  EXPECT_EQ(r.columns[0].editability, domain::Editability::ReadOnly);
  EXPECT_EQ(domain::param_kind_json_text(*r.columns[0].kind.primitive), "int64");
  ASSERT_EQ(r.rows[0].size(), 2u);
  // The cell arrived as the text "7"; the BIGINT column makes it a number.
  EXPECT_EQ(r.rows[0][0], 7);
  EXPECT_EQ(r.total_rows, 1u);
  // The page size is the number of rows given, here one.
  EXPECT_EQ(r.page_size, 1u);
  EXPECT_EQ(r.page, 0u);
}

}  // namespace
}  // namespace quorvelin::providers::mysql::helpers
