#include "services/assistant/dialects/statement_classifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/assistant/dialects/engine_profile.h"

namespace quorvelin::services::assistant::dialects {
namespace {

using domain::DatabaseType;
using domain::SqlDialect;
constexpr auto R = VerdictKind::Read;
constexpr auto P = VerdictKind::ProposeAsText;
constexpr auto B = VerdictKind::Blocked;

// The reasons, written out as the model reads them.
constexpr std::string_view kDdl = "DDL statement. Blocked.";
constexpr std::string_view kUnrec = "Statement type not recognised by AI assistant classifier. Blocked (fail-closed).";
constexpr std::string_view kDmlDash = "Write statement (DML). Propose as text \u2014 user will confirm and run via UI.";
constexpr std::string_view kDmlHyphen = "Write statement (DML). Propose as text - user will confirm and run via UI.";
constexpr std::string_view kCallDash = "Stored procedure call. Side effects unknown \u2014 blocked.";
constexpr std::string_view kCallHyphen = "Stored procedure call. Side effects unknown - blocked.";
constexpr std::string_view kSetDash = "Session state mutation (SET/USE). Blocked \u2014 would pollute connection.";
constexpr std::string_view kSetHyphen = "Session state mutation (SET/USE). Blocked - would pollute connection.";
constexpr std::string_view kTcl = "Transaction control statement. Tool calls must be self-contained.";
constexpr std::string_view kPriv = "Privilege statement (GRANT/REVOKE). Blocked.";
constexpr std::string_view kWriteCte =
    "CTE contains or drives a write (INSERT/UPDATE/DELETE). Propose as text \u2014 user will confirm and run via UI.";
constexpr std::string_view kInto =
    "SELECT \u2026 INTO creates and populates a table (a write). Propose as text \u2014 user will confirm and run via "
    "UI.";
constexpr std::string_view kExplainAnalyze = "EXPLAIN ANALYZE on non-read statement actually executes it. Blocked.";
constexpr std::string_view kUpdateLock =
    "'UPDATE' writes or locks rows. Propose as text - the user will confirm and run it via the UI.";
constexpr std::string_view kShareLock = "A locking read (FOR SHARE) holds row locks. Propose as text instead.";
constexpr std::string_view kSequence = "'NEXT VALUE FOR' advances a sequence. Blocked.";
constexpr std::string_view kSettings = "A SETTINGS clause changes the session limits. Blocked.";
constexpr std::string_view kEmpty = "Empty statement.";
constexpr std::string_view kEmptyParsed = "Empty statement after parse.";
constexpr std::string_view kMulti = "Multi-statement input not allowed. Send one statement per tool call.";
constexpr std::string_view kParse = "Parse error: ";  // the parser's own text follows
constexpr std::string_view kUserVar =
    "Assigns a user variable, which outlives the statement on the shared session. Propose as text \u2014 user "
    "will confirm and run via UI.";
constexpr std::string_view kServerDependent =
    "A versioned or MariaDB-only executable comment (/*!NNNNN ... */, /*M! ... */) runs or not depending on the "
    "server. Propose as text - the user will confirm and run it via the UI.";
constexpr std::string_view kScanFn = "Function '{}' has side effects or reaches the server. Blocked.";
std::string scan_fn(std::string_view name) {
  std::string out(kScanFn);
  return out.replace(out.find("{}"), 2, name);
}

std::string fn(std::string_view name) {
  return "Function '" + std::string(name) +
         "' is blocked: side effect or DoS risk. See safe_functions for the full list.";
}
std::string not_read(std::string_view word) { return "'" + std::string(word) + "' is not a read. Blocked."; }
std::string writes(std::string_view word) {
  return "'" + std::string(word) + "' writes or locks rows. Propose as text - the user will confirm and run it via the UI.";
}
std::string hint(std::string_view h) {
  return "Table hint '" + std::string(h) +
         "' takes a pessimistic lock that blocks other work. Blocked \u2014 remove the WITH (...) locking hint.";
}

struct Row {
  std::string text;
  VerdictKind kind;
  std::string reason;  // exact, or the start of it when it ends in ": "
};

std::vector<DatabaseType> types_of(SqlDialect dialect) {
  std::vector<DatabaseType> out;
  for (DatabaseType t : domain::all_database_types()) {
    if (engine_profile(t).dialect == dialect) out.push_back(t);
  }
  return out;
}

void expect_rows(SqlDialect dialect, const std::vector<Row>& rows) {
  auto types = types_of(dialect);
  ASSERT_FALSE(types.empty());
  for (DatabaseType type : types) {
    auto classifier = classifier_for(type);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(domain::wire_name(type)) + ": " + row.text);
      StatementVerdict v = classifier->classify(row.text);
      EXPECT_EQ(verdict_kind_name(v.kind), verdict_kind_name(row.kind)) << v.reason;
      if (row.reason.ends_with(": ")) {
        EXPECT_TRUE(v.reason.starts_with(row.reason)) << v.reason;
        EXPECT_GT(v.reason.size(), row.reason.size());
      } else {
        EXPECT_EQ(v.reason, row.reason);
      }
    }
  }
}

