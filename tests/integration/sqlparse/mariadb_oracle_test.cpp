// A real MariaDB server decides which statements its parser accepts: each text is
// sent with COM_STMT_PREPARE, which parses without running anything. Error 1064
// (ER_PARSE_ERROR) is a refusal; any other answer (unknown table, "not supported in
// the prepared statement protocol") means the syntax was accepted. Our MySQL
// grammars must agree, with and without backslash escapes.
#include <gtest/gtest.h>
#include <mysql.h>

#include <string>

#include "sqlparse/sqlparse.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace {

// True when MariaDB's parser accepts the text (error 1064 is the only refusal).
bool server_accepts(MYSQL* db, const std::string& text, unsigned* error_code, std::string* message) {
  // The error number and text belong to this statement handle, so they are copied out before the
  // handle is closed.
  MYSQL_STMT* st = mysql_stmt_init(db);
  int rc = mysql_stmt_prepare(st, text.c_str(), text.size());
  *error_code = rc == 0 ? 0 : mysql_stmt_errno(st);
  *message = rc == 0 ? "" : mysql_stmt_error(st);
  mysql_stmt_close(st);
  // Success is stored as 0 and so counts as accepted too. A missing table or procedure gives
  // another number, which is why texts may name objects that do not exist.
  return *error_code != 1064;
}

