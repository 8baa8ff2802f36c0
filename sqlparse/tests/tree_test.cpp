// The facts of the tree that the statement checks read: query parts, table
// references, names with their quoting, and spans that print clauses back.
#include <gtest/gtest.h>

#include "test_util.h"

namespace sqlparse {
namespace {

using testing::parse_one;

// Parses short SQL texts in several dialects and checks the resulting trees field by field.
// query_of and select_of shorten the path from a statement to its query and on to a SELECT body;
// they return references into the tree, so the pointer from parse_one must stay alive while they
// are used. Most tests loop over a table of cases, with SCOPED_TRACE naming the text that failed
// and ASSERT guarding the statement pointer before it is read. Span checks cut the very string
// that was parsed, because spans are offsets into it.
const Query& query_of(const Statement& st) { return *st.as<QueryStatement>().query; }
const Select& select_of(const Query& q) { return q.body->as<Select>(); }

// LIMIT, FETCH and OFFSET fill separate fields of the outermost Query, so code looking for a row
// cap has to read both limit and fetch.
TEST(Tree, OutermostLimitFetchAndOffset) {
  struct Case {
    Dialect dialect;
    const char* text;
    bool limit, fetch, offset;
  };
  // The flags describe the outer query alone: a LIMIT inside a derived table leaves them false,
  // while one after a UNION belongs to the whole set operation. ClickHouse's LIMIT 1 BY a also
  // fills limit, although it caps rows per group and not the whole result.
  const Case cases[] = {
      {Dialect::PostgreSql, "SELECT * FROM t LIMIT 10", true, false, false},
      {Dialect::PostgreSql, "SELECT * FROM t OFFSET 10", false, false, true},
      {Dialect::PostgreSql, "SELECT * FROM (SELECT * FROM t LIMIT 1) s", false, false, false},
      {Dialect::PostgreSql, "SELECT 1 UNION SELECT 2 LIMIT 1", true, false, false},
      {Dialect::PostgreSql, "SELECT * FROM t OFFSET 2 FETCH NEXT 1 ROW ONLY", false, true, true},
      {Dialect::MySql, "SELECT * FROM t LIMIT 5, 10", true, false, false},
      {Dialect::MsSql, "SELECT a FROM t ORDER BY a OFFSET 5 ROWS", false, false, true},
      {Dialect::MsSql, "SELECT a FROM t ORDER BY a OFFSET 5 ROWS FETCH NEXT 2 ROWS ONLY", false, true, true},
      {Dialect::ClickHouse, "SELECT a FROM t LIMIT 1 BY a", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parse_one(c.text, c.dialect);
    ASSERT_TRUE(st);
    const Query& q = query_of(*st);
    EXPECT_EQ(q.limit != nullptr, c.limit);
    EXPECT_EQ(q.fetch.has_value(), c.fetch);
    EXPECT_EQ(q.offset != nullptr, c.offset);
  }
  // In the comma form the offset comes first: 5 goes to limit_offset and 10 to limit, while
  // q.offset stays null, as the table above expects. Code that reads offset alone would not see
  // the 5.
  auto my = parse_one("SELECT * FROM t LIMIT 5, 10", Dialect::MySql);
  const Query& q = query_of(*my);
  EXPECT_EQ(q.limit_offset->as<LiteralExpr>().value, "5");
  EXPECT_EQ(q.limit->as<LiteralExpr>().value, "10");
}

TEST(Tree, DataModifyingBodiesAndCtes) {
  // The outer body is a plain Select although the CTE updates t, so judging a statement by its
  // outer body would take this write for a read.
  auto st = parse_one("WITH x AS (UPDATE t SET a = 1 RETURNING *) SELECT * FROM x", Dialect::PostgreSql);
  const Query& q = query_of(*st);
  ASSERT_EQ(q.with->ctes.size(), 1u);
  EXPECT_EQ(q.with->ctes[0].name.value, "x");
  EXPECT_EQ(q.with->ctes[0].query->body->kind, SetExprKind::Update);
  EXPECT_EQ(q.body->kind, SetExprKind::Select);

  // With a leading WITH, the INSERT is no top-level Insert statement: it is a Query whose body is
  // a StatementBody that wraps the Insert. Code that looks for writes must unwrap it.
  auto ins = parse_one("WITH s AS (SELECT 1 AS a) INSERT INTO t SELECT a FROM s RETURNING a", Dialect::PostgreSql);
  const Query& iq = query_of(*ins);
  ASSERT_EQ(iq.body->kind, SetExprKind::Insert);
  const auto& insert = iq.body->as<StatementBody>().statement->as<Insert>();
  EXPECT_EQ(insert.table.last().value, "t");
  EXPECT_EQ(insert.returning.size(), 1u);

  // INTO hangs on the branch that wrote it, here the left one, so finding it means going down into
  // both sides of a set operation.
  auto setop = parse_one("SELECT a INTO n FROM t UNION SELECT b FROM u", Dialect::PostgreSql);
  const auto& op = query_of(*setop).body->as<SetOperation>();
  EXPECT_EQ(op.op, SetOperator::Union);
  ASSERT_TRUE(op.left->as<Select>().into);
  EXPECT_EQ(op.left->as<Select>().into->table.last().value, "n");
  EXPECT_FALSE(op.right->as<Select>().into);

  // A branch in parentheses keeps its own Query node instead of collapsing into a Select, and
  // doubled parentheses still give a Query on the right. Code that walks the branches must
  // therefore handle Query as well as Select.
  auto nested = parse_one("(SELECT 1) UNION ALL ((SELECT 2))", Dialect::PostgreSql);
  const auto& nop = query_of(*nested).body->as<SetOperation>();
  EXPECT_EQ(nop.quantifier, "ALL");
  EXPECT_EQ(nop.left->kind, SetExprKind::Query);
  EXPECT_EQ(nop.right->kind, SetExprKind::Query);
}

// Locks belong to the Query, not to the Select inside it. OF, NOWAIT and SKIP LOCKED leave the
// strength as it is, and MySQL's LOCK IN SHARE MODE has its own value, apart from FOR SHARE.
TEST(Tree, LockingClauses) {
  struct Case {
    Dialect dialect;
    const char* text;
    LockStrength strength;
  };
  const Case cases[] = {
      {Dialect::PostgreSql, "SELECT a FROM t FOR UPDATE", LockStrength::Update},
      {Dialect::PostgreSql, "SELECT a FROM t FOR NO KEY UPDATE NOWAIT", LockStrength::NoKeyUpdate},
      {Dialect::PostgreSql, "SELECT a FROM t FOR SHARE OF t", LockStrength::Share},
      {Dialect::PostgreSql, "SELECT a FROM t FOR KEY SHARE SKIP LOCKED", LockStrength::KeyShare},
      {Dialect::MySql, "SELECT a FROM t LOCK IN SHARE MODE", LockStrength::ShareMode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parse_one(c.text, c.dialect);
    ASSERT_TRUE(st);
    ASSERT_EQ(query_of(*st).locks.size(), 1u);
    EXPECT_EQ(query_of(*st).locks[0].strength, c.strength);
  }
}

TEST(Tree, PragmaNameAndValue) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;
    bool has_value;
    bool call_form;
  };
  const Case cases[] = {
      {"PRAGMA page_size", {"page_size"}, false, false},
      {"PRAGMA main.Page_Size", {"main", "Page_Size"}, false, false},
      {"PRAGMA \"main\".[page_size] = 4096", {"main", "page_size"}, true, false},
      {"PRAGMA table_info('t')", {"table_info"}, true, true},
      {"PRAGMA cache_size = -2000", {"cache_size"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parse_one(c.text, Dialect::Sqlite);
    ASSERT_TRUE(st);
    const auto& p = st->as<Pragma>();
    std::vector<std::string> parts;
    for (const auto& id : p.name.parts) parts.push_back(id.value);
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(p.value != nullptr, c.has_value);
    EXPECT_EQ(p.call_form, c.call_form);
  }
}

// SCHEMAS and DATABASES stay distinct kinds although MySQL treats them as synonyms, so a check on
// one must name the other too. Modifiers such as FULL and SESSION do not change the kind, and
// ENGINES, which has no kind of its own, ends up as Other.
TEST(Tree, ShowAndDescribeForms) {
  struct Case {
    Dialect dialect;
    const char* text;
    ShowKind show;
  };
  const Case cases[] = {
      {Dialect::PostgreSql, "SHOW search_path", ShowKind::Variable},
      {Dialect::PostgreSql, "SHOW ALL", ShowKind::All},
      {Dialect::MySql, "SHOW TABLES", ShowKind::Tables},
      {Dialect::MySql, "SHOW DATABASES", ShowKind::Databases},
      {Dialect::MySql, "SHOW SCHEMAS", ShowKind::Schemas},
      {Dialect::MySql, "SHOW CREATE VIEW v", ShowKind::Create},
      {Dialect::MySql, "SHOW FULL COLUMNS FROM t", ShowKind::Columns},
      {Dialect::MySql, "SHOW SESSION STATUS", ShowKind::Status},
      {Dialect::MySql, "SHOW VARIABLES", ShowKind::Variables},
      {Dialect::MySql, "SHOW COLLATION", ShowKind::Collation},
      {Dialect::MySql, "SHOW ENGINES", ShowKind::Other},
      {Dialect::Generic, "SHOW DATABASES", ShowKind::Databases},
      {Dialect::ClickHouse, "SHOW TABLES", ShowKind::Tables},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parse_one(c.text, c.dialect);
    ASSERT_TRUE(st);
    // Fatal, because the cast to Show on the next line relies on this kind.
    ASSERT_EQ(st->kind, StatementKind::Show);
    EXPECT_EQ(st->as<Show>().show, c.show);
  }
  // DESCRIBE with a table name yields a DescribeTable statement rather than a Show, and the
  // qualified name keeps its two parts.
  auto d = parse_one("DESCRIBE db.t", Dialect::MySql);
  ASSERT_EQ(d->kind, StatementKind::DescribeTable);
  EXPECT_EQ(d->as<DescribeTable>().table.parts.size(), 2u);
}

// EXPLAIN ANALYZE really runs the inner statement, so the flag and the inner kind together tell
// whether an EXPLAIN can change data.
TEST(Tree, ExplainFlagsAndInnerStatement) {
  struct Case {
    Dialect dialect;
    const char* text;
    bool analyze;
    StatementKind inner;
  };
  // The parenthesised form is read by value, not by mere presence: (ANALYZE false, VERBOSE) gives
  // false, while a bare (ANALYZE) gives true.
  const Case cases[] = {
      {Dialect::PostgreSql, "EXPLAIN ANALYZE DELETE FROM t", true, StatementKind::Delete},
      {Dialect::PostgreSql, "EXPLAIN SELECT 1", false, StatementKind::Query},
      {Dialect::PostgreSql, "EXPLAIN (ANALYZE false, VERBOSE) SELECT 1", false, StatementKind::Query},
      {Dialect::PostgreSql, "EXPLAIN (ANALYZE) INSERT INTO t VALUES (1)", true, StatementKind::Insert},
      {Dialect::MySql, "EXPLAIN ANALYZE SELECT 1", true, StatementKind::Query},
      {Dialect::Sqlite, "EXPLAIN QUERY PLAN UPDATE t SET a = 1", false, StatementKind::Update},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parse_one(c.text, c.dialect);
    ASSERT_TRUE(st);
    ASSERT_EQ(st->kind, StatementKind::Explain);
    const auto& e = st->as<Explain>();
    EXPECT_EQ(e.analyze, c.analyze);
    EXPECT_EQ(e.inner->kind, c.inner);
  }
}

// Each part holds the decoded name, with doubled closing quotes reduced to one: [a]]b] becomes
// a]b. The quote field keeps the opening character, or 0 for a bare name, so callers can still
// tell orders from "orders".
TEST(Tree, SingleTableReferences) {
  struct Case {
    Dialect dialect;
    const char* text;
    std::vector<std::string> parts;
    std::vector<char> quotes;
  };
  const Case cases[] = {
      {Dialect::PostgreSql, "SELECT * FROM public.orders WHERE id > 5 ORDER BY id", {"public", "orders"}, {0, 0}},
      {Dialect::PostgreSql, "select count(*) from orders", {"orders"}, {0}},
      {Dialect::PostgreSql, "SELECT * FROM \"My Schema\".\"Or\"\"ders\"", {"My Schema", "Or\"ders"}, {'"', '"'}},
      {Dialect::MySql, "SELECT * FROM `db`.`t``x`", {"db", "t`x"}, {'`', '`'}},
      {Dialect::MsSql, "SELECT * FROM [dbo].[a]]b]", {"dbo", "a]b"}, {'[', '['}},
      {Dialect::PostgreSql, "SELECT * FROM db.schema.t", {"db", "schema", "t"}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parse_one(c.text, c.dialect);
    ASSERT_TRUE(st);
    const Select& s = select_of(query_of(*st));
    ASSERT_EQ(s.from.size(), 1u);
    EXPECT_TRUE(s.from[0].joins.empty());
    ASSERT_EQ(s.from[0].relation->kind, TableFactorKind::Table);
    const auto& ref = s.from[0].relation->as<TableRef>();
    // Fatal, since the loop indexes the parsed parts by the expected count.
    ASSERT_EQ(ref.name.parts.size(), c.parts.size());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(ref.name.parts[i].value, c.parts[i]);
      EXPECT_EQ(static_cast<char>(ref.name.parts[i].quote), c.quotes[i]);
    }
  }
  // A comma starts a new from entry while JOIN attaches to the entry before it: a JOIN b, c gives
  // two entries, the first carrying one join. Listing the tables means walking both levels.
  auto joined = parse_one("SELECT * FROM a JOIN b ON a.id = b.id, c", Dialect::PostgreSql);
  const Select& s = select_of(query_of(*joined));
  ASSERT_EQ(s.from.size(), 2u);
  ASSERT_EQ(s.from[0].joins.size(), 1u);
  EXPECT_EQ(s.from[0].joins[0].kind, JoinKind::Inner);
  // A subquery in FROM is a Derived factor, so the cast to TableRef needs a kind check first.
  auto derived = parse_one("SELECT * FROM (SELECT 1) s", Dialect::PostgreSql);
  EXPECT_EQ(select_of(query_of(*derived)).from[0].relation->kind, TableFactorKind::Derived);
}

TEST(Tree, SqlServerTopHintsAndPaging) {
  // A hint without arguments is an Identifier expression and INDEX(ix) is a Function, so a hint
  // lookup must handle both kinds. TOP sits on the Select, whereas ORDER BY sits on the Query.
  auto st = parse_one("SELECT TOP (5) PERCENT a FROM t WITH (UPDLOCK, INDEX(ix)) ORDER BY a", Dialect::MsSql);
  const Query& q = query_of(*st);
  const Select& s = select_of(q);
  ASSERT_TRUE(s.top);
  EXPECT_TRUE(s.top->percent);
  EXPECT_EQ(q.order_by.size(), 1u);
  const auto& ref = s.from[0].relation->as<TableRef>();
  ASSERT_EQ(ref.hints.size(), 2u);
  ASSERT_EQ(ref.hints[0]->kind, ExprKind::Identifier);
  EXPECT_EQ(ref.hints[0]->as<IdentifierExpr>().parts[0].value, "UPDLOCK");
  EXPECT_EQ(ref.hints[1]->kind, ExprKind::Function);

  // The old hint form without WITH looks just like a call. t (UPDLOCK) must become a table with
  // one hint and has_args false, while f(x) after JOIN stays a table function with has_args true.
  auto legacy = parse_one("SELECT a FROM t (UPDLOCK) JOIN f(x) AS y ON 1 = 1", Dialect::MsSql);
  const Select& ls = select_of(query_of(*legacy));
  const auto& lref = ls.from[0].relation->as<TableRef>();
  EXPECT_FALSE(lref.has_args);
  ASSERT_EQ(lref.hints.size(), 1u);
  EXPECT_EQ(lref.hints[0]->as<IdentifierExpr>().parts[0].value, "UPDLOCK");
  EXPECT_TRUE(ls.from[0].joins[0].relation->as<TableRef>().has_args);

  // Query options are kept as spans of source text that take in the OPTION keyword and its
  // parentheses, so printing one back needs the original string.
  auto hinted = parse_one("SELECT a FROM t OPTION (MAXDOP 1)", Dialect::MsSql);
  ASSERT_EQ(query_of(*hinted).options.size(), 1u);
  EXPECT_EQ(source_text("SELECT a FROM t OPTION (MAXDOP 1)", query_of(*hinted).options[0]), "OPTION (MAXDOP 1)");
  auto cte = parse_one("WITH c AS (SELECT 1 AS x) SELECT x FROM c", Dialect::MsSql);
  EXPECT_TRUE(query_of(*cte).with);
}

TEST(Tree, ClickHouseClausesPrintBackFromSpans) {
  // The two blanks before WHERE show that the last assignment's span ends at its closing
  // parenthesis. The where span starts after the keyword, so whoever prints the clause back has to
  // add WHERE.
  const std::string text = "UPDATE db.t SET a = a + 1, b = concat('x', c)  WHERE id = 5 AND k IN (1, 2)";
  auto st = parse_one(text, Dialect::ClickHouse);
  ASSERT_TRUE(st);
  const auto& u = st->as<Update>();
  EXPECT_EQ(source_text(text, u.table.relation->as<TableRef>().name.span), "db.t");
  ASSERT_EQ(u.assignments.size(), 2u);
  EXPECT_EQ(source_text(text, u.assignments[0].span), "a = a + 1");
  EXPECT_EQ(source_text(text, u.assignments[1].span), "b = concat('x', c)");
  EXPECT_EQ(source_text(text, u.where->span), "id = 5 AND k IN (1, 2)");
  EXPECT_TRUE(u.from.empty());
  EXPECT_TRUE(u.returning.empty());

  // The semicolon inside the string must not end the statement, and the name's span keeps its
  // backticks where the decoded value would drop them.
  const std::string del = "DELETE FROM `db`.t WHERE x = 'a;b'";
  auto d = parse_one(del, Dialect::ClickHouse);
  const auto& dd = d->as<Delete>();
  ASSERT_EQ(dd.from.size(), 1u);
  EXPECT_EQ(source_text(del, dd.from[0].relation->as<TableRef>().name.span), "`db`.t");
  EXPECT_EQ(source_text(del, dd.where->span), "x = 'a;b'");

  // SETTINGS stays with the inner query and FORMAT with the outer one, so the outer settings list
  // is empty and a search for settings has to enter subqueries.
  auto fmt = parse_one("SELECT * FROM (SELECT 1 SETTINGS max_threads = 2) FORMAT JSONEachRow", Dialect::ClickHouse);
  const Query& q = query_of(*fmt);
  ASSERT_TRUE(q.format);
  EXPECT_EQ(q.format->value, "JSONEachRow");
  EXPECT_TRUE(q.settings.empty());
  const auto& inner = *select_of(q).from[0].relation->as<DerivedTable>().query;
  ASSERT_EQ(inner.settings.size(), 1u);
  EXPECT_EQ(inner.settings[0].name.value, "max_threads");

  // What follows the format name is raw data, not SQL: it holds a lone single quote and a
  // semicolon, which would be an open string and a statement end to the tokenizer. format_data
  // runs from the newline to the end of the text, and the statement's span covers all of it.
  const std::string ins = "INSERT INTO t (a) FORMAT JSONEachRow\n{\"a\":\"x'y\"};\n";
  auto i = parse_one(ins, Dialect::ClickHouse);
  const auto& insert = i->as<Insert>();
  ASSERT_TRUE(insert.format);
  EXPECT_EQ(source_text(ins, insert.format_data), "\n{\"a\":\"x'y\"};\n");
  EXPECT_EQ(source_text(ins, i->span), ins);
}

// Parts keep the case as written plus a quoted flag. PostgreSQL folds bare names to lower case, so
// NOW and "now" mean the same function but "NOW" does not; a name comparison needs both facts.
TEST(Tree, FunctionNamesKeepPartsAndQuoting) {
  struct Case {
    Dialect dialect;
    const char* text;
    std::vector<std::string> parts;
    std::vector<bool> quoted;
  };
  // CURRENT_TIMESTAMP counts as a function call even without parentheses, and ClickHouse's
  // quantile(0.9)(x) is one call named quantile.
  const Case cases[] = {
      {Dialect::PostgreSql, "SELECT pg_catalog.now()", {"pg_catalog", "now"}, {false, false}},
      {Dialect::PostgreSql, "SELECT PG_CATALOG.NOW()", {"PG_CATALOG", "NOW"}, {false, false}},
      {Dialect::PostgreSql, "SELECT \"now\"()", {"now"}, {true}},
      {Dialect::MySql, "SELECT `db`.f(1)", {"db", "f"}, {true, false}},
      {Dialect::PostgreSql, "SELECT count(*) FILTER (WHERE a) OVER (PARTITION BY b) FROM t", {"count"}, {false}},
      {Dialect::PostgreSql, "SELECT CURRENT_TIMESTAMP", {"CURRENT_TIMESTAMP"}, {false}},
      {Dialect::ClickHouse, "SELECT quantile(0.9)(x) FROM t", {"quantile"}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parse_one(c.text, c.dialect);
    ASSERT_TRUE(st);
    const Expr& e = *select_of(query_of(*st)).projection[0].expr;
    ASSERT_EQ(e.kind, ExprKind::Function);
    const auto& f = e.as<FunctionExpr>();
    ASSERT_EQ(f.name.parts.size(), c.parts.size());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(f.name.parts[i].value, c.parts[i]);
      EXPECT_EQ(f.name.parts[i].quoted(), c.quoted[i]);
    }
  }
}

TEST(Tree, OperatorsAndCompoundIdentifiers) {
  // custom is set for the OPERATOR(...) form and for symbols like ### that the parser does not
  // take as built in; @> is known and leaves it false. operator_name keeps the schema and the
  // symbol as separate parts.
  auto op = parse_one("SELECT 1 OPERATOR(pg_catalog.+) 2, a ### b, a @> b", Dialect::PostgreSql);
  const auto& items = select_of(query_of(*op)).projection;
  const auto& named = items[0].expr->as<BinaryExpr>();
  EXPECT_TRUE(named.custom);
  ASSERT_EQ(named.operator_name.size(), 2u);
  EXPECT_EQ(named.operator_name[0].value, "pg_catalog");
  EXPECT_EQ(named.operator_name[1].value, "+");
  EXPECT_TRUE(items[1].expr->as<BinaryExpr>().custom);
  EXPECT_EQ(items[1].expr->as<BinaryExpr>().op, "###");
  EXPECT_FALSE(items[2].expr->as<BinaryExpr>().custom);

  // Sequence access without parentheses parses as a two-part identifier, the same shape as a
  // column reference, so a check that looks at function calls alone would not see it.
  auto seq = parse_one("SELECT s.NEXTVAL FROM dual", Dialect::Generic);
  const auto& id = select_of(query_of(*seq)).projection[0].expr->as<IdentifierExpr>();
  ASSERT_EQ(id.parts.size(), 2u);
  EXPECT_EQ(id.parts[1].value, "NEXTVAL");
}

// A call in FROM has two shapes: ClickHouse's url(...) is a TableRef with has_args set, while
// PostgreSQL's LATERAL call is a Function factor holding call expressions. A search for table
// functions must cover both.
TEST(Tree, TableFactorsWithArgumentsAndFunctions) {
  auto ch = parse_one("SELECT a FROM url('x', CSV)", Dialect::ClickHouse);
  const auto& ref = select_of(query_of(*ch)).from[0].relation->as<TableRef>();
  EXPECT_TRUE(ref.has_args);
  EXPECT_EQ(ref.name.last().value, "url");
  EXPECT_EQ(ref.args.size(), 2u);

  auto lat = parse_one("SELECT * FROM t, LATERAL pg_sleep(1) AS x", Dialect::PostgreSql);
  const auto& from = select_of(query_of(*lat)).from;
  ASSERT_EQ(from[1].relation->kind, TableFactorKind::Function);
  const auto& ft = from[1].relation->as<FunctionTable>();
  EXPECT_TRUE(ft.lateral);
  EXPECT_EQ(ft.calls[0]->as<FunctionExpr>().name.last().value, "pg_sleep");
  EXPECT_EQ(ft.alias->name.value, "x");
}

// CREATE ... AS, materialized views and COPY (...) all carry their inner SELECT in the query field
// of UtilityStatement, where checks on nested queries can reach it.
TEST(Tree, NestedStatementsAndQueries) {
  auto create = parse_one("CREATE TABLE t2 AS SELECT pg_sleep(1)", Dialect::PostgreSql);
  const auto& c = create->as<UtilityStatement>();
  EXPECT_EQ(c.object, ObjectKind::Table);
  EXPECT_EQ(c.names[0].last().value, "t2");
  ASSERT_TRUE(c.query);
  auto view = parse_one("CREATE MATERIALIZED VIEW v AS SELECT 1 WITH NO DATA", Dialect::PostgreSql);
  EXPECT_EQ(view->as<UtilityStatement>().object, ObjectKind::MaterializedView);
  EXPECT_TRUE(view->as<UtilityStatement>().query);
  auto copy = parse_one("COPY (SELECT 1) TO STDOUT", Dialect::PostgreSql);
  EXPECT_TRUE(copy->as<UtilityStatement>().query);
  // One DROP can name several objects, so names must be read to its end: a and s.b here.
  auto drop = parse_one("DROP VIEW IF EXISTS a, s.b", Dialect::PostgreSql);
  const auto& d = drop->as<UtilityStatement>();
  EXPECT_EQ(d.object, ObjectKind::View);
  EXPECT_TRUE(d.if_exists);
  EXPECT_EQ(d.names.size(), 2u);
  // Without a leading WITH, the INSERT is itself the statement, and its SELECT hangs on source
  // rather than on a Query around it.
  auto ins = parse_one("INSERT INTO t (a, b) SELECT x, y FROM u", Dialect::MySql);
  const auto& i = ins->as<Insert>();
  EXPECT_EQ(i.columns.size(), 2u);
  ASSERT_TRUE(i.source);
  EXPECT_EQ(i.source->body->kind, SetExprKind::Select);
}

TEST(Tree, StringsAndSpans) {
  struct Case {
    Dialect dialect;
    const char* text;
    const char* value;
  };
  // The SQL text here is a, backslash, n, b. MySQL and PostgreSQL's E'' decode it to a newline in
  // the middle; plain PostgreSQL strings and MySQL without backslash escapes keep all four
  // characters. Dollar quoting takes the inner quote as it stands.
  const Case cases[] = {
      {Dialect::MySql, "SELECT 'a\\nb'", "a\nb"},
      {Dialect::MySqlNoBackslashEscapes, "SELECT 'a\\nb'", "a\\nb"},
      {Dialect::PostgreSql, "SELECT 'a\\nb'", "a\\nb"},
      {Dialect::PostgreSql, "SELECT E'a\\nb'", "a\nb"},
      {Dialect::PostgreSql, "SELECT 'it''s'", "it's"},
      {Dialect::PostgreSql, "SELECT $x$a'b$x$", "a'b"},
      {Dialect::MsSql, "SELECT N'ünï'", "ünï"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = parse_one(c.text, c.dialect);
    ASSERT_TRUE(st);
    EXPECT_EQ(select_of(query_of(*st)).projection[0].expr->as<LiteralExpr>().value, c.value);
  }
  // Statement spans leave out the leading blanks, the blank before the semicolon, the semicolon
  // itself and the trailing comment.
  const std::string text = "  SELECT 1 ;\n  UPDATE t SET a = 2 -- done\n";
  auto all = parse(text, Dialect::PostgreSql);
  ASSERT_TRUE(all);
  ASSERT_EQ(all.value().size(), 2u);
  EXPECT_EQ(source_text(text, all.value()[0]->span), "SELECT 1");
  EXPECT_EQ(source_text(text, all.value()[1]->span), "UPDATE t SET a = 2");
}

TEST(Tree, ErrorsNameTheOffset) {
  auto r = parse("SELECT a FROM t WHERE", Dialect::PostgreSql);
  ASSERT_FALSE(r);
  // The text is 21 bytes long, so an error at the end of input points one past the last byte.
  EXPECT_EQ(r.error().offset, 21u);
  EXPECT_NE(r.error().message.find("end of input"), std::string::npos);
  auto lex = parse("SELECT 'x", Dialect::MySql);
  ASSERT_FALSE(lex);
  // An open string is reported at its opening quote, byte 7, not at the end of the text where the
  // tokenizer ran out.
  EXPECT_EQ(lex.error().offset, 7u);
  EXPECT_NE(lex.error().message.find("Unterminated string"), std::string::npos);
}

}  // namespace
}  // namespace sqlparse
