// PostgreSQL's own parser (libpg_query) decides which texts PostgreSQL accepts
// and what kind of statements they hold; our PostgreSQL grammar must agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "test_util.h"

#ifdef QV_HAVE_PG_QUERY
#include <pg_query.h>
#endif

namespace sqlparse {
namespace {

#ifdef QV_HAVE_PG_QUERY

// Our kind names for PostgreSQL's raw statement nodes.
std::string kind_of_node(const std::string& node, const nlohmann::json& body) {
  // The names on the right are compared as strings with what statement_kind_name returns, so they
  // must match its spelling exactly. VALUES and TABLE also arrive as SelectStmt in PostgreSQL's
  // raw tree, so they count as Query.
  if (node == "SelectStmt") return "Query";
  if (node == "InsertStmt") return "Insert";
  if (node == "UpdateStmt") return "Update";
  if (node == "DeleteStmt") return "Delete";
  if (node == "MergeStmt") return "Merge";
  if (node == "ExplainStmt") return "Explain";
  if (node == "VariableShowStmt") return "Show";
  // PostgreSQL uses one node for nearly all forms of SET and for RESET; only the kind and name
  // fields tell them apart. A field missing from the JSON reads as an empty string and falls
  // through to SetVariable.
  if (node == "VariableSetStmt") {
    std::string kind = body.value("kind", "");
    std::string name = body.value("name", "");
    // Must come before the tests on the name: RESET also carries the setting's name, so RESET
    // timezone would otherwise be taken for SetTimeZone.
    if (kind == "VAR_RESET" || kind == "VAR_RESET_ALL") return "Reset";
    // PostgreSQL's grammar turns the special spellings into ordinary setting names: SET TIME ZONE
    // becomes timezone, SET ROLE becomes role, SET NAMES becomes client_encoding.
    if (name == "timezone") return "SetTimeZone";
    if (name == "role" || name == "session_authorization") return "SetRole";
    if (name == "client_encoding") return "SetNames";
    // These two are not settings: the grammar puts the upper-case words themselves in the name
    // field, so the comparison must stay in upper case.
    if (name == "TRANSACTION" || name == "SESSION CHARACTERISTICS") return "SetTransaction";
    return "SetVariable";
  }
  // SET CONSTRAINTS has a node of its own in PostgreSQL but belongs to the same kind as SET
  // TRANSACTION here.
  if (node == "ConstraintsSetStmt") return "SetTransaction";
  // The parser has already folded the synonyms: END arrives as a commit and ABORT as a rollback,
  // and ROLLBACK TO SAVEPOINT is mapped to the plain Rollback kind below.
  if (node == "TransactionStmt") {
    std::string kind = body.value("kind", "");
    if (kind == "TRANS_STMT_BEGIN" || kind == "TRANS_STMT_START") return "Begin";
    if (kind == "TRANS_STMT_COMMIT") return "Commit";
    if (kind == "TRANS_STMT_ROLLBACK" || kind == "TRANS_STMT_ROLLBACK_TO") return "Rollback";
    if (kind == "TRANS_STMT_SAVEPOINT") return "Savepoint";
    if (kind == "TRANS_STMT_RELEASE") return "ReleaseSavepoint";
    // A transaction command without a mapping, such as PREPARE TRANSACTION, keeps its PostgreSQL
    // kind in the name, so a mismatch shows which one it was.
    return "Transaction:" + kind;
  }
  if (node == "TruncateStmt") return "Truncate";
  // VACUUM and ANALYZE share a node. The flag follows the leading keyword, so "VACUUM (VERBOSE,
  // ANALYZE) t" is still Vacuum; an absent flag reads as false and gives Analyze.
  if (node == "VacuumStmt") return body.value("is_vacuumcmd", false) ? "Vacuum" : "Analyze";
  if (node == "CopyStmt") return "Copy";
  // Privileges and role membership have separate nodes: "GRANT SELECT ON t TO bob" is a GrantStmt,
  // "GRANT r TO bob" a GrantRoleStmt. In both, a missing is_grant means REVOKE.
  if (node == "GrantStmt" || node == "GrantRoleStmt") return body.value("is_grant", false) ? "Grant" : "Revoke";
  if (node == "CallStmt") return "Call";
  if (node == "CommentStmt") return "CommentOn";
  if (node == "DeclareCursorStmt") return "Declare";
  if (node == "FetchStmt") return "Fetch";
  if (node == "ClosePortalStmt") return "Close";
  if (node == "PrepareStmt") return "Prepare";
  if (node == "ExecuteStmt") return "Execute";
  if (node == "DeallocateStmt") return "Deallocate";
  if (node == "LockStmt") return "Lock";
  if (node == "DiscardStmt") return "Discard";
  if (node == "ListenStmt") return "Listen";
  if (node == "NotifyStmt") return "Notify";
  if (node == "UnlistenStmt") return "Unlisten";
  if (node == "ReindexStmt") return "Reindex";
  if (node == "CheckPointStmt") return "Checkpoint";
  if (node == "LoadStmt") return "Load";
  if (node == "DropStmt" || node == "DropdbStmt" || node == "DropRoleStmt" || node == "DropTableSpaceStmt")
    return "Drop";
  // rfind with position 0 is a starts-with test. It takes in CreateStmt, CreatedbStmt,
  // CreateTableAsStmt and the like; the nodes listed by name are those that CREATE makes without
  // that prefix, such as ViewStmt for CREATE VIEW.
  if (node.rfind("Create", 0) == 0 || node == "ViewStmt" || node == "IndexStmt" || node == "DefineStmt" ||
      node == "CompositeTypeStmt")
    return "Create";
  // Renames have their own node, so "ALTER INDEX i RENAME TO j" would be missed by the prefix test
  // alone.
  if (node.rfind("Alter", 0) == 0 || node == "RenameStmt") return "Alter";
  // An unknown node gives a visible name rather than a guess, so a new text in kTexts whose node
  // is not mapped fails with the node's name in the output.
  return "Unmapped:" + node;
}

// PostgreSQL's verdict in the same shape as testing::kinds_of.
std::string postgres_kinds(const std::string& text) {
  // The result owns memory allocated by the C library. Everything needed is copied into out, and
  // both branches below run on to the one call that frees it, so an early return added here would
  // leak.
  PgQueryParseResult result = pg_query_parse(text.c_str());
  std::string out;
  // The error pointer is null when the text was accepted; the tree is read only in that case.
  if (result.error) {
    out = std::string("error: ") + result.error->message;
  } else {
    auto tree = nlohmann::json::parse(result.parse_tree);
    // A text with no statement, such as ";" or a lone comment, gives an empty list and thus an
    // empty string. That still means accepted, as only the "error: " prefix marks a refusal.
    for (const auto& entry : tree.value("stmts", nlohmann::json::array())) {
      const auto& stmt = entry.at("stmt");
      if (!out.empty()) out += ",";
      // Each stmt is an object with a single key, the node type, whose value is the node's body:
      // {"SelectStmt": {...}} passes "SelectStmt" and the inner object.
      out += kind_of_node(stmt.begin().key(), stmt.begin().value());
    }
  }
  pg_query_free_parse_result(result);
  return out;
}

// Our kinds, with WITH ... INSERT/UPDATE/DELETE named by the statement that runs
// (PostgreSQL hangs such a WITH on the data-changing statement).
std::string our_kinds(const std::string& text) {
  auto result = parse(text, Dialect::PostgreSql);
  if (!result) return "error: " + result.error().message;
  std::string out;
  for (const auto& st : result.value()) {
    if (!out.empty()) out += ",";
    StatementKind kind = st->kind;
    // Our parser keeps the WITH on a Query whose body is the data change. "WITH x AS (SELECT 1)
    // INSERT INTO t SELECT * FROM x" is therefore renamed from Query to Insert, while "WITH x AS
    // (UPDATE ...) SELECT * FROM x" has a SELECT as its body and stays Query, as in PostgreSQL.
    if (kind == StatementKind::Query) {
      const SetExpr& body = *st->as<QueryStatement>().query->body;
      if (body.kind == SetExprKind::Insert || body.kind == SetExprKind::Update || body.kind == SetExprKind::Delete)
        kind = body.as<StatementBody>().statement->kind;
    }
    // Names are joined by commas without blanks, just as postgres_kinds does it, because the test
    // compares the two strings whole.
    out += statement_kind_name(kind);
  }
  return out;
}

// Both tests below run over this list. No expected result is written down, since PostgreSQL's
// parser supplies it, so valid, broken and foreign-dialect texts can be mixed freely. Some pairs
// differ only in layout: 'a' 'b' on one line is refused, but with a line break between them the
// strings are joined. Keep the comma after each text, because C++ silently merges adjacent
// literals into one.
const char* const kTexts[] = {
    // framing
    "SELECT 1;", "SELECT 1; SELECT 2", ";", "-- only a comment", "SELECT 1 SELECT 2", "SELEC 1", "SELECT * FROM",
    "SELECT (1", "SELECT 1)", "SELECT 'open", "SELECT 1 /* open", "SELECT $$open", "SELECT", "SELECT FROM t",
    // queries
    "WITH x AS (UPDATE t SET a = 1 RETURNING *) SELECT * FROM x",
    "WITH n AS (INSERT INTO t VALUES (1) RETURNING id) SELECT id FROM n",
    "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x",
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 9) SELECT x FROM c",
    "WITH x AS MATERIALIZED (SELECT 1), y AS NOT MATERIALIZED (SELECT 2) SELECT * FROM x, y",
    "SELECT * FROM t FOR UPDATE", "SELECT a FROM t FOR NO KEY UPDATE OF t SKIP LOCKED",
    "SELECT a FROM t FOR SHARE NOWAIT", "SELECT a FROM t FOR KEY SHARE", "SELECT a INTO b FROM t",
    "SELECT a INTO TEMP b FROM t", "SELECT * FROM t LIMIT 10", "SELECT * FROM t OFFSET 10",
    "SELECT * FROM t LIMIT ALL OFFSET 2", "SELECT * FROM t OFFSET 2 ROWS FETCH FIRST 3 ROWS ONLY",
    "SELECT * FROM t FETCH FIRST ROW ONLY", "SELECT * FROM t ORDER BY a FETCH FIRST 2 ROWS WITH TIES",
    "VALUES (1, 'a'), (2, 'b')", "TABLE t", "(SELECT 1) UNION ALL (SELECT 2) ORDER BY 1",
    "SELECT 1 UNION SELECT 2 INTERSECT SELECT 3 EXCEPT ALL SELECT 4",
    "SELECT ((SELECT 1) + 1), ((SELECT 1) UNION (SELECT 2)), ((SELECT 1), 2)",
    "SELECT * FROM ((SELECT 1) AS a JOIN t ON true)", "SELECT * FROM (SELECT 1) s",
    "SELECT * FROM public.orders WHERE id > 5 ORDER BY id", "select count(*) from orders",
    "SELECT * FROM a JOIN b ON a.id = b.id", "SELECT * FROM a, b", "SELECT * FROM db.schema.t",
    "SELECT * FROM a NATURAL JOIN b", "SELECT * FROM a FULL OUTER JOIN b USING (id)",
    "SELECT * FROM a CROSS JOIN b LEFT JOIN c ON true RIGHT JOIN d ON false",
    "SELECT * FROM (a JOIN b ON true) AS j", "SELECT * FROM ONLY t",
    "SELECT * FROM generate_series(1, 3) g, LATERAL f(g) x", "SELECT * FROM a LEFT JOIN LATERAL (SELECT 1) s ON true",
    "SELECT * FROM unnest(ARRAY[1, 2]) WITH ORDINALITY AS u(v, n)", "SELECT * FROM ROWS FROM (f(1), g(2)) AS r",
    "SELECT * FROM t TABLESAMPLE SYSTEM (10) REPEATABLE (1)",
    "SELECT x::int[], '{1,2}'::int[], a->>'k', b #>> '{a,b}', c @> d, e ? 'k', f @@ g, h ?| i",
    "SELECT $$drop$$, E'it\\'s', $tag$x $$ y$tag$, U&'d\\0061t', B'101', X'1F', N'x'",
    "SELECT 'a' 'b'", "SELECT 'a'\n'b'",
    "SELECT CASE WHEN a THEN 1 ELSE 2 END, CASE a WHEN 1 THEN 'x' END, CAST(a AS varchar(10))",
    "SELECT EXTRACT(year FROM now()), SUBSTRING('abc' FROM 1 FOR 2), TRIM(BOTH 'x' FROM a), POSITION('a' IN b)",
    "SELECT OVERLAY('abc' PLACING 'x' FROM 2 FOR 1), substring('abc', 1, 2), trim(a)",
    "SELECT a FROM t WHERE b IN (SELECT c FROM d) AND EXISTS (SELECT 1) AND x BETWEEN 1 AND 2",
    "SELECT a FROM t WHERE b NOT IN (1, 2) AND x NOT BETWEEN SYMMETRIC 2 AND 1 AND y NOT LIKE 'a%' ESCAPE '!'",
    "SELECT a ILIKE 'x', a NOT ILIKE 'y', a SIMILAR TO 'z', a IS NULL, a IS NOT TRUE, a ISNULL, a NOTNULL",
    "SELECT a IS DISTINCT FROM b, a IS NOT DISTINCT FROM b, a IS UNKNOWN FROM t",
    "SELECT rank() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t",
    "SELECT sum(a) OVER w FROM t WINDOW w AS (ORDER BY b RANGE UNBOUNDED PRECEDING)",
    "SELECT string_agg(a, ',' ORDER BY b) FILTER (WHERE c) FROM t",
    "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM t", "SELECT count(DISTINCT a), count(*) FROM t",
    "SELECT INTERVAL '1 day', INTERVAL '1' DAY, interval '2 hours' hour, ARRAY[1, 2], ARRAY[[1], [2]]",
    "SELECT ARRAY(SELECT 1), $1, $2::text, a[1], a[1:2], a[:2], (a).b, (a).*",
    "SELECT 1 OPERATOR(pg_catalog.+) 2", "SELECT a <-> b, a ~~* 'x', a !~ 'y', a ### b FROM t",
    "SELECT * FROM t WHERE a = ANY(ARRAY[1, 2]) AND b <> ALL (SELECT 1) AND c = SOME('{1}')",
    "SELECT DISTINCT ON (a) a, b FROM t ORDER BY a, b DESC NULLS LAST",
    "SELECT a FROM t GROUP BY GROUPING SETS ((a), ()), ROLLUP (b), CUBE (c)",
    "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1",
    "/* nested /* comment */ still */ SELECT 1", "SELECT date '2020-01-01', int '1', timestamp '2020-01-01'",
    "SELECT now() AT TIME ZONE 'UTC', 'a' COLLATE \"C\", - 1, + 2, ~ 3, |/ 4, @ -5",
    "SELECT CURRENT_TIMESTAMP, CURRENT_DATE, LOCALTIME, CURRENT_USER, SESSION_USER, USER, CURRENT_SCHEMA",
    "SELECT 1 AS \"x y\", 2 z, 3 AS select", "SELECT \"weird\"\"name\" FROM \"Tab\"", "SELECT 'it''s'",
    "SELECT row(1, 2), (1, 2), ROW(1)", "SELECT pg_catalog.pg_sleep(1)", "SELECT f(a => 1, b => 2)",
    "SELECT 1 FROM t WHERE a = = 1", "SELECT CASE WHEN a THEN 1", "SELECT a FROM t WHERE",
    "SELECT TOP 1 * FROM t", "SELECT `a` FROM t", "SELECT a FROM t LIMIT 1, 2", "SELECT [a] FROM t",
    "SELECT * FROM t WHERE a IN ()", "SELECT 1 FROM t GROUP", "SELECT 1 ORDER BY", "SELECT * FROM t AS",
    "SELECT a FROM t UNION", "SELECT 1 +", "SELECT (SELECT 1", "SELECT f(", "SELECT ARRAY[1,",
    // data changes
    "INSERT INTO t VALUES (1) RETURNING id", "INSERT INTO t (a, b) SELECT 1, 2 ON CONFLICT (a) DO UPDATE SET b = excluded.b",
    "INSERT INTO t DEFAULT VALUES ON CONFLICT DO NOTHING", "INSERT INTO t AS x (a) VALUES (DEFAULT)",
    "INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT c DO NOTHING", "INSERT t VALUES (1)",
    "UPDATE t SET a = 1, (b, c) = (2, 3) FROM u WHERE t.id = u.id RETURNING *", "UPDATE ONLY t SET a = DEFAULT",
    "UPDATE t AS x SET a = x.b WHERE x.c", "DELETE FROM t USING u WHERE t.id = u.id", "DELETE FROM t",
    "DELETE t", "UPDATE t SET", "INSERT INTO t",
    "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = 1 WHEN NOT MATCHED THEN INSERT (a) VALUES (1)",
    "MERGE INTO t USING s ON true WHEN MATCHED AND s.x THEN DELETE WHEN NOT MATCHED THEN DO NOTHING",
    // other statements
    "EXPLAIN ANALYZE DELETE FROM t", "EXPLAIN (ANALYZE, FORMAT JSON) SELECT 1", "EXPLAIN SELECT 1",
    "EXPLAIN VERBOSE INSERT INTO t VALUES (1)", "EXPLAIN t", "SHOW search_path", "SHOW ALL", "SHOW TIME ZONE",
    "SHOW TRANSACTION ISOLATION LEVEL", "SHOW TABLES", "SHOW a.b", "COPY t TO '/tmp/x'", "COPY (SELECT 1) TO STDOUT",
    "COPY t (a, b) FROM STDIN WITH (FORMAT csv)", "CREATE TABLE t (a int primary key, b text default 'x')",
    "CREATE TEMP TABLE IF NOT EXISTS t (a int)", "CREATE TABLE t AS SELECT 1", "CREATE TABLE t2 (LIKE t)",
    "CREATE OR REPLACE VIEW v AS SELECT a FROM t", "CREATE MATERIALIZED VIEW v AS SELECT 1 WITH NO DATA",
    "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql",
    "CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS i ON t (a)", "CREATE INDEX ON t USING gin (a)",
    "CREATE EXTENSION IF NOT EXISTS pg_trgm", "CREATE SCHEMA s", "CREATE DATABASE d", "CREATE SEQUENCE s",
    "CREATE TYPE e AS ENUM ('a', 'b')", "CREATE ROLE r", "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()",
    "CREATE PROCEDURE p() LANGUAGE sql AS $$ SELECT 1 $$", "ALTER TABLE t ADD COLUMN c int", "ALTER INDEX i RENAME TO j",
    "ALTER VIEW v OWNER TO bob", "ALTER TABLE IF EXISTS ONLY t DROP COLUMN c", "DROP TABLE IF EXISTS t, u CASCADE",
    "DROP FUNCTION f(int)", "DROP VIEW v", "DROP INDEX CONCURRENTLY i", "DROP SCHEMA s", "DROP PROCEDURE p",
    "DROP TRIGGER tr ON t", "TRUNCATE t", "TRUNCATE TABLE ONLY t, u RESTART IDENTITY", "ANALYZE t", "ANALYZE",
    "VACUUM FULL t", "VACUUM (VERBOSE, ANALYZE) t", "BEGIN", "BEGIN ISOLATION LEVEL SERIALIZABLE",
    "START TRANSACTION READ ONLY", "COMMIT", "COMMIT AND CHAIN", "END", "ABORT", "ROLLBACK",
    "ROLLBACK TO SAVEPOINT s", "ROLLBACK TO s", "SAVEPOINT s", "RELEASE SAVEPOINT s", "RELEASE s",
    "SET search_path = x", "SET search_path TO a, b", "SET LOCAL work_mem = '1MB'", "SET SESSION x.y = 1",
    "SET TIME ZONE 'UTC'", "SET ROLE admin", "SET SESSION AUTHORIZATION bob", "SET TRANSACTION READ ONLY",
    "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", "SET CONSTRAINTS ALL DEFERRED", "SET NAMES 'UTF8'",
    "SET x = DEFAULT", "SET x TO on", "RESET ALL", "RESET x", "GRANT SELECT ON t TO bob", "REVOKE ALL ON t FROM bob",
    "GRANT r TO bob", "CALL p(1, 'x')", "COMMENT ON TABLE t IS 'x'", "LISTEN ch", "NOTIFY ch, 'x'", "UNLISTEN *",
    "PREPARE q (int) AS SELECT $1", "PREPARE q AS UPDATE t SET a = $1", "EXECUTE q (1)", "DEALLOCATE q",
    "DEALLOCATE ALL", "DECLARE c CURSOR FOR SELECT 1", "FETCH 10 FROM c", "CLOSE c",
    "LOCK TABLE t IN ACCESS EXCLUSIVE MODE", "DISCARD ALL", "REINDEX TABLE t", "CHECKPOINT", "LOAD 'x'",
    "PRAGMA page_size", "USE db", "DESCRIBE t", "SHOW CREATE TABLE t", "EXEC p", "KILL 1", "UNLOCK TABLES",
    "ATTACH 'x' AS y", "REPLACE INTO t VALUES (1)", "SELECT 1 SETTINGS a = 1", "SELECT 1 FORMAT JSON",
    "MERGE INTO t USING s ON true", "CREATE TABLE", "DROP", "GRANT", "EXPLAIN",
};

// Compares the verdicts first and the kinds second. A text of several statements must agree in
// their number and order too, since the joined names are compared as one string.
TEST(PostgresOracle, AcceptsWhatPostgresAcceptsWithTheSameKinds) {
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    std::string theirs = postgres_kinds(text);
    std::string ours = our_kinds(text);
    // Both helpers mark a refusal with this prefix at position 0, and no kind name starts with it.
    // An empty string therefore counts as acceptance on either side.
    bool they_accept = theirs.rfind("error: ", 0) != 0;
    bool we_accept = ours.rfind("error: ", 0) != 0;
    EXPECT_EQ(we_accept, they_accept) << "postgres: " << theirs << "\nours: " << ours;
    // Kinds are compared only when both accept: the two parsers word their errors differently, so
    // comparing refusals would fail on the messages.
    if (they_accept && we_accept) {
      EXPECT_EQ(ours, theirs);
    }
  }
}

