// Comments, literals and executable comments as a given server reads a text.
#include <gtest/gtest.h>

#include "test_util.h"

namespace sqlparse {
namespace {

// Each mark as "K[text]" (C comment, R runs, S string, N name), joined by spaces.
std::string shown(std::string_view text, Dialect dialect, const ServerReading& server) {
  auto found = marks(text, dialect, server);
  if (!found) return "error: " + found.error().message;
  std::string out;
  std::size_t last_end = 0;
  for (const Mark& m : found.value()) {
    EXPECT_LE(last_end, m.span.begin) << "marks overlap or are out of order in " << text;
    EXPECT_LT(m.span.begin, m.span.end) << text;
    last_end = m.span.end;
    if (!out.empty()) out += ' ';
    out += "CRSN"[static_cast<int>(m.kind)];
    out += '[';
    out += source_text(text, m.span);
    out += ']';
  }
  return out;
}

const ServerReading kDefault{};
const ServerReading kMariadb{true, false, ExecutableComments{true, 101119}};
const ServerReading kMariadbNoBackslash{false, false, ExecutableComments{true, 101119}};
const ServerReading kMariadbAnsiQuotes{true, true, ExecutableComments{true, 101119}};
const ServerReading kMysql80{true, false, ExecutableComments{false, 80036}};
const ServerReading kPgStandard{false, false, std::nullopt};
const ServerReading kPgBackslash{true, false, std::nullopt};

TEST(Marks, EachServerReadingOfTheTexts) {
  struct Case {
    const char* why;
    Dialect dialect;
    const ServerReading* server;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases{
      // PostgreSQL reads a tag with any letter, ASCII or not.
      {"dollar tag with a non-ASCII letter", Dialect::PostgreSql, &kPgStandard,
       "UPDATE t SET a = $\xC3\xA9$ -- $\xC3\xA9$ WHERE id = 1",
       "S[$\xC3\xA9$ -- $\xC3\xA9$]"},
      // A word ending in e before a quote is no E'' prefix: the backslash is text.
      {"LIKE' is no escape string", Dialect::PostgreSql, &kPgStandard,
       "DELETE FROM t WHERE a NOT LIKE'%\\' -- ' AND id = 1",
       "S['%\\'] C[-- ' AND id = 1]"},
      {"E'' takes escapes", Dialect::PostgreSql, &kPgStandard, "SELECT E'a\\' -- ' -- c",
       "S[E'a\\' -- '] C[-- c]"},
      // With standard_conforming_strings off every plain string takes escapes.
      {"backslash escapes on PostgreSQL", Dialect::PostgreSql, &kPgBackslash,
       "DELETE FROM t WHERE a NOT LIKE'%\\' -- ' AND id = 1", "S['%\\' -- ']"},
      {"nested comments", Dialect::PostgreSql, &kPgStandard, "DELETE FROM t /* a /* b */ WHERE id = 5 */ WHERE id = 6",
       "C[/* a /* b */ WHERE id = 5 */]"},
      {"a lone CR ends the line comment", Dialect::PostgreSql, &kPgStandard, "DELETE FROM t -- k\rOR 1 = 1",
       "C[-- k]"},
      {"quoted names", Dialect::PostgreSql, &kPgStandard, "UPDATE \"a--\" SET b = 1", "N[\"a--\"]"},
      // MariaDB: "--" ends a line only before an ASCII blank or control.
      {"-- then a no-break space is code", Dialect::MySql, &kMariadb, "DELETE FROM t WHERE id = 1 --\xC2\xA0x",
       ""},
      {"-- then U+3000 is code", Dialect::MySql, &kMariadb, "DELETE FROM t WHERE id = 1 --\xE3\x80\x80x", ""},
      {"-- then a tab is a comment", Dialect::MySql, &kMariadb, "DELETE FROM t --\tWHERE id = 1", "C[--\tWHERE id = 1]"},
      {"# comment", Dialect::MySql, &kMariadb, "DELETE FROM t # x\nWHERE id = 1", "C[# x]"},
      // The session's sql_mode decides what a backslash does.
      {"backslash escapes", Dialect::MySql, &kMariadb, "DELETE FROM t WHERE a = '\\' -- ' OR 1 = 1",
       "S['\\' -- ']"},
      {"NO_BACKSLASH_ESCAPES", Dialect::MySql, &kMariadbNoBackslash, "DELETE FROM t WHERE a = '\\' -- ' OR 1 = 1",
       "S['\\'] C[-- ' OR 1 = 1]"},
      {"ANSI_QUOTES makes a name", Dialect::MySql, &kMariadbAnsiQuotes, "UPDATE \"t\" SET a = 'x'",
       "N[\"t\"] S['x']"},
      {"double quotes are strings", Dialect::MySql, &kMariadb, "UPDATE t SET a = \"x\"", "S[\"x\"]"},
      // Executable comments: run or skipped as this MariaDB 10.11.19 reads them.
      {"no version runs", Dialect::MySql, &kMariadb, "DELETE FROM t /*! WHERE id = 5 */",
       "R[/*! WHERE id = 5 */]"},
      {"a version at or below the server's runs", Dialect::MySql, &kMariadb, "DELETE FROM t /*!50699 WHERE id = 5 */",
       "R[/*!50699 WHERE id = 5 */]"},
      {"MySQL 5.7 and later are skipped", Dialect::MySql, &kMariadb, "DELETE FROM t /*!50700 WHERE id = 5 */",
       "C[/*!50700 WHERE id = 5 */]"},
      {"99999 is skipped", Dialect::MySql, &kMariadb, "DELETE FROM t /*!99999 WHERE id = 5 */",
       "C[/*!99999 WHERE id = 5 */]"},
      {"six digits above the server", Dialect::MySql, &kMariadb, "DELETE FROM t /*!101120 WHERE id = 5 */",
       "C[/*!101120 WHERE id = 5 */]"},
      {"six digits at the server", Dialect::MySql, &kMariadb, "DELETE FROM t /*!101119 WHERE id = 5 */",
       "R[/*!101119 WHERE id = 5 */]"},
      {"six digits in MySQL 5.7's range", Dialect::MySql, &kMariadb, "DELETE FROM t /*!050700 WHERE id = 5 */",
       "C[/*!050700 WHERE id = 5 */]"},
      {"MariaDB's own in that range runs", Dialect::MySql, &kMariadb, "DELETE FROM t /*M!099999 WHERE id = 5 */",
       "R[/*M!099999 WHERE id = 5 */]"},
      {"MariaDB's own above the server", Dialect::MySql, &kMariadb, "DELETE FROM t /*M!999999 WHERE id = 5 */",
       "C[/*M!999999 WHERE id = 5 */]"},
      {"MariaDB's own with five digits", Dialect::MySql, &kMariadb, "DELETE FROM t /*M!50700 WHERE id = 5 */",
       "R[/*M!50700 WHERE id = 5 */]"},
      // Fewer than five digits are no version: they are code.
      {"short digits are code", Dialect::MySql, &kMariadb, "SELECT 1+/*!12 */", "R[/*!12 */]"},
      // A skipped one counts nested comments and reads no quotes.
      {"a skipped one nests", Dialect::MySql, &kMariadb, "SELECT 1 /*!99999 /* x */ ,2 */ ,3",
       "C[/*!99999 /* x */ ,2 */]"},
      {"a skipped one reads no quotes", Dialect::MySql, &kMariadb, "SELECT 1 /*!99999 '*/ ,2", "C[/*!99999 '*/]"},
      {"a running one's literals and comments", Dialect::MySql, &kMariadb, "SELECT 1 /*! ,'a*/' /* c */ */",
       "R[/*! ,] S['a*/'] R[ ] C[/* c */] R[ */]"},
      // Another server's rules were not tried: only a bare /*! is read there.
      {"MySQL: a bare one runs", Dialect::MySql, &kMysql80, "DELETE FROM t /*! WHERE id = 5 */",
       "R[/*! WHERE id = 5 */]"},
      {"MySQL: a versioned one is not known", Dialect::MySql, &kMysql80, "DELETE FROM t /*!50700 WHERE id = 5 */",
       "error: An executable comment whose reading by this server is not known at offset 14"},
      {"MySQL: MariaDB's is not known", Dialect::MySql, &kMysql80, "DELETE FROM t /*M! WHERE id = 5 */",
       "error: An executable comment whose reading by this server is not known at offset 14"},
      {"an unterminated string", Dialect::MySql, &kMariadb, "DELETE FROM t WHERE a = 'x", "error: "},
      // The other dialects, whose servers have no setting the lexer takes.
      {"SQLite brackets and no nesting", Dialect::Sqlite, &kDefault, "DELETE FROM [a -- b] /* x /* y */ WHERE id = 1 */",
       "N[[a -- b]] C[/* x /* y */]"},
      {"SQL Server nests", Dialect::MsSql, &kDefault, "DELETE FROM [t] /* x /* y */ WHERE id = 1 */ -- z",
       "N[[t]] C[/* x /* y */ WHERE id = 1 */] C[-- z]"},
      {"ClickHouse escapes and #", Dialect::ClickHouse, &kDefault, "ALTER TABLE t DELETE WHERE a = 'x\\' # y' # z",
       "S['x\\' # y'] C[# z]"},
      {"ClickHouse heredoc", Dialect::ClickHouse, &kDefault, "SELECT $h$ -- x $h$ -- y", "S[$h$ -- x $h$] C[-- y]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = shown(c.text, c.dialect, *c.server);
    if (c.want == "error: ") {
      EXPECT_TRUE(got.starts_with("error: ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Without a server, executable comments read as tokenize reads them: all code.
TEST(Marks, NoServerReadsEveryExecutableCommentAsCode) {
  EXPECT_EQ(shown("DELETE FROM t /*!99999 WHERE id = 5 */", Dialect::MySql, kDefault), "R[/*!99999 WHERE id = 5 */]");
}

// A comment the UESCAPE look-ahead passed over is not kept twice.
TEST(Marks, ALookAheadLeavesNoCommentBehind) {
  EXPECT_EQ(shown("SELECT U&\"a\" /* c */ FROM t", Dialect::PostgreSql, kPgStandard), "N[U&\"a\"] C[/* c */]");
}

}  // namespace
}  // namespace sqlparse