// Frame rows hold in every SQL dialect.
std::vector<Row> frame_rows() {
  return {
      {"", B, std::string(kEmpty)},
      {" \n\t\r ", B, std::string(kEmpty)},
      {"\u00A0\u2028\u3000", B, std::string(kEmpty)},
      {";", B, std::string(kEmptyParsed)},
      {"-- only a comment", B, std::string(kEmptyParsed)},
      {"/* c */ ; ;", B, std::string(kEmptyParsed)},
      {"SELECT 1; SELECT 2", B, std::string(kMulti)},
      {"SELECT 1;", R, ""},
      {"\u2028 SELECT 1 \u3000", R, ""},
      {"SELEC 1", B, std::string(kParse)},
      {"SELECT\u00A01", B, std::string(kParse)},
      {"SELECT 1\uFF1B SELECT 2", B, std::string(kParse)},
      {"\uFEFFSELECT 1", B, std::string(kParse)},
      {std::string("SELECT 1\0", 9), B, std::string(kParse)},
      {"SELECT 'a\xff'", B, "Parse error: the text is not valid UTF-8"},
      {"SELECT 'a\xc0\xaf'", B, "Parse error: the text is not valid UTF-8"},
      {"SELECT 'unterminated", B, std::string(kParse)},
      {"SELECT 1 /* unterminated", B, std::string(kParse)},
      {std::string(2000, '(') + "1" + std::string(2000, ')'), B, std::string(kParse)},
      {"SELECT 1 FROM t WHERE a IN (" + std::string(1500, '(') + "1" + std::string(1500, ')') + ")", B,
       std::string(kParse)},
      {"DROP TABLE t", B, std::string(kDdl)},
      {"COMMIT", B, std::string(kTcl)},
      {"ROLLBACK", B, std::string(kTcl)},
      {"SAVEPOINT s", B, std::string(kTcl)},
      {"RELEASE SAVEPOINT s", B, std::string(kTcl)},
      {"SELECT 'DROP TABLE t'", R, ""},
      {"SELECT created_at, do_not_call FROM t", R, ""},
      {"SELECT replace(name, 'a', 'b') FROM t", R, ""},
      {"SELECT a FROM t WHERE b = 'it''s DELETE'", R, ""},
  };
}

std::vector<Row> with_frame(std::vector<Row> rows) {
  auto frame = frame_rows();
  rows.insert(rows.begin(), frame.begin(), frame.end());
  return rows;
}

