// Pre-order walk over a tree in document order: every clause, expression,
// subquery, CTE and nested statement (EXPLAIN, INSERT sources, CREATE ... AS,
// PREPARE). A callback answers Stop to end the walk at once.
#pragma once

#include <functional>

#include "sqlparse/ast.h"

namespace sqlparse {

enum class Visit { Continue, Stop };

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual Visit statement(const Statement&) { return Visit::Continue; }
  virtual Visit query(const Query&) { return Visit::Continue; }
  virtual Visit cte(const Cte&) { return Visit::Continue; }
  virtual Visit set_expr(const SetExpr&) { return Visit::Continue; }
  virtual Visit table_factor(const TableFactor&) { return Visit::Continue; }
  virtual Visit expr(const Expr&) { return Visit::Continue; }
};

/// Each returns true when the walk ran to the end, false when a callback stopped it.
bool walk(const Statement& statement, Visitor& visitor);
bool walk(const Query& query, Visitor& visitor);
bool walk(const SetExpr& body, Visitor& visitor);
bool walk(const Expr& expr, Visitor& visitor);

/// Convenience: calls fn on every expression in document order until it answers Stop.
bool for_each_expr(const Statement& statement, const std::function<Visit(const Expr&)>& fn);

}  // namespace sqlparse
