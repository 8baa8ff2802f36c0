#include "providers/database/postgres/provider/query_tree.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

namespace quorvelin::providers::postgres::query_tree {

namespace {

bool blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool bracket(char c) { return c == '(' || c == ')' || c == '{' || c == '}'; }

// The server's node reader splits the same way: blanks end a token, each
// bracket is a token of its own, and a backslash takes the next byte as it is.
// A name in the tree (an alias, a column) has its blanks and brackets escaped,
// so no name can pose as a field.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    while (at_ < text_.size() && blank(text_[at_])) ++at_;
    if (at_ >= text_.size()) return std::nullopt;
    const std::size_t begin = at_;
    if (bracket(text_[at_])) return text_.substr(at_++, 1);
    while (at_ < text_.size() && !blank(text_[at_]) && !bracket(text_[at_])) {
      if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
      ++at_;
    }
    return text_.substr(begin, at_ - begin);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<Oid> number(std::string_view token) {
  Oid value = 0;
  const auto* end = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
  return value;
}

void sort_unique(std::vector<Oid>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// CoercionForm's COERCE_SQL_SYNTAX: the grammar wrote the call.
constexpr std::string_view kSqlSyntax = "3";

}  // namespace

TreeObjects scan(std::string_view text) {
  TreeObjects out;
  Tokens tokens(text);
  struct Node {
    std::string_view label;
    std::optional<Oid> funcid;
    bool grammar = false;
  };
  std::vector<Node> open;
  std::optional<std::string_view> field;
  bool list_of_ops = false;

  const auto close = [&] {
    if (open.empty()) return;
    const Node node = open.back();
    open.pop_back();
    if (node.funcid) (node.grammar ? out.grammar_functions : out.functions).push_back(*node.funcid);
  };

  while (auto token = tokens.next()) {
    const std::string_view t = *token;
    if (t == "{") {
      auto label = tokens.next();
      open.push_back(Node{label.value_or(""), std::nullopt, false});
      field.reset();
      continue;
    }
    if (t == "}") {
      close();
      field.reset();
      continue;
    }
    if (t == "(") {
      list_of_ops = field == ":opnos";
      continue;
    }
    if (t == ")") {
      list_of_ops = false;
      field.reset();
      continue;
    }
    if (t.size() > 1 && t.front() == ':') {
      field = t;
      continue;
    }
    if (list_of_ops) {
      if (auto id = number(t)) out.operators.push_back(*id);
      continue;
    }
    if (!field) continue;
    const std::string_view name = *field;
    field.reset();
    const std::string_view label = open.empty() ? std::string_view() : open.back().label;
    if (name == ":funcformat" && label == "FUNCEXPR") {
      open.back().grammar = t == kSqlSyntax;
      continue;
    }
    if (name == ":commandType" && label == "QUERY" && t == "6") {
      out.utility = true;
      continue;
    }
    const auto id = number(t);
    if (!id) continue;
    if (name == ":funcid") {
      if (label == "FUNCEXPR") {
        open.back().funcid = *id;
      } else {
        out.functions.push_back(*id);
      }
    } else if (name == ":aggfnoid" || name == ":winfnoid" || name == ":tsmhandler") {
      // An operator's function is judged through its operator (opno): a
      // built-in operator's own function is the engine's choice.
      out.functions.push_back(*id);
    } else if (name == ":opno" || name == ":eqop" || name == ":sortop") {
      out.operators.push_back(*id);
    } else if (name == ":resulttype" && (label == "COERCETODOMAIN" || label == "COERCEVIAIO")) {
      out.types.push_back(*id);
    } else if (name == ":relid" && label == "RANGETBLENTRY") {
      out.relations.push_back(*id);
    }
  }
  while (!open.empty()) close();
  for (auto* ids : {&out.functions, &out.grammar_functions, &out.operators, &out.types, &out.relations}) {
    sort_unique(*ids);
  }
  return out;
}

}  // namespace quorvelin::providers::postgres::query_tree
