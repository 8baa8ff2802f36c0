/*
 * Runs reads against a real SQLite file and checks what comes back: cell values as JSON, column
 * types and kinds, key flags, row keys, bound parameters and paging. Each test fills the fixture's
 * fresh database through write() or make_numbers(), then reads through read() or the provider.
 * Integers are expected as decimal strings and finite reals as JSON numbers, so JsonValue("1") and
 * JsonValue(2.5) are both exact expectations.
 */
#include "providers/database/sqlite/provider/columns.h"
#include "sqlite_fixture.h"

namespace quorvelin::providers::sqlite {
namespace {

using domain::JsonValue;
using domain::ParamKind;
using lib::ErrorCode;

// One flag per result column in select order, so a case compares its whole expectation at once.
std::vector<bool> key_flags(const domain::QueryResult& r) {
  std::vector<bool> out;
  for (const auto& c : r.columns) out.push_back(c.primary_key);
  return out;
}

TEST_F(SqliteFileTest, CellsConvertByStorageClass) {
  // The blob bytes 0a ff are Base64 Cv8=. 1e999 overflows a double to infinity, which JSON has no
  // number for, and the last literal is the smallest 64-bit integer, whose digits a double-based
  // JSON reader could not keep exactly.
  auto r = read("SELECT 1 AS id, 2.5, NULL, x'0aff', 'z', 1e999, -9223372036854775808");
  ASSERT_EQ(r.rows.size(), 1u);
  const auto& row = r.rows[0];
  EXPECT_EQ(row[0], JsonValue("1"));
  EXPECT_EQ(row[1], JsonValue(2.5));
  EXPECT_TRUE(row[2].is_null());
  EXPECT_EQ(row[3], JsonValue("Cv8="));
  EXPECT_EQ(row[4], JsonValue("z"));
  // The text SQLite reads back as the same infinity.
  EXPECT_EQ(row[5], JsonValue("1e999"));
  EXPECT_EQ(row[6], JsonValue("-9223372036854775808"));
  // None of the seven expressions has a declared type, so even the real and the blob are described
  // as VARIANT with the String kind.
  for (const auto& c : r.columns) {
    EXPECT_EQ(c.type, "VARIANT");
    EXPECT_EQ(c.kind, domain::ColumnKind::of(ParamKind::String));
  }
  // Expressions are not table columns: no key, whatever their name.
  EXPECT_FALSE(r.columns[0].primary_key);
  EXPECT_EQ(r.total_rows, 1u);
  EXPECT_EQ(r.page_size, 1u);
  // With no key column the single row's key is a bare 0, without the JSON quotes that a key taken
  // from a text cell carries.
  EXPECT_EQ(r.row_keys, std::vector<std::string>{"0"});
}

TEST_F(SqliteFileTest, DeclaredTypesKeepTheirTextAndGiveTheKind) {
  // INT and INTEGER give different kinds although SQLite stores both alike, the lower-case names
  // are recognised too, and f has no declared type at all.
  write("CREATE TABLE typed (a INT, b INTEGER, c numeric(10, 2), d datetime, e VARCHAR(255), f)");
  auto r = read("SELECT * FROM typed");
  ASSERT_EQ(r.columns.size(), 6u);
  EXPECT_EQ(r.columns[0].kind, domain::ColumnKind::of(ParamKind::Int32));
  EXPECT_EQ(r.columns[1].kind, domain::ColumnKind::of(ParamKind::Int64));
  EXPECT_EQ(r.columns[2].kind, domain::ColumnKind::of(ParamKind::Decimal));
  EXPECT_EQ(r.columns[3].kind, domain::ColumnKind::of(ParamKind::String));
  EXPECT_EQ(r.columns[4].type, "VARCHAR(255)");
  EXPECT_EQ(r.columns[5].type, "VARIANT");
  // An empty table still describes its six columns; only the rows, the keys and the total are
  // empty.
  EXPECT_TRUE(r.rows.empty());
  EXPECT_TRUE(r.row_keys.empty());
  EXPECT_EQ(r.total_rows, 0u);
}

TEST_F(SqliteFileTest, ATableColumnDeclaredNotNullSaysItTakesNoNull) {
  // The key column id has no NOT NULL of its own, so it is expected to be nullable just like city.
  write("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT)");
  write("INSERT INTO people VALUES (1, 'Ada', NULL)");
  auto r = read("SELECT name, city, name || 'x' AS tagged, id FROM people");
  std::vector<bool> nullable;
  for (const auto& c : r.columns) nullable.push_back(c.nullable);
  // An expression over a NOT NULL column is no column of the table: nothing is claimed for it.
  EXPECT_EQ(nullable, (std::vector<bool>{false, true, true, true}));
}

TEST_F(SqliteFileTest, KeyColumnsComeFromTheTablesRealPrimaryKey) {
  // ASSERT ends the test here when column metadata is absent, before the key cases below could
  // fail one by one.
  ASSERT_TRUE(sqlite_helpers::has_column_metadata());
  write("CREATE TABLE orders (order_no INTEGER PRIMARY KEY, user_id INTEGER, id TEXT)");
  write("CREATE TABLE pairs (a TEXT, b TEXT, note TEXT, PRIMARY KEY (a, b)) WITHOUT ROWID");
  write("CREATE TABLE loose (id INTEGER, user_id INTEGER)");
  write("INSERT INTO orders VALUES (7, 1, 'x'), (8, 1, 'y')");
  write("INSERT INTO pairs VALUES ('p', 'q', 'n')");
  struct Case {
    const char* sql;
    std::vector<bool> keys;
  };
  std::vector<Case> cases = {
      // "id" and "*_id" names that are not keys are not keys; the real key is.
      {"SELECT order_no, user_id, id FROM orders", {true, false, false}},
      {"SELECT order_no AS ID FROM orders", {true}},
      {"SELECT user_id FROM orders", {false}},
      // Part of a composite key does not identify a row; all of it does.
      {"SELECT a, note FROM pairs", {false, false}},
      {"SELECT b, a, note FROM pairs", {true, true, false}},
      // A table without a declared key has none among its columns.
      {"SELECT id, user_id FROM loose", {false, false}},
      // A join is not one table's rows: none of its columns is edited as a key.
      {"SELECT o.order_no, p.a, p.b FROM orders o, pairs p", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(key_flags(read(c.sql)), c.keys);
  }
  // ORDER BY fixes the row order, which the key list below depends on.
  auto r = read("SELECT order_no, user_id FROM orders ORDER BY order_no");
  // Each key is its cell's JSON text: the typed column's digits are a string.
  EXPECT_EQ(r.row_keys, (std::vector<std::string>{"\"7\"", "\"8\""}));
}

TEST_F(SqliteFileTest, ParameterCountMismatchesAndUnsupportedKinds) {
  struct Case {
    const char* sql;
    domain::ParamList params;
    const char* message;
  };
  // Two and three values for one placeholder both report "Got 2": the count names the first
  // surplus value, not how many were passed. A syntax error is reported as a prepare failure
  // instead.
  std::vector<Case> cases = {
      {"SELECT ?", {std::int64_t{1}, std::int64_t{2}},
       "Failed to execute query: Wrong number of parameters passed to query. Got 2, needed 1"},
      {"SELECT ?", {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}},
       "Failed to execute query: Wrong number of parameters passed to query. Got 2, needed 1"},
      {"SELECT ?, ?", {}, "Failed to execute query: Wrong number of parameters passed to query. Got 0, needed 2"},
      {"SELEC 1", {}, "Failed to prepare query: near \"SELEC\": syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto e = error_of([&] { read(c.sql, c.params); });
    EXPECT_TRUE(e.is(ErrorCode::QUERY_001));
    EXPECT_EQ(e.message(), c.message);
  }
  // The count is right here, one value for one placeholder, so the error comes from the kind alone
  // and has its own code.
  auto e = error_of([&] { read("SELECT ?", {domain::CalendarDate{}}); });
  EXPECT_TRUE(e.is(ErrorCode::RES_002));
  EXPECT_EQ(e.message(), "SQLite does not support param kind Date");
}

TEST_F(SqliteFileTest, ParametersBindAsSqliteValues) {
  domain::UuidValue uuid;
  // i * 17 gives the bytes 00, 11, 22 up to ff (15 * 17 = 255), so a swapped byte would show in
  // the UUID text below.
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 17);
  auto r = read("SELECT ?, ?, ?, ?, typeof(?), ?, ?, ?",
                {true, std::int32_t{-5}, 1.5f, domain::DecimalValue{"12.50"}, domain::ParamValue{},
                 std::vector<std::uint8_t>{1, 2}, uuid, domain::JsonParam{nlohmann::json{{"a", 1}}}});
  // SQLite has no boolean, so true reads back as 1. The float 1.5 is exact in binary and survives
  // widening, and the decimal keeps its trailing zero, which a REAL would lose.
  const auto& row = r.rows.at(0);
  EXPECT_EQ(row[0], JsonValue("1"));
  EXPECT_EQ(row[1], JsonValue("-5"));
  EXPECT_EQ(row[2], JsonValue(1.5));
  EXPECT_EQ(row[3], JsonValue("12.50"));
  EXPECT_EQ(row[4], JsonValue("null"));
  EXPECT_EQ(row[5], JsonValue("AQI="));
  EXPECT_EQ(row[6], JsonValue("00112233-4455-6677-8899-aabbccddeeff"));
  EXPECT_EQ(row[7], JsonValue(R"({"a":1})"));
}

TEST_F(SqliteFileTest, OnlyTheFirstStatementOfAReadRuns) {
  make_numbers("t", 3);
  auto r = read("SELECT count(*) FROM t; DROP TABLE t");
  EXPECT_EQ(r.rows.at(0).at(0), JsonValue("3"));
  // The second count shows that the table outlived the DROP after the semicolon.
  EXPECT_EQ(read("SELECT count(*) FROM t").rows.at(0).at(0), JsonValue("3"));
  // Nothing to run gives an empty result, not an error.
  EXPECT_TRUE(read("  -- only a comment").columns.empty());
}

TEST_F(SqliteFileTest, TextThatIsNotUtf8IsShownMarkedWithItsBytesAndTheReadGoesOn) {
  // 61 is the letter a and ff can never occur in UTF-8, so the text shows a replacement character
  // while the Base64 Yf8= keeps both original bytes.
  auto r = read("SELECT CAST(x'61ff' AS TEXT), 'ok'");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], JsonValue::parse(R"({"$text":"a\ufffd","$bytes":"Yf8="})"));
  EXPECT_EQ(r.rows[0][1], JsonValue("ok"));
}

TEST_F(SqliteFileTest, PagedReadWrapsTheStatement) {
  make_numbers("t", 300);
  // Limit 50 after offset 100 gives ids 101 to 150. The trailing semicolon matters: left inside a
  // wrapping SELECT it would be a syntax error.
  auto r = provider_->execute_read_with_pagination("SELECT id FROM t ORDER BY id;", {}, 50, 100);
  ASSERT_EQ(r.rows.size(), 50u);
  EXPECT_EQ(r.rows.front().at(0), JsonValue("101"));
  EXPECT_EQ(r.rows.back().at(0), JsonValue("150"));
}

TEST_F(SqliteFileTest, ReadsOfALargeTableReturnEveryRow) {
  make_numbers("big", 100000);
  auto r = read("SELECT * FROM big");
  ASSERT_EQ(r.rows.size(), 100000u);
  // There is no ORDER BY: the last row is number 100000 because SQLite scans the table by rowid,
  // and id is the rowid.
  EXPECT_EQ(r.rows.back().at(1), JsonValue("row 100000"));
  EXPECT_EQ(r.row_keys.back(), "\"100000\"");
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
