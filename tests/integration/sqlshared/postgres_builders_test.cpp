// The shared statement builders' SQL, run on a real PostgreSQL server.
#include <algorithm>

#include <gtest/gtest.h>

#include "browse_cases.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/table_names.h"
#include "support/postgres_server.h"

namespace quorvelin::providers::sqlshared_test {
namespace {

using testing::PostgresTest;

// Runs SQL text from the shared builders on a live PostgreSQL server and judges it by what the
// server does, not by its wording. SetUp plants the same six rows in public.people and
// sales.people, so bare and schema-qualified names can be compared. The tests then build a
// statement, send it through ids, rows or exec, and check the answer against those rows, so
// changing a planted row changes the expected values too.
class PostgresBuilders : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here before exec needs a server.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE SCHEMA sales");
    for (const char* table : {"public.people", "sales.people"}) {
      exec(std::string("CREATE TABLE ") + table + " (id integer PRIMARY KEY, name text, age integer, active boolean)");
      // C++ and SQL escapes both apply: row 1 is stored as O'Brien, row 2 as a\b, and row 6 starts
      // with a backslash and a quote.
      exec(std::string("INSERT INTO ") + table +
           " VALUES (1, 'O''Brien', 30, true), (2, 'a\\b', 17, false), (3, 'Žluťoučký', 18, true),"
           " (4, 'plain', NULL, NULL), (5, '50% off', 45, false), (6, '\\'' OR 1=1 -- ', 1, true)");
    }
  }

  std::vector<int> ids(const std::string& sql) {
    std::vector<int> out;
    for (const auto& row : rows(sql)) out.push_back(std::stoi(*row.at(0)));
    // Sorting makes the comparison independent of row order, so ids shows which rows came back but
    // not how they were ordered.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PostgresBuilders, BrowseFiltersSelectTheRightRows) {
  auto types = people_types();
  auto names = rows("SELECT name FROM people ORDER BY id");
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i][0], kPeopleNames[i]);
  for (const char* table : {"people", "sales.people"}) {
    for (const auto& c : browse_cases()) {
      SCOPED_TRACE(std::string(table) + ": " + c.name);
      std::string sql = sql_helpers::build_filtered_select(SqlFlavor::Postgresql, std::nullopt, table, c.filters,
                                                           std::vector<std::string>{"id"},
                                                           c.typed ? &types : nullptr);
      EXPECT_EQ(ids(sql), c.want_ids) << sql;
    }
  }
}

TEST_F(PostgresBuilders, HostileColumnAndTableNamesStayIdentifiers) {
  exec(R"(CREATE TABLE "we""ird.t" ("co""l" integer))");
  exec(R"(INSERT INTO "we""ird.t" VALUES (7))");
  // Only the first dot separates schema from table, since the table's own name, we"ird.t, holds
  // another.
  std::string sql = sql_helpers::build_filtered_select(SqlFlavor::Postgresql, std::nullopt, "public.we\"ird.t",
                                                       {{"co\"l", "=", json("7")}}, std::nullopt, nullptr);
  EXPECT_EQ(rows(sql).size(), 1u) << sql;
  // With its quotes left undoubled, this name would close early and give a condition like "id" = 1
  // OR "id" = 1, which runs. Doubled, it names one column that is not there.
  std::string attack = sql_helpers::build_filtered_select(
      SqlFlavor::Postgresql, std::nullopt, "people",
      {{"id\" = 1 OR \"id", "=", json("1")}}, std::nullopt, nullptr);
  try {
    exec(attack);
    ADD_FAILURE() << "ran as SQL: " << attack;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
}

TEST_F(PostgresBuilders, InformationStatementsAnswerOneValue) {
  auto q = sql_helpers::database_info_sql(SqlFlavor::Postgresql);
  for (const auto& sql : {*q.table_count, *q.version, *q.size, *q.current_database, *q.encoding}) {
    SCOPED_TRACE(sql);
    auto r = rows(sql);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 1u);
    EXPECT_TRUE(r[0][0].has_value());
  }
  EXPECT_EQ(rows(*q.table_count)[0][0], "1");  // public only
  EXPECT_EQ(rows(*q.current_database)[0][0], database());
  EXPECT_EQ(rows(*q.encoding)[0][0], "UTF8");
}

TEST_F(PostgresBuilders, RenameKeepsTheTableInItsSchema) {
  // The new name carries no schema; the count from sales.people_old shows that the table stayed in
  // sales.
  exec(sql_helpers::rename_table_sql(SqlFlavor::Postgresql, database(), "sales.people", "people_old"));
  EXPECT_EQ(rows("SELECT count(*) FROM sales.people_old")[0][0], "6");
}

TEST_F(PostgresBuilders, PageWrapperPagesAnyRead) {
  // Ids run from 1 to 6, so limit 2 with offset 1 gives 2 and 3, and offset 5 leaves only 6. The
  // semicolon inside $$;$$ is data, and a closing line comment must not swallow the text the
  // wrapper adds after it.
  struct Case {
    std::string sql;
    std::uint64_t limit, offset;
    std::vector<int> want;
  } cases[] = {
      {"SELECT id FROM people ORDER BY id;  -- trailing comment", 2, 1, {2, 3}},
      {"SELECT id FROM people WHERE name = $$;$$ OR id > 4 ORDER BY id; /* a /* nested */ */", 10, 0, {5, 6}},
      {"  select id from people order by id -- no semicolon", 1, 5, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(ids(auto_limit_wrap::wrap_page(c.sql, c.limit, c.offset, SqlDialect::Postgres)), c.want);
  }
}

}  // namespace
}  // namespace quorvelin::providers::sqlshared_test
