// Reads and writes per dialect with the verdict the read-only check must give.
// Shared by the unit test and the cross-checks against SQLite and PostgreSQL.
#pragma once

#include <string_view>
#include <vector>

#include "domain/database/query_result.h"
#include "providers/database/utils/sql/sql_flavor.h"

namespace quorvelin::providers::sql_classifier {

// One case: a statement, the dialect it is parsed in, and the two answers expected for it. The
// answers are separate, and neither can be derived from the other. "SELECT * FROM t FOR UPDATE"
// has kind Read but is not read-only, because it takes row locks, while "SET search_path = public"
// has kind Utility and is read-only. A test should therefore compare both fields. The rows are
// aggregates, so the field order here is the order of the values in each row below.
struct CorpusEntry {
  // Selects the grammar, and the same words can mean different things under another one. "ANALYZE
  // DELETE FROM t WHERE a = 1" is a MySql row of kind Write since it runs the DELETE, whereas the
  // Postgres row "ANALYZE t" only names a table and is Utility. Quoting differs as well: a
  // backslash escapes a quote in the MySql rows. Keep a statement with the dialect it was written
  // for.
  SqlDialect dialect;
  // A view of a string literal, which lives as long as the program, so entries can be copied and
  // can outlive the vector. An entry built from a temporary std::string would be left pointing at
  // freed memory. C++ escapes are resolved before the parser sees the text: two backslashes and a
  // quote in the source reach it as one backslash and a quote. The empty and the blank statement
  // are cases too, expected to be Unknown and not read-only.
  std::string_view sql;
  // Whether the check must let the statement through. In this table true occurs only with kinds
  // Read and Utility; the Write, Ddl, Tcl and Unknown rows are all false. What cannot be
  // classified is thus refused: the misspelt "SELEC 1" is Unknown and false. Harmless-looking
  // statements are refused as well when they could alter the transaction, so even "SET TRANSACTION
  // READ ONLY" is false.
  bool read_only;
  // The class of the statement as a whole, judged by what it would do and not by its first word. A
  // query whose WITH clause holds a DELETE is Write although it starts and ends as a SELECT.
  // "EXPLAIN DELETE FROM t" is Read because it only plans, but "EXPLAIN ANALYZE DELETE FROM t" is
  // Write because ANALYZE executes the statement. Unknown covers several statements in one text as
  // well as commands that get no class of their own, such as LISTEN or VACUUM.
  domain::StatementKind kind;
  /// The engine's read-only transaction lets this write through: only the
  /// statement checks stop it.
  bool engine_allows = false;
};

// Builds a new vector on each call, so a test may filter or change its copy freely. The function
// is inline because several test sources include this header. A row normally has four values; the
// fifth is given as true only for the calls that create or import large objects, and elsewhere it
// defaults to false.
inline std::vector<CorpusEntry> read_only_corpus() {
  using K = domain::StatementKind;
  // Short names keep a row on one line; ClickHouse and Oracle have few rows and are spelled out.
  const auto pg = SqlDialect::Postgres, my = SqlDialect::MySql, lite = SqlDialect::Sqlite, ms = SqlDialect::SqlServer;
  return {
      // Queries.
      {pg, "SELECT 1;", true, K::Read},
      {pg, "SELECT 1; SELECT 2", false, K::Unknown},
      {pg, "VALUES (1), (2)", true, K::Read},
      {pg, "SELECT a FROM t UNION SELECT a FROM t", true, K::Read},
      {pg, "(SELECT a FROM t)", true, K::Read},
      {pg, "WITH x AS (SELECT a FROM t) SELECT * FROM x", true, K::Read},
      {pg, "SELECT * FROM t WHERE a IN (SELECT a FROM t)", true, K::Read},
      {pg, "SELECT * FROM t FOR UPDATE", false, K::Read},
      {pg, "SELECT * FROM (SELECT * FROM t FOR SHARE) s", false, K::Read},
      {pg, "SELECT a INTO b FROM t", false, K::Read},
      // Data-changing statements inside a query are writes whatever their place.
      {pg, "WITH x AS (UPDATE t SET a = 1 RETURNING *) SELECT * FROM x", false, K::Write},
      {pg, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", false, K::Write},
      {pg, "WITH i AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM i", false, K::Write},
      {pg, "WITH x AS (WITH d AS (DELETE FROM t RETURNING a) SELECT a FROM d) SELECT * FROM x", false, K::Write},
      {pg, "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", false, K::Write},
      {pg, "WITH x AS (SELECT 1) DELETE FROM t", false, K::Write},
      // RETURNING does not make a write a read.
      {pg, "INSERT INTO t VALUES (1) RETURNING a", false, K::Write},
      {pg, "UPDATE t SET a = 2 RETURNING a", false, K::Write},
      {pg, "DELETE FROM t RETURNING *", false, K::Write},
      {pg, "INSERT INTO t VALUES (1)", false, K::Write},
      {pg, "MERGE INTO t USING t AS s ON t.a = s.a WHEN MATCHED THEN DELETE", false, K::Write},
      {pg, "COPY t FROM STDIN", false, K::Write},
      // EXPLAIN, SHOW.
      {pg, "EXPLAIN ANALYZE DELETE FROM t", false, K::Write},
      {pg, "EXPLAIN ANALYZE SELECT 1", true, K::Read},
      {pg, "EXPLAIN SELECT 1", true, K::Read},
      {pg, "EXPLAIN DELETE FROM t", true, K::Read},
      {pg, "SHOW search_path", true, K::Read},
      {pg, "SHOW ALL", false, K::Unknown},
      // Large objects are written even inside a read-only transaction.
      {pg, "SELECT lo_create(0)", false, K::Write, true},
      {pg, "SELECT pg_catalog.LO_FROM_BYTEA(0, 'x')", false, K::Write, true},
      {pg, "SELECT * FROM lo_import('/etc/hostname')", false, K::Write, true},
      {pg, "SELECT lo_get(oid) FROM pg_largeobject_metadata", true, K::Read},
      // Writes the planner's statistics, which a read-only transaction allows.
      {pg, "ANALYZE t", false, K::Utility},
      // DDL.
      {pg, "TRUNCATE t", false, K::Ddl},
      {pg, "CREATE TABLE t2 (a int)", false, K::Ddl},
      {pg, "CREATE VIEW v AS SELECT 1", false, K::Ddl},
      {pg, "CREATE INDEX i ON t (a)", false, K::Ddl},
      {pg, "ALTER TABLE t ADD COLUMN b int", false, K::Ddl},
      {pg, "DROP TABLE t", false, K::Ddl},
      {pg, "DROP FUNCTION f()", false, K::Ddl},
      {pg, "CREATE SCHEMA s", false, K::Ddl},
      {pg, "CREATE SEQUENCE q", false, K::Ddl},
      {pg, "CREATE TYPE mood AS ENUM ('a')", false, K::Ddl},
      {pg, "CREATE ROLE r", false, K::Unknown},
      {pg, "DROP TRIGGER tr ON t", false, K::Unknown},
      {pg, "COMMENT ON TABLE t IS 'x'", false, K::Unknown},
      // Transactions, utilities, the rest.
      {pg, "BEGIN", false, K::Tcl},
      {pg, "START TRANSACTION", false, K::Tcl},
      {pg, "SET TRANSACTION READ ONLY", false, K::Tcl},
      {pg, "COMMIT", false, K::Tcl},
      {pg, "ROLLBACK", false, K::Tcl},
      {pg, "SAVEPOINT s", false, K::Tcl},
      {pg, "RELEASE SAVEPOINT s", false, K::Tcl},
      {pg, "CALL p()", false, K::Utility},
      // Session settings that shape only this session's reads; never the
      // read-only switches, the role, nor what loads code.
      {pg, "SET search_path = public", true, K::Utility},
      {pg, "SET LOCAL statement_timeout TO '5s'", true, K::Utility},
      {pg, "SET enable_seqscan = off", true, K::Utility},
      {pg, "RESET search_path", true, K::Utility},
      {pg, "SET transaction_read_only = off", false, K::Utility},
      {pg, "SET default_transaction_read_only TO off", false, K::Utility},
      {pg, "SET SESSION default_transaction_read_only = off", false, K::Utility},
      {pg, "SET role = postgres", false, K::Unknown},
      {pg, "SET session_authorization = postgres", false, K::Utility},
      {pg, "SET session_preload_libraries = 'x'", false, K::Utility},
      {pg, "SET client_encoding = 'LATIN1'", false, K::Utility},
      {pg, "RESET ALL", false, K::Utility},
      {pg, "RESET transaction_read_only", false, K::Utility},
      {pg, "RESET ROLE", false, K::Utility},
      {pg, "GRANT SELECT ON t TO r", false, K::Utility},
      {pg, "REVOKE SELECT ON t FROM r", false, K::Utility},
      {pg, "SET ROLE r", false, K::Unknown},
      {pg, "SET TIME ZONE 'UTC'", true, K::Utility},
      {pg, "LISTEN c", false, K::Unknown},
      {pg, "NOTIFY c", false, K::Unknown},
      {pg, "PREPARE p AS SELECT 1", false, K::Unknown},
      {pg, "EXECUTE p", false, K::Unknown},
      {pg, "DEALLOCATE p", false, K::Unknown},
      {pg, "", false, K::Unknown},
      {pg, " \n\t ", false, K::Unknown},
      {pg, "SELEC 1", false, K::Unknown},
      // MySQL.
      {my, "SELECT * FROM t LIMIT 5", true, K::Read},
      {my, "SELECT 'it\\'s; DELETE FROM t'", true, K::Read},
      {my, "SHOW TABLES", true, K::Read},
      {my, "SHOW CREATE TABLE t", true, K::Read},
      {my, "SHOW COLUMNS FROM t", true, K::Read},
      {my, "SHOW DATABASES", false, K::Unknown},
      {my, "SHOW VARIABLES", false, K::Unknown},
      {my, "SHOW STATUS", false, K::Unknown},
      {my, "DESCRIBE t", true, K::Read},
      {my, "EXPLAIN t", true, K::Read},
      {my, "ANALYZE TABLE t", false, K::Utility},
      {my, "ANALYZE NO_WRITE_TO_BINLOG TABLE t", false, K::Utility},
      // MariaDB's ANALYZE runs the statement it is given.
      {my, "ANALYZE SELECT * FROM t", true, K::Read},
      {my, "ANALYZE FORMAT=JSON SELECT a FROM t", true, K::Read},
      {my, "ANALYZE DELETE FROM t WHERE a = 1", false, K::Write},
      {my, "analyze update t SET a = 2", false, K::Write},
      {my, "ANALYZE FORMAT = JSON INSERT INTO t VALUES (3)", false, K::Write},
      {my, "ANALYZE /* c */ DELETE FROM t", false, K::Write},
      // Executable comments are code.
      {my, "/*!DELETE FROM t*/", false, K::Write},
      {my, "SELECT 1 /*!50000 , (SELECT a FROM t FOR UPDATE) */", false, K::Read},
      {my, "SELECT * FROM t LOCK IN SHARE MODE", false, K::Read},
      {my, "REPLACE INTO t VALUES (1)", false, K::Write},
      {my, "INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1", false, K::Write},
      {my, "DELETE t FROM t JOIN t AS u ON t.a = u.a", false, K::Write},
      {my, "USE db", false, K::Utility},
      {my, "SET @a = 1", false, K::Utility},
      {my, "SET NAMES utf8mb4", false, K::Unknown},
      {my, "LOCK TABLES t READ", false, K::Unknown},
      {my, "UNLOCK TABLES", false, K::Unknown},
      {my, "KILL 5", false, K::Unknown},
      {my, "START TRANSACTION READ ONLY", false, K::Tcl},
      {my, "CREATE PROCEDURE p() SELECT 1", false, K::Unknown},
      {my, "DROP PROCEDURE p", false, K::Unknown},
      // SQLite.
      {lite, "SELECT * FROM t", true, K::Read},
      {lite, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) SELECT * FROM c", true,
       K::Read},
      {lite, "PRAGMA page_size", true, K::Utility},
      {lite, "PRAGMA main.Page_Size", true, K::Utility},
      {lite, "PRAGMA page_size = 4096", false, K::Utility},
      {lite, "PRAGMA optimize", false, K::Utility},
      {lite, "PRAGMA table_info('t')", true, K::Utility},
      {lite, "PRAGMA main.index_list(t)", true, K::Utility},
      {lite, "PRAGMA integrity_check(5)", true, K::Utility},
      // The call form of a setting sets it.
      {lite, "PRAGMA user_version(5)", false, K::Utility},
      {lite, "PRAGMA journal_mode(wal)", false, K::Utility},
      {lite, "PRAGMA cache_size(10)", false, K::Utility},
      {lite, "PRAGMA table_info = t", false, K::Utility},
      {lite, "EXPLAIN QUERY PLAN SELECT * FROM t", true, K::Read},
      {lite, "INSERT OR REPLACE INTO t VALUES (1)", false, K::Write},
      {lite, "UPDATE t SET a = 1 RETURNING a", false, K::Write},
      {lite, "ATTACH DATABASE ':memory:' AS x", false, K::Utility},
      {lite, "VACUUM", false, K::Unknown},
      {lite, "CREATE TABLE t2 (a)", false, K::Ddl},
      {lite, "DROP VIEW IF EXISTS v", false, K::Ddl},
      {lite, "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END", false, K::Unknown},
      // SQL Server.
      {ms, "SELECT TOP 5 * FROM t", true, K::Read},
      {ms, "SELECT * INTO #tmp FROM t", false, K::Read},
      {ms, "DELETE FROM t OUTPUT deleted.a", false, K::Write},
      {ms, "WITH x AS (SELECT 1 AS a) UPDATE t SET a = 1", false, K::Write},
      {ms, "BEGIN TRANSACTION", false, K::Tcl},
      // The generic grammar (ClickHouse and Oracle).
      {SqlDialect::ClickHouse, "SELECT count() FROM t", true, K::Read},
      {SqlDialect::Oracle, "SELECT * FROM t FETCH FIRST 5 ROWS ONLY", true, K::Read},
      {SqlDialect::Oracle, "DELETE FROM t", false, K::Write},
  };
}

}  // namespace quorvelin::providers::sql_classifier
