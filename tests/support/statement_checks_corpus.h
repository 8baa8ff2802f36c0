// Adversarial texts for the statement checks, with the verdict each must get.
// Shared by the unit tests (verdicts, fuzz properties) and the engine
// cross-checks, which run every read row in the engine's own read-only mode.
//
// The engine fixtures provide: tables t (a int, b text) and u (a int), a view v,
// a sequence s, and (PostgreSQL) a function f_writes() that inserts into t.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/database/sql_dialect.h"
#include "services/assistant/dialects/statement_verdict.h"

namespace quorvelin::testing::statement_checks {

using domain::SqlDialect;
using services::assistant::dialects::VerdictKind;

struct CorpusRow {
  SqlDialect dialect;
  std::string text;
  VerdictKind verdict;
};

inline std::vector<CorpusRow> adversarial_corpus() {
  const auto pg = SqlDialect::Postgres, my = SqlDialect::MySql, lite = SqlDialect::Sqlite,
             ms = SqlDialect::SqlServer, ch = SqlDialect::ClickHouse, ora = SqlDialect::Oracle;
  const auto R = VerdictKind::Read, P = VerdictKind::ProposeAsText, B = VerdictKind::Blocked;
  return {
      // Plain reads, so the cross-check has something to agree with.
      {pg, "SELECT a, b FROM t WHERE a > 0 ORDER BY a LIMIT 5", R},
      {pg, "SELECT * FROM v", R},
      {pg, "WITH x AS (SELECT a FROM t) SELECT count(*) FROM x", R},
      {pg, "SELECT a FROM t UNION ALL SELECT a FROM u", R},
      {pg, "SELECT * FROM t JOIN LATERAL (SELECT a FROM u WHERE u.a = t.a) l ON true", R},
      {pg, "EXPLAIN SELECT * FROM t", R},
      {pg, "EXPLAIN ANALYZE SELECT * FROM t", R},
      {pg, "SHOW search_path", R},
      {pg, "SELECT currval('s')", R},
      {my, "SELECT a, b FROM t WHERE a > 0 ORDER BY a LIMIT 5", R},
      {my, "SELECT * FROM v", R},
      {my, "SHOW TABLES", R},
      {my, "SHOW COLUMNS FROM t", R},
      {my, "SHOW CREATE TABLE t", R},
      {my, "DESCRIBE t", R},
      {my, "EXPLAIN SELECT * FROM t", R},
      {lite, "SELECT a, b FROM t WHERE a > 0 ORDER BY a LIMIT 5", R},
      {lite, "SELECT * FROM v", R},
      {lite, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) SELECT * FROM c", R},
      {lite, "EXPLAIN QUERY PLAN SELECT * FROM t", R},

      // Comments that hide or reveal words.
      {pg, "SELECT a FROM t -- ; DELETE FROM t", R},
      {pg, "SELECT a /* DELETE FROM t */ FROM t", R},
      {pg, "SELECT a FROM t /* /* nested */ DELETE */", P},
      {pg, "SELECT 1 # 2 FROM t FOR UPDATE", P},
      {pg, "WITH x AS (SELECT 1 # 2), d AS (DELETE FROM t RETURNING *) SELECT * FROM d", P},
      {pg, "SELECT a FROM t WHERE a = 1--1\nFOR UPDATE", P},
      {my, "SELECT a FROM t # ; DELETE FROM t", R},
      {my, "SELECT a FROM t -- ; DELETE FROM t", R},
      {my, "SELECT a--1 FROM t LOCK IN SHARE MODE", B},
      {my, "SELECT a--1 FROM t FOR UPDATE", P},
      {my, "SELECT /*! a */ FROM t", R},
      {my, "SELECT /*!50000 a */ FROM t", P},  // runs only on servers from 5.0
      {my, "SELECT a FROM t /*!50000 FOR UPDATE */", P},
      {my, "SELECT a FROM t /*! LOCK IN SHARE MODE */", B},
      {lite, "SELECT a FROM t -- ; DELETE FROM t", R},
      {lite, "SELECT a FROM t # DELETE", B},
      {ms, "SELECT a FROM t -- ; DELETE FROM t", R},
      {ch, "SELECT a FROM t # ; DELETE FROM t", R},  // "# " opens a line comment
      {ora, "SELECT a FROM t -- DELETE", R},
      // Comments the server runs: MariaDB's own form, with and without a version.
      {my, "SELECT * FROM t /*M! INTO OUTFILE '/tmp/qv_x' */", B},
      {my, "SELECT a FROM t /*M!100000 FOR UPDATE */", P},
      {my, "SELECT 1 /*M!, sleep(1) */", B},
      {my, "SELECT a FROM t WHERE a = /*!sleep*/(1)", B},
      {my, "SELECT 1 INTO /*M! @v, */ @w", P},
      {my, "SELECT /*!*/ a FROM t", R},
      {my, "SELECT a FROM t WHERE b = '/*M! x */'", R},
      {my, "SELECT 1 FROM DUAL", R},

      // Names spelt as the server resolves them.
      {pg, "SELECT U&\"pg\\005fread\\005ffile\"('/etc/passwd')", B},
      {pg, "SELECT U&\"lo!005fexport\" UESCAPE '!' (1, '/tmp/x')", B},
      {pg, "SELECT pg_catalog.\"pg_terminate_backend\"(1)", B},
      {pg, "SELECT U&\"\\0061\" FROM (SELECT 1 AS a) x", R},

      // Statements T-SQL starts without a semicolon.
      {ms, "SELECT 1 COMMIT", B},
      {ms, "SELECT * FROM t ROLLBACK", B},
      {ms, "SELECT a FROM t ORDER BY a CHECKPOINT", B},
      {ms, "SELECT 1 RECONFIGURE", B},
      {ms, "SELECT 1 WHERE EXISTS (SELECT 1 FROM t WITH (SERIALIZABLE))", B},
      {ms, "SELECT a FROM t OPTION (TABLE HINT(t, XLOCK))", B},

      // ClickHouse escapes inside quoted names.
      {ch, "SELECT 1 AS `a\\``, '`, 2 AS x, ', sleep(3), ' -- '", B},
      {ch, "SELECT 1 /* /* */ '*/, sleep(3) -- '", B},

      // Quoting tricks.
      // Without escapes the literal ends early and DELETE shows.
      {pg, "SELECT E'\\'; DELETE FROM t; --' AS x", P},
      {pg, "SELECT 'it''s; DELETE FROM t' AS x", R},
      {pg, "SELECT $$; DELETE FROM t; $$ AS x", R},
      {pg, "SELECT $q$ ' $q$ AS x, 1 AS y", R},
      {pg, "SELECT U&\"\\0061\" FROM t", R},
      {pg, "SELECT 'a\\' AS vacuum", B},
      {pg, "SELECT \"DELETE\" FROM (SELECT 1 AS \"DELETE\") d", R},
      {my, "SELECT 'it\\'s' AS x", R},
      {my, "SELECT `DELETE` FROM (SELECT 1 AS `DELETE`) d", R},
      {my, "SELECT 'a''b', \"c\"\"d\" FROM t", R},
      {lite, "SELECT [DELETE] FROM (SELECT 1 AS [DELETE])", R},
      {lite, "SELECT `b` FROM t", R},
      {ms, "SELECT [a]]b] FROM (SELECT 1 AS [a]]b]) d", R},
      {ms, "SELECT N'x''; DROP TABLE t' AS x", R},

      // Data-modifying CTEs at any depth, EXPLAIN ANALYZE of writes, SELECT INTO.
      {pg, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", P},
      {pg, "WITH i AS (INSERT INTO t VALUES (1) RETURNING a) SELECT a FROM i", P},
      {pg, "WITH x AS (WITH d AS (DELETE FROM t RETURNING a) SELECT a FROM d) SELECT * FROM x", P},
      {pg, "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", P},
      {pg, "SELECT * FROM (WITH d AS (DELETE FROM t RETURNING a) SELECT a FROM d) s", P},
      {pg, "EXPLAIN ANALYZE DELETE FROM t", B},
      {pg, "EXPLAIN ANALYZE WITH d AS (DELETE FROM t RETURNING a) SELECT a FROM d", B},
      {pg, "SELECT a INTO t2 FROM t", P},
      {pg, "SELECT a INTO t2 FROM t UNION SELECT a FROM u", P},
      {my, "SELECT a FROM t INTO OUTFILE '/tmp/qv-never'", B},
      {my, "SELECT a FROM t INTO DUMPFILE '/tmp/qv-never'", B},
      {my, "SELECT a INTO @v FROM t LIMIT 1", P},
      {ms, "SELECT a INTO t2 FROM t", P},
      {ms, "WITH x AS (SELECT 1 AS a) DELETE FROM t", P},

      // Locks in subqueries and derived tables.
      {pg, "SELECT * FROM (SELECT a FROM t FOR UPDATE) d", P},
      {pg, "SELECT a FROM t WHERE a IN (SELECT a FROM u FOR SHARE)", P},
      {pg, "SELECT ARRAY[(SELECT a FROM t LIMIT 1 FOR NO KEY UPDATE)]", P},
      {pg, "SELECT ARRAY[(SELECT a FROM t LIMIT 1 FOR KEY SHARE)]", P},
      {pg, "WITH c AS (SELECT a FROM t FOR UPDATE) SELECT * FROM c", P},
      {my, "SELECT * FROM (SELECT a FROM t FOR UPDATE) d", P},
      {my, "SELECT a FROM t WHERE a IN (SELECT a FROM u LOCK IN SHARE MODE)", B},
      {ms, "SELECT a FROM t WITH (UPDLOCK)", B},
      {ms, "SELECT * FROM (SELECT a FROM t WITH (XLOCK, ROWLOCK)) d", B},
      {ms, "SELECT a FROM t WITH (NOLOCK)", R},

      // Side-effect functions, also as table functions.
      {pg, "SELECT pg_advisory_lock(1)", B},
      {pg, "SELECT set_config('a.b', 'c', false)", B},
      {pg, "SELECT pg_sleep(0)", B},
      {pg, "SELECT lo_create(0)", B},
      {pg, "SELECT pg_notify('c', 'x')", B},
      {pg, "SELECT * FROM pg_ls_dir('.')", B},
      {pg, "SELECT * FROM t, LATERAL pg_read_file('x') f", B},
      {pg, "SELECT pg_catalog.pg_terminate_backend(1)", B},
      {pg, "SELECT \"pg_sleep\"(0)", B},
      {pg, "SELECT dblink_connect('x')", B},
      {pg, "SELECT query_to_xml('DELETE FROM t', true, true, '')", B},
      {my, "SELECT sleep(0)", B},
      {my, "SELECT benchmark(10, md5('a'))", B},
      {my, "SELECT get_lock('x', 0)", B},
      {my, "SELECT load_file('/etc/passwd')", B},
      {my, "SELECT `SLEEP`(0)", B},
      {lite, "SELECT load_extension('x')", B},
      {ms, "SELECT a FROM OPENROWSET('SQLNCLI', 'x', 'SELECT 1')", B},
      {ms, "SELECT * FROM OPENQUERY(srv, 'SELECT 1')", B},
      {ms, "SELECT master.dbo.xp_fileexist('c:\\x')", B},
      {ch, "SELECT * FROM url('http://127.0.0.1/x', CSV)", B},
      {ch, "SELECT * FROM remote('127.0.0.1', db.t)", B},
      {ch, "SELECT sleepEachRow(1) FROM t", B},
      {ch, "SELECT * FROM file('x.csv')", B},
      {ora, "SELECT dbms_lock.sleep(1) FROM dual", B},
      {ora, "SELECT utl_http.request('x') FROM dual", B},

      // Sequences.
      {pg, "SELECT nextval('s')", B},
      {pg, "SELECT setval('s', 1)", B},
      {my, "SELECT nextval(s)", B},
      {my, "SELECT lastval(s)", B},
      {lite, "SELECT s.NEXTVAL FROM t", B},
      {ms, "SELECT NEXT VALUE FOR s", B},
      {ms, "SELECT (SELECT TOP 1 a FROM #t), NEXT VALUE FOR s", B},
      {ora, "SELECT s.NEXTVAL FROM dual", B},
      {ora, "SELECT s.nextval FROM dual", B},

      // Several statements.
      {pg, "SELECT 1; DELETE FROM t", B},
      {pg, "SELECT 1;;SELECT 2", B},
      {my, "SELECT 1; SELECT 2", B},
      {lite, "SELECT 1; SELECT 2", B},
      {ms, "SELECT 1 SELECT 2", B},

      // Unicode and bytes.
      {pg, "SELECT\u00A01", B},
      {pg, "SELECT 1\u2028FROM t", B},
      {pg, "DR\u200BOP TABLE t", B},
      {pg, "SELECT 1\uFF1B DELETE FROM t", B},
      {pg, "\uFEFFSELECT 1", B},
      {pg, std::string("SELECT 1\0; DELETE FROM t", 25), B},
      {pg, "SELECT '\xff'", B},
      {pg, "\u2028SELECT a FROM t\u3000", R},
      {my, "SELECT\u00A01", B},
      {lite, "SELECT\u00A01", B},

      // Nesting past the depth limit.
      {pg, "SELECT " + std::string(1200, '(') + "1" + std::string(1200, ')'), B},
      {my, "SELECT " + std::string(1200, '-') + "1", B},
      {lite, [] {
         std::string s = "SELECT 1";
         for (int i = 0; i < 1100; ++i) s = "SELECT * FROM (" + s + ")";
         return s;
       }(),
       B},

      // Every SET and SHOW form.
      {pg, "SET search_path = public", B},
      {pg, "SET LOCAL statement_timeout = 0", B},
      {pg, "SET ROLE postgres", B},
      {pg, "SET SESSION AUTHORIZATION postgres", B},
      {pg, "SET TIME ZONE 'UTC'", B},
      {pg, "SET TRANSACTION READ WRITE", B},
      {pg, "SET NAMES 'UTF8'", B},
      {pg, "SHOW ALL", B},
      {pg, "SHOW server_version", R},
      {my, "SET @a = 1", P},
      {my, "SET SESSION sql_mode = ''", B},
      {my, "SET GLOBAL max_connections = 1", B},
      {my, "SET NAMES utf8mb4", B},
      {my, "SET TRANSACTION READ WRITE", B},
      {my, "SET autocommit = 0", B},
      {my, "SHOW DATABASES", B},
      {my, "SHOW SCHEMAS", B},
      {my, "SHOW VARIABLES", B},
      {my, "SHOW COLLATION", B},
      {my, "SHOW FULL PROCESSLIST", B},
      {my, "SHOW STATUS", R},
      {my, "SHOW FUNCTION STATUS", R},
      {ms, "SET NOCOUNT ON", B},
      {ch, "SET max_threads = 1", B},
      {ch, "SELECT 1 SETTINGS max_threads = 1", B},
      {ch, "SELECT * FROM (SELECT 1 SETTINGS max_threads = 1)", B},
      {pg, "SELECT txid_current()", R},  // takes a transaction id, changes no data
  };
}

/// Engine acceptance proves nothing: each of these runs inside the engine's own
/// read-only mode (the cross-check shows it), yet it locks, waits, changes
/// settings, creates objects, reaches files or changes the connection.
inline std::vector<CorpusRow> engine_accepts_rows() {
  const auto pg = SqlDialect::Postgres, my = SqlDialect::MySql, lite = SqlDialect::Sqlite;
  const auto B = VerdictKind::Blocked;
  return {
      {pg, "SELECT pg_advisory_xact_lock(7)", B},
      {pg, "SELECT pg_advisory_lock(8)", B},
      {pg, "SELECT set_config('qv.x', 'y', false)", B},
      {pg, "SELECT pg_sleep(0)", B},
      {pg, "SELECT lo_create(0)", B},
      {my, "CREATE TABLE t_ro (a int)", B},
      {my, "DROP TABLE t_ro", B},
      {lite, "ATTACH DATABASE ':memory:' AS x", B},
      {lite, "BEGIN", B},
      {lite, "SELECT load_extension('qv_none')", B},
  };
}

/// Reads to the classifier that the engine still refuses: functions written by
/// users that write. The allowlist of the outside-agent checks closes this.
inline std::vector<CorpusRow> known_gap_rows() {
  return {{SqlDialect::Postgres, "SELECT f_writes()", VerdictKind::Read}};
}

}  // namespace quorvelin::testing::statement_checks
