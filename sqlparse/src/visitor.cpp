/*
 * Walks a parsed SQL tree depth first and reports nodes to a Visitor, parent before children. Each
 * public walk() overload builds a short-lived Walker around the caller's visitor and enters the
 * tree at a statement, query, set expression or expression. The Walker methods call one another as
 * the tree nests, so a subquery inside an expression leads back to query(). They return false once
 * a hook answers Visit::Stop, and that false ends every enclosing call. for_each_expr() runs the
 * same walk with a callback in place of a visitor.
 */
#include "sqlparse/visitor.h"

namespace sqlparse {
namespace {

// Hands a false result straight up to the caller, so one Stop unwinds the whole recursion. The
// do/while(0) shell makes the macro a single statement, which lets it stand as the body of an
// unbraced if or for.
#define WALK(x)           \
  do {                    \
    if (!(x)) return false; \
  } while (0)

class Walker {
 public:
  explicit Walker(Visitor& v) : v_(v) {}

  bool statement(const Statement& st);
  bool query(const Query& q);
  bool set_expr(const SetExpr& s);
  bool table_with_joins(const TableWithJoins& t);
  bool table_factor(const TableFactor& t);
  // Takes a pointer because many children are optional: null counts as walked and returns true
  // without a hook call. The methods that take references need their callers to check optional
  // pointers first.
  bool expr(const Expr* e);
  bool exprs(const std::vector<ExprPtr>& list) {
    for (const auto& e : list) WALK(expr(e.get()));
    return true;
  }
  bool items(const std::vector<SelectItem>& list) {
    for (const auto& i : list) WALK(expr(i.expr.get()));
    return true;
  }
  bool order_by(const std::vector<OrderByItem>& list) {
    for (const auto& i : list) WALK(expr(i.expr.get()));
    return true;
  }
  // Walks just the assigned values; from here the target of an assignment reaches no hook.
  bool assignments(const std::vector<Assignment>& list) {
    for (const auto& a : list) WALK(expr(a.value.get()));
    return true;
  }
  // Accepts null for a function call that has no window, and is also given the address of each
  // named window of a SELECT.
  bool window(const WindowSpec* w) {
    if (!w) return true;
    WALK(exprs(w->partition_by));
    WALK(order_by(w->order_by));
    return exprs(w->frame_bounds);
  }
  bool from(const std::vector<TableWithJoins>& list) {
    for (const auto& t : list) WALK(table_with_joins(t));
    return true;
  }