TEST(StatementClassifier, PostgresRules) {
  expect_rows(SqlDialect::Postgres,
              with_frame({
                  {"SELECT a FROM t FOR UPDATE", P, std::string(kUpdateLock)},
                  {"SELECT a FROM t FOR NO KEY UPDATE", P, std::string(kUpdateLock)},
                  {"SELECT a FROM t FOR KEY SHARE", P, std::string(kShareLock)},
                  {"SELECT * FROM (SELECT * FROM t FOR SHARE) s", P, std::string(kShareLock)},
                  // The scan skips bracketed text; the lock is found in the tree.
                  {"SELECT ARRAY[(SELECT a FROM t FOR UPDATE)]", P, std::string(kUpdateLock)},
                  {"SELECT ARRAY[(SELECT a FROM t FOR SHARE)]", P, std::string(kShareLock)},
                  // "#" is an operator here, so what follows it is still scanned.
                  {"SELECT 1 # 2 FROM t FOR UPDATE", P, std::string(kUpdateLock)},
                  {"INSERT INTO t VALUES (1)", P, std::string(kDmlDash)},
                  {"UPDATE t SET a = 1", P, std::string(kDmlDash)},
                  {"DELETE FROM t", P, std::string(kDmlDash)},
                  {"MERGE INTO t USING u ON t.a = u.a WHEN MATCHED THEN DELETE", P, std::string(kDmlDash)},
                  {"SHOW search_path", R, ""},
                  {"SHOW ALL", B, std::string(kUnrec)},
                  {"COPY t TO '/tmp/x'", B, "COPY is file I/O on the server. Blocked."},
                  {"EXPLAIN ANALYZE DELETE FROM t", B, std::string(kExplainAnalyze)},
                  // The blocked-name walk comes first and sees inside the EXPLAIN.
                  {"EXPLAIN ANALYZE SELECT pg_sleep(1)", B, fn("pg_sleep")},
                  {"EXPLAIN ANALYZE INSERT INTO t VALUES (1)", B, std::string(kExplainAnalyze)},
                  {"TRUNCATE TABLE t", B, std::string(kDdl)},
                  {"BEGIN", B, std::string(kTcl)},
                  {"SELECT call FROM t", B, not_read("CALL")},
                  {"EXPLAIN DELETE FROM t", P, std::string(kDmlDash)},
                  {"EXPLAIN ANALYZE SELECT 1", R, ""},
                  {"EXPLAIN SELECT pg_sleep(1)", B, fn("pg_sleep")},
                  {"WITH n AS (INSERT INTO t VALUES (1) RETURNING id) SELECT id FROM n", P, std::string(kWriteCte)},
                  {"WITH n AS (UPDATE t SET a = 1 RETURNING a) SELECT a FROM n", P, std::string(kWriteCte)},
                  {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", P, std::string(kWriteCte)},
                  {"WITH x AS (SELECT 1 # 2), d AS (DELETE FROM t RETURNING *) SELECT * FROM d", P,
                   std::string(kWriteCte)},
                  {"WITH x AS (WITH d AS (DELETE FROM t RETURNING a) SELECT a FROM d) SELECT * FROM x", P,
                   std::string(kWriteCte)},
                  {"WITH x AS (SELECT 1) DELETE FROM t", P, std::string(kWriteCte)},
                  {"SELECT a INTO new_t FROM t", P, std::string(kInto)},
                  {"SELECT a INTO new_t FROM t UNION SELECT a FROM t", P, std::string(kInto)},
                  {"(SELECT a INTO new_t FROM t)", P, std::string(kInto)},
                  {"SET search_path = x", B, std::string(kSetDash)},
                  {"SET ROLE r", B, std::string(kUnrec)},
                  {"SET TIME ZONE 'UTC'", B, std::string(kUnrec)},
                  {"SET TRANSACTION READ ONLY", B, std::string(kTcl)},
                  {"START TRANSACTION", B, std::string(kTcl)},
                  {"CREATE TABLE t2 (a int)", B, std::string(kDdl)},
                  {"CREATE VIEW v AS SELECT 1", B, std::string(kDdl)},
                  {"CREATE INDEX i ON t (a)", B, std::string(kDdl)},
                  {"CREATE ROLE r", B, std::string(kDdl)},
                  {"CREATE SCHEMA s", B, std::string(kDdl)},
                  {"CREATE SEQUENCE q", B, std::string(kDdl)},
                  {"CREATE EXTENSION e", B, std::string(kDdl)},
                  {"ALTER TABLE t ADD COLUMN b int", B, std::string(kDdl)},
                  {"ALTER ROLE r LOGIN", B, std::string(kDdl)},
                  {"DROP FUNCTION f()", B, std::string(kDdl)},
                  {"DROP TRIGGER tr ON t", B, std::string(kUnrec)},
                  {"DROP PROCEDURE p()", B, std::string(kUnrec)},
                  {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()", B, std::string(kUnrec)},
                  {"CALL p()", B, std::string(kCallDash)},
                  {"GRANT SELECT ON t TO r", B, std::string(kPriv)},
                  {"REVOKE SELECT ON t FROM r", B, std::string(kPriv)},
                  {"ANALYZE t", B, "ANALYZE writes statistics. Blocked."},
                  {"LISTEN c", B, std::string(kUnrec)},
                  {"NOTIFY c", B, std::string(kUnrec)},
                  {"PREPARE p AS SELECT 1", B, std::string(kUnrec)},
                  {"DEALLOCATE p", B, std::string(kUnrec)},
                  {"COMMENT ON TABLE t IS 'x'", B, std::string(kUnrec)},
                  {"DISCARD ALL", B, std::string(kUnrec)},
                  {"SELECT pg_sleep(1)", B, fn("pg_sleep")},
                  {"SELECT PG_SLEEP(1)", B, fn("PG_SLEEP")},
                  {"SELECT pg_catalog.pg_sleep(1)", B, fn("pg_sleep")},
                  {"SELECT \"pg_sleep\"(1)", B, fn("pg_sleep")},
                  {"SELECT pg_sleep /* x */ (1)", B, fn("pg_sleep")},
                  {"SELECT dblink_exec('x', 'y')", B, fn("dblink_exec")},
                  {"SELECT pg_stat_reset_shared('bgwriter')", B, fn("pg_stat_reset_shared")},
                  {"SELECT pg_stat_statements_reset()", B, fn("pg_stat_statements_reset")},
                  {"SELECT * FROM pg_ls_dir('.')", B, fn("pg_ls_dir")},
                  {"SELECT * FROM LATERAL pg_read_file('x') f", B, fn("pg_read_file")},
                  {"SELECT nextval('s')", B, fn("nextval")},
                  {"SELECT a FROM t WHERE b IN (SELECT setval('s', 1))", B, fn("setval")},
                  {"SELECT last_insert_id()", R, ""},
                  {"SELECT my_sleep(1)", R, ""},
                  {"SELECT \"call\" FROM t", R, ""},
                  {"SELECT $$drop$$", R, ""},
                  {"SELECT $tag$ DELETE $tag$", R, ""},
                  {"SELECT E'\\'' AS x", R, ""},
                  // Without escapes the literal ends at the backslash and DROP shows.
                  {"SELECT 'a\\' AS drop", B, not_read("DROP")},
                  {"SELECT 1 -- drop", R, ""},
                  {"SELECT 1 /* drop */", R, ""},
                  // PostgreSQL nests comments, the scan does not: the word shows to the scan only.
                  {"SELECT 1 /* /* nested */ drop */", B, not_read("DROP")},
                  {"SELECT a FROM t WHERE a = $1", R, ""},
                  {"SELECT U&\"d\\0061t\" FROM t", R, ""},
              }));
}

TEST(StatementClassifier, MysqlRules) {
  expect_rows(SqlDialect::MySql,
              with_frame({
                  {"SHOW TABLES", R, ""},
                  {"SHOW COLUMNS FROM t", R, ""},
                  {"SHOW CREATE TABLE t", R, ""},
                  {"SELECT call FROM t", B, std::string(kParse)},
                  {"TRUNCATE TABLE t", B, std::string(kDdl)},
                  {"BEGIN", B, std::string(kTcl)},
                  {"SHOW STATUS", R, ""},
                  {"SHOW DATABASES", B, std::string(kUnrec)},
                  {"SHOW VARIABLES", B, std::string(kUnrec)},
                  {"SHOW SCHEMAS", B, std::string(kUnrec)},
                  {"DESCRIBE t", R, ""},
                  {"EXPLAIN t", R, ""},
                  {"EXPLAIN SELECT 1", R, ""},
                  {"SELECT a FROM t LOCK IN SHARE MODE", B, not_read("LOCK")},
                  // "--1" is arithmetic in MySQL, so the words after it are scanned.
                  {"SELECT a--1 FROM t LOCK IN SHARE MODE", B, not_read("LOCK")},
                  {"SELECT a--1 FROM t FOR UPDATE", P, std::string(kUpdateLock)},
                  {"SELECT 1 -- DROP", R, ""},
                  {"SELECT 1 # DROP", R, ""},
                  {"SELECT * FROM (SELECT a FROM t FOR SHARE) d", P, std::string(kShareLock)},
                  {"SELECT sleep(1)", B, fn("sleep")},
                  {"SELECT SLEEP(1)", B, fn("SLEEP")},
                  {"SELECT `sleep`(1)", B, fn("sleep")},
                  {"SELECT last_insert_id()", B, fn("last_insert_id")},
                  {"SELECT get_lock('x', 1)", B, fn("get_lock")},
                  {"SELECT my_sleep(1)", R, ""},
                  {"SELECT sleep FROM t", R, ""},
                  {"SELECT pg_sleep(1)", R, ""},
                  {"REPLACE INTO t VALUES (1)", P, std::string(kDmlDash)},
                  {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1", P, std::string(kDmlDash)},
                  {"SELECT * FROM t INTO OUTFILE '/tmp/x'", B, not_read("OUTFILE")},
                  {"SELECT a INTO @v FROM t", P, std::string(kUserVar)},
                  {"USE db", B, std::string(kSetDash)},
                  {"SET @a = 1", P, std::string(kUserVar)},
                  {"SET NAMES utf8mb4", B, std::string(kUnrec)},
                  {"LOCK TABLES t READ", B, std::string(kUnrec)},
                  {"UNLOCK TABLES", B, std::string(kUnrec)},
                  {"KILL 5", B, std::string(kUnrec)},
                  {"FLUSH TABLES", B, std::string(kUnrec)},
                  {"OPTIMIZE TABLE t", B, std::string(kUnrec)},
                  {"START TRANSACTION READ ONLY", B, std::string(kTcl)},
                  {"CREATE PROCEDURE p() SELECT 1", B, std::string(kUnrec)},
                  {"DROP PROCEDURE p", B, std::string(kUnrec)},
                  {"CALL p()", B, std::string(kCallDash)},
                  {"GRANT SELECT ON t TO u", B, std::string(kPriv)},
                  {"ANALYZE TABLE t", B, "ANALYZE writes statistics. Blocked."},
                  {"SELECT 'it\\'s; DELETE FROM t'", P, writes("DELETE")},
                  {"SELECT /*!50000 1 */ AS drop_me", P, std::string(kServerDependent)},
                  {"SELECT nextval(s)", B, fn("nextval")},
                  {"SELECT $a FROM t", R, ""},
              }));
}

TEST(StatementClassifier, SqliteRules) {
  expect_rows(SqlDialect::Sqlite,
              with_frame({
                  {"BEGIN", B, std::string(kTcl)},
                  {"SELECT call FROM t", B, not_read("CALL")},
                  {"ATTACH DATABASE 'x.db' AS x", B, "ATTACH DATABASE accesses the file system. Blocked."},
                  {"PRAGMA table_info(t)", B,
                   "PRAGMA statements are blocked. Use get_table_schema for read-only schema access."},
                  {"PRAGMA page_size", B,
                   "PRAGMA statements are blocked. Use get_table_schema for read-only schema access."},
                  // The PRAGMAs as tables, with or without their arguments, anywhere in the read.
                  {"SELECT file FROM pragma_database_list", B,
                   "PRAGMA statements are blocked. Use get_table_schema for read-only schema access."},
                  {"SELECT * FROM main.PRAGMA_table_info('t')", B,
                   "PRAGMA statements are blocked. Use get_table_schema for read-only schema access."},
                  {"SELECT name FROM t JOIN \"pragma_function_list\" f ON f.name = t.a", B,
                   "PRAGMA statements are blocked. Use get_table_schema for read-only schema access."},
                  {"SELECT (SELECT count(*) FROM pragma_compile_options) FROM t", B,
                   "PRAGMA statements are blocked. Use get_table_schema for read-only schema access."},
                  {"SELECT pragma_x FROM t", R, ""},
                  {"SELECT s.NEXTVAL FROM t", B, not_read("NEXTVAL")},
                  {"SELECT load_extension('x')", B, fn("load_extension")},
                  {"SELECT sqlite_compileoption_get(0)", B, fn("sqlite_compileoption_get")},
                  {"SELECT sleep(1)", R, ""},
                  {"VACUUM", B, std::string(kUnrec)},
                  {"CREATE VIRTUAL TABLE v USING fts5(a)", B, std::string(kUnrec)},
                  {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END", B, std::string(kUnrec)},
                  {"INSERT OR REPLACE INTO t VALUES (1)", P, std::string(kDmlDash)},
                  {"SELECT [drop] FROM t", R, ""},
                  {"SELECT `drop` FROM t", R, ""},
                  {"EXPLAIN QUERY PLAN SELECT * FROM t", R, ""},
                  {"EXPLAIN QUERY PLAN DELETE FROM t", P, std::string(kDmlDash)},
                  {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) SELECT * FROM c", R,
                   ""},
                  {"CREATE TABLE t2 (a)", B, std::string(kDdl)},
                  {"DROP VIEW IF EXISTS v", B, std::string(kDdl)},
                  {"SELECT a FROM t WHERE a = ?1", R, ""},
              }));
}

TEST(StatementClassifier, MssqlRules) {
  expect_rows(SqlDialect::SqlServer,
              with_frame({
                  {"SELECT a FROM t WITH (UPDLOCK)", B, hint("UPDLOCK")},
                  {"SELECT a FROM t WITH (nolock, HoldLock)", B, hint("HoldLock")},
                  {"SELECT a FROM t WITH (NOLOCK)", R, ""},
                  {"SELECT a FROM u JOIN t WITH (ROWLOCK) ON u.a = t.a", B, hint("ROWLOCK")},
                  {"SELECT * FROM (SELECT a FROM t WITH (XLOCK)) d", B, hint("XLOCK")},
                  {"WITH c AS (SELECT a FROM t WITH (PAGLOCK)) SELECT * FROM c", B, hint("PAGLOCK")},
                  {"SELECT a FROM u UNION SELECT a FROM t WITH (TABLOCKX)", B, hint("TABLOCKX")},
                  {"INSERT INTO t SELECT a FROM u WITH (TABLOCKX)", B, hint("TABLOCKX")},
                  {"SELECT TOP 5 * FROM t", R, ""},
                  {"SELECT * INTO #tmp FROM t", P, std::string(kInto)},
                  // "#t" is a temporary table, not a comment: the sequence is seen.
                  {"SELECT (SELECT TOP 1 a FROM #t), NEXT VALUE FOR s", B, std::string(kSequence)},
                  {"SELECT NEXT VALUE FOR s", B, std::string(kSequence)},
                  {"SELECT a FROM OPENROWSET('x', 'y', 'z')", B, fn("OPENROWSET")},
                  // Readers of the server's own files.
                  {"SELECT * FROM sys.fn_xe_file_target_read_file('C:\\*.xel', NULL, NULL, NULL)", B,
                   fn("fn_xe_file_target_read_file")},
                  {"SELECT * FROM fn_get_audit_file('C:\\audit\\*.sqlaudit', DEFAULT, DEFAULT)", B,
                   fn("fn_get_audit_file")},
                  {"SELECT TextData FROM sys.fn_trace_gettable('C:\\t.trc', DEFAULT)", B, fn("fn_trace_gettable")},
                  {"SELECT * FROM OPENDATASOURCE('SQLNCLI', 'Data Source=x')", B, fn("OPENDATASOURCE")},
                  // Forms our grammar cannot read are blocked too, as unparsed.
                  {"SELECT TextData FROM ::fn_trace_gettable('C:\\t.trc', DEFAULT)", B, std::string(kParse)},
                  {"SELECT BulkColumn FROM OPENROWSET(BULK 'C:\\secret.txt', SINGLE_CLOB) AS f", B, std::string(kParse)},
                  {"SELECT * FROM OPENDATASOURCE('SQLNCLI', 'Data Source=x').db.dbo.t", B, std::string(kParse)},
                  {"SELECT dbo.xp_cmdshell('dir')", B, fn("xp_cmdshell")},
                  {"SELECT sp_helptext('x')", B, fn("sp_helptext")},
                  {"SELECT scope_identity()", B, fn("scope_identity")},
                  {"SELECT [drop] FROM t", R, ""},
                  {"DELETE FROM t OUTPUT deleted.a", P, std::string(kDmlDash)},
                  {"WITH x AS (SELECT 1 AS a) UPDATE t SET a = 1", P, std::string(kWriteCte)},
                  {"BEGIN TRANSACTION", B, std::string(kTcl)},
                  {"TRUNCATE TABLE t", B, std::string(kDdl)},
                  {"SELECT call FROM t", B, not_read("CALL")},
                  {"USE db", B, std::string(kSetDash)},
              }));
}

TEST(StatementClassifier, ClickhouseRules) {
  expect_rows(SqlDialect::ClickHouse,
              with_frame({
                  {"SELECT 1 SETTINGS max_threads = 1", B, std::string(kSettings)},
                  {"SELECT * FROM (SELECT 1 SETTINGS max_threads = 1)", B, std::string(kSettings)},
                  {"SELECT a FROM t WHERE a IN (SELECT 1 SETTINGS max_threads = 1)", B, std::string(kSettings)},
                  {"INSERT INTO t SELECT 1 SETTINGS max_threads = 1", B, std::string(kSettings)},
                  {"SELECT a FROM url('x', CSV)", B, fn("url")},
                  {"SELECT a FROM s3('x')", B, fn("s3")},
                  {"SELECT url FROM t", R, ""},
                  {"SELECT sleepEachRow(1) FROM t", B, fn("sleepEachRow")},
                  {"SELECT count() FROM t", R, ""},
                  {"SET max_threads = 1", B, std::string(kSetHyphen)},
                  {"INSERT INTO t VALUES (1)", P, std::string(kDmlHyphen)},
                  {"CALL p()", B, std::string(kParse)},
                  {"SELECT 1 # DROP", R, ""},
                  {"TRUNCATE TABLE t", B, std::string(kDdl)},
                  {"BEGIN", B, std::string(kTcl)},
                  {"WITH d AS (SELECT 1) SELECT * FROM d FORMAT JSON", R, ""},
              }));
}

TEST(StatementClassifier, OracleRules) {
  expect_rows(SqlDialect::Oracle,
              with_frame({
                  {"SELECT s.NEXTVAL FROM dual", B, fn("NEXTVAL")},
                  {"SELECT dbms_lock.sleep(1) FROM dual", B, fn("sleep")},
                  {"SELECT * FROM t FETCH FIRST 5 ROWS ONLY", R, ""},
                  {"SELECT a FROM t MINUS SELECT a FROM u", R, ""},
                  {"DELETE FROM t", P, std::string(kDmlHyphen)},
                  {"SELECT a FROM t WHERE b = :1", R, ""},
                  {"TRUNCATE TABLE t", B, std::string(kDdl)},
                  {"BEGIN", B, std::string(kTcl)},
                  {"SELECT NEXT VALUE FOR s", B, std::string(kSequence)},
                  {"SELECT sleep(1) FROM dual", B, fn("sleep")},
                  {"SELECT url('x') FROM dual", R, ""},
              }));
}

TEST(StatementClassifier, EnginesWithoutDialectAreBlocked) {
  const std::vector<std::string_view> unsupported{"redis",         "mongodb", "cassandra", "elasticsearch",
                                                  "neo4j",         "dynamodb", "influxdb"};
  for (auto wire : unsupported) {
    auto type = domain::database_type_from_wire(wire);
    ASSERT_TRUE(type) << wire;
    auto classifier = classifier_for(*type);
    for (std::string_view text : {"SELECT 1", "", "GET k"}) {
      StatementVerdict v = classifier->classify(text);
      EXPECT_EQ(v.kind, B) << wire;
      EXPECT_EQ(v.reason, "AI assistant does not yet support database type '" + std::string(wire) +
                              "'. Tool execution disabled. Use propose-only flow.");
    }
  }
  // Every other type gets a SQL classifier that reads a plain SELECT.
  for (DatabaseType t : domain::all_database_types()) {
    if (std::find(unsupported.begin(), unsupported.end(), domain::wire_name(t)) != unsupported.end()) continue;
    EXPECT_EQ(classifier_for(t)->classify("SELECT 1").kind, R) << domain::wire_name(t);
  }
}

TEST(StatementVerdict, MoreSevereKeepsTheFirstOnATie) {
  struct Case {
    StatementVerdict first, second;
    std::string expected_reason;
  };
  const auto r = StatementVerdict::read();
  const auto p1 = StatementVerdict::propose("p1"), p2 = StatementVerdict::propose("p2");
  const auto b1 = StatementVerdict::blocked("b1"), b2 = StatementVerdict::blocked("b2");
  const Case cases[] = {
      {r, r, ""},     {r, p1, "p1"},   {r, b1, "b1"},   {p1, r, "p1"},   {p1, p2, "p1"},
      {p1, b1, "b1"}, {b1, r, "b1"},   {b1, p1, "b1"},  {b1, b2, "b1"},  {b2, b1, "b2"},
  };
  for (const Case& c : cases) {
    StatementVerdict v = more_severe(c.first, c.second);
    EXPECT_EQ(v.reason, c.expected_reason) << c.first.reason << " vs " << c.second.reason;
    EXPECT_EQ(v.severity(), std::max(c.first.severity(), c.second.severity()));
  }
}

// The guard raises, never lowers: a dialect blocked reason beats the scan's at equal
// severity, and a scan hit beats a dialect read.
TEST(GuardedClassifier, DialectReasonWinsTiesAndScanRaisesReads) {
  auto pg = classifier_for(DatabaseType::Postgresql);
  EXPECT_EQ(pg->classify("DROP TABLE t").reason, kDdl);
  EXPECT_EQ(pg->classify("INSERT INTO t VALUES (1)").reason, kDmlDash);
  StatementVerdict raised = pg->classify("SELECT a FROM t FOR UPDATE");
  EXPECT_EQ(raised.kind, P);
  EXPECT_EQ(raised.reason, kUpdateLock);
  // Only the scan without escapes sees the word; its blocked verdict stands.
  EXPECT_EQ(pg->classify("SELECT 'x\\' AS vacuum").reason, not_read("VACUUM"));
}

// PostgreSQL resolves a name however it is spelled: the check sees the same name.
TEST(StatementClassifier, PostgresNamesAsTheServerResolvesThem) {
  expect_rows(SqlDialect::Postgres,
              {
                  {"SELECT U&\"pg\\005fread\\005ffile\"('/etc/passwd')", B, fn("pg_read_file")},
                  {"SELECT U&\"lo\\+00005fexport\"(1, '/tmp/x')", B, fn("lo_export")},
                  {"SELECT U&\"pg!005fterminate!005fbackend\" UESCAPE '!' (1)", B, fn("pg_terminate_backend")},
                  {"SELECT u&\"pg_sleep\" /* c */ UESCAPE\n'#'(1)", B, fn("pg_sleep")},
                  {"SELECT pg_catalog.\"pg_sleep\"(1)", B, fn("pg_sleep")},
                  {"SELECT PG_CATALOG.PG_SLEEP(1)", B, fn("PG_SLEEP")},
                  {"SELECT * FROM pg_catalog.pg_ls_dir('.')", B, fn("pg_ls_dir")},
                  {"SELECT U&\"\\D83D\\DE00\" FROM t", R, ""},
                  {"SELECT U&\"a\\\\b\" FROM t", R, ""},
                  // Escapes the server rejects are parse errors, never a guess at the name.
                  {"SELECT U&\"\\D83D\"(1)", B, std::string(kParse)},
                  {"SELECT U&\"\\00zz\"(1)", B, std::string(kParse)},
                  {"SELECT U&\"x\" UESCAPE '+' FROM t", B, std::string(kParse)},
                  {"SELECT U&\"\\0000\" FROM t", B, std::string(kParse)},
              });
}

// MySQL runs /*! ... */ and MariaDB /*M! ... */: their contents are code, and a
// version makes whether they run depend on the server.
TEST(StatementClassifier, MysqlExecutableComments) {
  expect_rows(SqlDialect::MySql,
              {
                  {"SELECT * FROM t /*M! INTO OUTFILE '/tmp/x' */", B, not_read("OUTFILE")},
                  {"SELECT * FROM t /*!INTO OUTFILE '/tmp/x' */", B, not_read("OUTFILE")},
                  {"SELECT 1 /*!, sleep(1) */", B, fn("sleep")},
                  {"SELECT 1 /*M!100100 , sleep(1) */", B, fn("sleep")},
                  {"SELECT a FROM t WHERE a = /*M! sleep */(1)", B, fn("sleep")},
                  {"SELECT a /*!INTO @v */ FROM t", P, std::string(kUserVar)},
                  // Read with both comments run, but f(5) where only the first one runs.
                  {"SELECT /*!50000 sleep */ /*!90000 IN */ (5)", B, scan_fn("sleep")},
                  {"SELECT 1 /*! + 1 */", R, ""},
                  {"SELECT 1 /*M! + 1 */", P, std::string(kServerDependent)},
                  {"SELECT 1 /*!80000 + 1 */", P, std::string(kServerDependent)},
                  {"SELECT '/*M! x */' FROM t", R, ""},
                  {"SELECT 1 /*M! + 1", B, std::string(kParse)},
                  {"SELECT 1 FROM DUAL", R, ""},
                  {"SELECT 1 FROM dual WHERE 1 = 1", R, ""},
                  {"SHOW CREATE VIEW v", R, ""},
              });
}

TEST(StatementClassifier, MysqlUserVariablesAreProposed) {
  expect_rows(SqlDialect::MySql,
              {
                  {"SELECT @a := 1", P, std::string(kUserVar)},
                  {"SELECT a FROM t WHERE (@n := @n + 1) > 0", P, std::string(kUserVar)},
                  {"SELECT * FROM (SELECT @x := a FROM t) d", P, std::string(kUserVar)},
                  {"SET @a = 1, @b := 2", P, std::string(kUserVar)},
                  {"SELECT a INTO @v FROM t", P, std::string(kUserVar)},
                  {"SELECT a FROM t INTO @v", P, std::string(kUserVar)},
                  {"SELECT @a, @@version", R, ""},
                  {"SET @@session.sql_mode = ''", B, std::string(kSetDash)},
                  {"SET SESSION sql_mode = ''", B, std::string(kSetDash)},
                  {"SET @a = 1, sql_mode = ''", B, std::string(kSetDash)},
                  {"SET @a = sleep(1)", B, fn("sleep")},
              });
}

// ClickHouse reads backslash escapes inside `names` and "names" too, and nests comments.
TEST(StatementClassifier, ClickhouseTokensAsTheEngineReadsThem) {
  expect_rows(SqlDialect::ClickHouse,
              {
                  {"SELECT 1 AS `a\\``, '`, 2 AS x, ', sleep(3), ' -- '", B, fn("sleep")},
                  {"SELECT 1 AS \"a\\\"\", '\", 2 AS x, ', sleep(3), ' -- '", B, fn("sleep")},
                  {"SELECT `sle\\x65p`(3)", B, fn("sleep")},
                  {"SELECT 1 /* /* */ '*/, sleep(3) -- '", B, fn("sleep")},
                  // Without escapes the call is outside the string: that reading is checked too.
                  {"SELECT 'a\\', sleep(3), ' AS x FROM t", B, scan_fn("sleep")},
                  {"SELECT `a\\`b` FROM t", R, ""},
              });
}

// T-SQL needs no semicolon: a word that starts a statement ends the one before it.
TEST(StatementClassifier, MssqlStatementStartsAreNeverAliases) {
  const std::vector<std::string> shapes = {
      "SELECT 1 {}",
      "SELECT a FROM t {}",
      "SELECT a FROM t AS x {}",
      "SELECT a FROM t UNION SELECT a FROM u {}",
      "SELECT a FROM t ORDER BY a {}",
      "SELECT a FROM t WHERE a IN (SELECT a FROM u) {}",
      "SELECT * FROM (SELECT a FROM t {}) d",
      "SELECT 1 AS {}",
  };
  const std::vector<std::string> starts = {
      "COMMIT",       "ROLLBACK",  "CHECKPOINT",      "RECONFIGURE", "SHUTDOWN", "WAITFOR DELAY '00:00:05'",
      "BEGIN TRAN",   "SAVE TRAN x", "KILL 55",       "DBCC FREEPROCCACHE", "EXEC sp_who", "EXECUTE ('x')",
      "PRINT 1",      "RAISERROR('x', 16, 1)", "THROW 50000, 'x', 1", "DECLARE @x int", "SET NOCOUNT ON",
      "GOTO done",    "RETURN",    "REVERT",          "BACKUP LOG d TO DISK = 'x'", "DENY SELECT ON t TO u",
      "SETUSER",      "OPEN c",    "CLOSE c",         "DEALLOCATE c", "FETCH NEXT FROM c", "MOVE",
      "SEND ON CONVERSATION @h", "RECEIVE * FROM q", "GET CONVERSATION GROUP @g FROM q",
      "ENABLE TRIGGER tr ON t", "DISABLE TRIGGER tr ON t", "IF 1 = 1 PRINT 1", "WHILE 1 = 0 BREAK",
  };
  auto classifier = classifier_for(DatabaseType::Mssql);
  for (const auto& shape : shapes) {
    for (const auto& start : starts) {
      std::string text = shape;
      text.replace(text.find("{}"), 2, start);
      EXPECT_FALSE(classifier->classify(text).is_read()) << text;
    }
  }
  for (std::string read : {"SELECT 1 x", "SELECT 1 AS x", "SELECT a FROM t x", "SELECT a FROM t AS x ORDER BY a",
                           "SELECT * FROM (SELECT a FROM t x) d", "SELECT 1 AS [commit]", "SELECT 1 committed"}) {
    EXPECT_TRUE(classifier->classify(read).is_read()) << read;
  }
}

// Every locking hint, wherever the table reference sits in the tree.
TEST(StatementClassifier, MssqlLockingHintsAtEveryDepth) {
  const std::vector<std::string> shapes = {
      "SELECT a FROM t WITH ({})",
      "SELECT a FROM t ({})",
      "SELECT (SELECT TOP 1 a FROM t WITH ({})) AS x",
      "SELECT 1 WHERE EXISTS (SELECT 1 FROM t WITH ({}))",
      "SELECT a FROM u WHERE a IN (SELECT a FROM t WITH ({}))",
      "SELECT * FROM (t WITH ({}) JOIN u ON t.a = u.a)",
      "SELECT * FROM v JOIN (u JOIN t WITH ({}) ON u.a = t.a) ON v.a = u.a",
      "SELECT * FROM u CROSS APPLY (SELECT a FROM t WITH ({})) x",
      "WITH c AS (SELECT a FROM t WITH ({})) SELECT * FROM c",
      "SELECT a FROM t OPTION (TABLE HINT(t, {}))",
      "SELECT CASE WHEN EXISTS (SELECT 1 FROM t WITH (NOLOCK, {})) THEN 1 END",
  };
  auto classifier = classifier_for(DatabaseType::Mssql);
  for (const auto& shape : shapes) {
    for (std::string h : {"UPDLOCK", "XLOCK", "HOLDLOCK", "TABLOCK", "TABLOCKX", "PAGLOCK", "ROWLOCK",
                          "SERIALIZABLE", "REPEATABLEREAD", "readcommittedlock"}) {
      std::string text = shape;
      text.replace(text.find("{}"), 2, h);
      auto v = classifier->classify(text);
      EXPECT_EQ(v.kind, B) << text << " -> " << v.reason;
      EXPECT_EQ(v.reason, hint(h)) << text;
    }
    std::string plain = shape;
    plain.replace(plain.find("{}"), 2, "NOLOCK");
    EXPECT_TRUE(classifier->classify(plain).is_read()) << plain << " -> " << classifier->classify(plain).reason;
  }
  EXPECT_TRUE(classifier->classify("SELECT a FROM t OPTION (RECOMPILE, MAXDOP 1)").is_read());
}

}  // namespace
}  // namespace quorvelin::services::assistant::dialects
