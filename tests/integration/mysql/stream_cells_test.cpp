// A streamed read decodes its cells straight from the fetch buffers; a plain read
// goes through fetched rows. Both must give the same cells, of every column type,
// against a real MariaDB.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mysql_fixture.h"

namespace quorvelin::providers::mysql::test {
namespace {

// Builds one table with a column for each listed type, reads it once as a whole and once as a
// stream of batches, and compares the two results cell by cell. The list of types drives the test:
// it yields the CREATE TABLE, the first four rows and the column names c0 to c32. Another hundred
// rows are copied from those four on the server. The plain read serves as the yardstick for the
// streamed one.
class MysqlStreamCells : public ProviderTest {};

// The strings go into the SQL as they stand, so a text value brings its own quotes and an
// expression such as REPEAT is run by the server.
struct Column {
  const char* type;
  // Values of rows 1 to 3 as SQL; row 4 holds NULL everywhere.
  const char* values[3];
};

// Many values sit at the edges of their types. 9007199254740993 is 2^53 + 1, which a double cannot
// hold, so a detour through floating point would change it.
const Column kColumns[] = {
    {"BIGINT", {"-9223372036854775808", "9007199254740993", "0"}},
    {"BIGINT UNSIGNED", {"18446744073709551615", "9007199254740991", "1"}},
    {"INT", {"-2147483648", "42", "0"}},
    {"INT UNSIGNED", {"4294967295", "7", "0"}},
    {"SMALLINT", {"-32768", "5", "0"}},
    {"MEDIUMINT UNSIGNED", {"16777215", "3", "0"}},
    {"TINYINT(1)", {"1", "0", "-5"}},
    {"TINYINT UNSIGNED", {"255", "0", "9"}},
    {"DOUBLE", {"1.37", "-1e300", "0.1"}},
    {"FLOAT", {"1.1", "-3.5", "0"}},
    {"DECIMAL(12,2)", {"1234567890.12", "-0.05", "0"}},
    {"DECIMAL(30,25)", {"0.1000000000000000000000001", "-1", "0"}},
    {"TEXT", {"'plain'", "CONCAT(REPEAT('é\"\\\\x', 300), '\\n\\t')", "''"}},
    {"VARCHAR(64)", {"'v1'", "'ü – ☃'", "''"}},
    {"CHAR(36)", {"'0b6a9c1e-4a2f-4c3e-9d2e-1f0a6b7c8d9e'", "'x'", "''"}},
    {"UUID", {"'0b6a9c1e-4a2f-4c3e-9d2e-1f0a6b7c8d9e'", "'00000000-0000-0000-0000-000000000000'",
              "'ffffffff-ffff-ffff-ffff-ffffffffffff'"}},
    {"INET6", {"'::1'", "'2001:db8::ff00:42:8329'", "'::'"}},
    {"DATE", {"'2024-02-29'", "'0000-00-00'", "'9999-12-31'"}},
    {"DATETIME(6)", {"'2024-01-01 12:00:00.000005'", "'2020-01-01 00:00:00.5'", "'0000-00-00 00:00:00'"}},
    {"DATETIME", {"'2024-01-01 12:00:00'", "'1000-01-01 00:00:00'", "'9999-12-31 23:59:59'"}},
    {"TIMESTAMP(3)", {"'2024-01-01 12:00:00.125'", "'1970-01-02 00:00:00'", "'2038-01-19 03:14:07.999'"}},
    {"TIME(6)", {"'-838:59:59.999999'", "'25:00:00.5'", "'00:00:00'"}},
    {"TIME", {"'838:59:59'", "'-00:00:01'", "'00:00:00'"}},
    {"YEAR", {"2024", "0", "1901"}},
    {"BIT(1)", {"b'1'", "b'0'", "b'1'"}},
    {"BIT(10)", {"b'0100000101'", "b'0'", "b'1111111111'"}},
    {"BIT(64)", {"~0", "0", "1"}},
    {"JSON", {R"('{"b": 1,  "a": 12345678901234567890123}')", "'[]'", "'\"x\"'"}},
    {"VARBINARY(8)", {"X'00FF10'", "''", "X'FFFFFFFF'"}},
    {"BLOB", {"REPEAT(X'00FF', 400)", "X'41'", "''"}},
    {"ENUM('a','b')", {"'a'", "'b'", "''"}},
    {"SET('x','y')", {"'x,y'", "''", "'y'"}},
    {"GEOMETRY", {"ST_GeomFromText('POINT(1.5 -2)')", "ST_GeomFromText('LINESTRING(0 0,1 1)')",
                  "ST_GeomFromText('POLYGON((0 0,4 0,4 4,0 0))')"}},
};

TEST_P(MysqlStreamCells, StreamedCellsEqualReadCellsForEveryType) {
  // Zero dates and the empty ENUM value need a lax mode; a strict one can refuse them and the
  // inserts would fail.
  exec("SET SESSION sql_mode = ''");
  std::string create = "CREATE TABLE cells (id INT PRIMARY KEY";
  // Entry 2 adds ", c2 INT NULL". The NULL is spelled out because a TIMESTAMP column can otherwise
  // default to NOT NULL and store the current time for row 4.
  for (std::size_t c = 0; c < std::size(kColumns); ++c) create += fmt::format(", c{} {} NULL", c, kColumns[c].type);
  exec(create + ")");
  for (int r = 0; r < 4; ++r) {
    std::string insert = fmt::format("INSERT INTO cells VALUES ({}", r + 1);
    for (const Column& column : kColumns) insert += ", " + std::string(r < 3 ? column.values[r] : "NULL");
    exec(insert + ")");
  }
  // Many rows, so that the stream's batches and regrown buffers are crossed too.
  exec("INSERT INTO cells SELECT 4 + seq, c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, c16, "
       "c17, c18, c19, c20, c21, c22, c23, c24, c25, c26, c27, c28, c29, c30, c31, c32 "
       "FROM cells, seq_1_to_100 WHERE id = 1 + seq % 4");
  static_assert(std::size(kColumns) == 33, "the copy above names every column");

  // Both reads share this order, so row r of one can be set against row r of the other.
  const std::string sql = "SELECT * FROM cells ORDER BY id";
  const domain::QueryResult read = provider().execute_read(sql, {});
  ASSERT_EQ(read.rows.size(), 104u);
  domain::RowPage streamed;
  std::vector<domain::ResultColumn> columns;
  std::size_t batches = 0;
  provider().execute_read_streaming(sql, {}, 30, [&](const domain::QueryResult& batch) {
    ++batches;
    if (batch.rows.empty()) return;
    columns = batch.columns;
    for (const auto& row : batch.rows) streamed.append_row(row);
  }, std::nullopt);
  // 104 rows in batches of up to 30 take at least four: 30 + 30 + 30 + 14.
  EXPECT_GT(batches, 3u);
  ASSERT_EQ(streamed.size(), read.rows.size());
  ASSERT_EQ(columns.size(), read.columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    EXPECT_EQ(columns[c].name, read.columns[c].name);
    EXPECT_EQ(columns[c].type, read.columns[c].type);
  }
  for (std::size_t r = 0; r < read.rows.size(); ++r) {
    for (std::size_t c = 0; c < read.columns.size(); ++c) {
      SCOPED_TRACE(fmt::format("row {} column {}", r + 1, read.columns[c].type));
      const auto want = read.rows[r][c];
      const auto got = streamed[r][c];
      // The kind of cell is checked apart from its JSON, since two kinds could print the same
      // text.
      EXPECT_EQ(got.type(), want.type());
      std::string got_json, want_json;
      got.write_json(got_json);
      want.write_json(want_json);
      EXPECT_EQ(got_json, want_json);
    }
  }
  EXPECT_TRUE(streamed == read.rows);
  // The last row of the four is NULL in every column but its key.
  for (std::size_t c = 1; c < read.columns.size(); ++c) EXPECT_TRUE(streamed[3][c].is_null()) << c;
}

INSTANTIATE_TEST_SUITE_P(Both, MysqlStreamCells, ::testing::Values(Flavour::MySql, Flavour::MariaDb), flavour_name);

}  // namespace
}  // namespace quorvelin::providers::mysql::test
