#include "providers/database/utils/sql/sql_classifier.h"

#include <gtest/gtest.h>

#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "support/read_only_corpus.h"

namespace quorvelin::providers::sql_classifier {
namespace {

TEST(IsReadOnly, JudgesEveryStatementOfTheCorpus) {
  for (const auto& c : read_only_corpus()) {
    // The dialect's enum number is part of the label because the same text can get a different
    // verdict in another dialect, as ANALYZE followed by a statement does in MySQL.
    SCOPED_TRACE(std::string(c.sql) + " [" + std::to_string(static_cast<int>(c.dialect)) + "]");
    // Both the flag and the statement kind must match. The parentheses around the verdict keep the
    // macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(is_read_only(c.sql, c.dialect), (ReadOnlyVerdict{c.read_only, c.kind}));
  }
}

TEST(ClassifySelectShape, ReportsSingleReadModificationAndLimit) {
  const auto pg = SqlDialect::Postgres;
  // The three flags are independent: "SELECT 1 LIMIT 1; SELECT 2" has a limit but is not a single
  // query. A locking read and SELECT INTO still count as single reads here, although is_read_only
  // refuses both, so this flag alone does not prove a statement read-only. The limit must sit on
  // the outermost query as LIMIT or FETCH; one inside a derived table, a bare OFFSET and TOP 5 do
  // not count. A plain INSERT reports modifies false because the shape is filled in only when the
  // first statement is a query.
  struct Case {
    std::string_view sql;
    SqlDialect dialect;
    bool single, modifies, limit;
  } cases[] = {
      {"SELECT 1;", pg, true, false, false},
      {"SELECT 1; SELECT 2", pg, false, false, false},
      {"SELECT 1 LIMIT 1; SELECT 2", pg, false, false, true},
      {"WITH x AS (UPDATE t SET a = 1 RETURNING *) SELECT * FROM x", pg, false, true, false},
      {"WITH x AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM x LIMIT 3", pg, false, true, true},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", pg, false, true, false},
      {"SELECT * FROM (WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d) s", pg, false, true, false},
      {"SELECT * FROM t FOR UPDATE", pg, true, false, false},
      {"SELECT a INTO b FROM t", pg, true, false, false},
      {"SELECT * FROM t LIMIT 10", pg, true, false, true},
      {"SELECT * FROM t OFFSET 10", pg, true, false, false},
      {"SELECT * FROM (SELECT * FROM t LIMIT 1) s", pg, true, false, false},
      {"SELECT * FROM t FETCH FIRST 3 ROWS ONLY", pg, true, false, true},
      {"SELECT 1 UNION SELECT 2 LIMIT 1", pg, true, false, true},
      {"SELECT * FROM t LIMIT 5, 10", SqlDialect::MySql, true, false, true},
      {"SELECT TOP 5 * FROM t", SqlDialect::SqlServer, true, false, false},
      {"INSERT INTO t VALUES (1)", pg, false, false, false},
      {"", pg, false, false, false},
      {"SELEC 1", pg, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    SelectShape s = classify_select_shape(c.sql, c.dialect);
    EXPECT_EQ(s.single_read_query, c.single);
    EXPECT_EQ(s.modifies_data, c.modifies);
    EXPECT_EQ(s.has_row_limit, c.limit);
  }
}

TEST(WrapIfSelect, WrapsOnlyOnePlainReadQuery) {
  const auto pg = SqlDialect::Postgres;
  // The semicolon has to go, since it would end the statement inside the parentheses. The line
  // breaks around the inner query keep a trailing line comment from swallowing the closing
  // parenthesis.
  EXPECT_EQ(auto_limit_wrap::wrap_if_select("  SELECT 1; ", 50, pg, pg),
            "SELECT * FROM (\nSELECT 1\n) AS __qv_page LIMIT 50 OFFSET 0");
  // A write, two statements, a text that does not parse and a query whose WITH clause deletes.
  // They come back exactly as given, outer blanks included.
  for (std::string_view sql : {"UPDATE t SET a = 1", "  SELECT 1; SELECT 2 ", "SELEC 1 ",
                               "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d"}) {
    SCOPED_TRACE(std::string(sql));
    EXPECT_EQ(auto_limit_wrap::wrap_if_select(sql, 50, pg, pg), sql);
  }
}

TEST(IsReadOnlyPragma, ComparesTheLastPartInLowerCase) {
  // The schema qualifier is ignored and the name is lower-cased before the lookup, so
  // main.Table_Info matches table_info.
  EXPECT_TRUE(is_read_only_pragma({"main", "Table_Info"}));
  EXPECT_TRUE(is_read_only_pragma({"encoding"}));
  // Here table_info is merely the qualifier; the name looked up is x.
  EXPECT_FALSE(is_read_only_pragma({"table_info", "x"}));
  EXPECT_FALSE(is_read_only_pragma({"optimize"}));
  // The empty list is answered before the last part is read, which would be undefined on an empty
  // vector.
  EXPECT_FALSE(is_read_only_pragma({}));
}

TEST(StripExplain, LeavesTheStatementUnderAnyExplainForm) {
  using D = domain::SqlDialect;
  // Options are removed in a loop, so "format = tree analyze SELECT 1" loses the format, then
  // analyze, and stops at SELECT. Words are compared whole: analyze_log stays because the
  // underscore belongs to the word. Parentheses are counted, so the inner group of "BUFFERS (on)"
  // does not end the list early. If nothing is left after the options, as with "EXPLAIN ANALYZE",
  // the trimmed input is returned. A leading comment is dropped only when an EXPLAIN follows it.
  struct Case {
    D dialect;
    std::string_view in, want;
  } cases[] = {
      // The keyword itself, whatever its case and the blanks around it.
      {D::Postgres, "  explain   select 1", "select 1"},
      {D::Postgres, "Explain\tSELECT 1 ", "SELECT 1"},
      {D::Postgres, "EXPLAIN\u00a0SELECT 1", "SELECT 1"},
      {D::Postgres, "EXPLAIN\n\nSELECT 1", "SELECT 1"},
      // Comments before it and between it and the statement.
      {D::Postgres, "-- plan\n/* why */ EXPLAIN SELECT 1", "SELECT 1"},
      {D::Postgres, "EXPLAIN /* a */ ANALYZE -- b\n SELECT 1", "SELECT 1"},
      {D::MySql, "# plan\nEXPLAIN SELECT 1", "SELECT 1"},
      // Not an EXPLAIN: unchanged apart from trimming.
      {D::Postgres, "EXPLAINSELECT 1", "EXPLAINSELECT 1"},
      {D::Postgres, " EXPLAIN ", "EXPLAIN"},
      {D::Postgres, "EXPLAIN ANALYZE", "EXPLAIN ANALYZE"},
      {D::Postgres, "explai n", "explai n"},
      {D::Postgres, "SELECT 1", "SELECT 1"},
      {D::Postgres, "-- note\nSELECT 1", "-- note\nSELECT 1"},
      {D::Postgres, "SELECT 'EXPLAIN ANALYZE'", "SELECT 'EXPLAIN ANALYZE'"},
      // PostgreSQL: ANALYZE and VERBOSE in either spelling, option lists.
      {D::Postgres, "EXPLAIN ANALYZE SELECT 1", "SELECT 1"},
      {D::Postgres, "explain analyse verbose SELECT 1", "SELECT 1"},
      {D::Postgres, "EXPLAIN (ANALYZE, FORMAT JSON) SELECT 1", "SELECT 1"},
      {D::Postgres, "EXPLAIN(FORMAT TEXT)SELECT 1", "SELECT 1"},
      {D::Postgres, "EXPLAIN (ANALYZE true, BUFFERS (on)) DELETE FROM t", "DELETE FROM t"},
      {D::Postgres, "EXPLAIN analyze_log", "analyze_log"},
      // MySQL: FORMAT=..., ANALYZE, the older EXTENDED and PARTITIONS.
      {D::MySql, "EXPLAIN ANALYZE SELECT 1", "SELECT 1"},
      {D::MySql, "EXPLAIN FORMAT=JSON SELECT 1", "SELECT 1"},
      {D::MySql, "explain format = tree analyze SELECT 1", "SELECT 1"},
      {D::MySql, "EXPLAIN ANALYZE FORMAT=TREE SELECT 1", "SELECT 1"},
      {D::MySql, "EXPLAIN EXTENDED SELECT 1", "SELECT 1"},
      {D::MySql, "EXPLAIN PARTITIONS SELECT 1", "SELECT 1"},
      // SQLite: QUERY PLAN; a lone QUERY is not the option.
      {D::Sqlite, "EXPLAIN QUERY PLAN SELECT 1", "SELECT 1"},
      {D::Sqlite, "explain query plan select 1", "select 1"},
      {D::Sqlite, "EXPLAIN SELECT 1", "SELECT 1"},
      // ClickHouse: the kind, then settings.
      {D::ClickHouse, "EXPLAIN actions = 1 SELECT 1", "SELECT 1"},
      {D::ClickHouse, "EXPLAIN PLAN header=1, actions = 1 SELECT 1", "SELECT 1"},
      {D::ClickHouse, "EXPLAIN QUERY TREE SELECT 1", "SELECT 1"},
      {D::ClickHouse, "EXPLAIN PIPELINE SELECT 1", "SELECT 1"},
      {D::ClickHouse, "EXPLAIN SELECT 1", "SELECT 1"},
      // SQL Server has no EXPLAIN options: only the keyword goes.
      {D::SqlServer, "EXPLAIN SELECT 1", "SELECT 1"},
      {D::SqlServer, "EXPLAIN ANALYZE SELECT 1", "ANALYZE SELECT 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    // The comparison is exact because the remaining statement must keep its own letter case and
    // inner spacing; only its outer blanks are trimmed.
    EXPECT_EQ(strip_explain(c.in, c.dialect), c.want);
  }
}

}  // namespace
}  // namespace quorvelin::providers::sql_classifier