// Every cut of a text at a token boundary: the grammar must not accept a fragment
// that PostgreSQL refuses. Statements kept by their header (DDL and utilities)
// are exempt: their remainder is not parsed, and they never count as reads.
// PostgreSQL 15 alone insists on an alias for a subquery in FROM; later versions
// do not, and neither do we.
TEST(PostgresOracle, NeverAcceptsAFragmentPostgresRefuses) {
  for (const char* text : kTexts) {
    auto tokens = tokenize(text, Dialect::PostgreSql);
    // A text that our lexer refuses, such as "SELECT 'open", has no token boundaries to cut at;
    // the test above already covers it as a whole.
    if (!tokens) continue;
    for (const Token& t : tokens.value()) {
      // The cut falls just before token t, which is left out. "SELECT * FROM t" gives an empty
      // prefix, then "SELECT ", "SELECT * " and "SELECT * FROM ". Blanks and comments before the
      // cut stay in the prefix.
      std::string prefix(text, t.span.begin);
      auto ours = parse(prefix, Dialect::PostgreSql);
      // The check runs in one direction. A fragment that we refuse is skipped here even if
      // PostgreSQL accepts it; only the whole texts are compared both ways.
      if (!ours) continue;
      bool header_only = false;
      // The cast gives null for anything but a UtilityStatement. One such statement exempts the
      // whole prefix, because PostgreSQL's verdict covers all of its statements together and may
      // refuse it for a remainder that we do not parse.
      for (const auto& st : ours.value())
        header_only = header_only || dynamic_cast<const UtilityStatement*>(st.get()) != nullptr;
      if (header_only) continue;
      std::string theirs = postgres_kinds(prefix);
      // Recognised by the wording of PostgreSQL's message. It arises, for example, when "SELECT *
      // FROM (SELECT 1) s" is cut before the s.
      if (theirs.find("must have an alias") != std::string::npos) continue;
      SCOPED_TRACE(prefix);
      // Anything that does not begin with "error: " passes, including the empty string for a
      // prefix without statements. The kinds are not compared here.
      EXPECT_NE(theirs.rfind("error: ", 0), 0u) << "postgres: " << theirs;
    }
  }
}

#else

// Stands in under the same name when the build does not define QV_HAVE_PG_QUERY, so the suite
// always reports the oracle's absence instead of silently having one test fewer.
TEST(PostgresOracle, AcceptsWhatPostgresAcceptsWithTheSameKinds) {
  const char* ci = std::getenv("CI");
  // The null test must come first, since building a std::string from a null pointer is undefined.
  // FAIL returns from the test, so the skip below is reached only when CI is unset or is not
  // exactly "true".
  if (ci && std::string(ci) == "true") FAIL() << "libpg_query (libpg-query-dev) is required under CI";
  GTEST_SKIP() << "libpg_query is not installed";
}

#endif

}  // namespace
}  // namespace sqlparse
