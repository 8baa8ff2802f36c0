// Which texts each dialect accepts and what kind of statements they are.
#include <gtest/gtest.h>

#include "test_util.h"

namespace sqlparse {
namespace {

using testing::kinds_of;

// Short names keep each table row on one line; a row is read as dialect, SQL text, expected kinds.
constexpr Dialect PG = Dialect::PostgreSql;
constexpr Dialect MY = Dialect::MySql;
// Differs from MY in how a backslash inside a string is read, which the paired MY and MYNB rows of
// the MySql test compare on nearly the same texts.
constexpr Dialect MYNB = Dialect::MySqlNoBackslashEscapes;
constexpr Dialect LITE = Dialect::Sqlite;
constexpr Dialect MS = Dialect::MsSql;
constexpr Dialect CH = Dialect::ClickHouse;
constexpr Dialect GEN = Dialect::Generic;

// One row of a table. The pointers refer to string literals, which live for the whole program, so
// rows can be copied or kept in local arrays freely.
struct Case {
  Dialect dialect;
  const char* text;
  // Kinds are joined by a comma with no space, in the order of the statements: "SELECT 1; SELECT
  // 2" gives "Query,Query". The comparison is exact, so a stray space in this field makes the row
  // fail.
  const char* kinds;  // "" for an empty list, "error" when the text must not parse
};

// Runs one row: kinds_of() turns the text into a string, either the list of kinds or a message
// that starts with "error: ", and that string is held against the row. A text that unexpectedly
// fails to parse thus shows its parse error in the failure output, since the whole string is
// compared and printed.
void check(const Case& c) {
  // All rows share the same few EXPECT lines, so a failure's line number can't tell which row
  // broke. The trace adds the dialect and the SQL text to any failure reported until this function
  // returns.
  SCOPED_TRACE(std::string(dialect_name(c.dialect)) + ": " + c.text);
  std::string got = kinds_of(c.text, c.dialect);
  // The string_view makes this a comparison of characters; comparing the bare const char* with the
  // literal would compare addresses.
  if (std::string_view(c.kinds) == "error") {
    // rfind with start position 0 can match only at the very front, so this is a prefix test:
    // "error: x" gives 0, while "Query" gives npos and fails. The rest of the message isn't
    // pinned, so its wording may change without touching the tables.
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
  } else {
    EXPECT_EQ(got, c.kinds);
  }
}

// Covers how a text is cut into statements. Empty statements leave no entry: " ;; ; " and a lone
// comment both give an empty list, and the doubled semicolon in "SELECT 1;;SELECT 2;" still gives
// two kinds, not three. Two statements with no semicolon between them are an error, for MsSql as
// well as PostgreSQL. The unclosed strings, comments, quoted names and dollar quotes must fail,
// not be closed silently at the end of the text.
TEST(Corpus, StatementFraming) {
  // The array takes its size from its rows, so a new case is just one more line. The order of rows
  // has no effect, because each one is parsed on its own.
  const Case cases[] = {
      {PG, "SELECT 1;", "Query"},
      {PG, "SELECT 1; SELECT 2", "Query,Query"},
      {PG, ";", ""},
      {PG, "-- only a comment", ""},
      {PG, " ;; ; ", ""},
      {MY, "SELECT 1;;SELECT 2;", "Query,Query"},
      {PG, "SELECT 1 SELECT 2", "error"},
      {MS, "SELECT 1 SELECT 2", "error"},
      {PG, "SELEC 1", "error"},
      {PG, "SELECT * FROM", "error"},
      {PG, "SELECT (1", "error"},
      {PG, "SELECT 1)", "error"},
      {PG, "SELECT 'unterminated", "error"},
      {PG, "SELECT 1 /* open comment", "error"},
      {MY, "SELECT `a", "error"},
      {MS, "SELECT [a", "error"},
      {PG, "SELECT $$body", "error"},
      {GEN, "SELECT a FROM t WHERE", "error"},
      {GEN, "DROP", "error"},
  };
  // EXPECT failures don't end the test, so one broken row doesn't hide the rows after it.
  for (const Case& c : cases) check(c);
}

// The expected kind names the outer statement, not what it contains. EXPLAIN ANALYZE DELETE is
// "Explain", COPY of a SELECT is "Copy", and a text that starts with WITH is "Query" even when its
// main part is an INSERT. Different spellings can share a kind, as BEGIN and START TRANSACTION do,
// while the SET forms split into SetVariable, SetTimeZone, SetRole and SetTransaction according to
// what follows SET.
TEST(Corpus, PostgreSql) {
  // The rows with doubled parentheses pin where a subquery ends and an expression goes on. In
  // "((SELECT 1) LIMIT 1 + 1)" the sum belongs to the limit and the parentheses balance; "((SELECT
  // 1) LIMIT 1) + 1)" opens two and closes three, so it must fail. A semicolon inside $$ quotes
  // doesn't split a function body, and a plain $$ doesn't close a $tag$ string. Where a row spans
  // two literals, the compiler joins them, so the first needs its trailing space to keep the words
  // apart.
  const Case cases[] = {
      {PG, "WITH x AS (UPDATE t SET a = 1 RETURNING *) SELECT * FROM x", "Query"},
      {PG, "WITH n AS (INSERT INTO t VALUES (1) RETURNING id) SELECT id FROM n", "Query"},
      {PG, "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "Query"},
      {PG, "SELECT * FROM t FOR UPDATE", "Query"},
      {PG, "SELECT a FROM t FOR NO KEY UPDATE OF t SKIP LOCKED", "Query"},
      {PG, "SELECT a INTO b FROM t", "Query"},
      {PG, "SELECT * FROM t LIMIT 10 OFFSET 5", "Query"},
      {PG, "SELECT * FROM t OFFSET 5 ROWS FETCH FIRST 3 ROWS ONLY", "Query"},
      {PG, "VALUES (1, 'a'), (2, 'b')", "Query"},
      {PG, "TABLE t", "Query"},
      {PG, "(SELECT 1) UNION ALL (SELECT 2) ORDER BY 1", "Query"},
      {PG, "SELECT ((SELECT 1) + 1), ((SELECT 1) UNION (SELECT 2)), ((SELECT 1), 2)", "Query"},
      {PG, "SELECT 1 WHERE 1 IN ((SELECT 1), 2) AND 2 IN ((SELECT 2) UNION SELECT 3)", "Query"},
      {PG, "SELECT * FROM ((SELECT 1) AS a JOIN t ON true)", "Query"},
      {PG, "SELECT ((SELECT 1) ORDER BY 1 + 1)", "Query"},
      {PG, "SELECT ((SELECT 1) LIMIT 1 + 1)", "Query"},
      {PG, "SELECT ((SELECT 1) LIMIT 1) + 1)", "error"},
      {PG, "SELECT x::int[], '{1,2}'::int[], a->>'k', b #>> '{a,b}', c @> d, e ? 'k', f @@ g", "Query"},
      {PG, "SELECT $$drop$$, E'it\\'s', $tag$x $$ y$tag$, U&'d\\0061t'", "Query"},
      {PG, "SELECT CASE WHEN a THEN 1 ELSE 2 END, CAST(a AS varchar(10)), EXTRACT(year FROM now())", "Query"},
      {PG, "SELECT a FROM t WHERE b IN (SELECT c FROM d) AND EXISTS (SELECT 1) AND x BETWEEN 1 AND 2", "Query"},
      {PG, "SELECT rank() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t", "Query"},
      {PG, "SELECT string_agg(a, ',' ORDER BY b) FILTER (WHERE c) FROM t", "Query"},
      {PG, "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM t", "Query"},
      {PG, "SELECT INTERVAL '1 day', ARRAY[1, 2], ARRAY[[1], [2]], ARRAY(SELECT 1), $1", "Query"},
      {PG, "SELECT 1 OPERATOR(pg_catalog.+) 2", "Query"},
      {PG, "SELECT a <-> b, a ~~* 'x', a !~ 'y' FROM t", "Query"},
      {PG, "SELECT * FROM t WHERE a = ANY(ARRAY[1, 2]) AND b <> ALL (SELECT 1)", "Query"},
      {PG, "SELECT * FROM generate_series(1, 3) g, LATERAL f(g) x", "Query"},
      {PG, "SELECT * FROM a LEFT JOIN LATERAL (SELECT 1) s ON true", "Query"},
      {PG, "SELECT * FROM ONLY t", "Query"},
      {PG, "SELECT DISTINCT ON (a) a, b FROM t ORDER BY a, b DESC NULLS LAST", "Query"},
      {PG, "SELECT a FROM t GROUP BY GROUPING SETS ((a), ()), ROLLUP (b)", "Query"},
      {PG, "/* nested /* comment */ still */ SELECT 1", "Query"},
      {PG, "SELECT date '2020-01-01', int '1'", "Query"},
      {PG, "SELECT .5, 1.5e3, a.b FROM t WHERE x IN (.1)", "Query"},
      {PG, "INSERT INTO t VALUES (1) RETURNING id", "Insert"},
      {PG, "INSERT INTO t (a, b) SELECT 1, 2 ON CONFLICT (a) DO UPDATE SET b = excluded.b", "Insert"},
      {PG, "INSERT INTO t DEFAULT VALUES ON CONFLICT DO NOTHING", "Insert"},
      {PG, "UPDATE t SET a = 1, (b, c) = (2, 3) FROM u WHERE t.id = u.id RETURNING *", "Update"},
      {PG, "DELETE FROM t USING u WHERE t.id = u.id", "Delete"},
      {PG, "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = 1 "
           "WHEN NOT MATCHED THEN INSERT (a) VALUES (1)", "Merge"},
      {PG, "EXPLAIN ANALYZE DELETE FROM t", "Explain"},
      {PG, "EXPLAIN (ANALYZE, FORMAT JSON) SELECT 1", "Explain"},
      {PG, "EXPLAIN SELECT 1", "Explain"},
      {PG, "SHOW search_path", "Show"},
      {PG, "SHOW ALL", "Show"},
      {PG, "SHOW TIME ZONE", "Show"},
      {PG, "COPY t TO '/tmp/x'", "Copy"},
      {PG, "COPY (SELECT 1) TO STDOUT", "Copy"},
      {PG, "CREATE TABLE t (a int primary key, b text default 'x')", "Create"},
      {PG, "CREATE TABLE t AS SELECT 1", "Create"},
      {PG, "CREATE OR REPLACE VIEW v AS SELECT a FROM t", "Create"},
      {PG, "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql", "Create"},
      {PG, "CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS i ON t (a)", "Create"},
      {PG, "CREATE EXTENSION IF NOT EXISTS pg_trgm", "Create"},
      {PG, "ALTER TABLE t ADD COLUMN c int", "Alter"},
      {PG, "DROP TABLE IF EXISTS t, u CASCADE", "Drop"},
      {PG, "DROP FUNCTION f(int)", "Drop"},
      {PG, "TRUNCATE t", "Truncate"},
      {PG, "ANALYZE t", "Analyze"},
      {PG, "VACUUM FULL t", "Vacuum"},
      {PG, "BEGIN", "Begin"},
      {PG, "START TRANSACTION ISOLATION LEVEL SERIALIZABLE", "Begin"},
      {PG, "COMMIT", "Commit"},
      {PG, "ROLLBACK TO SAVEPOINT s", "Rollback"},
      {PG, "SAVEPOINT s", "Savepoint"},
      {PG, "RELEASE SAVEPOINT s", "ReleaseSavepoint"},
      {PG, "SET search_path = x", "SetVariable"},
      {PG, "SET LOCAL search_path TO a, b", "SetVariable"},
      {PG, "SET TIME ZONE 'UTC'", "SetTimeZone"},
      {PG, "SET ROLE admin", "SetRole"},
      {PG, "SET TRANSACTION READ ONLY", "SetTransaction"},
      {PG, "GRANT SELECT ON t TO bob", "Grant"},
      {PG, "REVOKE ALL ON t FROM bob", "Revoke"},
      {PG, "CALL p(1, 'x')", "Call"},
      {PG, "COMMENT ON TABLE t IS 'x'", "CommentOn"},
      {PG, "LISTEN ch", "Listen"},
      {PG, "NOTIFY ch, 'x'", "Notify"},
      {PG, "PREPARE q (int) AS SELECT $1", "Prepare"},
      {PG, "EXECUTE q (1)", "Execute"},
      {PG, "DECLARE c CURSOR FOR SELECT 1", "Declare"},
      {PG, "LOCK TABLE t IN ACCESS EXCLUSIVE MODE", "Lock"},
      {PG, "PRAGMA page_size", "error"},
      {PG, "SELECT TOP 1 * FROM t", "error"},
      {PG, "SELECT `a` FROM t", "error"},
      {PG, "USE db", "error"},
      {PG, "SELECT 1 FROM t WHERE a = = 1", "error"},
      {PG, "SELECT CASE WHEN a THEN 1", "error"},
  };
  for (const Case& c : cases) check(c);
}

// The first keyword doesn't settle the kind. "EXPLAIN t" is "DescribeTable" and "DESCRIBE SELECT
// 1" is "Explain", because what follows decides; REPLACE counts as "Insert". The procedure with
// BEGIN ... END must come back as a single "Create", although its body holds several semicolons,
// so the splitter has to know about the block.
TEST(Corpus, MySql) {
  // C++ halves the backslashes, so 'a\\' here is the SQL text 'a\'. With MYNB the backslash is an
  // ordinary character and the string ends there; with MY it escapes the quote, so "SELECT 'a\'
  // DROP" never closes its string and fails. For 'it\'s' the roles swap: MY accepts it, while MYNB
  // ends the string after the backslash and is left with a final quote that opens another. The
  // doubled quote in 'it''s' works in both.
  const Case cases[] = {
      {MY, "SELECT `a` FROM `t` WHERE b = \"str\" # comment", "Query"},
      {MY, "SELECT 'it\\'s', \"say \\\"hi\\\"\"", "Query"},
      {MY, "SELECT 1 LIMIT 5, 10", "Query"},
      {MY, "SELECT a FROM t LOCK IN SHARE MODE", "Query"},
      {MY, "SELECT a FROM t FOR SHARE", "Query"},
      {MY, "SELECT a FROM t INTO OUTFILE '/tmp/x' FIELDS TERMINATED BY ','", "Query"},
      {MY, "SELECT a INTO @x FROM t", "Query"},
      {MY, "SELECT @a := 1, @@global.max_connections, @`q`", "Query"},
      {MY, "SELECT GROUP_CONCAT(a ORDER BY b SEPARATOR ',') FROM t", "Query"},
      {MY, "SELECT a FROM t FORCE INDEX FOR JOIN (i1, PRIMARY) WHERE 1", "Query"},
      {MY, "SELECT 1abc, t1.2col FROM t1", "Query"},
      {MY, "SELECT .5, 1.5e3, .5e3 FROM t", "Query"},
      {MY, "SELECT DATE_ADD(now(), INTERVAL 1 DAY), a + INTERVAL 2 HOUR", "Query"},
      {MY, "SELECT a || b, a && b, a XOR b, 5 DIV 2, 5 MOD 2, !a, a <=> b", "Query"},
      {MY, "SELECT * FROM t WHERE MATCH (a, b) AGAINST ('x' IN BOOLEAN MODE)", "Query"},
      {MY, "SELECT CONVERT(a, CHAR), CONVERT(b USING utf8mb4), CAST(a AS UNSIGNED)", "Query"},
      {MY, "SELECT _utf8mb4'abc', N'x', x'41', 0x41, b'01'", "Query"},
      {MY, "SELECT json_extract(a, '$.b'), a->'$.c', a->>'$.d' FROM t", "Query"},
      {MY, "SELECT SQL_CALC_FOUND_ROWS a FROM t", "Query"},
      {MY, "SELECT 1 --1", "Query"},
      {MY, "SELECT /*!50000 1 + */ 1", "Query"},
      {MY, "SELECT /*+ MAX_EXECUTION_TIME(1000) */ a FROM t", "Query"},
      {MY, "SHOW TABLES", "Show"},
      {MY, "SHOW FULL TABLES FROM db LIKE 'x%'", "Show"},
      {MY, "SHOW DATABASES", "Show"},
      {MY, "SHOW CREATE TABLE t", "Show"},
      {MY, "SHOW COLUMNS FROM t FROM db", "Show"},
      {MY, "SHOW GLOBAL VARIABLES LIKE 'x%'", "Show"},
      {MY, "SHOW FUNCTION STATUS", "Show"},
      {MY, "SHOW FULL PROCESSLIST", "Show"},
      {MY, "DESCRIBE t", "DescribeTable"},
      {MY, "DESC t a", "DescribeTable"},
      {MY, "EXPLAIN t", "DescribeTable"},
      {MY, "EXPLAIN FORMAT=JSON SELECT 1", "Explain"},
      {MY, "EXPLAIN ANALYZE SELECT 1", "Explain"},
      {MY, "DESCRIBE SELECT 1", "Explain"},
      {MY, "REPLACE INTO t VALUES (1)", "Insert"},
      {MY, "INSERT t VALUE (1)", "Insert"},
      {MY, "INSERT INTO t SET a = 1 ON DUPLICATE KEY UPDATE a = VALUES(a)", "Insert"},
      {MY, "INSERT IGNORE INTO t (a) VALUES (1), (2)", "Insert"},
      {MY, "UPDATE t SET a = a + 1 ORDER BY id LIMIT 1", "Update"},
      {MY, "UPDATE t1 JOIN t2 ON t1.id = t2.id SET t1.a = t2.b", "Update"},
      {MY, "DELETE t1 FROM t1 JOIN t2 ON t1.id = t2.id WHERE t2.x = 1", "Delete"},
      {MY, "DELETE FROM t1, t2 USING t1 JOIN t2 WHERE t1.id = t2.id", "Delete"},
      {MY, "DELETE FROM t WHERE a = 1 ORDER BY id LIMIT 3", "Delete"},
      {MY, "SET @a = 1, GLOBAL x = 2", "SetVariable"},
      {MY, "SET SESSION sql_mode = 'ANSI'", "SetVariable"},
      {MY, "SET NAMES utf8mb4 COLLATE utf8mb4_bin", "SetNames"},
      {MY, "SET CHARACTER SET utf8", "SetNames"},
      {MY, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED", "SetTransaction"},
      {MY, "USE db", "Use"},
      {MY, "CALL p(1)", "Call"},
      {MY, "CREATE TABLE t2 SELECT * FROM t", "Create"},
      {MY, "CREATE PROCEDURE p() BEGIN SELECT 1; IF x THEN SELECT 2; END IF; END", "Create"},
      {MY, "CREATE DEFINER = `root`@`%` VIEW v AS SELECT 1", "Create"},
      {MY, "LOCK TABLES t WRITE", "LockTables"},
      {MY, "UNLOCK TABLES", "UnlockTables"},
      {MY, "ANALYZE TABLE t", "Analyze"},
      {MY, "OPTIMIZE TABLE t", "Optimize"},
      {MY, "KILL 42", "Kill"},
      {MY, "FLUSH PRIVILEGES", "Flush"},
      {MY, "START TRANSACTION", "Begin"},
      {MY, "SELECT /*!50000 DROP */ 1", "error"},
      {MY, "SELECT \"a\" \"b\" \"c\"", "Query"},
      {MY, "SELECT $a, a$b FROM t", "Query"},
      {MYNB, "SELECT 'a\\'", "Query"},
      {MYNB, "SELECT 'it\\'s'", "error"},
      {MY, "SELECT 'it''s'", "Query"},
      {MYNB, "SELECT 'it''s'", "Query"},
      {MY, "SELECT 'a\\' DROP", "error"},
      {MYNB, "SELECT 1abc FROM t", "Query"},
      {MY, "PRAGMA x", "error"},
  };
  for (const Case& c : cases) check(c);
}

// SQLite accepts several quoting and parameter styles at once, so a single SELECT row mixes [a],
// "b" and `c` with the ?, :n, @v, $h and ?1 parameters. SET, SHOW and GRANT, which other dialects
// here accept, must be errors.
TEST(Corpus, Sqlite) {
  // As in MySQL, the trigger body contains semicolons yet the text is one "Create". END
  // TRANSACTION is expected as "Commit", so the word END must be read as a statement of its own at
  // the top level and as the close of a block inside a trigger. An empty list, as in "a IN ()", is
  // valid in this dialect.
  const Case cases[] = {
      {LITE, "PRAGMA page_size", "Pragma"},
      {LITE, "PRAGMA main.Page_Size", "Pragma"},
      {LITE, "PRAGMA page_size = 4096", "Pragma"},
      {LITE, "PRAGMA table_info('t')", "Pragma"},
      {LITE, "PRAGMA cache_size = -2000", "Pragma"},
      {LITE, "PRAGMA foreign_keys = ON", "Pragma"},
      {LITE, "ATTACH DATABASE 'x.db' AS x", "Attach"},
      {LITE, "ATTACH 'x.db' AS x", "Attach"},
      {LITE, "DETACH x", "Detach"},
      {LITE, "SELECT [a], \"b\", `c` FROM t WHERE d = ? AND e = :n AND f = @v AND g = $h AND h = ?1", "Query"},
      {LITE, "INSERT OR REPLACE INTO t VALUES (1)", "Insert"},
      {LITE, "REPLACE INTO t VALUES (1)", "Insert"},
      {LITE, "INSERT INTO t DEFAULT VALUES", "Insert"},
      {LITE, "INSERT INTO t VALUES (1) ON CONFLICT (a) DO NOTHING RETURNING a", "Insert"},
      {LITE, "SELECT * FROM t LIMIT 1 OFFSET 2", "Query"},
      {LITE, "SELECT * FROM t LIMIT 2, 1", "Query"},
      {LITE, "SELECT a FROM t WHERE b GLOB 'x*' AND c IS d AND e NOT NULL AND f ISNULL", "Query"},
      {LITE, "SELECT a FROM t WHERE b REGEXP 'x' AND c MATCH 'y'", "Query"},
      {LITE, "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = 1; INSERT INTO u VALUES (1); END",
       "Create"},
      {LITE, "CREATE VIRTUAL TABLE v USING fts5(a)", "Create"},
      {LITE, "VACUUM", "Vacuum"},
      {LITE, "ANALYZE t", "Analyze"},
      {LITE, "REINDEX t", "Reindex"},
      {LITE, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) SELECT x FROM c",
       "Query"},
      {LITE, "SELECT * FROM t INDEXED BY i", "Query"},
      {LITE, "UPDATE OR IGNORE t SET a = 1 WHERE b = 2 RETURNING a", "Update"},
      {LITE, "BEGIN IMMEDIATE", "Begin"},
      {LITE, "END TRANSACTION", "Commit"},
      {LITE, "EXPLAIN QUERY PLAN SELECT 1", "Explain"},
      {LITE, "SELECT * FROM t WHERE a IN ()", "Query"},
      {LITE, "SET x = 1", "error"},
      {LITE, "SHOW TABLES", "error"},
      {LITE, "GRANT SELECT ON t TO bob", "error"},
  };
  for (const Case& c : cases) check(c);
}

// Row limits are written with TOP or with OFFSET ... FETCH, and LIMIT must be refused. Table
// hints, FOR XML, FOR JSON and OPTION all trail the query and must not be taken for an alias or
// for a second statement.
TEST(Corpus, MsSql) {
  // BEGIN has two readings: "BEGIN TRAN" starts a transaction and gives "Begin", while a block is
  // accepted in the body of CREATE PROCEDURE but "BEGIN SELECT 1 END" on its own is expected to be
  // an error. The semicolon that ends the MERGE row adds no second entry to the list.
  const Case cases[] = {
      {MS, "SELECT TOP 10 * FROM t ORDER BY a", "Query"},
      {MS, "SELECT TOP (5) PERCENT WITH TIES a FROM t ORDER BY a", "Query"},
      {MS, "SELECT DISTINCT TOP 3 a FROM t", "Query"},
      {MS, "SELECT a FROM t WITH (UPDLOCK) WHERE b = 1", "Query"},
      {MS, "SELECT a FROM t AS x WITH (NOLOCK, INDEX(ix))", "Query"},
      {MS, "SELECT a FROM t ORDER BY a OFFSET 10 ROWS FETCH NEXT 5 ROWS ONLY", "Query"},
      {MS, "SELECT [a b], N'x', @v, @@ROWCOUNT FROM #temp JOIN ##g ON 1 = 1", "Query"},
      {MS, "WITH c AS (SELECT 1 AS x) SELECT x FROM c", "Query"},
      {MS, "SELECT a FROM t OPTION (RECOMPILE, MAXDOP 1)", "Query"},
      {MS, "SELECT a FROM t FOR XML PATH('r'), ROOT('x')", "Query"},
      {MS, "SELECT a FROM t FOR JSON AUTO", "Query"},
      {MS, "SELECT a INTO #new FROM t", "Query"},
      {MS, "SELECT a FROM t CROSS APPLY f(t.x) AS y OUTER APPLY (SELECT 1 AS z) w", "Query"},
      {MS, "SELECT CONVERT(varchar(10), a, 120), TRY_CAST(a AS int), NEXT VALUE FOR s FROM t", "Query"},
      {MS, "SELECT * FROM OPENROWSET('x', 'y', 'z')", "Query"},
      {MS, "/* a /* nested */ b */ SELECT 1", "Query"},
      {MS, "UPDATE TOP (1) t SET a = 1 OUTPUT inserted.a WHERE b = 2", "Update"},
      {MS, "UPDATE t SET a += 1 FROM t JOIN u ON t.id = u.id", "Update"},
      {MS, "DELETE FROM t OUTPUT deleted.* WHERE a = 1", "Delete"},
      {MS, "DELETE t WHERE a = 1", "Delete"},
      {MS, "INSERT INTO t (a) OUTPUT inserted.id VALUES (1)", "Insert"},
      {MS, "INSERT t (a) SELECT 1", "Insert"},
      {MS, "MERGE t USING s ON t.id = s.id WHEN MATCHED THEN DELETE "
           "WHEN NOT MATCHED BY TARGET THEN INSERT (id) VALUES (s.id);", "Merge"},
      {MS, "EXEC sp_who", "Execute"},
      {MS, "EXECUTE dbo.p @a = 1", "Execute"},
      {MS, "DECLARE @x int = 1", "Declare"},
      {MS, "SET NOCOUNT ON", "SetVariable"},
      {MS, "SET ANSI_NULLS, QUOTED_IDENTIFIER ON", "SetVariable"},
      {MS, "SET @x = (SELECT 1)", "SetVariable"},
      {MS, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED", "SetTransaction"},
      {MS, "BEGIN TRAN", "Begin"},
      {MS, "BEGIN TRANSACTION t1", "Begin"},
      {MS, "COMMIT TRAN", "Commit"},
      {MS, "SAVE TRANSACTION s", "Savepoint"},
      {MS, "USE master", "Use"},
      {MS, "TRUNCATE TABLE dbo.t", "Truncate"},
      {MS, "CREATE PROCEDURE p AS BEGIN SELECT 1; SELECT 2; END", "Create"},
      {MS, "BEGIN SELECT 1 END", "error"},
      {MS, "SELECT a FROM t LIMIT 1", "error"},
      {MS, "SELECT a FROM t FOR SYSTEM_TIME AS OF '2020-01-01'", "error"},
  };
  for (const Case& c : cases) check(c);
}

// ClickHouse hangs many clauses on a query, and their order matters to the parser. The long row
// carries two limits, "LIMIT 5 BY a" and then "LIMIT 10", so the first must not use up the second.
// FORMAT needs a name after it, which is why "SELECT 1 FORMAT" fails.
TEST(Corpus, ClickHouse) {
  // After "FORMAT JSONEachRow" comes inline data, not SQL, so its braces and colons must not reach
  // the grammar and the text stays one "Insert". WITH takes both an expression before its name, "1
  // AS x", and a name before its subquery, "x AS (SELECT 1)". In "t.1" the dot and digit select a
  // tuple element and mustn't be read as the number .1. A change made through ALTER TABLE ...
  // UPDATE is "Alter", while a plain UPDATE is "Update".
  const Case cases[] = {
      {CH, "SELECT 1 FORMAT JSON", "Query"},
      {CH, "SELECT a FROM t FINAL SAMPLE 0.1 PREWHERE x = 1 WHERE y = 2 GROUP BY a WITH TOTALS ORDER BY a "
           "LIMIT 5 BY a LIMIT 10 SETTINGS max_threads = 1 FORMAT TSV", "Query"},
      {CH, "SELECT * FROM (SELECT 1 SETTINGS max_threads = 2)", "Query"},
      {CH, "SELECT a FROM url('x', CSV)", "Query"},
      {CH, "SELECT arrayMap(x -> x * 2, [1, 2, 3]), arrayFilter((x, y) -> x > y, a, b) FROM t", "Query"},
      {CH, "SELECT quantile(0.5)(a), t.1, {p:UInt8} FROM t ARRAY JOIN arr AS e", "Query"},
      {CH, "SELECT a FROM t LEFT ARRAY JOIN arr", "Query"},
      {CH, "SELECT a FROM t GLOBAL ANY LEFT JOIN u USING (id)", "Query"},
      {CH, "SELECT a FROM t ASOF JOIN u ON t.k = u.k AND t.ts >= u.ts", "Query"},
      {CH, "WITH 1 AS x SELECT x", "Query"},
      {CH, "WITH x AS (SELECT 1) SELECT * FROM x", "Query"},
      {CH, "SELECT 'it\\'s', `back`, \"dq\" FROM t # hash comment", "Query"},
      {CH, "SELECT count() FROM t", "Query"},
      {CH, "SELECT toDate('2020-01-01') + INTERVAL 1 DAY", "Query"},
      {CH, "SELECT CAST(a, 'String'), a::String FROM t", "Query"},
      {CH, "SELECT a IN (1, 2), b GLOBAL IN (SELECT 1), c NOT IN t FROM t", "Query"},
      {CH, "SELECT $heredoc$x$heredoc$", "Query"},
      {CH, "UPDATE t SET a = 1, b = 'x' WHERE id = 5", "Update"},
      {CH, "DELETE FROM t WHERE id = 5", "Delete"},
      {CH, "INSERT INTO t (a, b) FORMAT JSONEachRow\n{\"a\":1,\"b\":\"it's\"}\n", "Insert"},
      {CH, "INSERT INTO t VALUES (1, 'a')", "Insert"},
      {CH, "INSERT INTO t SETTINGS async_insert = 1 VALUES (1)", "Insert"},
      {CH, "ALTER TABLE t UPDATE a = 1 WHERE 1", "Alter"},
      {CH, "SHOW TABLES", "Show"},
      {CH, "SHOW CREATE TABLE t", "Show"},
      {CH, "SHOW PROCESSLIST", "Show"},
      {CH, "SYSTEM RELOAD DICTIONARIES", "System"},
      {CH, "OPTIMIZE TABLE t FINAL", "Optimize"},
      {CH, "EXPLAIN PIPELINE SELECT 1", "Explain"},
      {CH, "DESCRIBE TABLE t", "DescribeTable"},
      {CH, "SET max_threads = 1", "SetVariable"},
      {CH, "KILL QUERY WHERE query_id = 'x'", "Kill"},
      {CH, "CREATE TABLE t (a Int32) ENGINE = MergeTree ORDER BY a AS SELECT 1", "Create"},
      {CH, "RENAME TABLE a TO b", "Rename"},
      {CH, "SELECT 1 FORMAT", "error"},
  };
  for (const Case& c : cases) check(c);
}

// The generic dialect takes constructs from several others in one grammar: SETTINGS, QUALIFY,
// MINUS, FETCH FIRST, and names in backticks or double quotes. It accepts "SET x = 1", which the
// SQLite table refuses, and "USE db", which the PostgreSQL table refuses.
TEST(Corpus, Generic) {
  const Case cases[] = {
      {GEN, "SELECT s.NEXTVAL FROM dual", "Query"},
      {GEN, "SELECT * FROM t FETCH FIRST 10 ROWS ONLY", "Query"},
      {GEN, "SELECT * FROM t WHERE a = :1 OR b = :name", "Query"},
      {GEN, "SELECT a FROM t MINUS SELECT a FROM u", "Query"},
      {GEN, "SELECT 1 SETTINGS max_threads = 1", "Query"},
      {GEN, "SELECT a FROM t QUALIFY row_number() OVER () = 1", "Query"},
      {GEN, "SELECT `x`, \"y\" FROM t", "Query"},
      {GEN, "SELECT NEXT VALUE FOR s", "Query"},
      {GEN, "SELECT dbms_lock.sleep(1) FROM dual", "Query"},
      {GEN, "SET x = 1", "SetVariable"},
      {GEN, "SHOW TABLES", "Show"},
      {GEN, "SHOW DATABASES", "Show"},
      {GEN, "INSERT INTO t VALUES (1)", "Insert"},
      {GEN, "EXPLAIN ANALYZE SELECT 1", "Explain"},
      {GEN, "CALL p()", "Call"},
      {GEN, "USE db", "Use"},
      {GEN, "GRANT SELECT ON t TO bob", "Grant"},
  };
  // Being lenient has limits: the framing test holds generic rows that must fail, such as a bare
  // DROP or a WHERE with no condition.
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace sqlparse
