// The shared statement builders' SQL, run on a real MariaDB server (backslash
// escapes on, as by default).
#include <algorithm>

#include <gtest/gtest.h>

#include "browse_cases.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/table_names.h"
#include "support/mariadb_server.h"

namespace quorvelin::providers::sqlshared_test {
namespace {

using testing::MariadbTest;

class MariadbBuilders : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before the connection is used.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE people (id int PRIMARY KEY, name varchar(100), age int, active boolean)");
    // Backslashes are halved twice, by C++ and then by MariaDB: four in this source are two in the
    // SQL and one in the stored name. The rows must match the table described in browse_cases.h.
    exec("INSERT INTO people VALUES (1, 'O''Brien', 30, true), (2, 'a\\\\b', 17, false), (3, 'Žluťoučký', 18, true),"
         " (4, 'plain', NULL, NULL), (5, '50% off', 45, false), (6, '\\\\'' OR 1=1 -- ', 1, true)");
  }

  // Sorting makes the comparison independent of the order the server returns, so these tests check
  // which ids come back and not their order. The first column must not be NULL, since it is
  // dereferenced unchecked.
  std::vector<int> ids(const std::string& sql) {
    std::vector<int> out;
    for (const auto& row : rows(sql)) out.push_back(std::stoi(*row.at(0)));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(MariadbBuilders, BrowseFiltersSelectTheRightRows) {
  // The expected ids assume that backslash escapes are on; the check stops the test if the server
  // is configured otherwise.
  ASSERT_EQ(rows("SELECT @@sql_mode LIKE '%NO_BACKSLASH_ESCAPES%'")[0][0], "0");
  auto names = rows("SELECT name FROM people ORDER BY id");
  // Confirms that the names survived both levels of escaping and the connection's character set.
  // Otherwise a filter case could fail, or pass, for the wrong reason.
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i][0], kPeopleNames[i]);
  auto types = people_types();
  for (const std::optional<std::string>& qualifier : {std::optional<std::string>(database()),
                                                      std::optional<std::string>()}) {
    for (const auto& c : browse_cases()) {
      SCOPED_TRACE(std::string(qualifier ? "qualified: " : "bare: ") + c.name);
      std::string sql = sql_helpers::build_filtered_select(SqlFlavor::Mysql, qualifier, "people", c.filters,
                                                           std::vector<std::string>{"id"},
                                                           c.typed ? &types : nullptr);
      EXPECT_EQ(ids(sql), c.want_ids) << sql;
    }
  }
}

// Under NO_BACKSLASH_ESCAPES the doubled backslash is two characters: the attack
// still stays inside the literal (it just matches nothing).
TEST_F(MariadbBuilders, LiteralsStayLiteralsWithoutBackslashEscapes) {
  // Appends to the current mode and so keeps the other settings of the session.
  exec("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
  std::string sql = sql_helpers::build_filtered_select(SqlFlavor::Mysql, std::nullopt, "people",
                                                       {{"name", "=", json("\\' OR 1=1 -- ")}},
                                                       std::vector<std::string>{"id"}, nullptr);
  EXPECT_EQ(ids(sql), std::vector<int>{}) << sql;
}

TEST_F(MariadbBuilders, HostileColumnNamesStayIdentifiers) {
  // Put between backticks without doubling the inner ones, this name would read `id` = 1 OR `id`,
  // a condition of its own.
  std::string attack = sql_helpers::build_filtered_select(SqlFlavor::Mysql, std::nullopt, "people",
                                                          {{"id` = 1 OR `id", "=", json("1")}}, std::nullopt, nullptr);
  try {
    exec(attack);
    ADD_FAILURE() << "ran as SQL: " << attack;
  } catch (const std::runtime_error& e) {
    // "Unknown column" shows that the server looked up the whole text as a single name. A syntax
    // error would also throw, but would not pass here.
    EXPECT_NE(std::string(e.what()).find("Unknown column"), std::string::npos) << e.what();
  }
}

TEST_F(MariadbBuilders, InformationStatementsAnswerOneValue) {
  auto q = sql_helpers::database_info_sql(SqlFlavor::Mysql);
  for (const auto& sql : {*q.table_count, *q.version, *q.size, *q.current_database, *q.encoding}) {
    SCOPED_TRACE(sql);
    auto r = rows(sql);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 1u);
    EXPECT_TRUE(r[0][0].has_value());
  }
  // The fixture created only people in this database, hence a count of 1.
  EXPECT_EQ(rows(*q.table_count)[0][0], "1");
  EXPECT_EQ(rows(*q.current_database)[0][0], database());
  EXPECT_EQ(rows(*q.encoding)[0][0], "utf8mb4");
}

TEST_F(MariadbBuilders, RenameWithAndWithoutQualifier) {
  exec(sql_helpers::rename_table_sql(SqlFlavor::Mysql, database(), "people", "people_old"));
  // Starts from the name the first rename gave, so both forms must work for the count to succeed.
  // The new name holds a backtick, which has to be doubled in the SQL.
  exec(sql_helpers::rename_table_sql(SqlFlavor::Mysql, std::nullopt, "people_old", "people`x"));
  EXPECT_EQ(rows("SELECT count(*) FROM `people``x`")[0][0], "6");
}

TEST_F(MariadbBuilders, PageWrapperPagesAnyRead) {
  struct Case {
    std::string sql;
    std::uint64_t limit, offset;
    std::vector<int> want;
  } cases[] = {
      {"SELECT id FROM people ORDER BY id;  # trailing comment", 2, 1, {2, 3}},
      {"SELECT id FROM people WHERE name = 'it\\'s;' OR id > 4 ORDER BY id;", 10, 0, {5, 6}},
      {"select `id` from people order by id -- no semicolon", 1, 5, {6}},
  };
  // With ids 1 to 6, limit 2 and offset 1 give 2 and 3. In the second text the semicolon inside
  // the literal must not be taken for the end of the statement; no name matches, so id > 4 leaves
  // 5 and 6. Anything added directly behind a trailing comment would become part of that comment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(ids(auto_limit_wrap::wrap_page(c.sql, c.limit, c.offset, SqlDialect::MySql)), c.want);
  }
}

}  // namespace
}  // namespace quorvelin::providers::sqlshared_test
