// The shared statement builders' SQL, run on SQLite.
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "browse_cases.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::sqlshared_test {
namespace {

// Runs the builders' SQLite statements on an in-memory database and compares the integers that
// come back. SetUp opens the database and plants six people; exec then runs statements for their
// effect, while ids reads the first column of a query. Both throw with the statement's text when
// SQLite rejects it, so malformed SQL fails the test with its cause. The two deleters tie handles
// to unique_ptr, and statements live only inside ids, so they are finalized before the database
// closes.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class SqliteBuilders : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    db_.reset(raw);
    exec("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, age INTEGER, active BOOLEAN)");
    // Truth values are planted as 1 and 0, since SQLite stores booleans as integers.
    exec("INSERT INTO people VALUES (1, 'O''Brien', 30, 1), (2, 'a\\b', 17, 0), (3, 'Žluťoučký', 18, 1),"
         " (4, 'plain', NULL, NULL), (5, '50% off', 45, 0), (6, '\\'' OR 1=1 -- ', 1, 1)");
  }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied before sqlite3_free releases SQLite's buffer, as the exception
      // outlives it.
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("SQLite: " + msg + "; statement: " + sql);
    }
  }

  std::vector<int> ids(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      // A failed prepare leaves raw null, so nothing needs finalizing before the throw.
      throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_.get()) + "; statement: " + sql);
    }
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw);
    std::vector<int> out;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) out.push_back(sqlite3_column_int(stmt.get(), 0));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<sqlite3, DbCloser> db_;
};

TEST_F(SqliteBuilders, BrowseFiltersSelectTheRightRows) {
  auto types = people_types();
  for (const auto& c : browse_cases()) {
    SCOPED_TRACE(c.name);
    std::string sql = sql_helpers::build_filtered_select(SqlFlavor::Sqlite, "main", "people", c.filters,
                                                         std::vector<std::string>{"id"}, c.typed ? &types : nullptr);
    EXPECT_EQ(ids(sql), c.want_ids) << sql;
  }
}

TEST_F(SqliteBuilders, InformationRenameAndPaging) {
  auto q = sql_helpers::database_info_sql(SqlFlavor::Sqlite);
  // The count is read as if it were an id: one row holding 1, for the single table people.
  EXPECT_EQ(ids(*q.table_count), std::vector<int>{1});
  exec(sql_helpers::rename_table_sql(SqlFlavor::Sqlite, "main", "people", "peo\"ple"));
  // The rename put a quote inside the name, so it is doubled here. Skipping 2 of the ids 1 to 6
  // and taking 2 gives 3 and 4.
  EXPECT_EQ(ids(auto_limit_wrap::wrap_page("SELECT id FROM \"peo\"\"ple\" ORDER BY id; -- c", 2, 2,
                                           SqlDialect::Sqlite)),
            (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace quorvelin::providers::sqlshared_test
