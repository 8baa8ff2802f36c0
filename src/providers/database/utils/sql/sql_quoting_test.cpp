/*
 * Pins down the exact spelling of quoted names and escaped strings for each engine, then has
 * SQLite read the results back. The first two tests compare against fixed tables of expected text;
 * the last one runs real statements on an in-memory database.
 */
#include "providers/database/utils/sql/sql_quoting.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

namespace quorvelin::providers::sql_quoting {
namespace {

// Every caller's output rests on these spellings: a change to any cell changes SQL
// that statements, dumps and backups already write.
TEST(SqlQuoting, EachDialectQuotesANameTheWayItsEngineReadsIt) {
  // Each row holds a raw name and the complete quoted form expected, outer quotes included. The
  // row ]] shows the doubling: in brackets its two characters become four, and the closing bracket
  // makes five.
  struct Case {
    std::string_view name;
    std::string_view standard;
    std::string_view mysql;
    std::string_view mssql;
    std::string_view clickhouse;
  } cases[] = {
      {"plain", "\"plain\"", "`plain`", "[plain]", "`plain`"},
      {"", "\"\"", "``", "[]", "``"},
      {"a\"b", "\"a\"\"b\"", "`a\"b`", "[a\"b]", "`a\"b`"},
      {"\"\"", "\"\"\"\"\"\"", "`\"\"`", "[\"\"]", "`\"\"`"},
      {"a`b", "\"a`b\"", "`a``b`", "[a`b]", "`a\\`b`"},
      {"a]b", "\"a]b\"", "`a]b`", "[a]]b]", "`a]b`"},
      {"]]", "\"]]\"", "`]]`", "[]]]]]", "`]]`"},
      {"a[b", "\"a[b\"", "`a[b`", "[a[b]", "`a[b`"},
      {"it's", "\"it's\"", "`it's`", "[it's]", "`it's`"},
      {"sa\"les's", "\"sa\"\"les's\"", "`sa\"les's`", "[sa\"les's]", "`sa\"les's`"},
      {"a\\b", "\"a\\b\"", "`a\\b`", "[a\\b]", "`a\\\\b`"},
      {"x.y", "\"x.y\"", "`x.y`", "[x.y]", "`x.y`"},
      {" My Table ", "\" My Table \"", "` My Table `", "[ My Table ]", "` My Table `"},
      {"straße-名前", "\"straße-名前\"", "`straße-名前`", "[straße-名前]", "`straße-名前`"},
      {"-- x;\n", "\"-- x;\n\"", "`-- x;\n`", "[-- x;\n]", "`-- x;\n`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(quote_standard_identifier(c.name), c.standard);
    EXPECT_EQ(quote_identifier(SqlFlavor::Postgresql, c.name), c.standard);
    EXPECT_EQ(quote_identifier(SqlFlavor::Sqlite, c.name), c.standard);
    EXPECT_EQ(quote_identifier(SqlFlavor::Other, c.name), c.standard);
    // Codes past Other mean any other engine, which gets the standard form.
    EXPECT_EQ(quote_identifier(static_cast<SqlFlavor>(9), c.name), c.standard);
    // A name with another engine's quote character must pass through untouched, so a"b keeps its
    // single double quote here.
    EXPECT_EQ(quote_identifier(SqlFlavor::Mysql, c.name), c.mysql);
    EXPECT_EQ(quote_identifier(SqlFlavor::Mssql, c.name), c.mssql);
    EXPECT_EQ(quote_clickhouse_identifier(c.name), c.clickhouse);
  }
}

// Covers the inside of a literal and the quoted form together. The text of one backslash and one
// single quote tells the three styles apart: the standard form doubles only the quote, MySQL
// doubles both, and ClickHouse puts a backslash before both.
TEST(SqlQuoting, EachDialectEscapesAStringTheWayItsEngineReadsIt) {
  struct Case {
    std::string_view text;
    std::string_view standard;
    std::string_view mysql;
    std::string_view clickhouse;
  } cases[] = {
      {"", "", "", ""},
      {"O'Brien", "O''Brien", "O''Brien", "O\\'Brien"},
      {"''", "''''", "''''", "\\'\\'"},
      {"it's ''", "it''s ''''", "it''s ''''", "it\\'s \\'\\'"},
      {"a\\b", "a\\b", "a\\\\b", "a\\\\b"},
      {"a\\b\nc", "a\\b\nc", "a\\\\b\nc", "a\\\\b\nc"},
      {"\\'", "\\''", "\\\\''", "\\\\\\'"},
      {"a\"b`c]", "a\"b`c]", "a\"b`c]", "a\"b`c]"},
      {"/b/O'Neil's.bak", "/b/O''Neil''s.bak", "/b/O''Neil''s.bak", "/b/O\\'Neil\\'s.bak"},
      {"straße 名前", "straße 名前", "straße 名前", "straße 名前"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(escape_literal(c.text), c.standard);
    // The quoted form must be the escaped inside with one quote at each end and nothing else.
    EXPECT_EQ(quote_literal(c.text), "'" + std::string(c.standard) + "'");
    EXPECT_EQ(escape_mysql_literal(c.text), c.mysql);
    EXPECT_EQ(escape_clickhouse_literal(c.text), c.clickhouse);
    EXPECT_EQ(quote_clickhouse_literal(c.text), "'" + std::string(c.clickhouse) + "'");
  }
}

// The engine, not our expectation, decides what a quoted name and literal mean:
// SQLite reads each back as exactly the text that went in.
TEST(SqlQuoting, SqliteReadsEveryQuotedNameAndLiteralBackUnchanged) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  // Closes the database on every way out, including the early return of a failed ASSERT.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  // The word select is in the list because, as a keyword, it works as a column name only when
  // quoted.
  for (std::string_view name :
       {"a\"b", "\"\"", "a`b", "a]b", "it's", "a\\b", "x.y", " My Table ", "straße-名前", "-- x;\n", "select"}) {
    SCOPED_TRACE(std::string(name));
    // Uses the same text as value and as column alias, so one statement tests both. For a"b it
    // reads SELECT 'a"b' AS "a""b".
    const std::string sql = "SELECT " + quote_literal(name) + " AS " + quote_identifier(SqlFlavor::Sqlite, name);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
    // Declared after the database handle, so the statement is finalized first; SQLite refuses to
    // close a connection that still has open statements.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(st, &sqlite3_finalize);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_name(st, 0), std::string(name));
    // The std::string on the right makes this compare contents and not pointers. Both results
    // belong to the statement, so they are read before it is finalized.
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), std::string(name));
  }
}

}  // namespace
}  // namespace quorvelin::providers::sql_quoting
