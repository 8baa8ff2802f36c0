/*
 * Recursive descent over the parser's token cursor, building the syntax tree of a query in source
 * order. A query is read as an optional WITH clause, a body of SELECT, VALUES or similar operands
 * joined by set operators, and then a tail of ordering, limits and locks. Control returns to
 * parse_query for each nested query, whether it stands in a CTE, a set operand or a FROM clause.
 * Dialect tests such as pg() and mysql() decide which syntax is tried, so the same words can take
 * different paths. Each production notes start() before it consumes anything and calls span_from()
 * once it has finished, which makes a span cover all its tokens.
 */
#include "parser_impl.h"

namespace sqlparse::detail {
namespace {

// Only the start of the span is filled in here. The caller must assign the full span after the
// last token of the node has been read.
template <typename T>
std::unique_ptr<T> node(std::size_t begin) {
  auto n = std::make_unique<T>();
  n->span.begin = begin;
  return n;
}

// Membership here decides whether "t (WORD)" in SQL Server is read as a hint or as a function
// call, through is_legacy_hint_list. Adding a word therefore also changes how a call with a bare
// argument of that name is parsed.
bool is_table_hint(std::string_view word) {
  static constexpr std::string_view kHints[] = {
      "NOLOCK",   "READUNCOMMITTED", "UPDLOCK",  "REPEATABLEREAD", "SERIALIZABLE", "READCOMMITTED",
      "TABLOCK",  "TABLOCKX",        "PAGLOCK",  "ROWLOCK",        "NOWAIT",       "READPAST",
      "XLOCK",    "SNAPSHOT",        "NOEXPAND", "HOLDLOCK",       "FORCESEEK",    "FORCESCAN",
      "READCOMMITTEDLOCK", "KEEPIDENTITY", "KEEPDEFAULTS", "IGNORE_CONSTRAINTS", "IGNORE_TRIGGERS",
  };
  for (auto h : kHints)
    if (iequals(h, word)) return true;
  return false;
}

// All arguments must be unquoted, one-part identifiers that name a hint. One other argument, as in
// (NOLOCK, 5), keeps the whole list as function arguments, and an empty list is refused so that
// "f()" stays a call.
bool is_legacy_hint_list(const std::vector<ExprPtr>& args) {
  if (args.empty()) return false;
  for (const auto& a : args) {
    if (a->kind != ExprKind::Identifier) return false;
    const auto& parts = a->as<IdentifierExpr>().parts;
    if (parts.size() != 1 || parts[0].quoted() || !is_table_hint(parts[0].value)) return false;
  }
  return true;
}

}  // namespace

QueryPtr Parser::parse_query() {
  // The guard is held for the whole call because subqueries recurse back into this method through
  // parse_with, parse_set_operand and parse_table_factor.
  DepthGuard guard(*this);
  std::size_t begin = start();
  std::unique_ptr<With> with;
  if (peek_kw("WITH")) with = parse_with();
  // A data-changing body is allowed only after a WITH clause. Without one, a leading INSERT goes
  // on to parse_set_expr and is rejected there as an operand.
  bool statement_body = with != nullptr;
  return parse_query_after_with(std::move(with), begin, statement_body);
}

// The caller passes begin so that the query's span can start at a WITH clause that has already
// been consumed. A data-changing body returns early and never reaches parse_query_tail; whatever
// its own statement parser leaves unread is left to the caller.
QueryPtr Parser::parse_query_after_with(std::unique_ptr<With> with, std::size_t begin, bool statement_body) {
  auto q = std::make_unique<Query>();
  q->with = std::move(with);
  if (statement_body && (peek_kw("INSERT") || peek_kw("UPDATE") || peek_kw("DELETE") ||
                   (peek_kw("REPLACE") && mysql()))) {
    std::size_t b = start();
    // REPLACE has no kind of its own: it falls through to Insert and is read by parse_insert.
    SetExprKind kind = peek_kw("UPDATE") ? SetExprKind::Update
                       : peek_kw("DELETE") ? SetExprKind::Delete
                                           : SetExprKind::Insert;
    auto body = std::make_unique<StatementBody>(kind);
    body->statement = kind == SetExprKind::Update   ? parse_update()
                      : kind == SetExprKind::Delete ? parse_delete()
                                                    : parse_insert();
    // The statement and its body share the span that starts at the verb, while the query's span
    // starts at begin and so takes in a preceding WITH.
    body->statement->span = span_from(b);
    body->span = span_from(b);
    q->body = std::move(body);
    q->span = span_from(begin);
    return q;
  }
  // Zero lies below the lowest operator precedence, 10, so the outermost call accepts every set
  // operator.
  q->body = parse_set_expr(0);
  parse_query_tail(*q);
  q->span = span_from(begin);
  return q;
}

std::unique_ptr<With> Parser::parse_with() {
  auto with = std::make_unique<With>();
  std::size_t begin = start();
  expect_kw("WITH");
  with->recursive = accept_kw("RECURSIVE");
  do {
    std::size_t cb = start();
    // Looks ahead without consuming to tell "name (cols) AS (...)" and "name AS (...)" from
    // ClickHouse's "expression AS name". For example, "x AS (" is a CTE, while "1 AS x" fails the
    // identifier test and "x AS y" fails the bracket test.
    bool cte_form = peek_identifier() &&
                    (peek_is(TokenKind::LParen, 1) || (peek_kw("AS", 1) && (peek_is(TokenKind::LParen, 2) ||
                                                                            peek_kw("MATERIALIZED", 2) ||
                                                                            peek_kw("NOT", 2))));
    if (clickhouse() && !cte_form) {
      SelectItem item;
      item.expr = parse_expr();
      expect_kw("AS");
      item.alias = parse_identifier();
      item.span = span_from(cb);
      with->expressions.push_back(std::move(item));
      // In a do-while loop, continue jumps to the condition, so the comma after this item is still
      // consumed before the next one starts.
      continue;
    }
    Cte cte;
    cte.name = parse_identifier();
    if (peek_is(TokenKind::LParen)) cte.columns = parse_ident_list_in_parens();
    expect_kw("AS");
    // There are three outcomes: true, false, or the field's default when neither spelling is
    // present.
    if (accept_kw("MATERIALIZED")) cte.materialized = true;
    else if (accept_kws({"NOT", "MATERIALIZED"})) cte.materialized = false;
    expect(TokenKind::LParen, "(");
    std::size_t qb = start();
    if (peek_kw("INSERT") || peek_kw("UPDATE") || peek_kw("DELETE")) {
      if (!pg() && !generic()) fail_expected("a query");
      // The null WITH and the true flag send the body straight to the data-changing branch, which
      // the check above restricts to PostgreSQL and the generic dialect.
      cte.query = parse_query_after_with(nullptr, qb, true);
    } else {
      cte.query = parse_query();
    }
    expect(TokenKind::RParen, ")");
    if (pg() && (peek_kw("SEARCH") || peek_kw("CYCLE"))) {
      while (!peek_is(TokenKind::Comma) && !starts_query() && !peek_is(TokenKind::End) &&
             !peek_is(TokenKind::Semicolon) && !peek_kw("INSERT") && !peek_kw("UPDATE") && !peek_kw("DELETE"))
        next();
    }
    cte.span = span_from(cb);
    with->ctes.push_back(std::move(cte));
  } while (accept(TokenKind::Comma));
  with->span = span_from(begin);
  return with;
}

// Precedence climbing: an operator is taken only if it binds tighter than the given precedence,
// and its right side is parsed with its own precedence. In "A UNION B INTERSECT C", the call for
// the right side runs with 10, sees 20 and takes the INTERSECT, giving A UNION (B INTERSECT C). In
// "A UNION B EXCEPT C", that call sees 10, stops, and the outer loop builds (A UNION B) EXCEPT C.
SetExprPtr Parser::parse_set_expr(int precedence) {
  DepthGuard guard(*this);
  std::size_t begin = start();
  SetExprPtr left = parse_set_operand();
  // A long run of equal operators is consumed by the loop rather than by recursion, so the depth
  // guard does not count it, yet the left side of the tree grows one level per operator. The chain
  // guard counts those turns.
  ChainGuard chain(*this);
  while (true) {
    SetOperator op;
    int p;
    if (peek_kw("UNION")) op = SetOperator::Union, p = 10;
    else if (peek_kw("EXCEPT")) op = SetOperator::Except, p = 10;
    else if (peek_kw("MINUS") && generic()) op = SetOperator::Minus, p = 10;
    else if (peek_kw("INTERSECT")) op = SetOperator::Intersect, p = 20;
    else break;
    if (p <= precedence) break;
    chain.add();
    next();
    // Each new node starts at the first operand of the chain, because the tree built so far
    // becomes its left child.
    auto n = node<SetOperation>(begin);
    n->op = op;
    if (accept_kw("ALL")) n->quantifier = "ALL";
    else if (accept_kw("DISTINCT")) n->quantifier = "DISTINCT";
    n->left = std::move(left);
    n->right = parse_set_expr(p);
    n->span = span_from(begin);
    left = std::move(n);
  }
  return left;
}

SetExprPtr Parser::parse_set_operand() {
  std::size_t begin = start();
  if (peek_kw("SELECT")) return parse_select();
  if (peek_kw("VALUES")) return parse_values();
  if (peek_kw("TABLE") && (pg() || mysql())) {
    next();
    auto n = node<TableBody>(begin);
    n->name = parse_object_name();
    n->span = span_from(begin);
    return n;
  }
  if (peek_is(TokenKind::LParen)) {
    next();
    auto n = node<QueryBody>(begin);
    // Going through parse_query lets a bracketed operand carry its own WITH, ORDER BY and LIMIT,
    // separate from those of the enclosing query.
    n->query = parse_query();
    expect(TokenKind::RParen, ")");
    n->span = span_from(begin);
    return n;
  }
  // Nothing is returned after this call, so the method depends on fail_expected not coming back.
  fail_expected("SELECT, VALUES or a parenthesised query");
}

SetExprPtr Parser::parse_values() {
  std::size_t begin = start();
  expect_kw("VALUES");
  auto n = node<Values>(begin);
  do {
    // The flag belongs to the whole list: a single row written with ROW sets it.
    if (mysql() && accept_kw("ROW")) n->row_keyword = true;
    if (peek_is(TokenKind::LParen)) {
      n->rows.push_back(parse_paren_expr_list());
    } else if (clickhouse()) {
      // ClickHouse allows a row without brackets. It is stored as a row of one value, so "VALUES
      // 1, 2" gives two rows of one column each.
      std::vector<ExprPtr> row;
      row.push_back(parse_expr());
      n->rows.push_back(std::move(row));
    } else {
      fail_expected("(");
    }
  } while (accept(TokenKind::Comma));
  n->span = span_from(begin);
  return n;
}

// Returns nullopt without consuming anything when there is no TOP, which lets parse_select try it
// at two places.
std::optional<Top> Parser::parse_top() {
  if (!(mssql() && peek_kw("TOP"))) return std::nullopt;
  Top top;
  std::size_t begin = start();
  next();
  if (peek_is(TokenKind::LParen)) {
    top.quantity = parse_paren_expr();
  } else if (peek_is(TokenKind::Number) || peek_is(TokenKind::Parameter)) {
    // An unbracketed quantity is read as a single operand. A full expression parse would take the
    // star in "TOP 5 * FROM t" for a multiplication.
    top.quantity = parse_prefix();
  } else {
    fail_expected("a TOP quantity");
  }
  top.percent = accept_kw("PERCENT");
  top.with_ties = accept_kws({"WITH", "TIES"});
  top.span = span_from(begin);
  return top;
}

SetExprPtr Parser::parse_select() {
  std::size_t begin = start();
  expect_kw("SELECT");
  auto s = node<Select>(begin);
  s->top = parse_top();
  if (accept_kw("DISTINCT")) {
    s->distinct = true;
    if (pg() && accept_kw("ON")) s->distinct_on = parse_paren_expr_list();
    if (mysql() && accept_kw("DISTINCTROW")) {
    }
  } else if (accept_kw("ALL")) {
  } else if (mysql() && accept_kw("DISTINCTROW")) {
    s->distinct = true;
  }
  // TOP may stand before or after DISTINCT. The second attempt is skipped if the first one found
  // it, so a repeated TOP is not silently accepted.
  if (!s->top) s->top = parse_top();
  if (mysql()) {
    static constexpr std::string_view kMods[] = {"HIGH_PRIORITY", "STRAIGHT_JOIN",      "SQL_SMALL_RESULT",
                                                 "SQL_BIG_RESULT", "SQL_BUFFER_RESULT", "SQL_NO_CACHE",
                                                 "SQL_CACHE",      "SQL_CALC_FOUND_ROWS"};
    // Passes over the list repeat until one matches nothing, so modifiers may come in any order
    // and more than once. Each is stored as it is consumed, which keeps source order.
    for (bool again = true; again;) {
      again = false;
      for (auto m : kMods)
        if (accept_kw(m)) {
          s->modifiers.emplace_back(m);
          again = true;
        }
    }
  }
  // PostgreSQL allows a SELECT with no output columns, as in "SELECT FROM t". The list is left out
  // only if the next token is one of those that can follow it; otherwise parse_select_items would
  // fail on that token.
  bool empty_list = pg() && !s->distinct && (peek_kw("FROM") || at_statement_end() || peek_is(TokenKind::RParen) ||
                             peek_kw("WHERE") || peek_kw("UNION") || peek_kw("INTO"));
  if (!empty_list) s->projection = parse_select_items();
  if (peek_kw("INTO") && !clickhouse()) s->into = parse_into();
  // The remaining clauses are each tried once, in this fixed order. A clause written out of order
  // stays unread and is left for the caller to deal with.
  if (accept_kw("FROM")) s->from = parse_from_list();
  if ((clickhouse() || generic()) && accept_kw("PREWHERE")) s->prewhere = parse_expr();
  if (accept_kw("WHERE")) s->where = parse_expr();
  if (accept_kws({"GROUP", "BY"})) {
    // ALL followed by a bracket is not the GROUP BY ALL shorthand and is parsed as an ordinary
    // grouping item.
    if ((clickhouse() || generic()) && peek_kw("ALL") && !peek_is(TokenKind::LParen, 1)) {
      next();
      s->group_by_all = true;
    } else {
      if (pg()) accept_kw("ALL") || accept_kw("DISTINCT");
      do {
        if (peek_kws({"GROUPING", "SETS"})) {
          std::size_t gb = start();
          next(), next();
          // GROUPING SETS has no node type of its own here: it becomes a function call of that
          // name whose arguments are the sets. An empty set adds no argument, so "GROUPING SETS
          // ((a), ())" ends with one entry.
          auto f = node<FunctionExpr>(gb);
          f->name.parts.push_back(Ident{"GROUPING SETS", QuoteStyle::None, span_from(gb)});
          expect(TokenKind::LParen, "(");
          do {
            if (peek_is(TokenKind::LParen) && peek_is(TokenKind::RParen, 1)) {
              next(), next();
            } else {
              f->args.push_back(parse_expr());
            }
          } while (accept(TokenKind::Comma));
          expect(TokenKind::RParen, ")");
          f->span = span_from(gb);
          s->group_by.push_back(std::move(f));
        } else if (peek_is(TokenKind::LParen) && peek_is(TokenKind::RParen, 1)) {
          std::size_t gb = start();
          next(), next();
          // An empty grouping written directly in the GROUP BY list is kept, as a tuple without
          // elements.
          auto t = node<TupleExpr>(gb);
          t->span = span_from(gb);
          s->group_by.push_back(std::move(t));
        } else {
          s->group_by.push_back(parse_expr());
        }
      } while (accept(TokenKind::Comma));
    }
    // The word after WITH is checked before anything is consumed, so a WITH that belongs to
    // something else stays unread. Looping allows several modifiers, such as WITH ROLLUP WITH
    // TOTALS, each stored in upper case as its own entry.
    while (peek_kw("WITH") && (peek_kw("ROLLUP", 1) || peek_kw("CUBE", 1) || peek_kw("TOTALS", 1))) {
      next();
      s->group_by_modifiers.push_back("WITH " + upper(next().value));
    }
  }
  if (accept_kw("HAVING")) s->having = parse_expr();
  if (accept_kw("WINDOW")) {
    do {
      NamedWindow w;
      w.name = parse_identifier();
      expect_kw("AS");
      w.spec = std::move(*parse_window_spec());
      s->windows.push_back(std::move(w));
    } while (accept(TokenKind::Comma));
  }
  if (generic() && accept_kw("QUALIFY")) s->qualify = parse_expr();
  s->span = span_from(begin);
  return s;
}

std::vector<SelectItem> Parser::parse_select_items() {
  std::vector<SelectItem> items;
  do {
    items.push_back(parse_select_item());
  } while (accept(TokenKind::Comma));
  return items;
}

SelectItem Parser::parse_select_item() {
  SelectItem item;
  std::size_t begin = start();
  // A bare star is handled here, ahead of parse_expr. A wildcard that comes back from parse_expr
  // is recognised by its kind, and in neither case is an alias read.
  if (peek_op("*")) {
    next();
    auto w = node<WildcardExpr>(begin);
    w->span = span_from(begin);
    item.expr = std::move(w);
    if (clickhouse() && (peek_kw("EXCEPT") || peek_kw("REPLACE") || peek_kw("APPLY")))
      fail("Column transformers are not supported");
  } else {
    item.expr = parse_expr();
    if (item.expr->kind != ExprKind::Wildcard) item.alias = parse_optional_alias(false);
  }
  item.span = span_from(begin);
  return item;
}

// Picks one of three targets: a file, a list of variables or a new table. Both file and variable
// forms return early, so reaching the end means a table.
std::optional<SelectInto> Parser::parse_into() {
  SelectInto into;
  std::size_t begin = start();
  expect_kw("INTO");
  if (mysql() || generic()) {
    // For DUMPFILE, next() is called inside the condition to consume the word. Either way the
    // keyword is then the token just before the cursor, which is where the next line looks to
    // choose the kind.
    if (accept_kw("OUTFILE") || (peek_kw("DUMPFILE") && next().kind == TokenKind::Word)) {
      into.kind = is_kw(tokens_[pos_ - 1], "OUTFILE") ? IntoKind::Outfile : IntoKind::Dumpfile;
      if (!peek_is(TokenKind::String)) fail_expected("a file name");
      into.file = parse_literal_token();
      while (true) {
        // The format options are checked and skipped, not stored. They remain reachable only
        // through the span.
        if (accept_kws({"CHARACTER", "SET"})) {
          next();
        } else if (accept_kw("FIELDS") || accept_kw("COLUMNS") || accept_kw("LINES")) {
          while (accept_kw("TERMINATED") || accept_kw("ENCLOSED") || accept_kw("ESCAPED") ||
                 accept_kw("STARTING") || accept_kw("OPTIONALLY")) {
            // OPTIONALLY is a prefix of ENCLOSED BY and has no BY or string of its own, so the
            // loop goes on to the word that does.
            if (is_kw(tokens_[pos_ - 1], "OPTIONALLY")) continue;
            expect_kw("BY");
            if (!peek_is(TokenKind::String)) fail_expected("a string");
            next();
          }
        } else {
          break;
        }
      }
      into.span = span_from(begin);
      return into;
    }
    // In MySQL whatever is not a file is a variable list, made of parameters or plain names. The
    // generic dialect takes this path only when a parameter comes next, and otherwise reads a
    // table name below.
    if (peek_is(TokenKind::Parameter) || mysql()) {
      into.kind = IntoKind::Variables;
      do {
        if (peek_is(TokenKind::Parameter)) {
          into.variables.push_back(parse_prefix());
        } else {
          auto id = node<IdentifierExpr>(start());
          id->parts.push_back(parse_identifier());
          id->span = span_from(id->span.begin);
          into.variables.push_back(std::move(id));
        }
      } while (accept(TokenKind::Comma));
      into.span = span_from(begin);
      return into;
    }
  }
  if (pg()) {
    if (accept_kw("TEMPORARY") || accept_kw("TEMP")) into.temporary = true;
    else if (accept_kw("UNLOGGED")) into.unlogged = true;
    accept_kw("TABLE");
  }
  into.kind = IntoKind::Table;
  into.table = parse_object_name();
  into.span = span_from(begin);
  return into;
}

std::vector<TableWithJoins> Parser::parse_from_list() {
  std::vector<TableWithJoins> out;
  do {
    out.push_back(parse_table_with_joins());
  } while (accept(TokenKind::Comma));
  return out;
}

// A caller that has already read the first table passes it as first; parse_table_factor does so
// when a bracketed query turns out to open a join. The joins are kept as a flat list in source
// order.
TableWithJoins Parser::parse_table_with_joins(TableFactorPtr first) {
  TableWithJoins twj;
  // The start must be read from first before the next line moves it away.
  std::size_t begin = first ? first->span.begin : start();
  twj.relation = first ? std::move(first) : parse_table_factor();
  ChainGuard chain(*this);
  while (true) {
    chain.add();
    if (!parse_join(twj)) break;
  }
  twj.span = span_from(begin);
  return twj;
}

// Appends one join to the list and returns true, or returns false with the cursor where it was if
// no join follows. Words that can only lead to a join but are not followed by JOIN raise an error
// instead.
bool Parser::parse_join(TableWithJoins& twj) {
  // This position serves both to rewind and, further down, to detect whether any join word has
  // been consumed.
  std::size_t m = mark();
  std::size_t begin = start();
  Join j;
  if (clickhouse() && accept_kw("GLOBAL")) j.global = true;
  j.natural = !clickhouse() && accept_kw("NATURAL");
  bool needs_condition = true;
  bool found = false;
  // ARRAY JOIN takes a list of expressions with optional aliases instead of a table, and no
  // condition, so it is finished here without passing through the common path below.
  if (clickhouse() && (peek_kws({"ARRAY", "JOIN"}) || peek_kws({"LEFT", "ARRAY", "JOIN"}))) {
    j.kind = accept_kw("LEFT") ? JoinKind::LeftArrayJoin : JoinKind::ArrayJoin;
    next(), next();
    do {
      j.array_items.push_back(parse_select_item());
    } while (accept(TokenKind::Comma));
    j.span = span_from(begin);
    twj.joins.push_back(std::move(j));
    return true;
  }
  if (accept_kws({"CROSS", "JOIN"})) {
    j.kind = JoinKind::Cross, needs_condition = false, found = true;
  } else if (mssql() && accept_kws({"CROSS", "APPLY"})) {
    j.kind = JoinKind::CrossApply, needs_condition = false, found = true;
  } else if (mssql() && accept_kws({"OUTER", "APPLY"})) {
    j.kind = JoinKind::OuterApply, needs_condition = false, found = true;
  } else if (mysql() && accept_kw("STRAIGHT_JOIN")) {
    j.kind = JoinKind::Straight, found = true;
  } else {
    // ClickHouse accepts the strictness word before or after the side, as in "ANY LEFT JOIN" and
    // "LEFT ANY JOIN", hence the two calls. ALL is consumed but leaves the kind as it was.
    auto strictness = [&] {
      if (!clickhouse()) return;
      for (auto [w, k] : {std::pair{"ANY", JoinKind::Any}, {"ALL", JoinKind::Inner}, {"ASOF", JoinKind::Asof},
                          {"SEMI", JoinKind::Semi}, {"ANTI", JoinKind::Anti}})
        if (accept_kw(w)) {
          if (k != JoinKind::Inner) j.kind = k;
          return;
        }
    };
    strictness();
    JoinKind side = JoinKind::Inner;
    bool has_side = false;
    if (accept_kw("INNER")) has_side = true;
    else if (accept_kw("LEFT")) side = JoinKind::Left, has_side = true;
    else if (accept_kw("RIGHT")) side = JoinKind::Right, has_side = true;
    else if (accept_kw("FULL")) side = JoinKind::Full, has_side = true;
    if (side != JoinKind::Inner) accept_kw("OUTER");
    strictness();
    if (mssql()) accept_kw("LOOP") || accept_kw("HASH") || accept_kw("MERGE") || accept_kw("REMOTE");
    if (clickhouse() && accept_kws({"PASTE", "JOIN"})) {
      j.kind = JoinKind::Paste;
      found = true;
    } else if (accept_kw("JOIN")) {
      found = true;
      if (j.kind == JoinKind::Inner || has_side) {
        // A kind set by a strictness word takes priority over the side: "LEFT JOIN" and "ALL LEFT
        // JOIN" end as Left, while "ANY LEFT JOIN" stays Any.
        if (j.kind == JoinKind::Inner) j.kind = side;
      }
    } else if (has_side || j.natural || mark() != m) {
      // A side, NATURAL or any other consumed word commits to a join, so a missing JOIN is an
      // error here. If nothing was consumed, the list of joins has simply ended.
      fail_expected("JOIN");
    }
  }
  if (!found) {
    rewind(m);
    return false;
  }
  if (j.natural) needs_condition = false;
  j.relation = parse_table_factor();
  // MySQL, SQLite and ClickHouse may leave the condition out, except for a FULL join. The other
  // dialects require ON or USING unless the join is NATURAL or of a kind that takes no condition.
  if (needs_condition) {
    if (accept_kw("ON")) {
      j.on = parse_expr();
    } else if (accept_kw("USING")) {
      j.using_columns = parse_ident_list_in_parens();
    } else if (!(mysql() || sqlite() || clickhouse()) || j.kind == JoinKind::Full) {
      fail_expected("ON or USING");
    }
  }
  j.span = span_from(begin);
  twj.joins.push_back(std::move(j));
  return true;
}

// A bracket opens either a derived table or a nested join, and the two can only be told apart
// after the query inside has been read. Without a bracket the factor is a function table or a
// named table with optional arguments.
TableFactorPtr Parser::parse_table_factor() {
  DepthGuard guard(*this);
  std::size_t begin = start();
  bool lateral = (pg() || mysql() || generic()) && accept_kw("LATERAL");
  if (peek_is(TokenKind::LParen)) {
    next();
    if (lateral || query_ahead(0)) {
      QueryPtr q = parse_query();
      // If the closing bracket follows, the query filled the brackets and is a derived table. In
      // "((SELECT 1) AS a JOIN b ON ...)" parse_query consumes "(SELECT 1)" and stops at AS, so
      // the query becomes the first table of a nested join.
      if (lateral || accept(TokenKind::RParen)) {
        if (lateral) expect(TokenKind::RParen, ")");
        auto d = node<DerivedTable>(begin);
        d->lateral = lateral;
        d->query = std::move(q);
        d->alias = parse_optional_table_alias();
        d->span = span_from(begin);
        return d;
      }
      // "((SELECT ...) AS a JOIN b ON ...)": the query was the first table of a join.
      auto first = node<DerivedTable>(q->body->span.begin);
      first->query = unwrap_parenthesised(std::move(q));
      first->alias = parse_optional_table_alias();
      first->span = span_from(first->span.begin);
      auto n = node<NestedJoin>(begin);
      // The table already read is handed over, so parsing resumes at the joins rather than
      // starting again from the bracket.
      n->inner = std::make_unique<TableWithJoins>(parse_table_with_joins(std::move(first)));
      expect(TokenKind::RParen, ")");
      if (!mysql()) n->alias = parse_optional_table_alias();
      n->span = span_from(begin);
      return n;
    }
    auto n = node<NestedJoin>(begin);
    n->inner = std::make_unique<TableWithJoins>(parse_table_with_joins());
    expect(TokenKind::RParen, ")");
    if (!mysql()) n->alias = parse_optional_table_alias();
    n->span = span_from(begin);
    return n;
  }
  if (lateral || (pg() && peek_kws({"ROWS", "FROM"}))) {
    auto f = node<FunctionTable>(begin);
    f->lateral = lateral;
    if (accept_kws({"ROWS", "FROM"})) {
      expect(TokenKind::LParen, "(");
      do {
        // Each call inside ROWS FROM gets its own start, separate from the start of the whole
        // table factor.
        std::size_t fb = start();
        f->calls.push_back(parse_function_call(parse_object_name(), fb));
      } while (accept(TokenKind::Comma));
      expect(TokenKind::RParen, ")");
    } else {
      std::size_t fb = start();
      ObjectName name = parse_object_name();
      if (!peek_is(TokenKind::LParen)) fail_expected("( after a LATERAL function name");
      f->calls.push_back(parse_function_call(std::move(name), fb));
    }
    f->with_ordinality = accept_kws({"WITH", "ORDINALITY"});
    f->alias = parse_optional_table_alias();
    f->span = span_from(begin);
    return f;
  }
  auto ref = node<TableRef>(begin);
  if (pg() && accept_kw("ONLY")) ref->only = true;
  if (clickhouse() && peek_kw("FUNCTION")) fail("Unexpected FUNCTION");
  if (mysql() && peek_kw("DUAL") && !peek_is(TokenKind::Dot, 1)) {
    // MySQL's one-row table: reserved as a name, yet a table after FROM.
    ref->name.parts.push_back(ident_from(next()));
    ref->name.span = ref->name.parts.back().span;
  } else {
    ref->name = parse_object_name();
  }
  if (peek_is(TokenKind::LParen) && !(mssql() && !peek_identifier(1) && false)) {
    // Recorded separately because "f()" and "f" both have an empty argument list.
    ref->has_args = true;
    expect(TokenKind::LParen, "(");
    if (!peek_is(TokenKind::RParen)) {
      do {
        std::size_t ab = start();
        ExprPtr arg = parse_expr();
        // A named argument is stored as a binary expression with the name on the left and the
        // value on the right. This works only as long as parse_expr stops in front of the arrow.
        if (peek_op("=>")) {
          auto b = node<BinaryExpr>(ab);
          b->op = next().value;
          b->left = std::move(arg);
          b->right = parse_expr();
          b->span = span_from(ab);
          arg = std::move(b);
        }
        ref->args.push_back(std::move(arg));
      } while (accept(TokenKind::Comma));
    }
    expect(TokenKind::RParen, ")");
    if (pg() && accept_kws({"WITH", "ORDINALITY"})) {
    }
    if (mssql() && is_legacy_hint_list(ref->args)) {
      // "t (NOLOCK)": the old spelling of WITH (NOLOCK), not a function.
      ref->hints = std::move(ref->args);
      // A moved-from vector has no guaranteed content, so it is cleared explicitly. With has_args
      // reset as well, the reference looks like a plain table with hints.
      ref->args.clear();
      ref->has_args = false;
    }
  }
  parse_table_ref_suffix(*ref);
  ref->span = span_from(begin);
  return ref;
}

void Parser::parse_table_ref_suffix(TableRef& ref) {
  if (mysql() && accept_kw("PARTITION")) parse_ident_list_in_parens();
  if (mssql() && peek_kws({"FOR", "SYSTEM_TIME"})) fail("Temporal table queries are not supported");
  // Run once before and once after the alias, because the modifiers are accepted in both places:
  // "t FINAL AS x" and "t AS x FINAL".
  auto clickhouse_modifiers = [&] {
    if (!clickhouse()) return;
    if (accept_kw("FINAL")) ref.final = true;
    if (accept_kw("SAMPLE")) {
      ref.sample = parse_subexpr(30);
      if (accept_kw("OFFSET")) ref.sample_offset = parse_subexpr(30);
    }
  };
  clickhouse_modifiers();
  // In SQLite, INDEXED BY and NOT INDEXED must not be mistaken for an alias. They are left for the
  // end of this method.
  if (!(sqlite() && (peek_kw("INDEXED") || peek_kws({"NOT", "INDEXED"})))) ref.alias = parse_optional_table_alias();
  clickhouse_modifiers();
  if (mssql() && peek_kw("WITH") && peek_is(TokenKind::LParen, 1)) {
    next(), next();
    do {
      // Hints may be separated by commas or just by spaces, so the loop also continues when
      // another identifier follows directly.
      ref.hints.push_back(parse_expr());
    } while (accept(TokenKind::Comma) || (peek_identifier() && !peek_is(TokenKind::RParen)));
    expect(TokenKind::RParen, ")");
  }
  if (mysql()) {
    while (peek_kw("USE") || peek_kw("FORCE") || peek_kw("IGNORE")) {
      std::size_t hb = start();
      next();
      if (!accept_kw("INDEX")) expect_kw("KEY");
      if (accept_kw("FOR")) {
        if (accept_kw("JOIN")) {
        } else if (accept_kw("ORDER") || accept_kw("GROUP")) {
          expect_kw("BY");
        } else {
          fail_expected("JOIN, ORDER BY or GROUP BY");
        }
      }
      expect(TokenKind::LParen, "(");
      if (!peek_is(TokenKind::RParen)) {
        do {
          // PRIMARY is matched as a keyword so that the primary key can be listed next to ordinary
          // index names. The names are not kept; only the span of the whole hint is stored.
          if (!accept_kw("PRIMARY")) parse_identifier();
        } while (accept(TokenKind::Comma));
      }
      expect(TokenKind::RParen, ")");
      ref.index_hints.push_back(span_from(hb));
    }
  }
  // The first entry holds the sample size in SQL Server and the sampling method as a function call
  // elsewhere. A REPEATABLE seed, if present, follows as the second entry.
  if ((pg() || mssql() || generic()) && accept_kw("TABLESAMPLE")) {
    std::size_t fb = start();
    if (mssql()) {
      accept_kw("SYSTEM");
      ref.tablesample.push_back(parse_paren_expr());
      accept_kw("PERCENT") || accept_kw("ROWS");
    } else {
      ref.tablesample.push_back(parse_function_call(parse_object_name(), fb));
    }
    if (accept_kw("REPEATABLE")) ref.tablesample.push_back(parse_paren_expr());
  }
  if (sqlite()) {
    if (accept_kws({"INDEXED", "BY"})) parse_identifier();
    else accept_kws({"NOT", "INDEXED"});
  }
}

std::vector<OrderByItem> Parser::parse_order_by_list() {
  std::vector<OrderByItem> out;
  do {
    out.push_back(parse_order_by_item());
  } while (accept(TokenKind::Comma));
  return out;
}

// Direction and null placement are set only when written, so a consumer can tell an explicit ASC
// from an omitted one.
OrderByItem Parser::parse_order_by_item() {
  OrderByItem item;
  std::size_t begin = start();
  item.expr = parse_expr();
  if (accept_kw("ASC")) item.ascending = true;
  else if (accept_kw("DESC")) item.ascending = false;
  if (accept_kws({"NULLS", "FIRST"})) item.nulls_first = true;
  else if (accept_kws({"NULLS", "LAST"})) item.nulls_first = false;
  item.span = span_from(begin);
  return item;
}

std::vector<Setting> Parser::parse_settings() {
  std::vector<Setting> out;
  do {
    Setting s;
    std::size_t begin = start();
    // The name and the equals sign are consumed separately, since an expression parser given "a =
    // 1" would take all of it as a comparison.
    s.name = parse_identifier();
    expect_op("=");
    s.value = parse_expr();
    s.span = span_from(begin);
    out.push_back(std::move(s));
  } while (accept(TokenKind::Comma));
  return out;
}

// Reads what follows the body and applies to the query as a whole. ORDER BY comes first, then the
// row limits, then INTO, locks and options, so each group must appear in that order.
void Parser::parse_query_tail(Query& q) {
  if (accept_kws({"ORDER", "BY"})) q.order_by = parse_order_by_list();
  // The loop accepts LIMIT, OFFSET and FETCH in any order and ends after a pass that consumes none
  // of them. The test on each field lets a clause in only while it is unset, so a repeated clause
  // stays unread.
  bool any = true;
  while (any) {
    any = false;
    if (!q.limit && peek_kw("LIMIT") && !mssql()) {
      next();
      any = true;
      // LIMIT ALL is kept as a keyword literal, which distinguishes it from a query without any
      // LIMIT.
      if (pg() && accept_kw("ALL")) {
        auto all = node<LiteralExpr>(tokens_[pos_ - 1].span.begin);
        all->literal = LiteralKind::Keyword;
        all->value = "ALL";
        all->span = tokens_[pos_ - 1].span;
        q.limit = std::move(all);
      } else {
        q.limit = parse_expr();
      }
      // With a comma the offset comes first: for "LIMIT 5, 10" the 5 read as the limit moves to
      // limit_offset and 10 becomes the limit.
      if (!pg() && accept(TokenKind::Comma)) {
        q.limit_offset = std::move(q.limit);
        q.limit = parse_expr();
      }
      if ((clickhouse() || generic()) && accept_kw("BY")) {
        q.limit_by = parse_expr_list();
        if (peek_kw("LIMIT")) {
          // LIMIT n BY x LIMIT m: the BY limit moves aside for the outer one.
          ExprPtr by_limit = std::move(q.limit);
          next();
          q.limit = parse_expr();
          if (accept(TokenKind::Comma)) {
            q.limit_offset = std::move(q.limit);
            q.limit = parse_expr();
          }
          // The per-group count goes to the front of limit_by: "LIMIT 2 BY x LIMIT 10" ends with
          // limit 10 and limit_by (2, x). Without a second LIMIT, the count stays in limit and
          // limit_by holds only the expressions.
          q.limit_by.insert(q.limit_by.begin(), std::move(by_limit));
        }
      }
    }
    if (!q.offset && !q.limit_offset && peek_kw("OFFSET")) {
      next();
      any = true;
      q.offset = parse_expr();
      if (!accept_kw("ROWS")) accept_kw("ROW");
    }
    if (!q.fetch && peek_kw("FETCH") && !mysql() && !sqlite()) {
      std::size_t begin = start();
      next();
      any = true;
      if (!accept_kw("FIRST")) expect_kw("NEXT");
      Fetch f;
      // The quantity may be omitted, as in "FETCH FIRST ROW ONLY", and then stays unset.
      if (!peek_kw("ROW") && !peek_kw("ROWS")) {
        f.quantity = parse_subexpr(30);
        f.percent = accept_kw("PERCENT");
      }
      if (!accept_kw("ROWS")) expect_kw("ROW");
      if (accept_kws({"WITH", "TIES"})) f.with_ties = true;
      else expect_kw("ONLY");
      f.span = span_from(begin);
      q.fetch = std::move(f);
    }
  }
  if (mysql() && peek_kw("INTO")) {
    // The kind is tested first because the cast is valid only for a Select body. A SELECT that
    // already has an INTO from its earlier position is refused too.
    if (q.body->kind != SetExprKind::Select || static_cast<Select&>(*q.body).into) fail("Misplaced INTO");
    static_cast<Select&>(*q.body).into = parse_into();
  }
  while (peek_kw("FOR") && !sqlite() && !clickhouse()) {
    std::size_t begin = start();
    if (mssql()) {
      next();
      if (!(peek_kw("XML") || peek_kw("JSON") || peek_kw("BROWSE"))) fail_expected("XML, JSON or BROWSE");
      next();
      // The clause is kept only as a span, so its tokens are skipped up to the end of the
      // statement, an enclosing bracket or OPTION. Bracketed arguments are skipped as a unit,
      // otherwise their closing bracket would end the loop too early.
      while (!at_statement_end() && !peek_is(TokenKind::RParen) && !peek_kw("OPTION")) {
        if (peek_is(TokenKind::LParen)) skip_balanced();
        else next();
      }
      q.for_clauses.push_back(span_from(begin));
      continue;
    }
    next();
    // Lock clauses can repeat, so "FOR UPDATE OF a FOR SHARE OF b" yields two entries, each with
    // its own tables and wait mode.
    LockClause lock;
    if (accept_kw("UPDATE")) lock.strength = LockStrength::Update;
    else if (accept_kw("SHARE")) lock.strength = LockStrength::Share;
    else if (accept_kws({"NO", "KEY", "UPDATE"})) lock.strength = LockStrength::NoKeyUpdate;
    else if (accept_kws({"KEY", "SHARE"})) lock.strength = LockStrength::KeyShare;
    else fail_expected("UPDATE or SHARE");
    if (accept_kw("OF")) {
      do {
        lock.of.push_back(parse_object_name());
      } while (accept(TokenKind::Comma));
    }
    if (accept_kw("NOWAIT")) lock.wait = "NOWAIT";
    else if (accept_kws({"SKIP", "LOCKED"})) lock.wait = "SKIP LOCKED";
    lock.span = span_from(begin);
    q.locks.push_back(std::move(lock));
  }
  if (mysql() && peek_kws({"LOCK", "IN", "SHARE", "MODE"})) {
    std::size_t begin = start();
    next(), next(), next(), next();
    LockClause lock;
    lock.strength = LockStrength::ShareMode;
    lock.span = span_from(begin);
    q.locks.push_back(std::move(lock));
  }
  if (mssql() && peek_kw("OPTION") && peek_is(TokenKind::LParen, 1)) {
    std::size_t begin = start();
    next(), next();
    // TABLE HINT(t, ...) inside may take locks, so the words are kept.
    for (std::size_t depth = 1; depth > 0;) {
      const Token& t = next();
      // Without this check, an unclosed bracket would leave the depth above zero and the loop
      // would have no other way to stop.
      if (t.kind == TokenKind::End) fail_expected("a closing bracket");
      if (t.kind == TokenKind::LParen) ++depth;
      else if (t.kind == TokenKind::RParen) --depth;
      else if (t.kind == TokenKind::Word) q.option_words.push_back(t.value);
    }
    q.options.push_back(span_from(begin));
  }
  if (clickhouse() || generic()) {
    // SETTINGS is tried before FORMAT, so the two are accepted together only in that order.
    if (accept_kw("SETTINGS")) q.settings = parse_settings();
    if (accept_kw("FORMAT")) q.format = parse_identifier();
  }
}

// RETURNING follows the same grammar as a select list, stars and aliases included.
std::vector<SelectItem> Parser::parse_returning_items() { return parse_select_items(); }

}  // namespace sqlparse::detail
