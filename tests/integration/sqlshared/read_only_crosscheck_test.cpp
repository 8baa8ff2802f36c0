// The read-only check's corpus cross-checked with the engines' own judgement:
// SQLite's sqlite3_stmt_readonly, and PostgreSQL running each statement inside a
// READ ONLY transaction (SQLSTATE 25006 for anything that would write).
#include <sqlite3.h>

#include <memory>

#include <gtest/gtest.h>
#include <sqlparse/parser.h>

#include "support/read_only_corpus.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"

namespace quorvelin::providers::sql_classifier {
namespace {

using domain::StatementKind;

bool must_be_refused(const CorpusEntry& c) {
  return !c.read_only && (c.kind == StatementKind::Read || c.kind == StatementKind::Write || c.kind == StatementKind::Ddl);
}

TEST(ReadOnlyCrossCheck, AgreesWithSqlite) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (a); CREATE VIEW v AS SELECT 1", nullptr, nullptr, nullptr), SQLITE_OK);
  int checked = 0;
  for (const auto& c : read_only_corpus()) {
    if (c.dialect != SqlDialect::Sqlite) continue;
    SCOPED_TRACE(std::string(c.sql));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, std::string(c.sql).c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    bool engine_read_only = sqlite3_stmt_readonly(stmt) != 0;
    sqlite3_finalize(stmt);
    if (c.read_only) {
      EXPECT_TRUE(engine_read_only);
    }
    if (must_be_refused(c)) {
      EXPECT_FALSE(engine_read_only);
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

class ReadOnlyPostgres : public testing::PostgresTest {};

TEST_F(ReadOnlyPostgres, AgreesWithReadOnlyTransactions) {
  exec("CREATE TABLE t (a int)");
  exec("INSERT INTO t VALUES (1)");
  exec("CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'SELECT 1'");
  for (const auto& c : read_only_corpus()) {
    if (c.dialect != SqlDialect::Postgres || c.kind == StatementKind::Tcl) continue;
    auto statements = sqlparse::parse(c.sql, sqlparse::Dialect::PostgreSql);
    if (!statements || statements.value().size() != 1) continue;
    SCOPED_TRACE(std::string(c.sql));
    exec("BEGIN TRANSACTION READ ONLY");
    testing::PgResult r(PQexec(conn(), std::string(c.sql).c_str()));
    auto status = PQresultStatus(r.get());
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    std::string sqlstate = state ? state : "";
    exec("ROLLBACK");
    if (c.read_only) {
      EXPECT_TRUE(ok) << PQresultErrorMessage(r.get());
    }
    if (c.engine_allows) {
      // Why the checks must refuse it: the read-only transaction did not.
      EXPECT_TRUE(ok) << PQresultErrorMessage(r.get());
    } else if (must_be_refused(c)) {
      // 0A000: PostgreSQL refuses a data-modifying WITH below the top level outright.
      EXPECT_TRUE(sqlstate == "25006" || sqlstate == "0A000") << (ok ? "ran" : PQresultErrorMessage(r.get()));
    }
  }
}

class ReadOnlyMariadb : public testing::MariadbTest {};

// MariaDB refuses writes in a READ ONLY transaction (error 1792) but runs DDL after
// an implicit commit and allows locking reads, so only reads and writes are compared.
TEST_F(ReadOnlyMariadb, AgreesWithReadOnlyTransactions) {
  exec("CREATE TABLE t (a int PRIMARY KEY) ENGINE=InnoDB");
  exec("INSERT INTO t VALUES (1)");
  for (const auto& c : read_only_corpus()) {
    if (c.dialect != SqlDialect::MySql || !(c.read_only || c.kind == StatementKind::Write)) continue;
    SCOPED_TRACE(std::string(c.sql));
    exec("START TRANSACTION READ ONLY");
    std::string error;
    unsigned code = 0;
    try {
      exec(std::string(c.sql));
    } catch (const std::runtime_error& e) {
      error = e.what();
      code = mysql_errno(conn());
    }
    exec("ROLLBACK");
    if (c.read_only) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(code, 1792u) << error;
    }
  }
}

}  // namespace
}  // namespace quorvelin::providers::sql_classifier
