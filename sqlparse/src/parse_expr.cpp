
/*
 * Parses expressions by precedence climbing: a prefix parser reads one operand, then a loop folds
 * infix and postfix operators onto it while they bind tighter than the caller's limit.
 * next_precedence decides whether the coming token continues the expression and how tightly, and
 * parse_infix then consumes exactly that operator, so the two have to agree on each operator.
 * Words branch off into literals, special function syntax, calls and names, and parentheses into
 * subqueries, tuples and lambdas. Shared state is the token position, which mark and rewind can
 * restore, and the depth counters that bound nesting.
 */
#include "parser_impl.h"
#include "word_set.h"

namespace sqlparse::detail {
namespace {

// Larger numbers bind tighter, and the gaps order the levels: OR 5, AND 10, NOT 15, IS 17,
// comparison 20. So a = b IS NULL reads as (a = b) IS NULL, since IS at 17 can't enter the right
// operand of =, which is parsed with limit 20.
constexpr int kOr = 5, kXor = 6, kAnd = 10, kNot = 15, kIs = 17, kCompare = 20, kBitOr = 21,
              kBitAnd = 22, kShift = 24, kOther = 25, kAdd = 30, kMul = 40, kAtTimeZone = 41,
              kCollate = 42, kPow = 45, kUnary = 50, kPostfix = 60;

bool is_comparison(std::string_view op) {
  return op == "=" || op == "<" || op == ">" || op == "<=" || op == ">=" || op == "<>" || op == "!=" ||
         op == "==" || op == "<=>";
}

// Used only to set the custom flag on PostgreSQL binary operators; a symbol missing here still
// parses, but is marked as custom. The set is built once, on first use.
const WordSet& pg_builtin_operators() {
  static const WordSet ops = {
      "=",   "<",   ">",   "<=",  ">=",  "<>",  "!=",  "+",   "-",   "*",   "/",   "%",  "^",
      "||",  "|/",  "||/", "@",   "&",   "|",   "#",   "~",   "<<",  ">>",  "->",  "->>", "#>",
      "#>>", "@>",  "<@",  "?",   "?|",  "?&",  "@?",  "@@",  "&&",  "~~",  "~~*", "!~~", "!~~*",
      "~*",  "!~",  "!~*", "#-",  "@@@", "-|-", "<->", "<#>", "<=>", "&<",  "&>",  "<<|", "|>>",
      "&<|", "|&>", "<^",  ">^",  "?#",  "?-",  "?|",  "?-|", "?||", "~=",  "<<=", ">>=", "!!",
  };
  return ops;
}

// Units are listed in upper case and callers pass folded text. Joined forms such as DAY_HOUR are
// single words here, while DAY TO HOUR is put together in parse_interval.
bool is_interval_unit(std::string_view w) {
  static const WordSet units = {
      "YEAR", "YEARS", "QUARTER", "QUARTERS", "MONTH", "MONTHS", "WEEK", "WEEKS", "DAY", "DAYS",
      "HOUR", "HOURS", "MINUTE", "MINUTES", "SECOND", "SECONDS", "MILLISECOND", "MILLISECONDS",
      "MICROSECOND", "MICROSECONDS", "NANOSECOND", "NANOSECONDS", "YEAR_MONTH", "DAY_HOUR",
      "DAY_MINUTE", "DAY_SECOND", "DAY_MICROSECOND", "HOUR_MINUTE", "HOUR_SECOND",
      "HOUR_MICROSECOND", "MINUTE_SECOND", "MINUTE_MICROSECOND", "SECOND_MICROSECOND",
  };
  return units.count(w) > 0;
}

// These words are calls even without parentheses. The caller narrows the list further, taking USER
// and CURRENT_SCHEMA this way only for PostgreSQL.
bool is_no_paren_function(std::string_view w) {
  return w == "CURRENT_TIMESTAMP" || w == "CURRENT_DATE" || w == "CURRENT_TIME" || w == "LOCALTIME" ||
         w == "LOCALTIMESTAMP" || w == "CURRENT_USER" || w == "SESSION_USER" || w == "CURRENT_ROLE" ||
         w == "CURRENT_CATALOG" || w == "CURRENT_SCHEMA" || w == "USER" || w == "SYSTEM_USER";
}

template <typename T>
std::unique_ptr<T> node(std::size_t begin) {
  auto n = std::make_unique<T>();
  n->span.begin = begin;
  return n;
}

}  // namespace

// Limit 0 admits any operator, because next_precedence returns 0 just for tokens that do not
// continue an expression.
ExprPtr Parser::parse_expr() { return parse_subexpr(0); }

// Folds operators while they bind tighter than precedence. In 1 + 2 * 3 the + (30) parses its
// right side with limit 30, and * (40) passes it, giving 1 + (2 * 3). In 1 - 2 - 3 the second
// minus equals the limit and stops the inner loop, giving (1 - 2) - 3.
ExprPtr Parser::parse_subexpr(int precedence) {
  DepthGuard guard(*this);
  ExprPtr left = parse_prefix();
  ChainGuard chain(*this);
  while (true) {
    int p = next_precedence();
    if (p <= precedence) break;
    // A chain like a + b + c grows the tree by one level per operator without recursing here, so
    // its length is counted separately from the call depth.
    chain.add();
    left = parse_infix(std::move(left), p);
  }
  return left;
}

// Returns how tightly the coming token binds as an infix or postfix operator, or 0 to end the
// expression. It only peeks. A value above 0 commits parse_infix to handle the token, so a new
// operator needs a branch in both methods.
int Parser::next_precedence() {
  const Token& t = peek();
  switch (t.kind) {
    case TokenKind::Word: {
      Upper u(t.value);
      std::string_view w = u.view();
      if (w == "OR") return kOr;
      if (w == "XOR" && mysql()) return kXor;
      if (w == "AND") return kAnd;
      if (w == "IS") return kIs;
      if ((w == "ISNULL" || w == "NOTNULL") && (pg() || sqlite())) return kIs;
      if (w == "NOT") {
        // NOT is infix only as the first word of a negated predicate such as NOT LIKE. Otherwise
        // it ends the expression, which leaves a following NOT NULL in PostgreSQL, for instance,
        // to the caller.
        const Token& n = peek(1);
        if (is_kw(n, "LIKE") || is_kw(n, "ILIKE") || is_kw(n, "IN") || is_kw(n, "BETWEEN") ||
            is_kw(n, "SIMILAR") || is_kw(n, "REGEXP") || is_kw(n, "RLIKE") || is_kw(n, "GLOB") ||
            is_kw(n, "MATCH"))
          return kCompare;
        if (sqlite() && is_kw(n, "NULL")) return kIs;
        return 0;
      }
      if (w == "LIKE" || w == "ILIKE" || w == "SIMILAR" || w == "BETWEEN" || w == "IN") return kCompare;
      if ((w == "REGEXP" || w == "RLIKE") && (mysql() || sqlite() || generic())) return kCompare;
      if ((w == "GLOB" || w == "MATCH") && sqlite()) return kCompare;
      if (w == "GLOBAL" && clickhouse() && (peek_kw("IN", 1) || peek_kw("NOT", 1))) return kCompare;
      if ((w == "DIV" || w == "MOD") && mysql()) return kMul;
      if (w == "COLLATE") return kCollate;
      // AT alone ends the expression; both following words are checked before it counts as an
      // operator.
      if (w == "AT" && peek_kw("TIME", 1) && peek_kw("ZONE", 2)) return kAtTimeZone;
      if (w == "OPERATOR" && pg() && peek_is(TokenKind::LParen, 1)) return kOther;
      return 0;
    }
    case TokenKind::Operator: {
      std::string_view op = t.value;
      if (op == "::") return (mysql() || sqlite()) ? 0 : kPostfix;
      if (is_comparison(op)) return kCompare;
      if (op == ":=") return mysql() ? 1 : 0;
      if (op == "=>") return 0;
      // In MySQL || is a logical OR and && a logical AND, so they share the levels of the
      // keywords; elsewhere they rank with the general operators.
      if (op == "||") return mysql() ? kOr : kOther;
      if (op == "&&") return mysql() ? kAnd : kOther;
      // PostgreSQL puts the bit operators on one level, so 1 | 2 & 3 groups from the left as (1 |
      // 2) & 3. The other dialects rank & (22) above | (21), giving 1 | (2 & 3).
      if (op == "|") return pg() ? kOther : kBitOr;
      if (op == "&") return pg() ? kOther : kBitAnd;
      if (op == "<<" || op == ">>") return pg() ? kOther : kShift;
      if (op == "+" || op == "-") return kAdd;
      if (op == "*" || op == "/" || op == "%") return kMul;
      if (op == "^") return mysql() ? kPow : (pg() ? kPow : kBitOr);
      if (op == ":") return 0;
      // In ClickHouse the arrow belongs to lambdas, which parse_word_expr and parse_paren_expr
      // build, so it must not be folded as a binary operator.
      if (op == "->" && clickhouse()) return 0;
      if (op == "!" ) return 0;
      if (pg()) return kOther;
      if (op == "->" || op == "->>" || op == "#>" || op == "#>>" || op == "@>" || op == "<@" ||
          op == "~" || op == "#")
        return (mysql() && op != "->" && op != "->>") ? 0 : kOther;
      return 0;
    }
    case TokenKind::LBracket:
      return (pg() || clickhouse() || generic()) ? kPostfix : 0;
    // The dot is a field access only when a name, a number or * follows; with anything else it
    // stays unread.
    case TokenKind::Dot: {
      const Token& n = peek(1);
      return (n.kind == TokenKind::Word || n.kind == TokenKind::QuotedIdentifier ||
              n.kind == TokenKind::Number || peek_op("*", 1))
                 ? kPostfix
                 : 0;
    }
    default:
      return 0;
  }
}

// Consumes one operator and its right side and returns a node that owns left. The given precedence
// becomes the limit for the right operand, which is what makes binary operators group from the
// left.
ExprPtr Parser::parse_infix(ExprPtr left, int precedence) {
  // Read before left is moved into the new node, so the result's span can start at its left
  // operand.
  std::size_t begin = left->span.begin;
  const Token& t = peek();
  auto finish = [&](auto n) -> ExprPtr {
    n->span = span_from(begin);
    return n;
  };
  if (t.kind == TokenKind::LBracket) {
    next();
    auto n = node<SubscriptExpr>(begin);
    n->operand = std::move(left);
    // Either bound of a slice may be missing: [:2] leaves index null and [1:] leaves upper null. A
    // colon has precedence 0, so the index expression stops in front of it.
    if (!peek_op(":")) n->index = parse_expr();
    if (accept_op(":")) {
      n->slice = true;
      if (!peek_is(TokenKind::RBracket)) n->upper = parse_expr();
    }
    expect(TokenKind::RBracket, "]");
    return finish(std::move(n));
  }
  if (t.kind == TokenKind::Dot) {
    next();
    auto n = node<FieldAccessExpr>(begin);
    n->operand = std::move(left);
    // The token is taken without a check because next_precedence has already limited it to a name,
    // a number or *. For (r).* the field's value is "*".
    const Token& f = next();
    n->field.value = f.value;
    n->field.span = f.span;
    if (f.kind == TokenKind::QuotedIdentifier) n->field.quote = f.quote;
    return finish(std::move(n));
  }
  if (t.kind == TokenKind::Operator) {
    std::string op = t.value;
    next();
    if (op == "::") {
      auto n = node<CastExpr>(begin);
      n->style = CastStyle::DoubleColon;
      n->operand = std::move(left);
      n->type = parse_data_type();
      return finish(std::move(n));
    }
    // The parenthesis test keeps a plain name such as any usable as an operand. ClickHouse is left
    // out, so there any(...) is parsed as an ordinary right operand.
    if (is_comparison(op) && (peek_kw("ANY") || peek_kw("ALL") || peek_kw("SOME")) &&
        peek_is(TokenKind::LParen, 1) && !clickhouse()) {
      auto n = node<QuantifiedExpr>(begin);
      n->quantifier = upper(next().value);
      n->op = op;
      n->left = std::move(left);
      n->right = parse_paren_expr();
      return finish(std::move(n));
    }
    auto n = node<BinaryExpr>(begin);
    n->op = op;
    n->custom = pg() && !pg_builtin_operators().count(op);
    n->left = std::move(left);
    n->right = parse_subexpr(precedence);
    return finish(std::move(n));
  }
  // Keyword operators.
  Upper u(t.value);
  std::string w(u.view());
  next();
  if (w == "OR" || w == "AND" || w == "XOR" || w == "DIV" || w == "MOD") {
    auto n = node<BinaryExpr>(begin);
    n->op = w;
    n->left = std::move(left);
    n->right = parse_subexpr(precedence);
    return finish(std::move(n));
  }
  if (w == "OPERATOR") {
    auto n = node<BinaryExpr>(begin);
    expect(TokenKind::LParen, "(");
    std::string name;
    // Collects the parts and skips the dots: OPERATOR(pg_catalog.+) gives operator_name
    // {pg_catalog, +}, and op ends up as the last part, "+". The End test keeps an unclosed
    // parenthesis from looping forever.
    while (!peek_is(TokenKind::RParen)) {
      const Token& p = next();
      if (p.kind == TokenKind::End) fail_expected(")");
      if (p.kind == TokenKind::Word || p.kind == TokenKind::QuotedIdentifier || p.kind == TokenKind::Operator) {
        n->operator_name.push_back(ident_from(p));
        name = p.value;
      } else if (p.kind != TokenKind::Dot) {
        fail("Unexpected token in OPERATOR()");
      }
    }
    next();
    if (n->operator_name.empty()) fail_expected("an operator name");
    n->op = name;
    n->custom = true;
    n->left = std::move(left);
    n->right = parse_subexpr(precedence);
    return finish(std::move(n));
  }
  if (w == "ISNULL" || w == "NOTNULL") {
    auto n = node<UnaryExpr>(begin);
    n->op = w;
    n->postfix = true;
    n->operand = std::move(left);
    return finish(std::move(n));
  }
  if (w == "IS") {
    bool negated = accept_kw("NOT");
    std::string prefix = negated ? "IS NOT " : "IS ";
    // These tests become postfix unary nodes with the whole phrase in op, such as "IS NOT NULL".
    // They have to run before the SQLite branch below, which would otherwise take NULL as an
    // ordinary right operand.
    for (std::string_view word : {"NULL", "TRUE", "FALSE", "UNKNOWN"}) {
      if (accept_kw(word)) {
        auto n = node<UnaryExpr>(begin);
        n->op = prefix + std::string(word);
        n->postfix = true;
        n->operand = std::move(left);
        return finish(std::move(n));
      }
    }
    if (accept_kws({"DISTINCT", "FROM"})) {
      auto n = node<BinaryExpr>(begin);
      n->op = prefix + "DISTINCT FROM";
      n->left = std::move(left);
      n->right = parse_subexpr(kIs);
      return finish(std::move(n));
    }
    // SQLite allows any expression after IS, so a IS b becomes a binary node.
    if (sqlite()) {
      auto n = node<BinaryExpr>(begin);
      n->op = negated ? "IS NOT" : "IS";
      n->left = std::move(left);
      n->right = parse_subexpr(kIs);
      return finish(std::move(n));
    }
    fail_expected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS");
  }
  if (w == "COLLATE") {
    auto n = node<CollateExpr>(begin);
    n->operand = std::move(left);
    if (peek_is(TokenKind::String)) {
      const Token& s = next();
      n->collation.parts.push_back(ident_from(s));
      n->collation.span = s.span;
    } else {
      n->collation = parse_object_name();
    }
    return finish(std::move(n));
  }
  if (w == "AT") {
    expect_kws({"TIME", "ZONE"});
    auto n = node<BinaryExpr>(begin);
    n->op = "AT TIME ZONE";
    n->left = std::move(left);
    n->right = parse_subexpr(kAtTimeZone);
    return finish(std::move(n));
  }
  bool global = false;
  // GLOBAL and NOT are peeled off in this order, so GLOBAL NOT IN sets both flags and leaves IN in
  // w for the shared branches below.
  if (w == "GLOBAL") {
    global = true;
    w = upper(next().value);
  }
  bool negated = false;
  if (w == "NOT") {
    negated = true;
    w = upper(next().value);
    if (w == "NULL") {  // SQLite "x NOT NULL"
      auto n = node<UnaryExpr>(begin);
      n->op = "NOT NULL";
      n->postfix = true;
      n->operand = std::move(left);
      return finish(std::move(n));
    }
  }
  if (w == "IN") {
    if (peek_is(TokenKind::LParen)) {
      next();
      // The opening parenthesis has been consumed, so the lookahead starts at offset 0 and sees
      // through further ones to a query keyword.
      if (query_ahead(0)) {
        QueryPtr q = parse_query();
        if (accept(TokenKind::RParen)) {
          auto n = node<InSubqueryExpr>(begin);
          n->negated = negated;
          n->global = global;
          n->query = std::move(q);
          n->operand = std::move(left);
          return finish(std::move(n));
        }
        auto n = node<InListExpr>(begin);
        // Reached when the query was just the first list item, as in x IN ((SELECT 1), 2). The
        // parsed query is turned into an operand, any operators after it are folded on, and the
        // remaining items follow.
        n->list.push_back(parse_subexpr_from(subquery_operand(std::move(q)), 0));
        while (accept(TokenKind::Comma)) n->list.push_back(parse_expr());
        expect(TokenKind::RParen, ")");
        n->negated = negated;
        n->global = global;
        n->operand = std::move(left);
        return finish(std::move(n));
      }
      auto n = node<InListExpr>(begin);
      n->negated = negated;
      n->global = global;
      // SQLite accepts an empty list, x IN (); for the others parse_expr_list demands at least one
      // item.
      if (!(sqlite() && peek_is(TokenKind::RParen))) n->list = parse_expr_list();
      expect(TokenKind::RParen, ")");
      n->operand = std::move(left);
      return finish(std::move(n));
    }
    if (clickhouse() || sqlite()) {
      auto n = node<InListExpr>(begin);
      n->negated = negated;
      n->global = global;
      // ClickHouse and SQLite allow IN without parentheses; the operand on the right is stored as
      // a list of one.
      n->list.push_back(parse_subexpr(kCompare));
      n->operand = std::move(left);
      return finish(std::move(n));
    }
    fail_expected("( after IN");
  }
  if (w == "BETWEEN") {
    if (pg()) accept_kw("SYMMETRIC") || accept_kw("ASYMMETRIC");
    auto n = node<BetweenExpr>(begin);
    n->negated = negated;
    n->operand = std::move(left);
    // Both bounds use the comparison limit of 20, so AND (10) ends them. In x BETWEEN 1 AND 5 AND
    // y the first AND separates the bounds and the second is left for the outer loop.
    n->low = parse_subexpr(kCompare);
    expect_kw("AND");
    n->high = parse_subexpr(kCompare);
    return finish(std::move(n));
  }
  if (w == "LIKE" || w == "ILIKE" || w == "SIMILAR" || w == "REGEXP" || w == "RLIKE" || w == "GLOB" ||
      w == "MATCH") {
    auto n = node<LikeExpr>(begin);
    if (w == "SIMILAR") {
      expect_kw("TO");
      w = "SIMILAR TO";
    }
    n->op = w;
    n->negated = negated;
    n->operand = std::move(left);
    n->pattern = parse_subexpr(kCompare);
    if (accept_kw("ESCAPE")) n->escape = parse_subexpr(kCompare);
    return finish(std::move(n));
  }
  fail("Unexpected operator " + w);
}

// Reads one operand together with its prefix operators. Tokens that can't start an operand leave
// the switch and end in the common failure below.
ExprPtr Parser::parse_prefix() {
  DepthGuard guard(*this);
  const Token& t = peek();
  std::size_t begin = t.span.begin;
  switch (t.kind) {
    case TokenKind::Number:
    case TokenKind::String:
      return parse_literal_token();
    case TokenKind::Parameter: {
      auto n = node<ParameterExpr>(begin);
      n->text = next().value;
      n->span = span_from(begin);
      return n;
    }
    case TokenKind::LParen:
      return parse_paren_expr();
    case TokenKind::LBracket:
      // PostgreSQL has no bare bracket literal here; its arrays come in through the ARRAY keyword
      // in parse_word_expr.
      if (clickhouse() || generic()) return parse_array_literal(false, begin);
      break;
    case TokenKind::Word:
    case TokenKind::QuotedIdentifier:
      return parse_word_expr();
    case TokenKind::Operator: {
      std::string op = t.value;
      // PostgreSQL accepts nearly any symbol as a prefix operator, so its test lists the
      // exceptions instead of the allowed ones.
      bool ok = op == "-" || op == "+" || op == "~" || (op == "!" && (mysql() || clickhouse())) ||
                (pg() && op != "*" && op != "/" && op != "=" && op != "<" && op != ">" && op != "::");
      if (!ok) break;
      next();
      auto n = node<UnaryExpr>(begin);
      n->op = op;
      // At limit 50 only postfix forms (60) attach to the operand first: -x::int is -(x::int),
      // while -a * b is (-a) * b.
      n->operand = parse_subexpr(kUnary);
      n->span = span_from(begin);
      return n;
    }
    default:
      break;
  }
  fail_expected("an expression");
}

ExprPtr Parser::parse_literal_token() {
  const Token& t = next();
  auto n = node<LiteralExpr>(t.span.begin);
  if (t.kind == TokenKind::Number) {
    n->literal = LiteralKind::Number;
    n->value = t.value;
  } else {
    n->literal = LiteralKind::String;
    n->string_style = t.string_style;
    n->value = t.value;
    // PostgreSQL joins string constants separated by white space holding a newline.
    // MySQL joins any adjacent string constants.
    while (mysql() && peek_is(TokenKind::String) &&
           (peek().string_style == StringStyle::Plain || peek().string_style == StringStyle::Double))
      n->value += next().value;
    while ((pg() || generic()) && peek_is(TokenKind::String) && peek().string_style == StringStyle::Plain) {
      // The gap is measured from the end of the last string joined so far. Two strings on one line
      // stay separate because the gap has no newline, and a comment between them also stops the
      // join, since only white space may stand there.
      std::string_view gap = text_.substr(prev_end_, peek().span.begin - prev_end_);
      if (gap.find('\n') == std::string_view::npos ||
          gap.find_first_not_of(" \t\r\n\f") != std::string_view::npos)
        break;
      n->value += next().value;
    }
  }
  n->span = span_from(t.span.begin);
  return n;
}

// Decides what a leading word means, going from the most specific reading to the least: literals,
// keyword syntax, special calls, typed strings, then names. The order matters, because the
// reserved-word checks in the middle would reject words such as CASE or NOT had they not been
// handled above.
ExprPtr Parser::parse_word_expr() {
  const Token& t = peek();
  std::size_t begin = t.span.begin;
  // A quoted identifier skips all keyword handling, so "null" in quotes is a name and not the
  // literal.
  if (t.kind == TokenKind::Word) {
    Upper u(t.value);
    std::string_view w = u.view();
    bool paren = peek_is(TokenKind::LParen, 1);
    if (w == "NULL" || w == "TRUE" || w == "FALSE") {
      next();
      auto n = node<LiteralExpr>(begin);
      n->literal = w == "NULL" ? LiteralKind::Null : LiteralKind::Boolean;
      n->value = std::string(w);
      n->span = span_from(begin);
      return n;
    }
    // With a parenthesis after it, DEFAULT is not the literal and goes on to the later checks.
    if (w == "DEFAULT" && !paren) {
      next();
      auto n = node<LiteralExpr>(begin);
      n->literal = LiteralKind::Default;
      n->value = "DEFAULT";
      n->span = span_from(begin);
      return n;
    }
    if (w == "NOT") {
      next();
      auto n = node<UnaryExpr>(begin);
      n->op = "NOT";
      // Limit 15 takes in comparisons and IS but not AND, so NOT a = b AND c is (NOT (a = b)) AND
      // c.
      n->operand = parse_subexpr(kNot);
      n->span = span_from(begin);
      return n;
    }
    if (w == "CASE") return parse_case();
    if ((w == "CAST" || w == "TRY_CAST" || w == "SAFE_CAST") && paren) {
      next();
      return parse_cast(w == "CAST" ? CastStyle::Cast : CastStyle::TryCast);
    }
    if (w == "EXISTS" && paren) {
      next();
      expect(TokenKind::LParen, "(");
      auto n = node<ExistsExpr>(begin);
      n->query = parse_query();
      expect(TokenKind::RParen, ")");
      n->span = span_from(begin);
      return n;
    }
    // INTERVAL followed by a parenthesis is left to the function call path.
    if (w == "INTERVAL" && !sqlite() && !mssql() && !paren) return parse_interval();
    if (w == "ARRAY" && !mysql() && !sqlite() && !mssql()) {
      if (peek_is(TokenKind::LBracket, 1)) {
        next();
        return parse_array_literal(true, begin);
      }
      if (paren && pg()) {
        next();
        expect(TokenKind::LParen, "(");
        auto n = node<SubqueryExpr>(begin);
        n->array = true;
        n->query = parse_query();
        expect(TokenKind::RParen, ")");
        n->span = span_from(begin);
        return n;
      }
    }
    if (w == "NEXT" && peek_kw("VALUE", 1) && peek_kw("FOR", 2) && (mssql() || generic())) {
      next(), next(), next();
      auto n = node<UnaryExpr>(begin);
      n->op = "NEXT VALUE FOR";
      auto id = node<IdentifierExpr>(start());
      id->parts = parse_object_name().parts;
      id->span = span_from(id->span.begin);
      n->operand = std::move(id);
      n->span = span_from(begin);
      return n;
    }
    if (w == "BINARY" && mysql() && !paren) {
      next();
      auto n = node<UnaryExpr>(begin);
      n->op = "BINARY";
      n->operand = parse_subexpr(kUnary);
      n->span = span_from(begin);
      return n;
    }
    if (w == "PRIOR" && generic()) {
      next();
      auto n = node<UnaryExpr>(begin);
      n->op = "PRIOR";
      n->operand = parse_subexpr(kUnary);
      n->span = span_from(begin);
      return n;
    }
    // These names have keyword syntax between their parentheses. A null result means the call uses
    // ordinary arguments and the position has been restored, so parsing simply goes on below.
    if (paren && (w == "EXTRACT" || w == "SUBSTRING" || w == "TRIM" || w == "POSITION" || w == "OVERLAY" ||
                  (w == "CONVERT" && (mysql() || mssql())) || (w == "MATCH" && mysql()))) {
      ExprPtr special = parse_special_function(t, begin);
      if (special) return special;
    }
    if (is_no_paren_function(w) && !paren &&
        !(w == "USER" && !pg()) && !(w == "CURRENT_SCHEMA" && !pg())) {
      auto f = node<FunctionExpr>(begin);
      f->name.parts.push_back(ident_from(next()));
      f->name.span = f->name.parts.back().span;
      f->has_parens = false;
      f->span = span_from(begin);
      return f;
    }
    // A type word directly followed by a string is one typed constant, as in DATE '2024-01-01'.
    // Without the string, DATE stays an ordinary name.
    if ((w == "DATE" || w == "TIME" || w == "TIMESTAMP" || w == "DATETIME") && peek_is(TokenKind::String, 1) &&
        !sqlite() && !mssql()) {
      auto n = node<TypedStringExpr>(begin);
      const Token& ty = next();
      n->type.text = ty.value;
      n->type.span = ty.span;
      n->value = next().value;
      n->span = span_from(begin);
      return n;
    }
    if (is_reserved_for_column(t) && !paren) fail_expected("an expression");
    // Reserved words outside this list may still be function names when a parenthesis follows.
    // VALUES and INSERT are rejected except in MySQL, where both are callable.
    if (is_reserved_for_column(t) && paren &&
        (w == "SELECT" || w == "FROM" || w == "WHERE" || w == "AND" || w == "OR" || w == "IN" ||
         w == "ON" || w == "AS" || w == "USING" || w == "JOIN" || w == "WITH" || w == "UNION" ||
         w == "EXCEPT" || w == "INTERSECT" || w == "THEN" || w == "ELSE" || w == "WHEN" || w == "IS" ||
         w == "BETWEEN" || w == "ORDER" || w == "GROUP" || w == "BY" || w == "HAVING" || w == "LIMIT" ||
         w == "OVER" || w == "DISTINCT" || w == "INTO" || w == "END" || w == "NOT" || w == "CASE" ||
         w == "SET" || w == "TABLE" || w == "CREATE" || w == "DROP" || w == "ALTER" || w == "OFFSET" ||
         w == "FETCH" || w == "FOR" || w == "TO" || w == "LIKE" || w == "DELETE" || w == "UPDATE" ||
         (w == "VALUES" && !mysql()) || (w == "INSERT" && !mysql()) || w == "RETURNING"))
      fail_expected("an expression");
    // PostgreSQL lets a type name stand before a string, as in float8 '1.5'. This runs after the
    // keyword branches, so words handled above are never taken as type names.
    if (pg() && peek_is(TokenKind::String, 1) && !is_reserved_for_column(t)) {
      auto n = node<TypedStringExpr>(begin);
      const Token& ty = next();
      n->type.text = ty.value;
      n->type.span = ty.span;
      n->value = next().value;
      n->span = span_from(begin);
      return n;
    }
  }
  // Identifier chain, qualified wildcard, function call, lambda.
  ObjectName name;
  name.parts.push_back(ident_from(next()));
  // Gathers a.b.c into one name and turns t.* into a wildcard with the qualifier {t}. If something
  // else follows the dot, the dot is left for the infix loop.
  while (peek_is(TokenKind::Dot)) {
    const Token& after = peek(1);
    if (after.kind == TokenKind::Word || after.kind == TokenKind::QuotedIdentifier) {
      next();
      name.parts.push_back(ident_from(next()));
    } else if (after.kind == TokenKind::Operator && after.value == "*") {
      next(), next();
      auto n = node<WildcardExpr>(begin);
      n->qualifier = std::move(name.parts);
      n->span = span_from(begin);
      return n;
    } else {
      break;
    }
  }
  name.span = span_from(begin);
  if (peek_is(TokenKind::LParen)) return parse_function_call(std::move(name), begin);
  // A lone name before an arrow is a ClickHouse lambda with one parameter; the parenthesised form
  // is built in parse_paren_expr.
  if (clickhouse() && name.parts.size() == 1 && peek_op("->")) {
    next();
    auto n = node<LambdaExpr>(begin);
    n->params.push_back(std::move(name.parts[0]));
    n->body = parse_expr();
    n->span = span_from(begin);
    return n;
  }
  auto n = node<IdentifierExpr>(begin);
  n->parts = std::move(name.parts);
  n->span = span_from(begin);
  return n;
}

// Expects the name to be consumed already and the opening parenthesis to be next. The suffixes are
// tried in one fixed order: second argument list, WITHIN GROUP, FILTER, null treatment, OVER.
ExprPtr Parser::parse_function_call(ObjectName name, std::size_t begin) {
  auto f = node<FunctionExpr>(begin);
  f->name = std::move(name);
  auto parse_args = [&](std::vector<ExprPtr>& out) {
    expect(TokenKind::LParen, "(");
    if (accept(TokenKind::RParen)) return;
    if (accept_kw("DISTINCT")) f->distinct = true;
    else accept_kw("ALL");
    if (pg()) accept_kw("VARIADIC");
    do {
      std::size_t ab = start();
      if (peek_op("*")) {
        next();
        auto w = node<WildcardExpr>(ab);
        w->span = span_from(ab);
        out.push_back(std::move(w));
        // In a do-while loop continue jumps to the condition, so a comma after * is still consumed
        // and the next argument read.
        continue;
      }
      ExprPtr arg = parse_expr();
      // The arrow => has precedence 0, and := has it outside MySQL, so parse_expr stops there. A
      // named argument f(a => 1) becomes a binary node with a on the left and 1 on the right.
      if (peek_op("=>") || (peek_op(":=") && !mysql())) {
        auto b = node<BinaryExpr>(ab);
        b->op = next().value;
        b->left = std::move(arg);
        b->right = parse_expr();
        b->span = span_from(ab);
        arg = std::move(b);
      }
      out.push_back(std::move(arg));
    } while (accept(TokenKind::Comma));
    if (accept_kws({"ORDER", "BY"})) f->order_by = parse_order_by_list();
    // The separator is appended as the last argument: GROUP_CONCAT(x SEPARATOR ',') gives args {x,
    // ','}.
    if (mysql() && accept_kw("SEPARATOR")) out.push_back(parse_expr());
    if (pg() || generic()) {
      if (accept_kws({"IGNORE", "NULLS"})) f->null_treatment = "IGNORE NULLS";
      else if (accept_kws({"RESPECT", "NULLS"})) f->null_treatment = "RESPECT NULLS";
    }
    expect(TokenKind::RParen, ")");
  };
  parse_args(f->args);
  if (clickhouse() && peek_is(TokenKind::LParen)) {
    // A second list shows that the first held parameters: quantile(0.9)(x) ends with parameters
    // {0.9} and args {x}. The clear makes args surely empty after the move, before it is filled
    // again.
    f->parameters = std::move(f->args);
    f->args.clear();
    parse_args(f->args);
  }
  if (accept_kws({"WITHIN", "GROUP"})) {
    expect(TokenKind::LParen, "(");
    expect_kws({"ORDER", "BY"});
    f->within_group = parse_order_by_list();
    expect(TokenKind::RParen, ")");
  }
  // The parenthesis is checked too, so a FILTER without one stays unread.
  if (peek_kw("FILTER") && peek_is(TokenKind::LParen, 1)) {
    next(), next();
    expect_kw("WHERE");
    f->filter = parse_expr();
    expect(TokenKind::RParen, ")");
  }
  if (accept_kws({"IGNORE", "NULLS"})) f->null_treatment = "IGNORE NULLS";
  else if (accept_kws({"RESPECT", "NULLS"})) f->null_treatment = "RESPECT NULLS";
  if (accept_kw("OVER")) {
    if (peek_is(TokenKind::LParen)) {
      f->over = parse_window_spec();
    } else {
      f->over_name = parse_identifier();
    }
  }
  f->span = span_from(begin);
  return f;
}

std::unique_ptr<WindowSpec> Parser::parse_window_spec() {
  auto spec = std::make_unique<WindowSpec>();
  std::size_t begin = start();
  expect(TokenKind::LParen, "(");
  // A leading identifier is the name of a base window unless it opens one of the clauses, so OVER
  // (w ORDER BY x) sets base to w.
  if (peek_identifier() && !peek_kw("PARTITION") && !peek_kw("ORDER") && !peek_kw("ROWS") &&
      !peek_kw("RANGE") && !peek_kw("GROUPS"))
    spec->base = parse_identifier();
  if (accept_kws({"PARTITION", "BY"})) spec->partition_by = parse_expr_list();
  if (accept_kws({"ORDER", "BY"})) spec->order_by = parse_order_by_list();
  parse_window_frame(*spec);
  expect(TokenKind::RParen, ")");
  spec->span = span_from(begin);
  return spec;
}

// Does nothing unless a frame unit comes next. Only offset expressions go into frame_bounds; the
// frame as a whole is kept as a source span. ROWS BETWEEN 2 PRECEDING AND CURRENT ROW stores just
// the 2.
void Parser::parse_window_frame(WindowSpec& spec) {
  if (!(peek_kw("ROWS") || peek_kw("RANGE") || peek_kw("GROUPS"))) return;
  std::size_t begin = start();
  next();
  auto bound = [&] {
    if (accept_kw("UNBOUNDED")) {
      if (!accept_kw("PRECEDING")) expect_kw("FOLLOWING");
    } else if (accept_kws({"CURRENT", "ROW"})) {
    } else {
      // With the limit at AND's own level, the offset stops before the AND that separates the two
      // bounds.
      spec.frame_bounds.push_back(parse_subexpr(kAnd));
      if (!accept_kw("PRECEDING")) expect_kw("FOLLOWING");
    }
  };
  if (accept_kw("BETWEEN")) {
    bound();
    expect_kw("AND");
    bound();
  } else {
    bound();
  }
  if (accept_kw("EXCLUDE")) {
    if (accept_kw("CURRENT")) expect_kw("ROW");
    else if (!accept_kw("GROUP") && !accept_kw("TIES")) expect_kws({"NO", "OTHERS"});
  }
  spec.frame = span_from(begin);
}

// Parses calls whose arguments are marked by keywords and flattens them into a positional argument
// list. The current token must be the function name. Only EXTRACT can return null, after rewinding
// to that name.
ExprPtr Parser::parse_special_function(const Token& word, std::size_t begin) {
  std::string w = upper(word.value);
  std::size_t m = mark();
  next();  // the name
  ObjectName name;
  name.parts.push_back(ident_from(tokens_[m]));
  name.span = name.parts.back().span;
  expect(TokenKind::LParen, "(");
  auto f = node<FunctionExpr>(begin);
  f->name = std::move(name);
  // The span is taken from the last consumed token, so this has to be called right after the
  // keyword and before anything else is read.
  auto keyword_arg = [&](std::string_view kw) {
    auto k = node<LiteralExpr>(prev_end());
    k->literal = LiteralKind::Keyword;
    k->value = std::string(kw);
    k->span = tokens_[pos_ - 1].span;
    f->args.push_back(std::move(k));
  };
  if (w == "EXTRACT") {
    // Without FROM as the second token this is an ordinary call, so the position goes back to the
    // name for parse_word_expr to carry on.
    if (!(peek(1).kind == TokenKind::Word && is_kw(peek(1), "FROM"))) {
      rewind(m);
      return nullptr;
    }
    const Token& field = next();
    if (field.kind != TokenKind::Word && field.kind != TokenKind::String) fail_expected("a date field");
    keyword_arg(upper(field.value));
    expect_kw("FROM");
    f->args.push_back(parse_expr());
  } else if (w == "TRIM") {
    // At most one side keyword is taken, and it becomes the first argument: TRIM(BOTH 'x' FROM s)
    // gives {BOTH, 'x', s}, while TRIM(s) gives {s}.
    for (std::string_view kw : {"BOTH", "LEADING", "TRAILING"}) {
      if (accept_kw(kw)) {
        keyword_arg(kw);
        break;
      }
    }
    if (!accept_kw("FROM")) {
      f->args.push_back(parse_expr());
      if (accept_kw("FROM") || accept(TokenKind::Comma)) f->args.push_back(parse_expr());
    } else {
      f->args.push_back(parse_expr());
    }
  } else if (w == "POSITION") {
    // IN is itself a comparison-level operator, so the limit of 20 keeps the needle from
    // swallowing IN and the text after it.
    ExprPtr needle = parse_subexpr(kCompare);
    if (accept_kw("IN")) {
      f->args.push_back(std::move(needle));
      f->args.push_back(parse_expr());
    } else {
      f->args.push_back(std::move(needle));
      while (accept(TokenKind::Comma)) f->args.push_back(parse_expr());
    }
  } else if (w == "SUBSTRING" || w == "OVERLAY") {
    f->args.push_back(parse_expr());
    bool keywords = false;
    // Each keyword is tried once in this order, so SUBSTRING(s FROM 2 FOR 3) gives the same
    // arguments as SUBSTRING(s, 2, 3). Commas are read only if no keyword was found.
    for (std::string_view kw : {"PLACING", "FROM", "FOR"}) {
      if (accept_kw(kw)) {
        keywords = true;
        f->args.push_back(parse_expr());
      }
    }
    if (!keywords)
      while (accept(TokenKind::Comma)) f->args.push_back(parse_expr());
  } else if (w == "CONVERT") {
    // CONVERT yields a cast node instead of a call. SQL Server puts the type first and may add a
    // style, kept in extra; MySQL puts the value first, then either a type or USING with a
    // character set, also kept in extra.
    auto c = node<CastExpr>(begin);
    c->style = CastStyle::Convert;
    if (mssql()) {
      c->type = parse_data_type();
      expect(TokenKind::Comma, ",");
      c->operand = parse_expr();
      if (accept(TokenKind::Comma)) c->extra.push_back(parse_expr());
    } else {
      c->operand = parse_expr();
      if (accept_kw("USING")) {
        c->extra.push_back(parse_word_expr());
      } else {
        expect(TokenKind::Comma, ",");
        c->type = parse_data_type();
      }
    }
    expect(TokenKind::RParen, ")");
    c->span = span_from(begin);
    return c;
  } else if (w == "MATCH") {
    f->args = parse_expr_list();
    expect(TokenKind::RParen, ")");
    expect_kw("AGAINST");
    expect(TokenKind::LParen, "(");
    // The search text is appended after the columns, so MATCH (a, b) AGAINST ('x') gives {a, b,
    // 'x'}. The comparison limit leaves the IN of a search mode to the loop below.
    f->args.push_back(parse_subexpr(kCompare));
    while (peek_is(TokenKind::Word)) next();  // IN NATURAL LANGUAGE MODE and the like
    expect(TokenKind::RParen, ")");
    f->span = span_from(begin);
    return f;
  }
  expect(TokenKind::RParen, ")");
  f->span = span_from(begin);
  return f;
}

ExprPtr Parser::parse_case() {
  std::size_t begin = start();
  expect_kw("CASE");
  auto n = node<CaseExpr>(begin);
  // The operand stays null for the searched form, CASE WHEN c THEN r END, so a null operand tells
  // the two forms apart.
  if (!peek_kw("WHEN")) n->operand = parse_expr();
  while (accept_kw("WHEN")) {
    WhenClause w;
    w.condition = parse_expr();
    expect_kw("THEN");
    w.result = parse_expr();
    n->whens.push_back(std::move(w));
  }
  if (n->whens.empty()) fail_expected("WHEN");
  if (accept_kw("ELSE")) n->else_result = parse_expr();
  expect_kw("END");
  n->span = span_from(begin);
  return n;
}

ExprPtr Parser::parse_cast(CastStyle style) {
  // The caller has already consumed the function name, so the start is read back from the previous
  // token.
  std::size_t begin = tokens_[pos_ - 1].span.begin;
  expect(TokenKind::LParen, "(");
  auto n = node<CastExpr>(begin);
  n->style = style;
  n->operand = parse_expr();
  // ClickHouse also writes CAST(x, 'T'). There the target is an expression, so it goes to extra
  // and type stays empty.
  if (clickhouse() && accept(TokenKind::Comma)) {
    n->extra.push_back(parse_expr());
  } else {
    expect_kw("AS");
    n->type = parse_data_type();
    if (accept_kw("FORMAT")) n->extra.push_back(parse_expr());
  }
  expect(TokenKind::RParen, ")");
  n->span = span_from(begin);
  return n;
}

ExprPtr Parser::parse_interval() {
  std::size_t begin = start();
  expect_kw("INTERVAL");
  auto n = node<IntervalExpr>(begin);
  // A literal is read as a single token, so the unit after it is left for the test below. Other
  // expressions are allowed only in MySQL, ClickHouse and generic.
  if (peek_is(TokenKind::String) || peek_is(TokenKind::Number)) {
    n->value = parse_literal_token();
  } else if (mysql() || clickhouse() || generic()) {
    n->value = parse_subexpr(kAdd);
  } else {
    fail_expected("an interval value");
  }
  if (peek_is(TokenKind::Word) && is_interval_unit(Upper(peek().value).view())) {
    // Accepts a digit count after a unit but does not keep it: DAY(3) TO SECOND(6) is stored as
    // "DAY TO SECOND".
    auto precision = [&] {
      if (!accept(TokenKind::LParen)) return;
      if (!peek_is(TokenKind::Number)) fail_expected("a precision");
      next();
      expect(TokenKind::RParen, ")");
    };
    n->unit = upper(next().value);
    precision();
    if (accept_kw("TO")) {
      if (!(peek_is(TokenKind::Word) && is_interval_unit(Upper(peek().value).view()))) fail_expected("an interval unit");
      n->unit += " TO " + upper(next().value);
      precision();
    }
  } else if (mysql() || clickhouse()) {
    // Elsewhere the unit may be missing, because it can stand inside the string, as in INTERVAL '1
    // day'.
    fail_expected("an interval unit");
  }
  n->span = span_from(begin);
  return n;
}

// For the keyword form the caller has consumed ARRAY and passes its offset, so the span includes
// the word. An empty literal is allowed. The depth guard is needed because nested rows recurse
// directly, without going through parse_expr.
ExprPtr Parser::parse_array_literal(bool keyword, std::size_t begin) {
  DepthGuard guard(*this);
  auto n = node<ArrayExpr>(begin);
  n->keyword = keyword;
  expect(TokenKind::LBracket, "[");
  if (!peek_is(TokenKind::RBracket)) {
    do {
      // parse_prefix rejects a bare bracket in PostgreSQL, so the inner rows of ARRAY[[1, 2], [3,
      // 4]] are read by calling this method again.
      if (pg() && peek_is(TokenKind::LBracket)) {
        n->elements.push_back(parse_array_literal(false, start()));
      } else {
        n->elements.push_back(parse_expr());
      }
    } while (accept(TokenKind::Comma));
  }
  expect(TokenKind::RBracket, "]");
  n->span = span_from(begin);
  return n;
}

// Tests the token k places ahead without consuming it. VALUES does not count in MySQL, where it
// can be a function, and TABLE counts only in PostgreSQL.
bool Parser::starts_query(std::size_t k) {
  const Token& t = peek(k);
  return is_kw(t, "SELECT") || is_kw(t, "WITH") || (is_kw(t, "VALUES") && !mysql()) ||
         (is_kw(t, "TABLE") && pg());
}


// Strips the outer Query that parse_query puts around a parenthesised one. A query with its own
// clauses, or a set operation, can't be an operand, so a closing parenthesis is demanded instead.
QueryPtr Parser::unwrap_parenthesised(QueryPtr q) {
  // Only a bare "(query)" can turn out to be the first operand of something larger.
  bool bare = !q->with && q->body->kind == SetExprKind::Query && q->order_by.empty() && !q->limit &&
              !q->limit_offset && q->limit_by.empty() && !q->offset && !q->fetch && q->locks.empty() &&
              q->settings.empty() && !q->format && q->for_clauses.empty() && q->options.empty();
  if (!bare) fail_expected(")");
  // The cast is valid because the test above has established that the body's kind is Query.
  return std::move(static_cast<QueryBody&>(*q->body).query);
}

ExprPtr Parser::subquery_operand(QueryPtr q) {
  auto n = node<SubqueryExpr>(q->body->span.begin);
  // Copied before q is moved away, so the operand keeps the offsets of the parenthesised query.
  Span span = q->body->span;
  n->query = unwrap_parenthesised(std::move(q));
  n->span = span;
  return n;
}

// Runs the same loop as parse_subexpr, but on an operand that has already been parsed. The two
// loops must stay alike, or an expression that starts with a subquery would group differently.
ExprPtr Parser::parse_subexpr_from(ExprPtr left, int precedence) {
  ChainGuard chain(*this);
  while (true) {
    int p = next_precedence();
    if (p <= precedence) break;
    chain.add();
    left = parse_infix(std::move(left), p);
  }
  return left;
}

// Looks past a run of opening parentheses for a query keyword, so ((SELECT 1) counts as a query
// start and ((1) does not. Nothing is consumed.
bool Parser::query_ahead(std::size_t k) {
  // The scan is limited to the nesting depth still left, with 0 if it is used up. With 2 levels
  // left and k at 0, a third parenthesis returns false.
  std::size_t cap = max_depth_ > depth_ ? max_depth_ - depth_ : 0;
  while (peek_is(TokenKind::LParen, k)) {
    if (++k > cap) return false;
  }
  return starts_query(k);
}

bool Parser::paren_starts_query() { return peek_is(TokenKind::LParen) && query_ahead(1); }

// Decides from the content what the parentheses mean: (SELECT 1) is a subquery, (1) a nested
// expression, (1, 2) a tuple, and in ClickHouse (x, y) -> ... a lambda. Empty parentheses fail,
// since the list needs one item.
ExprPtr Parser::parse_paren_expr() {
  std::size_t begin = start();
  expect(TokenKind::LParen, "(");
  std::vector<ExprPtr> items;
  if (query_ahead(0)) {
    QueryPtr q = parse_query();
    if (accept(TokenKind::RParen)) {
      auto n = node<SubqueryExpr>(begin);
      n->query = std::move(q);
      n->span = span_from(begin);
      return n;
    }
    // The query was only the start of something larger, as in ((SELECT 1) + 2, 3). It becomes the
    // first operand, the + is folded onto it, and the other items are read after it.
    items.push_back(parse_subexpr_from(subquery_operand(std::move(q)), 0));
    while (accept(TokenKind::Comma)) items.push_back(parse_expr());
  } else {
    items = parse_expr_list();
  }
  expect(TokenKind::RParen, ")");
  if (clickhouse() && peek_op("->")) {
    next();
    auto n = node<LambdaExpr>(begin);
    // The items were parsed as expressions before the arrow was seen, so each is now checked to be
    // a single-part name before it is used as a parameter.
    for (auto& e : items) {
      if (e->kind != ExprKind::Identifier || e->as<IdentifierExpr>().parts.size() != 1)
        fail("Lambda parameters must be names");
      n->params.push_back(static_cast<IdentifierExpr&>(*e).parts[0]);
    }
    n->body = parse_expr();
    n->span = span_from(begin);
    return n;
  }
  if (items.size() == 1) {
    auto n = node<NestedExpr>(begin);
    n->inner = std::move(items[0]);
    n->span = span_from(begin);
    return n;
  }
  auto n = node<TupleExpr>(begin);
  n->elements = std::move(items);
  n->span = span_from(begin);
  return n;
}

std::vector<ExprPtr> Parser::parse_expr_list() {
  std::vector<ExprPtr> out;
  do {
    out.push_back(parse_expr());
  } while (accept(TokenKind::Comma));
  return out;
}

// Unlike parse_expr_list, this accepts an empty list, so a row () gives an empty vector.
std::vector<ExprPtr> Parser::parse_paren_expr_list() {
  expect(TokenKind::LParen, "(");
  std::vector<ExprPtr> out;
  if (!peek_is(TokenKind::RParen)) out = parse_expr_list();
  expect(TokenKind::RParen, ")");
  return out;
}

// Skips a bracketed group with everything nested in it. The current token must be an opening
// bracket; anything other than ( or [ is taken as a brace. A wrong closing bracket, as in (],
// fails, and so does the end of input.
void Parser::skip_balanced() {
  DepthGuard guard(*this);
  TokenKind open = peek().kind;
  TokenKind close = open == TokenKind::LParen ? TokenKind::RParen
                    : open == TokenKind::LBracket ? TokenKind::RBracket
                                                  : TokenKind::RBrace;
  next();
  while (!peek_is(close)) {
    TokenKind k = peek().kind;
    if (k == TokenKind::End) fail_expected("a closing bracket");
    if (k == TokenKind::LParen || k == TokenKind::LBracket || k == TokenKind::LBrace) {
      skip_balanced();
    } else if (k == TokenKind::RParen || k == TokenKind::RBracket || k == TokenKind::RBrace) {
      fail("Unbalanced brackets");
    } else {
      next();
    }
  }
  next();
}

// Recognises a type by walking over its tokens and then keeps the source text from the first to
// the last, so numeric(10, 2) is stored as written instead of being broken into parts.
DataType Parser::parse_data_type() {
  DepthGuard guard(*this);
  std::size_t begin = start();
  const Token& first = peek();
  if (first.kind != TokenKind::Word && first.kind != TokenKind::QuotedIdentifier) fail_expected("a data type");
  next();
  while (peek_is(TokenKind::Dot) && (peek(1).kind == TokenKind::Word || peek(1).kind == TokenKind::QuotedIdentifier)) {
    next(), next();
  }
  auto continuation = [&] {
    const Token& t = peek();
    if (t.kind != TokenKind::Word) return false;
    Upper u(t.value);
    std::string_view w = u.view();
    // WITH can also begin an unrelated clause, so it belongs to the type only if TIME ZONE
    // follows, directly or after LOCAL.
    if (w == "WITH" || w == "WITHOUT") {
      std::size_t k = peek_kw("LOCAL", 1) ? 2 : 1;
      return peek_kw("TIME", k) && peek_kw("ZONE", k + 1);
    }
    return w == "VARYING" || w == "PRECISION" || w == "UNSIGNED" || w == "SIGNED" || w == "ZEROFILL" ||
           w == "TIME" || w == "ZONE" || w == "LOCAL" || w == "VARCHAR" || w == "CHAR" || w == "INTEGER" ||
           w == "INT" || w == "LARGE" || w == "OBJECT" || w == "CHARACTER" || w == "BINARY" ||
           w == "DOUBLE" || w == "NATIONAL";
  };
  while (true) {
    if (peek_is(TokenKind::LParen)) {
      skip_balanced();
    } else if (continuation()) {
      next();
    } else if (mysql() && peek_kws({"CHARACTER", "SET"})) {
      next(), next(), next();
    } else if (peek_is(TokenKind::LBracket) && (pg() || generic())) {
      // Array suffixes belong to the type, so in PostgreSQL x::int[3] casts to int[3] and does not
      // subscript the result.
      next();
      if (peek_is(TokenKind::Number)) next();
      expect(TokenKind::RBracket, "]");
    } else if (pg() && peek_kw("ARRAY")) {
      next();
    } else {
      break;
    }
  }
  DataType type;
  type.span = span_from(begin);
  type.text = std::string(source_text(text_, type.span));
  return type;
}

}  // namespace sqlparse::detail
