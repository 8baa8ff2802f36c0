// Entry point: text in one dialect to a list of statements, or an error text.
//
// The whole text must parse: a statement the tree cannot represent, or any
// trailing text, is an error; no partial result is ever returned. Statements are
// separated by semicolons; empty statements (";;", a text of only comments) are
// dropped, so such a text gives an empty list. Nesting deeper than
// ParseOptions::max_depth is an error, never a stack overflow, and time is linear
// in the length of the text. Thread-safe: no shared mutable state.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "sqlparse/ast.h"
#include "sqlparse/dialect.h"
#include "sqlparse/result.h"

namespace sqlparse {

struct ParseOptions {
  // Bound on nesting: parentheses, subqueries, operator chains and the like each
  // count. The tree of an accepted text is never deeper than this.
  std::size_t max_depth = 1000;
};

using Statements = std::vector<StatementPtr>;

Result<Statements> parse(std::string_view text, Dialect dialect, ParseOptions options = {});

}  // namespace sqlparse
