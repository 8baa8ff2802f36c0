// The grammar of one shell command (show dbs, db.users.find({...}).limit(10), ...).
//
// A parsing-expression grammar of 31 rules matched by hand: ordered choice, greedy
// repetitions that never give back, an implicit separator (white space and
// comments) inside normal rules only. The result is a read-only tree of nodes with
// byte spans into the parsed text. A failed match reports the furthest position
// reached with the rules expected there.
//
// Thread safety: parse_query_tree is a pure function; a ShellTree is immutable and
// may be read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mongodb/command/error.h"

namespace quorvelin::providers::mongodb {

/// Node kinds, in the grammar's order (the end-of-input marker first). The names
/// are user-visible: syntax reports print them as rule_name gives them.
enum class ShellRule : std::uint8_t {
  EOI,
  query,
  show_cmd,
  show_target,
  db_cmd,
  bracket_coll,
  dotted,
  collection,
  method_call,
  args,
  value,
  call,
  new_kw,
  object,
  pair,
  key,
  array,
  string,
  dq_inner,
  sq_inner,
  escape,
  regex,
  regex_body,
  regex_flags,
  number,
  boolean,
  null,
  bare_ident,
  ident,
  ident_char,
  WHITESPACE,
  COMMENT,
};

std::string_view rule_name(ShellRule rule);

/// A failed match: the furthest position reached (line and column from 1, columns
/// in characters), the rules attempted there (positives) and the rules a negative
/// lookahead forbade there (negatives), both in grammar order without repeats.
class ShellSyntaxError : public std::exception {
 public:
  ShellSyntaxError(std::string_view text, std::size_t offset, std::vector<ShellRule> positives,
                   std::vector<ShellRule> negatives);

  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  std::size_t offset() const { return offset_; }
  const std::vector<ShellRule>& positives() const { return positives_; }
  const std::vector<ShellRule>& negatives() const { return negatives_; }
  /// "unexpected {}; expected {}", "unexpected {}", "expected {}" or "unknown parsing error".
  std::string message() const;
  /// The multi-line report: arrow and line:column, the source line, a caret under
  /// the column, and "= message".
  const std::string& display() const { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  std::size_t offset_;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  std::vector<ShellRule> positives_;
  std::vector<ShellRule> negatives_;
  std::string display_;
};

/// Joins rule names as one name, "a or b", or "a, b, or c".
std::string join_rule_names(const std::vector<ShellRule>& rules);

class ShellTree;

/// A handle on one node of a ShellTree; valid while the tree lives.
class ShellNode {
 public:
  class Children;

  ShellRule rule() const;
  std::size_t start() const;
  std::size_t end() const;
  /// The bytes of the span: always whole UTF-8 characters.
  std::string_view text() const;
  /// The whole text of the node's tree.
  std::string_view tree_text() const;
  Children children() const;
  /// The first child, or an empty handle (bool false).
  ShellNode first_child() const;
  /// The next node with the same parent, or an empty handle.
  ShellNode next_sibling() const;
  explicit operator bool() const { return tree_ != nullptr; }
  friend bool operator==(ShellNode a, ShellNode b) {
    return a.tree_ == b.tree_ && a.index_ == b.index_;
  }

 private:
  friend class ShellTree;
  ShellNode(const ShellTree* tree, std::uint32_t index, std::uint32_t bound)
      : tree_(tree), index_(index), bound_(bound) {}
  const ShellTree* tree_ = nullptr;
  std::uint32_t index_ = 0;
  std::uint32_t bound_ = 0;  // end of the parent's subtree: siblings lie before it

 public:
  ShellNode() = default;
};

class ShellNode::Children {
 public:
  class iterator {
   public:
    explicit iterator(ShellNode node) : node_(node) {}
    ShellNode operator*() const { return node_; }
    iterator& operator++() {
      node_ = node_.next_sibling();
      return *this;
    }
    bool operator!=(const iterator& other) const { return !(node_ == other.node_); }

   private:
    ShellNode node_;
  };
  explicit Children(ShellNode first) : first_(first) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(ShellNode()); }
  std::vector<ShellNode> to_vector() const;

 private:
  ShellNode first_;
};

/// The parse tree of one text. It keeps its own copy of the text, or reads the
/// caller's when parsed with `borrow_text` (the text must then outlive the tree).
class ShellTree {
 public:
  struct Entry {
    ShellRule rule;
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t next;  // index just past this node's subtree
  };

  ShellTree(std::string text, std::vector<Entry> entries)
      : owned_(std::move(text)), text_(owned_), entries_(std::move(entries)) {}
  ShellTree(std::string_view borrowed, std::vector<Entry> entries)
      : text_(borrowed), entries_(std::move(entries)) {}
  ShellTree(const ShellTree&) = delete;
  ShellTree& operator=(const ShellTree&) = delete;

  /// The `query` node.
  ShellNode root() const {
    return ShellNode(this, 0, static_cast<std::uint32_t>(entries_.size()));
  }
  std::string_view text() const { return text_; }

 private:
  friend class ShellNode;
  std::string owned_;
  std::string_view text_;
  std::vector<Entry> entries_;  // preorder
};

struct ShellTreeOptions {
  /// Read the caller's text instead of copying it.
  bool borrow_text = false;
  /// Keep only the `value` node of each item of an array that is a method argument,
  /// without its subtree, so that a large insertMany holds one node per document;
  /// expand_value matches the item again when it is needed. An item holding a number
  /// read_number refuses keeps its subtree, so its error is met in source order.
  bool fold_argument_items = false;
};

/// Matches rule `query` against the whole text. Throws ShellSyntaxError when the
/// text does not match, and ShellError for input the grammar cannot take at all
/// (invalid UTF-8, nesting deeper than kMaxNesting, a text of 4 GiB or more).
std::unique_ptr<ShellTree> parse_query_tree(std::string_view text, ShellTreeOptions options = {});

/// True for a `value` node folded by fold_argument_items (it has no child).
bool is_folded(ShellNode value);
/// The full subtree of a folded value, matched again over the same text; its root
/// is that `value` node, with the same spans. The tree reads the text of `value`'s
/// tree, so it must not outlive it.
std::unique_ptr<ShellTree> expand_value(ShellNode value);

}  // namespace quorvelin::providers::mongodb