 private:
  Visitor& v_;
};

bool Walker::statement(const Statement& st) {
  // The hook runs before any child is touched, and only Stop is tested, so any other answer
  // descends into the children.
  if (v_.statement(st) == Visit::Stop) return false;
  switch (st.kind) {
    case StatementKind::Query:
      return query(*st.as<QueryStatement>().query);
    case StatementKind::Insert: {
      const auto& s = st.as<Insert>();
      WALK(expr(s.table_function.get()));
      WALK(items(s.output));
      // query() takes a reference, so the optional source must be tested before it is
      // dereferenced.
      if (s.source) WALK(query(*s.source));
      WALK(assignments(s.set));
      for (const auto& setting : s.settings) WALK(expr(setting.value.get()));
      if (s.on_conflict) {
        WALK(expr(s.on_conflict->target_where.get()));
        WALK(assignments(s.on_conflict->assignments));
        WALK(expr(s.on_conflict->where.get()));
      }
      return items(s.returning);
    }
    case StatementKind::Update: {
      const auto& s = st.as<Update>();
      if (s.top) WALK(expr(s.top->quantity.get()));
      WALK(table_with_joins(s.table));
      WALK(assignments(s.assignments));
      WALK(items(s.output));
      WALK(from(s.from));
      WALK(expr(s.where.get()));
      WALK(items(s.returning));
      WALK(order_by(s.order_by));
      return expr(s.limit.get());
    }
    case StatementKind::Delete: {
      const auto& s = st.as<Delete>();
      if (s.top) WALK(expr(s.top->quantity.get()));
      WALK(from(s.from));
      WALK(items(s.output));
      WALK(from(s.using_tables));
      WALK(expr(s.where.get()));
      WALK(items(s.returning));
      WALK(order_by(s.order_by));
      return expr(s.limit.get());
    }
    case StatementKind::Merge: {
      const auto& s = st.as<Merge>();
      WALK(table_factor(*s.target));
      WALK(table_factor(*s.source));
      WALK(expr(s.on.get()));
      for (const auto& c : s.clauses) {
        WALK(expr(c.condition.get()));
        WALK(assignments(c.assignments));
        WALK(exprs(c.values));
      }
      return items(s.output);
    }
    case StatementKind::Explain:
      // Goes back through statement(), so the hook fires for the Explain node and again for the
      // statement it wraps.
      return statement(*st.as<Explain>().inner);
    case StatementKind::Show: {
      const auto& s = st.as<Show>();
      WALK(expr(s.like.get()));
      return expr(s.where.get());
    }
    case StatementKind::Pragma:
      return expr(st.as<Pragma>().value.get());
    case StatementKind::Attach: {
      const auto& s = st.as<Attach>();
      WALK(expr(s.file.get()));
      return expr(s.key.get());
    }
    case StatementKind::SetVariable:
      return assignments(st.as<SetVariable>().assignments);
    case StatementKind::Call:
      return expr(st.as<Call>().call.get());
    // Named here, though nothing is walked, to keep these kinds out of the default branch, which
    // reads the node as a UtilityStatement.
    case StatementKind::DescribeTable:
    case StatementKind::Use:
      return true;
    // Every kind not listed above must really be a UtilityStatement. A new kind with its own
    // struct needs its own case, or it would be read as the wrong type.
    default: {
      const auto& s = st.as<UtilityStatement>();
      if (s.query) WALK(query(*s.query));
      if (s.inner) return statement(*s.inner);
      return true;
    }
  }
}

bool Walker::query(const Query& q) {
  if (v_.query(q) == Visit::Stop) return false;
  if (q.with) {
    for (const auto& cte : q.with->ctes) {
      // The cte hook precedes the query it names, and the WITH part precedes the body, so a
      // visitor collecting CTE names knows them before it meets their uses in the body.
      if (v_.cte(cte) == Visit::Stop) return false;
      WALK(query(*cte.query));
    }
    WALK(items(q.with->expressions));
  }
  // The body is dereferenced unchecked: a Query must have one, while its limit, offset and fetch
  // may be absent.
  WALK(set_expr(*q.body));
  WALK(order_by(q.order_by));
  WALK(expr(q.limit_offset.get()));
  WALK(expr(q.limit.get()));
  WALK(exprs(q.limit_by));
  WALK(expr(q.offset.get()));
  if (q.fetch) WALK(expr(q.fetch->quantity.get()));
  for (const auto& s : q.settings) WALK(expr(s.value.get()));
  return true;
}

bool Walker::set_expr(const SetExpr& s) {
  if (v_.set_expr(s) == Visit::Stop) return false;
  switch (s.kind) {
    case SetExprKind::Select: {
      const auto& sel = s.as<Select>();
      if (sel.top) WALK(expr(sel.top->quantity.get()));
      WALK(exprs(sel.distinct_on));
      WALK(items(sel.projection));
      if (sel.into) {
        WALK(exprs(sel.into->variables));
        WALK(expr(sel.into->file.get()));
      }
      WALK(from(sel.from));
      WALK(expr(sel.prewhere.get()));
      WALK(expr(sel.where.get()));
      WALK(exprs(sel.group_by));
      WALK(expr(sel.having.get()));
      for (const auto& w : sel.windows) WALK(window(&w.spec));
      return expr(sel.qualify.get());
    }
    case SetExprKind::SetOperation: {
      const auto& op = s.as<SetOperation>();
      WALK(set_expr(*op.left));
      return set_expr(*op.right);
    }
    case SetExprKind::Query:
      // A nested query triggers two hooks, set_expr for the wrapper and then query for its
      // content.
      return query(*s.as<QueryBody>().query);
    case SetExprKind::Values:
      for (const auto& row : s.as<Values>().rows) WALK(exprs(row));
      return true;
    case SetExprKind::Table:
      return true;
    // A data-changing body is a full statement, so the statement hook fires for it too, below the
    // query that holds it.
    case SetExprKind::Insert:
    case SetExprKind::Update:
    case SetExprKind::Delete:
      return statement(*s.as<StatementBody>().statement);
  }
  // With no default label, compilers that check enum switches can point out a newly added kind;
  // this return covers a value no case matched.
  return true;
}

bool Walker::table_with_joins(const TableWithJoins& t) {
  WALK(table_factor(*t.relation));
  for (const auto& j : t.joins) {
    // A join may lack a relation; its array_items and on condition are walked all the same.
    if (j.relation) WALK(table_factor(*j.relation));
    WALK(items(j.array_items));
    WALK(expr(j.on.get()));
  }
  return true;
}

bool Walker::table_factor(const TableFactor& t) {
  if (v_.table_factor(t) == Visit::Stop) return false;
  switch (t.kind) {
    case TableFactorKind::Table: {
      const auto& r = t.as<TableRef>();
      WALK(exprs(r.args));
      WALK(expr(r.sample.get()));
      WALK(expr(r.sample_offset.get()));
      WALK(exprs(r.tablesample));
      return exprs(r.hints);
    }
    case TableFactorKind::Derived:
      return query(*t.as<DerivedTable>().query);
    case TableFactorKind::Function:
      return exprs(t.as<FunctionTable>().calls);
    case TableFactorKind::NestedJoin:
      // The table_factor hook has already run for the nest itself and runs again for each factor
      // inside it.
      return table_with_joins(*t.as<NestedJoin>().inner);
  }
  return true;
}

bool Walker::expr(const Expr* e) {
  if (!e) return true;
  // For a + 1 the visitor is told of the binary node, then a, then 1.
  if (v_.expr(*e) == Visit::Stop) return false;
  switch (e->kind) {
    case ExprKind::Identifier:
    case ExprKind::Wildcard:
    case ExprKind::Literal:
    case ExprKind::Parameter:
    case ExprKind::TypedString:
      return true;
    case ExprKind::Unary:
      return expr(e->as<UnaryExpr>().operand.get());
    case ExprKind::Binary: {
      const auto& b = e->as<BinaryExpr>();
      WALK(expr(b.left.get()));
      return expr(b.right.get());
    }
    case ExprKind::Function: {
      const auto& f = e->as<FunctionExpr>();
      WALK(exprs(f.parameters));
      WALK(exprs(f.args));
      WALK(order_by(f.order_by));
      WALK(order_by(f.within_group));
      WALK(expr(f.filter.get()));
      return window(f.over.get());
    }
    case ExprKind::Cast: {
      const auto& c = e->as<CastExpr>();
      WALK(expr(c.operand.get()));
      return exprs(c.extra);
    }
    case ExprKind::Case: {
      const auto& c = e->as<CaseExpr>();
      // operand and else_result may both be null, which expr() passes over, so no test is needed
      // here.
      WALK(expr(c.operand.get()));
      for (const auto& w : c.whens) {
        WALK(expr(w.condition.get()));
        WALK(expr(w.result.get()));
      }
      return expr(c.else_result.get());
    }
    case ExprKind::Between: {
      const auto& b = e->as<BetweenExpr>();
      WALK(expr(b.operand.get()));
      WALK(expr(b.low.get()));
      return expr(b.high.get());
    }
    case ExprKind::InList: {
      const auto& in = e->as<InListExpr>();
      WALK(expr(in.operand.get()));
      return exprs(in.list);
    }
    case ExprKind::InSubquery: {
      const auto& in = e->as<InSubqueryExpr>();
      WALK(expr(in.operand.get()));
      return query(*in.query);
    }
    case ExprKind::Like: {
      const auto& l = e->as<LikeExpr>();
      WALK(expr(l.operand.get()));
      WALK(expr(l.pattern.get()));
      return expr(l.escape.get());
    }
    case ExprKind::Exists:
      return query(*e->as<ExistsExpr>().query);
    case ExprKind::Subquery:
      return query(*e->as<SubqueryExpr>().query);
    case ExprKind::Quantified: {
      const auto& q = e->as<QuantifiedExpr>();
      WALK(expr(q.left.get()));
      return expr(q.right.get());
    }
    case ExprKind::Array:
      return exprs(e->as<ArrayExpr>().elements);
    case ExprKind::Tuple:
      return exprs(e->as<TupleExpr>().elements);
    case ExprKind::Subscript: {
      const auto& s = e->as<SubscriptExpr>();
      WALK(expr(s.operand.get()));
      WALK(expr(s.index.get()));
      return expr(s.upper.get());
    }
    case ExprKind::FieldAccess:
      return expr(e->as<FieldAccessExpr>().operand.get());
    case ExprKind::Interval:
      return expr(e->as<IntervalExpr>().value.get());
    case ExprKind::Collate:
      return expr(e->as<CollateExpr>().operand.get());
    case ExprKind::Nested:
      return expr(e->as<NestedExpr>().inner.get());
    case ExprKind::Lambda:
      return expr(e->as<LambdaExpr>().body.get());
  }
  return true;
}

class FunctionVisitor : public Visitor {
 public:
  explicit FunctionVisitor(const std::function<Visit(const Expr&)>& fn) : fn_(fn) {}
  Visit expr(const Expr& e) override { return fn_(e); }

 private:
  // Held by reference, so the callable must outlive this visitor; in for_each_expr() both last
  // until the walk returns.
  const std::function<Visit(const Expr&)>& fn_;
};

}  // namespace

// False means that a hook answered Stop; a walk that reaches the end returns true, even if no
// expression was found.
bool walk(const Statement& statement, Visitor& visitor) { return Walker(visitor).statement(statement); }
bool walk(const Query& query, Visitor& visitor) { return Walker(visitor).query(query); }
bool walk(const SetExpr& body, Visitor& visitor) { return Walker(visitor).set_expr(body); }
bool walk(const Expr& expr, Visitor& visitor) { return Walker(visitor).expr(&expr); }

bool for_each_expr(const Statement& statement, const std::function<Visit(const Expr&)>& fn) {
  FunctionVisitor v(fn);
  return walk(statement, v);
}

}  // namespace sqlparse
