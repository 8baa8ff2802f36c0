// SQLite's own compiler (sqlite3_prepare_v2) decides which texts SQLite accepts,
// and sqlite3_stmt_readonly whether a statement writes; our SQLite grammar must agree.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace sqlparse {
namespace {

// Runs a fixed list of SQL texts through both an in-memory SQLite database and the parser's Sqlite
// dialect, and compares the answers. The fixture creates a small schema before each test, so that
// SQLite can resolve names and get past syntax to a compiled statement. judge() compiles a text
// piece by piece without stepping it, and yields one syntax verdict plus a read-only flag per
// statement. One test demands equal acceptance of whole texts and agreement on which statements
// write; the other cuts the texts at token starts and checks one direction.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// When syntax_ok is false, readonly covers just the statements before the failing one, so test
// syntax_ok before pairing the list with parsed statements.
struct Verdict {
  bool syntax_ok = true;
  std::string message;
  std::vector<int> readonly;  // per statement: 1 read-only, 0 writes, -1 unknown
};

// Statements are prepared but not stepped, so a DROP or ALTER in one text leaves the schema intact
// for the texts after it.
class SqliteOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    db_.reset(raw);
    // The names match those in kTexts: index i serves INDEXED BY i, view v serves DROP VIEW v, and
    // u has three columns to fit INSERT INTO u VALUES (1, 2, 3).
    const char* schema =
        "CREATE TABLE t(a, b, c, d, e, f, g, h, id INTEGER PRIMARY KEY);"
        "CREATE TABLE u(a, b, id);"
        "CREATE INDEX i ON t(a);"
        "CREATE VIEW v AS SELECT a FROM t;";
    ASSERT_EQ(sqlite3_exec(db_.get(), schema, nullptr, nullptr, nullptr), SQLITE_OK);
  }

  // Semantic failures (unknown names) still mean the syntax was accepted.
  static bool is_syntax_error(const std::string& message) {
    // SQLite reports bad syntax and unknown names with the same general error code, so the message
    // text has to tell them apart: near "SELEC": syntax error matches, no such table: x does not.
    return message.find("syntax error") != std::string::npos || message.find("incomplete input") != std::string::npos ||
           message.find("unrecognized token") != std::string::npos ||
           message.find("near \"") != std::string::npos;
  }

  Verdict judge(const std::string& text) {
    Verdict v;
    const char* tail = text.c_str();
    const char* end = tail + text.size();
    while (tail < end) {
      sqlite3_stmt* raw = nullptr;
      const char* next = nullptr;
      // next comes back pointing just past the first statement. For "SELECT 1; SELECT 2" the first
      // call stops after the semicolon and the second compiles the rest, which gives readonly {1,
      // 1}.
      int rc = sqlite3_prepare_v2(db_.get(), tail, static_cast<int>(end - tail), &raw, &next);
      std::unique_ptr<sqlite3_stmt, StmtFinalizer> st(raw);
      if (rc != SQLITE_OK) {
        // Copied at once, because the buffer behind sqlite3_errmsg may be overwritten by later
        // calls on the same connection.
        std::string message = sqlite3_errmsg(db_.get());
        if (is_syntax_error(message)) {
          v.syntax_ok = false;
          v.message = message;
          return v;
        }
        // The placeholder keeps the list aligned by index with our own statements although SQLite
        // gave no flag.
        v.readonly.push_back(-1);
        // Skip to the next statement after an unknown-name failure.
        if (!sqlite3_complete(tail)) break;
        const char* semi = std::strchr(tail, ';');
        if (!semi) break;
        tail = semi + 1;
        continue;
      }
      // A piece that holds just blanks or a comment compiles to a null statement; it adds no entry
      // and so does not count as a statement.
      if (st) v.readonly.push_back(sqlite3_stmt_readonly(st.get()) ? 1 : 0);
      tail = next;
    }
    return v;
  }

  std::unique_ptr<sqlite3, DbCloser> db_;
};

