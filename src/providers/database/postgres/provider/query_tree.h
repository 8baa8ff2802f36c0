// The object ids a rewritten query tree names, read from the server's own
// printed form of it (the tree debug_print_rewritten sends): functions,
// operators, domains coerced to and relations. The text is the server's
// resolution, so only its tokens are read here, never a statement's words.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvelin::providers::postgres::query_tree {

using Oid = std::uint32_t;

struct TreeObjects {
  /// Functions the tree calls by its own choice of name or overload.
  std::vector<Oid> functions;
  /// Built-ins the grammar itself chose (EXTRACT, OVERLAY, AT TIME ZONE ...).
  std::vector<Oid> grammar_functions;
  std::vector<Oid> operators;
  /// Types values are coerced to: a domain's checks, a type's input and output
  /// functions run there.
  std::vector<Oid> types;
  std::vector<Oid> relations;
  /// A utility statement: the server prints no tree for it.
  bool utility = false;
};

/// Every object id of the printed trees in `text`; an id field whose value is
/// not a number is skipped (it cannot name an object).
TreeObjects scan(std::string_view text);

}  // namespace quorvelin::providers::postgres::query_tree
