// Where statements end, checked against the engines' own command-line clients:
// the whole script run by psql / mariadb must print exactly what running each
// piece of our split, one by one, prints. A piece cut inside a body fails to
// run; two statements left together print only the last result.
#include <fstream>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/sql/split/splitter.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using support::splitter::SplitDialect;
using support::splitter::split_statements;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Rows take the shape the clients print: cells joined by a tab, a newline after each row. Each
// query in both scripts returns one non-null column, so it never matters that unaligned psql
// separates columns with "|" or that the mariadb client prints NULL as a word.
std::string as_lines(const Rows& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += '\t';
      out += row[i].value_or("");
    }
    out += '\n';
  }
  return out;
}

// Fourteen statements, the empty one after the last ";;" not counted. A backslash ends nothing in
// a plain string here, so 'back\' closes and SELECT 3 is its own statement. "5--6 ;" starts a
// comment, so that query runs on to "+ 1" and gives 6.
const char* kPostgresScript = R"SQL(
SELECT 'a;b' AS x;
SELECT E'it\'s; escaped';
/* outer /* inner ; */ still a comment ; */ SELECT 2;
CREATE FUNCTION f_semi() RETURNS text AS $fn$ BEGIN RETURN 'x;y'; END; $fn$ LANGUAGE plpgsql;
SELECT f_semi();
SELECT $$a;b$$;
SELECT $q$ $$ ; $Q$ ; $q$;
SELECT 'back\' ; SELECT 3;
SELECT "weird;col" FROM (SELECT 1 AS "weird;col") s;
PREPARE p AS SELECT $1::int + 1; EXECUTE p(41);
-- a comment ; here
SELECT 5--6 ;
 + 1;
SELECT 'é;ü';;
)SQL";

// Eleven statements. Here "--" opens a comment only before whitespace, so 5--1 is 5 minus -1, or
// 6, while "1 -- a comment" runs on to "+ 1" and gives 2.
const char* kMariadbScript = R"SQL(
SELECT 'a;b';
SELECT 'it\'s; escaped';
SELECT "dq;\"x";
SELECT `c;d` FROM (SELECT 1 AS `c;d`) s;
SELECT 5--1;
SELECT 1 -- a comment ; here
+ 1;
SELECT 2 # hash ; comment
;
/* block ; */ SELECT 3;
SELECT 'back\\'; SELECT 4;
SELECT 'é;ü';
)SQL";

class SplitterPsqlOracle : public PostgresTest {};

TEST_F(SplitterPsqlOracle, StatementEndsMatchPsql) {
  TempDir scratch;
  const auto file = scratch.path() / "script.sql";
  // The temporary stream closes at the end of this statement, so the script is on disk before psql
  // opens it.
  std::ofstream(file) << kPostgresScript;
  auto psql = server().bin_dir() / "psql";
  if (!std::filesystem::exists(psql)) psql = find_program("psql");
  auto oracle = run_child({{psql.string(), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                            std::to_string(server().port()), "-U", server().user(), "-d", database(), "-f",
                            file.string()},
                           {{"PGPASSWORD", server().password()}}},
                          scratch.path());
  ASSERT_EQ(oracle.status, 0) << oracle.err;

  // A fresh database for our side, so the function is created anew.
  const auto ours_db = server().create_database();
  // One session runs all the pieces, because PREPARE p lasts only for its session and EXECUTE p
  // comes as a separate piece.
  auto ours = server().connect(ours_db);
  std::string printed;
  const auto statements = split_statements(kPostgresScript, SplitDialect::Postgres);
  for (const auto& statement : statements) printed += as_lines(pg_rows(ours.get(), statement));
  EXPECT_EQ(printed, oracle.out);
  // The count catches what the output cannot: CREATE FUNCTION prints nothing, so leaving it joined
  // to the SELECT after it would print the same text.
  EXPECT_EQ(statements.size(), 14u);
  server().drop_database(ours_db);
}

class SplitterMariadbOracle : public MariadbTest {};

TEST_F(SplitterMariadbOracle, StatementEndsMatchTheMariadbClient) {
  TempDir scratch;
  const auto client = find_program("mariadb");
  if (client.empty()) {
    if (running_in_ci()) FAIL() << "mariadb client missing";
    GTEST_SKIP() << "mariadb client missing";
  }
  auto oracle = run_child({{client, "--batch", "--raw", "--skip-column-names", "--default-character-set=utf8mb4",
                            "-h", "127.0.0.1", "-P", std::to_string(server().port()), "-u", server().user(),
                            database()},
                           {{"MYSQL_PWD", server().password()}},
                           kMariadbScript},
                          scratch.path());
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  // Matches the character set given to the client, so 'é;ü' comes back as the same bytes on both
  // sides.
  exec("SET NAMES utf8mb4");
  std::string printed;
  const auto statements = split_statements(kMariadbScript, SplitDialect::MySql);
  for (const auto& statement : statements) printed += as_lines(rows(statement));
  EXPECT_EQ(printed, oracle.out);
  EXPECT_EQ(statements.size(), 11u);
}

}  // namespace
}  // namespace quorvelin::testing