TEST(MariaDbOracle, AcceptsWhatMariaDbAccepts) {
  auto* server = quorvelin::testing::MariadbServer::shared();
  // Without a server the test fails under CI, where one is required, and is skipped elsewhere.
  // Both macros return from the test, so the pointer is valid below.
  if (server == nullptr) {
    if (quorvelin::testing::running_in_ci())
      FAIL() << "MariaDB is required under CI: " << quorvelin::testing::MariadbServer::unavailable_reason();
    GTEST_SKIP() << quorvelin::testing::MariadbServer::unavailable_reason();
  }
  std::string database = server->create_database();
  // conn owns the handle and has to stay alive as long as the raw db pointer is used.
  quorvelin::testing::MysqlConn conn = server->connect(database);
  MYSQL* db = conn.get();
  ASSERT_EQ(mysql_query(db, "CREATE TABLE t (a INT, b TEXT, id INT PRIMARY KEY)"), 0) << mysql_error(db);

  struct Case {
    const char* text;
    bool backslash_sensitive;  // read differently with NO_BACKSLASH_ESCAPES
  };
  const Case cases[] = {
      {"SELECT `a` FROM `t` WHERE b = \"str\" # comment", false},
      {"SELECT 'it\\'s'", true},
      {"SELECT 'a\\' FROM t", true},
      {"SELECT 'a\\'b', 'c'", true},
      {"SELECT 'it''s'", false},
      {"SELECT 1 LIMIT 5, 10", false},
      {"SELECT a FROM t LOCK IN SHARE MODE", false},
      {"SELECT a FROM t FOR UPDATE", false},
      {"SELECT a FROM t INTO OUTFILE '/tmp/x'", false},
      {"SELECT a INTO @x FROM t", false},
      {"SELECT @a := 1, @@global.max_connections", false},
      {"SELECT GROUP_CONCAT(a ORDER BY b SEPARATOR ',') FROM t", false},
      {"SELECT a FROM t FORCE INDEX (PRIMARY) WHERE 1", false},
      {"SELECT 1abc FROM t", false},
      {"SELECT DATE_ADD(now(), INTERVAL 1 DAY), a + INTERVAL 2 HOUR FROM t", false},
      {"SELECT a || b, a && b, a XOR b, 5 DIV 2, 5 MOD 2, !a, a <=> b FROM t", false},
      {"SELECT * FROM t WHERE MATCH (b) AGAINST ('x' IN BOOLEAN MODE)", false},
      {"SELECT CONVERT(a, CHAR), CONVERT(b USING utf8mb4), CAST(a AS UNSIGNED) FROM t", false},
      {"SELECT _utf8mb4'abc', N'x', x'41', 0x41, b'01'", false},
      {"SELECT json_extract(b, '$.c') FROM t", false},
      {"SELECT SQL_CALC_FOUND_ROWS a FROM t", false},
      {"SELECT 1 --1", false},
      {"SELECT /*!50000 1 + */ 1", false},
      {"SELECT /*!50000 DROP */ 1", false},
      {"SELECT \"a\" \"b\" \"c\"", false},
      {"SELEC 1", false},
      {"SELECT * FROM", false},
      {"SELECT a FROM t WHERE", false},
      {"SHOW TABLES", false},
      {"SHOW FULL TABLES FROM mysql LIKE 'x%'", false},
      {"SHOW DATABASES", false},
      {"SHOW CREATE TABLE t", false},
      {"SHOW COLUMNS FROM t", false},
      {"SHOW GLOBAL VARIABLES LIKE 'x%'", false},
      {"DESCRIBE t", false},
      {"EXPLAIN SELECT 1", false},
      {"REPLACE INTO t VALUES (1, 'x', 1)", false},
      {"INSERT INTO t SET a = 1 ON DUPLICATE KEY UPDATE a = VALUES(a)", false},
      {"INSERT IGNORE INTO t (a) VALUES (1), (2)", false},
      {"UPDATE t SET a = a + 1 ORDER BY id LIMIT 1", false},
      {"DELETE FROM t WHERE a = 1 ORDER BY id LIMIT 3", false},
      {"DELETE t FROM t JOIN t AS u ON t.id = u.id", false},
      {"SET @a = 1", false},
      {"SET SESSION sql_mode = 'ANSI'", false},
      {"SET NAMES utf8mb4", false},
      {"SET TRANSACTION ISOLATION LEVEL READ COMMITTED", false},
      {"USE mysql", false},
      {"CALL p(1)", false},
      {"CREATE TABLE t2 SELECT * FROM t", false},
      {"CREATE TABLE t3 (a INT)", false},
      {"LOCK TABLES t WRITE", false},
      {"UNLOCK TABLES", false},
      {"ANALYZE TABLE t", false},
      {"START TRANSACTION", false},
      {"SELECT TOP 1 * FROM t", false},
      {"SELECT a FROM t WITH (NOLOCK)", false},
      {"SELECT a::int FROM t", false},
      {"SELECT $$x$$", false},
      {"PRAGMA x", false},
  };
  // The grammar and the session's sql_mode must change together; otherwise the two sides would
  // read the same backslash differently and the comparison would mean nothing.
  for (sqlparse::Dialect dialect : {sqlparse::Dialect::MySql, sqlparse::Dialect::MySqlNoBackslashEscapes}) {
    const char* mode = dialect == sqlparse::Dialect::MySql ? "SET SESSION sql_mode = ''"
                                                           : "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'";
    // Stops the test if the mode cannot be set, since the results after it would be compared under
    // the wrong rules.
    ASSERT_EQ(mysql_query(db, mode), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sqlparse::dialect_name(dialect)) + ": " + c.text);
      unsigned code = 0;
      std::string message;
      bool theirs = server_accepts(db, c.text, &code, &message);
      auto ours = sqlparse::parse(c.text, dialect);
      // Compares both ways: accepting what the server refuses fails just like refusing what it
      // accepts.
      EXPECT_EQ(ours.ok(), theirs) << "mariadb: " << code << " " << message
                                   << "\nours: " << (ours ? "accepted" : ours.error().message);
      // No fragment we accept may be one the server refuses (header-only statements aside).
      auto tokens = sqlparse::tokenize(c.text, dialect);
      // Without tokens there are no positions to cut at, so only the whole text is compared.
      if (!tokens) continue;
      for (const sqlparse::Token& t : tokens.value()) {
        // Keeps the characters before the token. SELECT a FROM t is cut to an empty text, then to
        // SELECT, SELECT a and SELECT a FROM, each with its trailing space. The full text was
        // checked above.
        std::string prefix(c.text, t.span.begin);
        auto cut = sqlparse::parse(prefix, dialect);
        // This check goes one way only: a prefix our parser refuses is passed over, even if the
        // server would take it. The empty test also makes the front() call below valid.
        if (!cut || cut.value().empty()) continue;
        // Our parser may accept a utility statement from its opening words alone, so a cut one
        // says nothing about the grammar and is not sent to the server.
        if (dynamic_cast<const sqlparse::UtilityStatement*>(cut.value().front().get())) continue;
        SCOPED_TRACE(prefix);
        EXPECT_TRUE(server_accepts(db, prefix, &code, &message)) << "mariadb: " << code << " " << message;
      }
    }
  }
}

}  // namespace