// A write led by WITH can arrive as a Query whose body is the INSERT, so the body kind is checked
// too. CTE bodies are not searched, since SQLite's grammar admits only SELECT there.
bool our_statement_writes(const Statement& st) {
  switch (st.kind) {
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
      return true;
    case StatementKind::Query: {
      SetExprKind body = st.as<QueryStatement>().query->body->kind;
      return body == SetExprKind::Insert || body == SetExprKind::Update || body == SetExprKind::Delete;
    }
    default:
      return false;
  }
}

// Valid, broken and foreign-dialect texts are mixed without expected results, as SQLite decides at
// run time. A new text should use the fixture's tables and columns if its read-only flag is to be
// compared.
const char* const kTexts[] = {
    "SELECT 1;", "SELECT 1; SELECT 2", "SELEC 1", "SELECT * FROM", "SELECT (1", "SELECT 'open",
    "SELECT a FROM t WHERE", "SELECT [a], \"b\", `c` FROM t WHERE d = ? AND e = :n AND f = @v AND g = $h AND h = ?1",
    "SELECT * FROM t LIMIT 1 OFFSET 2", "SELECT * FROM t LIMIT 2, 1", "SELECT * FROM t ORDER BY a DESC NULLS FIRST",
    "SELECT a FROM t WHERE b GLOB 'x*' AND c IS d AND e NOT NULL AND f ISNULL AND g IS NOT h",
    "SELECT a FROM t WHERE b LIKE 'x' ESCAPE '!' AND c BETWEEN 1 AND 2 AND d IN (SELECT a FROM u)",
    "SELECT CAST(a AS TEXT), a COLLATE NOCASE, CASE WHEN a THEN 1 END, x'41', -a, ~a, a || b FROM t",
    "SELECT json_extract(a, '$.b'), a -> 'b', a ->> 'c' FROM t",
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) SELECT x FROM c",
    "SELECT * FROM t INDEXED BY i", "SELECT * FROM t NOT INDEXED", "SELECT * FROM t WHERE a IN ()",
    "SELECT * FROM t WHERE a IN u", "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1",
    "SELECT row_number() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
    "SELECT a FROM t UNION ALL SELECT a FROM u INTERSECT SELECT a FROM t EXCEPT SELECT 1",
    "SELECT * FROM t AS x JOIN u y ON x.a = y.a LEFT OUTER JOIN u z USING (a) CROSS JOIN u w",
    "SELECT * FROM (SELECT a FROM t) s, (t)", "SELECT (SELECT 1), EXISTS (SELECT 1)", "VALUES (1, 2), (3, 4)",
    "SELECT DISTINCT a FROM t", "SELECT t.* FROM t", "SELECT count(DISTINCT a) FILTER (WHERE b) FROM t",
    "INSERT OR REPLACE INTO t (a) VALUES (1)", "REPLACE INTO t (a) VALUES (1)", "INSERT INTO t DEFAULT VALUES",
    "INSERT INTO t (a) SELECT a FROM u", "INSERT INTO u VALUES (1, 2, 3) ON CONFLICT DO NOTHING",
    "INSERT INTO t (a) VALUES (1) RETURNING a", "WITH x AS (SELECT 1) INSERT INTO t (a) SELECT * FROM x",
    "UPDATE OR IGNORE t SET a = 1 WHERE b = 2 RETURNING a", "UPDATE t SET (a, b) = (1, 2) FROM u WHERE t.a = u.a",
    "DELETE FROM t WHERE a = 1", "DELETE FROM t", "DELETE t", "UPDATE t", "INSERT INTO t",
    "CREATE TABLE x (a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x')", "CREATE TABLE y AS SELECT * FROM t",
    "CREATE TEMP TABLE IF NOT EXISTS z (a)", "CREATE INDEX j ON t (b)", "CREATE VIEW w AS SELECT 1",
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = 1; INSERT INTO u VALUES (1, 2, 3); END",
    "CREATE VIRTUAL TABLE vt USING fts5(a)", "DROP TABLE IF EXISTS t", "DROP VIEW v", "DROP INDEX i",
    "ALTER TABLE t ADD COLUMN z", "ALTER TABLE t RENAME TO t9", "PRAGMA page_size", "PRAGMA main.page_size",
    "PRAGMA page_size = 4096", "PRAGMA table_info('t')", "PRAGMA cache_size = -2000", "PRAGMA foreign_keys = ON",
    "ATTACH DATABASE ':memory:' AS x", "DETACH x", "BEGIN", "BEGIN IMMEDIATE TRANSACTION", "COMMIT",
    "END TRANSACTION", "ROLLBACK", "ROLLBACK TO SAVEPOINT s", "SAVEPOINT s", "RELEASE s", "VACUUM", "ANALYZE",
    "ANALYZE t", "REINDEX", "EXPLAIN QUERY PLAN SELECT 1", "EXPLAIN SELECT 1", "SELECT load_extension('x')",
    "SET x = 1", "SHOW TABLES", "GRANT SELECT ON t TO bob", "SELECT TOP 1 * FROM t", "USE x",
    "TRUNCATE TABLE t", "SELECT 1 FOR UPDATE", "SELECT a FROM t WITH (NOLOCK)", "CALL p()",
    "SELECT ?1, ?2, :a, @b, $c", "SELECT 1 -- comment", "/* c */ SELECT 1", "SELECT 'it''s'",
};
TEST_F(SqliteOracle, AcceptsWhatSqliteAcceptsAndAgreesOnWrites) {

  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    Verdict theirs = judge(text);
    auto ours = parse(text, Dialect::Sqlite);
    EXPECT_EQ(ours.ok(), theirs.syntax_ok) << "sqlite: " << theirs.message
                                           << "\nours: " << (ours ? "accepted" : ours.error().message);
    // A text that both sides refuse is already a pass, and a disagreement has just been reported;
    // statements can be paired only when both accept.
    if (!ours || !theirs.syntax_ok) continue;
    // Fatal on mismatch, because the loop indexes SQLite's list with our statement count.
    ASSERT_EQ(ours.value().size(), theirs.readonly.size());
    for (std::size_t i = 0; i < ours.value().size(); ++i) {
      const Statement& st = *ours.value()[i];
      bool dml_or_query = st.kind == StatementKind::Query || st.kind == StatementKind::Insert ||
                          st.kind == StatementKind::Update || st.kind == StatementKind::Delete;
      // Other kinds are left out because SQLite's flag follows its own rules there: BEGIN, for
      // one, counts as read-only.
      if (theirs.readonly[i] < 0 || !dml_or_query) continue;
      EXPECT_EQ(our_statement_writes(st), theirs.readonly[i] == 0) << statement_kind_name(st.kind);
    }
  }
}

// Every cut at a token boundary: never accept a fragment SQLite refuses (statements
// kept by their header excepted, as their remainder is not parsed).
TEST_F(SqliteOracle, NeverAcceptsAFragmentSqliteRefuses) {
  for (const char* text : kTexts) {
    auto tokens = tokenize(text, Dialect::Sqlite);
    // A text that our tokenizer refuses, such as one with an open string, offers no cut points.
    if (!tokens) continue;
    for (const Token& t : tokens.value()) {
      // The cut falls before the token: at FROM in "SELECT * FROM" the prefix is the nine bytes
      // "SELECT * ".
      std::string prefix(text, t.span.begin);
      auto ours = parse(prefix, Dialect::Sqlite);
      // Refusing a fragment that SQLite accepts is no failure in this test.
      if (!ours) continue;
      bool header_only = false;
      for (const auto& st : ours.value())
        header_only = header_only || dynamic_cast<const UtilityStatement*>(st.get()) != nullptr;
      if (header_only) continue;
      SCOPED_TRACE(prefix);
      Verdict theirs = judge(prefix);
      EXPECT_TRUE(theirs.syntax_ok) << "sqlite: " << theirs.message;
    }
  }
}

}  // namespace
}  // namespace sqlparse
