/*
 * Builds syntax trees for INSERT, UPDATE, DELETE and MERGE by recursive descent over the parser's
 * token stream. Each statement method walks its clauses in one fixed order and asks dialect tests
 * such as mysql() or pg() which clauses to try, so a clause of another dialect stays unread. The
 * SET lists of UPDATE, MERGE and both upsert forms share one assignment parser, while expressions,
 * queries and table references come from other parser methods. Spans are built from a start offset
 * saved before the first token is consumed.
 */
#include "parser_impl.h"

namespace sqlparse::detail {
namespace {

// Sets only the start of the span; the code that creates the node has to fill in the full span
// once its last token is consumed.
template <typename T>
std::unique_ptr<T> node(std::size_t begin) {
  auto n = std::make_unique<T>();
  n->span.begin = begin;
  return n;
}

}  // namespace

// Switches from tokens to raw text for inline data. Tokens after pos_ may already have been lexed
// as lookahead, so they are dropped and the lexer goes back to the end of the last consumed token.
// Without that reset, text already looked at would be missing from the returned span.
Span Parser::take_raw_rest() {
  tokens_.truncate(pos_);
  lexer_.reset(prev_end_);
  Span rest = lexer_.take_rest();
  prev_end_ = rest.end;  // the data belongs to the statement
  return rest;
}

// Accepts one target or, for PostgreSQL, SQLite and generic, a parenthesised list: (a, b) = (1, 2)
// gives two targets and one tuple as the value.
Assignment Parser::parse_assignment() {
  Assignment a;
  std::size_t begin = start();
  if (peek_is(TokenKind::LParen) && (pg() || sqlite() || generic())) {
    next();
    do {
      a.targets.push_back(parse_object_name());
    } while (accept(TokenKind::Comma));
    expect(TokenKind::RParen, ")");
  } else if (peek_is(TokenKind::Parameter) && (mssql() || mysql())) {
    // A parameter token is wrapped as a one-part name, so targets holds ObjectName entries
    // whatever the form of the target.
    ObjectName n;
    const Token& t = next();
    Ident id;
    id.value = t.value;
    id.span = t.span;
    n.parts.push_back(std::move(id));
    n.span = t.span;
    a.targets.push_back(std::move(n));
  } else {
    a.targets.push_back(parse_object_name());
  }
  const Token& op = peek();
  bool compound = mssql() && op.kind == TokenKind::Operator && op.value.size() == 2 && op.value[1] == '=' &&
                  op.value != "<=" && op.value != ">=" && op.value != "!=";
  if (!accept_op("=") && !(mysql() && accept_op(":=")) && !(compound && next().kind == TokenKind::Operator))
    fail_expected("=");
  a.value = parse_expr();
  a.span = span_from(begin);
  return a;
}

// Needs at least one assignment; after a trailing comma the next parse_assignment fails on the
// missing target.
std::vector<Assignment> Parser::parse_assignments() {
  std::vector<Assignment> out;
  do {
    out.push_back(parse_assignment());
  } while (accept(TokenKind::Comma));
  return out;
}

StatementPtr Parser::parse_insert() {
  auto st = std::make_unique<Insert>();
  if (accept_kw("REPLACE")) {
    st->replace = true;
  } else {
    expect_kw("INSERT");
    if (sqlite() && accept_kw("OR")) {
      const Token& a = next();
      std::string action = upper(a.value);
      if (action != "REPLACE" && action != "ROLLBACK" && action != "ABORT" && action != "FAIL" && action != "IGNORE")
        fail("Expected REPLACE, ROLLBACK, ABORT, FAIL or IGNORE after INSERT OR");
      st->or_action = action;
      // INSERT OR REPLACE sets the same flag as the REPLACE statement, so a consumer can test
      // replace alone; or_action is filled for the OR form only.
      st->replace = action == "REPLACE";
    }
  }
  if (mysql()) {
    // The loop tries each modifier once in this order, and IGNORE comes after them, so modifiers
    // written in another order are not all matched.
    for (std::string_view m : {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY"})
      if (accept_kw(m)) st->modifiers.emplace_back(m);
    st->ignore = accept_kw("IGNORE");
  }
  if (mssql() && peek_kw("TOP")) parse_top();
  bool into = accept_kw("INTO");
  if (!into && (pg() || sqlite() || clickhouse() || generic())) fail_expected("INTO");
  if (clickhouse() && accept_kw("FUNCTION")) {
    std::size_t fb = start();
    ObjectName name = parse_object_name();
    st->table_function = parse_function_call(std::move(name), fb);
  } else {
    if (clickhouse()) accept_kw("TABLE");
    st->table = parse_object_name();
  }
  if ((pg() || sqlite()) && peek_kw("AS")) {
    std::size_t ab = start();
    next();
    TableAlias alias;
    alias.name = parse_identifier();
    alias.span = span_from(ab);
    st->alias = std::move(alias);
  }
  // An opening parenthesis may start a column list or a query. For INSERT INTO t (SELECT 1) the
  // lookahead leaves it in place for parse_query below.
  if (peek_is(TokenKind::LParen) && !paren_starts_query()) {
    next();
    // MySQL allows an empty list, as in INSERT INTO t () VALUES (); elsewhere at least one name is
    // needed.
    if (!(mysql() && peek_is(TokenKind::RParen))) {
      do {
        ObjectName col = parse_object_name();
        // Only the last part of a qualified column is kept, so t.a is stored as a.
        st->columns.push_back(col.last());
      } while (accept(TokenKind::Comma));
    }
    expect(TokenKind::RParen, ")");
  }
  if (mssql() && accept_kw("OUTPUT")) {
    st->output = parse_select_items();
    if (accept_kw("INTO")) {
      parse_object_name();
      if (peek_is(TokenKind::LParen)) parse_ident_list_in_parens();
    }
  }
  if (clickhouse() && accept_kw("SETTINGS")) st->settings = parse_settings();
  if (accept_kws({"DEFAULT", "VALUES"})) {
    st->default_values = true;
  } else if (mysql() && peek_kw("SET")) {
    next();
    st->set = parse_assignments();
  } else if (clickhouse() && peek_kw("FORMAT")) {
    next();
    st->format = parse_identifier();
    // Everything after the format name is data rather than SQL, so the method returns here without
    // trying the later clauses.
    st->format_data = take_raw_rest();
    return st;
  } else if (mysql() && peek_kw("VALUE")) {
    std::size_t b = start();
    next();
    // The VALUE rows are wrapped by hand in a Query with a Values body, so source holds a query
    // here just as it does in the parse_query branch.
    auto values = node<Values>(b);
    do {
      values->rows.push_back(parse_paren_expr_list());
    } while (accept(TokenKind::Comma));
    values->span = span_from(b);
    auto q = std::make_unique<Query>();
    q->body = std::move(values);
    q->span = span_from(b);
    st->source = std::move(q);
  } else if (starts_query() || peek_kw("VALUES") || peek_is(TokenKind::LParen)) {
    st->source = parse_query();
  } else {
    fail_expected("VALUES, SELECT or DEFAULT VALUES");
  }
  if (mysql() && peek_kw("AS") && st->source) {
    next();
    parse_identifier();
    if (peek_is(TokenKind::LParen)) parse_ident_list_in_parens();
  }
  if ((pg() || sqlite() || generic()) && peek_kws({"ON", "CONFLICT"})) {
    // The keywords were only peeked at, so the offset saved here puts ON CONFLICT inside the
    // clause's span.
    std::size_t cb = start();
    next(), next();
    auto oc = std::make_unique<OnConflict>();
    if (peek_is(TokenKind::LParen)) {
      next();
      do {
        ExprPtr col = parse_expr();
        if (col->kind == ExprKind::Identifier) oc->columns.push_back(col->as<IdentifierExpr>().parts.back());
        if (accept_kw("COLLATE")) parse_object_name();
        accept_kw("ASC") || accept_kw("DESC");
      } while (accept(TokenKind::Comma));
      expect(TokenKind::RParen, ")");
      // Two WHERE clauses can occur: the one before DO belongs to the conflict target, the one
      // after the SET list goes to where.
      if (accept_kw("WHERE")) oc->target_where = parse_expr();
    } else if (accept_kws({"ON", "CONSTRAINT"})) {
      oc->constraint = parse_identifier();
    }
    expect_kw("DO");
    if (accept_kw("NOTHING")) {
      oc->do_nothing = true;
    } else {
      expect_kws({"UPDATE", "SET"});
      oc->assignments = parse_assignments();
      if (accept_kw("WHERE")) oc->where = parse_expr();
    }
    oc->span = span_from(cb);
    st->on_conflict = std::move(oc);
  } else if (mysql() && peek_kws({"ON", "DUPLICATE", "KEY", "UPDATE"})) {
    std::size_t cb = start();
    next(), next(), next(), next();
    // This form names no conflict target, so only the assignments and the span are filled in.
    auto oc = std::make_unique<OnConflict>();
    oc->assignments = parse_assignments();
    oc->span = span_from(cb);
    st->on_conflict = std::move(oc);
  }
  if ((pg() || sqlite() || mysql() || generic()) && accept_kw("RETURNING")) st->returning = parse_returning_items();
  return st;
}

StatementPtr Parser::parse_update() {
  auto st = std::make_unique<Update>();
  expect_kw("UPDATE");
  if (sqlite() && accept_kw("OR")) st->or_action = upper(next().value);
  if (mysql()) {
    for (std::string_view m : {"LOW_PRIORITY", "IGNORE"})
      if (accept_kw(m)) st->modifiers.emplace_back(m);
  }
  st->top = parse_top();
  st->table = parse_table_with_joins();
  // MySQL lists further tables before SET and they are collected in from. The FROM clause below
  // assigns the same field, but its dialect test leaves MySQL out, so this list is not
  // overwritten.
  if (mysql()) {
    while (accept(TokenKind::Comma)) st->from.push_back(parse_table_with_joins());
  }
  expect_kw("SET");
  st->assignments = parse_assignments();
  if (mssql() && accept_kw("OUTPUT")) st->output = parse_select_items();
  if ((pg() || mssql() || sqlite() || generic()) && accept_kw("FROM")) st->from = parse_from_list();
  if (accept_kw("WHERE")) st->where = parse_expr();
  if ((pg() || sqlite() || generic()) && accept_kw("RETURNING")) st->returning = parse_returning_items();
  if (mysql() || sqlite()) {
    if (accept_kws({"ORDER", "BY"})) st->order_by = parse_order_by_list();
    if (accept_kw("LIMIT")) st->limit = parse_expr();
  }
  return st;
}

// The field that holds the target depends on the form. DELETE a FROM a JOIN b in MySQL gives
// tables {a} and puts the join in from, while DELETE FROM a USING b gives from {a} and
// using_tables {b}.
StatementPtr Parser::parse_delete() {
  auto st = std::make_unique<Delete>();
  expect_kw("DELETE");
  if (mysql()) {
    for (std::string_view m : {"LOW_PRIORITY", "QUICK", "IGNORE"})
      if (accept_kw(m)) st->modifiers.emplace_back(m);
  }
  st->top = parse_top();
  if (accept_kw("FROM")) {
    if (mysql() && peek_identifier()) {
      // DELETE FROM t1, t2 USING ... names the targets; DELETE FROM t ... is the plain form.
      std::size_t m = mark();
      parse_object_name();
      if (peek_is(TokenKind::Comma) || (peek_is(TokenKind::Dot) && peek_op("*", 1))) {
        rewind(m);
        do {
          st->tables.push_back(parse_object_name());
          if (peek_is(TokenKind::Dot)) next(), expect_op("*");
        } while (accept(TokenKind::Comma));
        expect_kw("USING");
        st->using_tables = parse_from_list();
      } else {
        rewind(m);
        st->from.push_back(parse_table_with_joins());
      }
    } else {
      st->from.push_back(parse_table_with_joins());
    }
  } else if (mysql()) {
    do {
      st->tables.push_back(parse_object_name());
      if (peek_is(TokenKind::Dot)) next(), expect_op("*");
    } while (accept(TokenKind::Comma));
    expect_kw("FROM");
    st->from = parse_from_list();
  } else if (mssql() || generic()) {
    st->from.push_back(parse_table_with_joins());
  } else {
    fail_expected("FROM");
  }
  if (mssql() && accept_kw("OUTPUT")) st->output = parse_select_items();
  if (mssql() && accept_kw("FROM")) {
    auto extra = parse_from_list();
    // The second FROM of SQL Server goes to using_tables because from already holds the target.
    for (auto& t : extra) st->using_tables.push_back(std::move(t));
  }
  // A filled tables list means a multi-table form has already read its sources, so USING is not
  // tried again.
  if ((pg() || mysql() || generic()) && st->tables.empty() && accept_kw("USING"))
    st->using_tables = parse_from_list();
  if (accept_kw("WHERE")) st->where = parse_expr();
  if ((pg() || sqlite() || generic() || mysql()) && accept_kw("RETURNING")) st->returning = parse_returning_items();
  if (mysql() || sqlite()) {
    if (accept_kws({"ORDER", "BY"})) st->order_by = parse_order_by_list();
    if (accept_kw("LIMIT")) st->limit = parse_expr();
  }
  return st;
}

// Reads the target, the source and the join condition, then a run of WHEN clauses kept in source
// order. At least one clause is required.
StatementPtr Parser::parse_merge() {
  auto st = std::make_unique<Merge>();
  expect_kw("MERGE");
  if (mssql() && peek_kw("TOP")) parse_top();
  bool into = accept_kw("INTO");
  if (!into && pg()) fail_expected("INTO");
  st->target = parse_table_factor();
  expect_kw("USING");
  st->source = parse_table_factor();
  expect_kw("ON");
  st->on = parse_expr();
  while (peek_kw("WHEN")) {
    MergeClause c;
    std::size_t begin = start();
    next();
    if (accept_kw("MATCHED")) {
      c.match = "MATCHED";
    } else {
      expect_kws({"NOT", "MATCHED"});
      c.match = "NOT MATCHED";
      // BY SOURCE and BY TARGET share their first word, so the second test relies on accept_kws
      // consuming nothing on a partial match.
      if (accept_kws({"BY", "SOURCE"})) c.match += " BY SOURCE";
      else if (accept_kws({"BY", "TARGET"})) c.match += " BY TARGET";
    }
    // THEN has no infix precedence, so the condition ends there by itself.
    if (accept_kw("AND")) c.condition = parse_expr();
    expect_kw("THEN");
    if (accept_kw("UPDATE")) {
      expect_kw("SET");
      c.action = MergeActionKind::Update;
      c.assignments = parse_assignments();
    } else if (accept_kw("DELETE")) {
      c.action = MergeActionKind::Delete;
    } else if (accept_kw("INSERT")) {
      c.action = MergeActionKind::Insert;
      if (peek_is(TokenKind::LParen)) c.columns = parse_ident_list_in_parens();
      if (accept_kws({"DEFAULT", "VALUES"})) {
      } else {
        expect_kw("VALUES");
        c.values = parse_paren_expr_list();
      }
    } else if (accept_kws({"DO", "NOTHING"})) {
      c.action = MergeActionKind::DoNothing;
    } else {
      fail_expected("UPDATE, DELETE, INSERT or DO NOTHING");
    }
    c.span = span_from(begin);
    st->clauses.push_back(std::move(c));
  }
  if (st->clauses.empty()) fail_expected("WHEN");
  if (mssql() && accept_kw("OUTPUT")) st->output = parse_select_items();
  return st;
}

}  // namespace sqlparse::detail
