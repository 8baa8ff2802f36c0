// The quoting each engine's statements are written with, read back by the real
// engine: a quoted name names exactly that name, a quoted string is exactly that
// string, whatever quote characters, dots, spaces or UTF-8 they hold.
#include <gtest/gtest.h>

#include "providers/database/utils/sql/sql_quoting.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"

namespace quorvelin::providers::sqlshared_test {
namespace {

using testing::MariadbTest;
using testing::PostgresTest;

// Names each quoting must carry through unchanged.
constexpr std::string_view kHardNames[] = {
    "a\"b", "\"\"", "a`b", "``", "a]b", "[x]", "it's", "a\\b", "x.y", "My Table", " lead", "straße-名前",
    "-- x;", "select",
};

TEST_F(PostgresTest, QuotedNamesAndStringsReadBackAsWritten) {
  if (IsSkipped()) return;
  for (std::string_view name : kHardNames) {
    SCOPED_TRACE(std::string(name));
    const auto res = exec("SELECT " + sql_quoting::quote_literal(name) + " AS " +
                          sql_quoting::quote_identifier(SqlFlavor::Postgresql, name));
    ASSERT_EQ(PQntuples(res.get()), 1);
    EXPECT_EQ(PQfname(res.get(), 0), std::string(name));
    EXPECT_EQ(PQgetvalue(res.get(), 0, 0), std::string(name));
  }
  // A table and a column under such names, as the catalogue then tells them.
  const std::string table = "t.\"1\" x";
  exec("CREATE TABLE " + sql_quoting::quote_identifier(SqlFlavor::Postgresql, table) + " (" +
       sql_quoting::quote_identifier(SqlFlavor::Postgresql, "c'\"`]") + " int)");
  EXPECT_EQ(rows("SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = 'public'"),
            (std::vector<std::vector<std::optional<std::string>>>{{table, "c'\"`]"}}));
}

TEST_F(MariadbTest, QuotedNamesAndStringsReadBackAsWritten) {
  if (IsSkipped()) return;
  for (std::string_view name : kHardNames) {
    SCOPED_TRACE(std::string(name));
    // The server reads backslash escapes in strings: the MySQL escaping, not the standard one.
    const std::string table = sql_quoting::quote_identifier(SqlFlavor::Mysql, name);
    exec("CREATE TABLE " + table + " (" + table + " varchar(64))");
    exec("INSERT INTO " + table + " VALUES ('" + sql_quoting::escape_mysql_literal(name) + "')");
    EXPECT_EQ(rows("SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
                   "DATABASE() AND table_name = '" +
                   sql_quoting::escape_mysql_literal(name) + "'"),
              (std::vector<std::vector<std::optional<std::string>>>{{std::string(name), std::string(name)}}));
    EXPECT_EQ(rows("SELECT " + table + " FROM " + table),
              (std::vector<std::vector<std::optional<std::string>>>{{std::string(name)}}));
    exec("DROP TABLE " + table);
  }
}

}  // namespace
}  // namespace quorvelin::providers::sqlshared_test
