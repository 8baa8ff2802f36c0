/*
 * Matches a shell command text by recursive descent with ordered choice and yields either a flat
 * tree of nodes or a syntax error that names the rules which failed furthest into the text.
 * parse_query_tree checks length and UTF-8 and then runs a Matcher, whose rule methods share one
 * position and one node queue and rewind both when an alternative fails. The finished queue
 * becomes the tree's entries, which ShellNode walks by index. When folding is on, items of an
 * argument array keep just their own node, and expand_value later matches such an item again from
 * its byte range.
 */
#include "providers/database/mongodb/command/grammar.h"

#include <algorithm>
#include <limits>

#include "providers/database/mongodb/command/detail/number.h"
#include "providers/database/mongodb/command/detail/utf8.h"

namespace quorvelin::providers::mongodb {

namespace {

// Indexed by the numeric value of ShellRule without a bounds check, so the order here must follow
// the enum and a new rule needs its name at the same place. The names appear as they stand in
// messages such as "expected key".
constexpr std::string_view kRuleNames[] = {
    "EOI",        "query",       "show_cmd",   "show_target", "db_cmd",   "bracket_coll",
    "dotted",     "collection",  "method_call", "args",       "value",    "call",
    "new_kw",     "object",      "pair",       "key",         "array",    "string",
    "dq_inner",   "sq_inner",    "escape",     "regex",       "regex_body", "regex_flags",
    "number",     "boolean",     "null",       "bare_ident",  "ident",    "ident_char",
    "WHITESPACE", "COMMENT",
};

}  // namespace

std::string_view rule_name(ShellRule rule) { return kRuleNames[static_cast<std::size_t>(rule)]; }

// Gives "a", "a or b", or from three names on "a, b, or c"; no rules give an empty string. Call,
// object and array become "call, object, or array".
std::string join_rule_names(const std::vector<ShellRule>& rules) {
  std::string out;
  if (rules.empty()) return out;
  if (rules.size() == 1) return std::string(rule_name(rules[0]));
  if (rules.size() == 2) {
    out.append(rule_name(rules[0])).append(" or ").append(rule_name(rules[1]));
    return out;
  }
  for (std::size_t i = 0; i + 1 < rules.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(rule_name(rules[i]));
  }
  out.append(", or ").append(rule_name(rules.back()));
  return out;
}

// Builds the whole report now and copies the source line into it, so the exception does not depend
// on text staying alive. message() can be called in the body because the initializer list has
// already filled both rule lists.
ShellSyntaxError::ShellSyntaxError(std::string_view text, std::size_t offset,
                                   std::vector<ShellRule> positives,
                                   std::vector<ShellRule> negatives)
    : offset_(offset), positives_(std::move(positives)), negatives_(std::move(negatives)) {
  detail::line_and_column(text, offset, line_, column_);
  // The source line holding the offset, without its line ending.
  std::size_t begin = offset > text.size() ? text.size() : offset;
  while (begin > 0 && text[begin - 1] != '\n') --begin;
  // When the offset is on a newline, the line ending there is shown; on the last line the search
  // finds nothing and the text's end is used.
  std::size_t end = text.find('\n', begin);
  if (end == std::string_view::npos) end = text.size();
  if (end > begin && text[end - 1] == '\r') --end;
  std::string_view source = text.substr(begin, end - begin);

  std::string number = std::to_string(line_);
  std::string pad(number.size(), ' ');
  display_ = pad + "--> " + number + ":" + std::to_string(column_) + "\n";
  display_ += pad + " |\n";
  display_ += number + " | " + std::string(source) + "\n";
  display_ += pad + " | " + std::string(column_ - 1, ' ') + "^---\n";
  display_ += pad + " |\n";
  display_ += pad + " = " + message();
}

std::string ShellSyntaxError::message() const {
  if (!negatives_.empty() && !positives_.empty())
    return "unexpected " + join_rule_names(negatives_) + "; expected " + join_rule_names(positives_);
  if (!negatives_.empty()) return "unexpected " + join_rule_names(negatives_);
  if (!positives_.empty()) return "expected " + join_rule_names(positives_);
  return "unknown parsing error";
}

// The accessors down to text() read the entry without testing for an empty node, so callers test
// the node first, as is_folded does. first_child and next_sibling do accept an empty node and
// return another.
ShellRule ShellNode::rule() const { return tree_->entries_[index_].rule; }
std::size_t ShellNode::start() const { return tree_->entries_[index_].start; }
std::size_t ShellNode::end() const { return tree_->entries_[index_].end; }
std::string_view ShellNode::text() const {
  const auto& e = tree_->entries_[index_];
  return tree_->text_.substr(e.start, e.end - e.start);
}
std::string_view ShellNode::tree_text() const { return tree_->text_; }
ShellNode::Children ShellNode::children() const { return Children(first_child()); }

// Entries lie in preorder, and next is the index just past a node's subtree. A node at 5 with next
// 9 has its first child at 6; if that child's next is 8, its sibling is at 8. A leaf has next
// equal to its own index plus one.
ShellNode ShellNode::first_child() const {
  if (!tree_) return {};
  std::uint32_t next = tree_->entries_[index_].next;
  if (index_ + 1 >= next) return {};
  return ShellNode(tree_, index_ + 1, next);
}

// bound_ is the parent's next, so reaching it means that the last sibling is done and the entry
// there belongs to another subtree.
ShellNode ShellNode::next_sibling() const {
  if (!tree_) return {};
  std::uint32_t next = tree_->entries_[index_].next;
  if (next >= bound_) return {};
  return ShellNode(tree_, next, bound_);
}

std::vector<ShellNode> ShellNode::Children::to_vector() const {
  std::vector<ShellNode> out;
  for (ShellNode n : *this) out.push_back(n);
  return out;
}

namespace {

// NonAtomic skips white space and comments between steps. Compound stops the skipping but still
// makes nodes, as strings need. Atomic also makes no nodes and records no failures for the rules
// inside it.
enum class Atomicity { NonAtomic, Atomic, Compound };
// Nodes are made only under None. Under Negative the meaning of a match is reversed, so rule()
// records successes, as unexpected, in place of failures.
enum class Lookahead { None, Positive, Negative };

// Thrown instead of returning false, since false would merely send the matcher on to the next
// alternative. parse_query_tree turns it into a ShellError.
class NestingTooDeep {};

// Matches the grammar with the failure tracking of the syntax report: a rule that
// fails at the furthest position is recorded there, and when the rules nested in it
// recorded more than one attempt at that same position, the rule replaces them.
class Matcher {
 public:
  Matcher(std::string_view text, bool fold, std::size_t span) : s_(text), fold_(fold) {
    // About one node per four bytes of document text; capped, since a long
    // string is a single node.
    queue_.reserve(std::min<std::size_t>(span / 4 + 16, 1 << 16));
  }

  bool run() { return query(); }
  // Matches one argument-array item again, in the state the whole parse met it in.
  bool run_item(std::size_t start, std::size_t end) {
    pos_ = start;
    // An item of an argument array is met while one value() is open, the array itself. Starting
    // from 1 gives the second match the same depth count as the first, so an item that passed the
    // nesting bound passes it again.
    depth_ = 1;
    return value() && pos_ == end;
  }
  std::vector<ShellTree::Entry> take_entries() { return std::move(queue_); }
  std::size_t attempt_pos() const { return attempt_pos_; }

  // Backtracking can record a rule twice at one position. Sorting by enum value drops the repeats
  // and fixes the order of names in the message.
  void sorted_attempts(std::vector<ShellRule>& positives, std::vector<ShellRule>& negatives) {
    auto tidy = [](std::vector<ShellRule> v) {
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
      return v;
    };
    positives = tidy(pos_attempts_);
    negatives = tidy(neg_attempts_);
  }

 private:
  // A rewind point for position and nodes. The recorded attempts are deliberately not part of it:
  // failures from abandoned alternatives are what the syntax report is made of.
  struct Mark {
    std::size_t pos;
    std::size_t queue;
  };
  Mark mark() const { return {pos_, queue_.size()}; }
  void restore(Mark m) {
    pos_ = m.pos;
    queue_.resize(m.queue);
  }

  std::size_t attempts_at(std::size_t pos) const {
    return attempt_pos_ == pos ? pos_attempts_.size() + neg_attempts_.size() : 0;
  }

  // Take {} where a key is tried at the brace. string fails and is recorded, then ident, which
  // makes two. key began with none there, so both are cut back to its saved index and key takes
  // their place. pair, around it, then finds exactly one new attempt and leaves it alone, which
  // gives "expected key".
  void track(ShellRule rule, std::size_t pos, std::size_t pos_index, std::size_t neg_index,
             std::size_t prev_attempts) {
    if (atom_ == Atomicity::Atomic) return;
    std::size_t curr = attempts_at(pos);
    // One nested attempt says more than the rule around it: keep it.
    if (curr > prev_attempts && curr - prev_attempts == 1) return;
    if (pos == attempt_pos_) {
      pos_attempts_.resize(std::min(pos_index, pos_attempts_.size()));
      neg_attempts_.resize(std::min(neg_index, neg_attempts_.size()));
    }
    // A failure further on makes all earlier ones irrelevant; one before attempt_pos_ falls
    // through and is not recorded.
    if (pos > attempt_pos_) {
      pos_attempts_.clear();
      neg_attempts_.clear();
      attempt_pos_ = pos;
    }
    if (pos == attempt_pos_)
      (look_ != Lookahead::Negative ? pos_attempts_ : neg_attempts_).push_back(rule);
  }

  template <class F>
  bool rule(ShellRule r, F&& body) {
    std::size_t actual = pos_;
    std::size_t pos_index = 0, neg_index = 0;
    if (actual == attempt_pos_) {
      pos_index = pos_attempts_.size();
      neg_index = neg_attempts_.size();
    }
    bool makes_node = look_ == Lookahead::None && atom_ != Atomicity::Atomic;
    std::size_t qi = queue_.size();
    // The node goes in before its children, which gives the preorder that ShellNode relies on. Its
    // end and next are set through the index afterwards, because the queue may have reallocated
    // meanwhile. The 32-bit casts lose nothing, since parse_query_tree refuses longer texts.
    if (makes_node) queue_.push_back({r, static_cast<std::uint32_t>(actual), 0, 0});
    std::size_t prev = attempts_at(actual);
    bool ok = body();
    if (ok) {
      if (look_ == Lookahead::Negative) track(r, actual, pos_index, neg_index, prev);
      if (makes_node) {
        queue_[qi].end = static_cast<std::uint32_t>(pos_);
        queue_[qi].next = static_cast<std::uint32_t>(queue_.size());
      }
    } else {
      if (look_ != Lookahead::Negative) track(r, actual, pos_index, neg_index, prev);
      pos_ = actual;
      if (makes_node) queue_.resize(qi);
    }
    return ok;
  }

  template <class F>
  bool atomic(Atomicity a, F&& body) {
    Atomicity saved = atom_;
    atom_ = a;
    bool ok = body();
    atom_ = saved;
    return ok;
  }

  template <class F>
  bool lookahead(bool positive, F&& body) {
    Lookahead saved = look_;
    if (positive)
      look_ = saved == Lookahead::Negative ? Lookahead::Negative : Lookahead::Positive;
    else
      look_ = saved == Lookahead::Negative ? Lookahead::Positive : Lookahead::Negative;
    // A lookahead consumes nothing, so position and nodes are restored even when the body matched.
    Mark m = mark();
    bool ok = body();
    restore(m);
    look_ = saved;
    return positive ? ok : !ok;
  }

  // Sequence helper: runs the steps in order, restoring the position on failure.
  template <class... F>
  bool seq(F&&... steps) {
    Mark m = mark();
    if ((steps() && ...)) return true;
    restore(m);
    return false;
  }

  // A repetition in a normal rule: the separator before each further element, kept
  // only when the element follows.
  template <class F>
  void repeat_sep(F&& element) {
    // Each element has to consume at least one character, or this loop would not end. Space
    // skipped before a missing element is given back, and the next step skips it again.
    while (true) {
      Mark m = mark();
      skip();
      if (!element()) {
        restore(m);
        return;
      }
    }
  }

  // A literal that does not match records no attempt, so a missing bracket or comma is never named
  // in a report; the furthest failed rule is shown instead.
  bool lit(std::string_view t) {
    if (s_.compare(pos_, t.size(), t) == 0) {
      pos_ += t.size();
      return true;
    }
    return false;
  }
  bool lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool any() {
    if (pos_ >= s_.size()) return false;
    std::size_t len = detail::utf8_char_length(s_, pos_);
    pos_ += len == 0 ? 1 : len;  // the text was validated; never split a character
    return true;
  }
  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool letter() {
    if (pos_ < s_.size() && is_letter(s_[pos_])) return ++pos_, true;
    return false;
  }
  bool digit() {
    if (pos_ < s_.size() && is_digit(s_[pos_])) return ++pos_, true;
    return false;
  }

  // --- silent rules -------------------------------------------------------

  bool ident_char() {
    if (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '$' || c == '_' || is_letter(c) || is_digit(c)) return ++pos_, true;
    }
    return false;
  }
  bool whitespace() {
    if (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return ++pos_, true;
    }
    return false;
  }
  // A line comment stops before its newline, which whitespace() then takes. An unclosed block
  // comment does not match, and its slash is left for the rules that follow.
  bool comment() {
    return atomic(Atomicity::Atomic, [&] {
      Mark m = mark();
      if (lit("//")) {
        while (pos_ < s_.size() && s_[pos_] != '\n') any();
        return true;
      }
      if (lit("/*")) {
        while (pos_ < s_.size()) {
          if (s_.compare(pos_, 2, "*/") == 0) {
            pos_ += 2;
            return true;
          }
          any();
        }
        restore(m);
        return false;
      }
      return false;
    });
  }
  // Does nothing inside atomic and compound rules, so spaces and comment marks within strings and
  // regexes stay part of them.
  void skip() {
    if (atom_ != Atomicity::NonAtomic) return;
    while (whitespace()) {
    }
    while (true) {
      Mark m = mark();
      if (!comment()) {
        restore(m);
        break;
      }
      while (whitespace()) {
      }
    }
  }

  // --- normal rules -------------------------------------------------------

  bool query() {
    return rule(ShellRule::query, [&] {
      Mark m = mark();
      if (pos_ != 0) return false;
      skip();
      if (!(show_cmd() || db_cmd())) return restore(m), false;
      skip();
      if (lit(';')) repeat_sep([&] { return lit(';'); });
      skip();
      // The end of the text is a rule and not a plain test, so leftover input after a complete
      // command is reported as "expected EOI".
      if (!eoi()) return restore(m), false;
      return true;
    });
  }

  bool eoi() {
    return rule(ShellRule::EOI, [&] { return pos_ == s_.size(); });
  }

  bool show_cmd() {
    return rule(ShellRule::show_cmd, [&] {
      return seq([&] { return lit("show"); }, [&] { return skip(), show_target(); });
    });
  }

  bool show_target() {
    return rule(ShellRule::show_target,
                [&] { return lit("dbs") || lit("databases") || lit("collections"); });
  }

  bool db_cmd() {
    return rule(ShellRule::db_cmd, [&] {
      return seq([&] { return lit("db"); },
                 [&] { return skip(), (bracket_coll() || dotted()); });
    });
  }

  bool dot_method() {
    return seq([&] { return lit('.'); }, [&] { return skip(), method_call(); });
  }

  bool bracket_coll() {
    return rule(ShellRule::bracket_coll, [&] {
      return seq([&] { return lit('['); }, [&] { return skip(), string(); },
                 [&] { return skip(), lit(']'); },
                 [&] {
                   skip();
                   if (!dot_method()) return false;
                   repeat_sep([&] { return dot_method(); });
                   return true;
                 });
    });
  }

  bool dotted() {
    return rule(ShellRule::dotted, [&] {
      return seq([&] { return lit('.'); },
                 [&] {
                   skip();
                   // The collection is optional. In db.runCommand({}) it first matches runCommand,
                   // finds no dot after it and is rewound together with its node, so method_call
                   // can read the name.
                   seq([&] { return collection(); }, [&] { return skip(), lit('.'); });
                   return true;
                 },
                 [&] { return skip(), method_call(); },
                 [&] {
                   repeat_sep([&] { return dot_method(); });
                   return true;
                 });
    });
  }

  bool method_call() {
    return rule(ShellRule::method_call, [&] { return ident_call_tail(); });
  }

  // ident "(" args? ")", shared by method_call and call.
  bool ident_call_tail() {
    return seq([&] { return ident(); }, [&] { return skip(), lit('('); },
               [&] {
                 // With empty parentheses args() fails and removes its node, so the call has an
                 // ident child and no args.
                 skip();
                 args();
                 return true;
               },
               [&] { return skip(), lit(')'); });
  }

  bool args() {
    return rule(ShellRule::args, [&] {
      return seq([&] { return value(); },
                 [&] {
                   repeat_sep([&] {
                     return seq([&] { return lit(','); }, [&] { return skip(), value(); });
                   });
                   return true;
                 },
                 [&] {
                   skip();
                   lit(',');
                   return true;
                 });
    });
  }

  // The order of alternatives matters: call comes before bare_ident, so MinKey is a bare_ident
  // only after no parenthesis was found, and boolean and null come before it so that true is not
  // taken as a name. After a match the later alternatives are not tried. Depth 128 is still
  // accepted and 129 throws.
  bool value() {
    if (++depth_ > kMaxNesting) throw NestingTooDeep{};
    bool ok = rule(ShellRule::value, [&] {
      return object() || array() || call() || regex() || string() || number() || boolean() ||
             null() || bare_ident();
    });
    --depth_;
    return ok;
  }

  bool call() {
    return rule(ShellRule::call, [&] {
      return seq(
          [&] {
            new_kw();
            return true;
          },
          [&] { return skip(), ident_call_tail(); });
    });
  }

  // Comma-separated items with optional trailing comma, between brackets:
  // open (item ("," item)*)? ","? close.
  template <class Item>
  bool bracketed(char open, char close, Item&& item) {
    return seq([&] { return lit(open); },
               [&] {
                 skip();
                 seq([&] { return item(); },
                     [&] {
                       // On a trailing comma this step fails for want of an item and gives the
                       // comma back, and the optional comma step below takes it.
                       repeat_sep([&] {
                         return seq([&] { return lit(','); }, [&] { return skip(), item(); });
                       });
                       return true;
                     });
                 return true;
               },
               [&] {
                 skip();
                 lit(',');
                 return true;
               },
               [&] { return skip(), lit(close); });
  }

  bool object() {
    return rule(ShellRule::object, [&] { return bracketed('{', '}', [&] { return pair(); }); });
  }

  bool pair() {
    return rule(ShellRule::pair, [&] {
      return seq([&] { return key(); }, [&] { return skip(), lit(':'); },
                 [&] { return skip(), value(); });
    });
  }

  bool key() {
    return rule(ShellRule::key, [&] { return string() || ident(); });
  }

  bool array() {
    return rule(ShellRule::array, [&] { return bracketed('[', ']', [&] { return array_item(); }); });
  }

  bool array_item() {
    // Depth 1 means that the only open value is the array, so it is itself an argument. Items of
    // arrays deeper down are not folded on their own. The other conditions hold exactly when
    // value() makes the node that folding needs.
    const bool fold = fold_ && depth_ == 1 && look_ == Lookahead::None && atom_ != Atomicity::Atomic;
    const std::size_t qi = queue_.size();
    if (!value()) return false;
    if (fold) fold_subtree(qi);
    return true;
  }

  void fold_subtree(std::size_t qi) {
    // An item with a number that read_number_text refuses, such as 1e999, keeps all its nodes, so
    // the number can still be found in the main tree without expanding the item.
    for (std::size_t i = qi + 1; i < queue_.size(); ++i) {
      const ShellTree::Entry& e = queue_[i];
      ShellNumber unused;
      if (e.rule == ShellRule::number && !detail::read_number_text(s_.substr(e.start, e.end - e.start), unused))
        return;
    }
    // Only the value node is left, marked as a leaf. Its start and end stay, and they are all that
    // expand_value needs.
    queue_.resize(qi + 1);
    queue_[qi].next = static_cast<std::uint32_t>(qi + 1);
  }

  // --- compound rules -----------------------------------------------------

  bool string() {
    return rule(ShellRule::string, [&] {
      return atomic(Atomicity::Compound, [&] {
        return seq([&] { return lit('"'); }, [&] { return dq_inner(); },
                   [&] { return lit('"'); }) ||
               seq([&] { return lit('\''); }, [&] { return sq_inner(); },
                   [&] { return lit('\''); });
      });
    });
  }

  // Inside an atomic rule `escape` makes no node and records no attempt, so the
  // scan below is exactly (escape / !(quote / BACKSLASH) ANY)*, without a rule
  // call per character.
  bool quoted_inner(ShellRule r, char quote) {
    return rule(r, [&] {
      return atomic(Atomicity::Atomic, [&] {
        while (pos_ < s_.size()) {
          char c = s_[pos_];
          if (c == '\\') {
            // A backslash as the last byte ends the scan, and the missing quote then fails the
            // string. Otherwise the character after a backslash is passed over whole, so in 'a\'b'
            // the second quote does not close the string.
            if (pos_ + 1 >= s_.size()) break;
            ++pos_;
            any();
          } else if (c == quote) {
            break;
          } else if (static_cast<unsigned char>(c) < 0x80) {
            ++pos_;
          } else {
            any();
          }
        }
        return true;
      });
    });
  }
  bool dq_inner() { return quoted_inner(ShellRule::dq_inner, '"'); }
  bool sq_inner() { return quoted_inner(ShellRule::sq_inner, '\''); }

  bool escape() {
    return rule(ShellRule::escape, [&] {
      return atomic(Atomicity::Atomic,
                    [&] { return seq([&] { return lit('\\'); }, [&] { return any(); }); });
    });
  }

  bool regex() {
    return rule(ShellRule::regex, [&] {
      return atomic(Atomicity::Compound, [&] {
        return seq([&] { return lit('/'); }, [&] { return regex_body(); },
                   [&] { return lit('/'); }, [&] { return regex_flags(); });
      });
    });
  }

  bool regex_body() {
    return rule(ShellRule::regex_body, [&] {
      return atomic(Atomicity::Atomic, [&] {
        std::size_t start = pos_;
        while (true) {
          if (escape()) continue;
          if (pos_ < s_.size() && s_[pos_] != '/' && s_[pos_] != '\\') {
            any();
            continue;
          }
          break;
        }
        // An empty body does not match. A slash inside square brackets still ends the body: in
        // /[/]/ it is just the opening bracket.
        return pos_ > start;
      });
    });
  }

  bool regex_flags() {
    return rule(ShellRule::regex_flags, [&] {
      return atomic(Atomicity::Atomic, [&] {
        while (letter()) {
        }
        return true;
      });
    });
  }

  // --- atomic rules -------------------------------------------------------

  bool collection() {
    return rule(ShellRule::collection, [&] {
      return atomic(Atomicity::Atomic, [&] {
        if (!ident()) return false;
        // A further part is taken only if another dot follows it. In db.a.b.find() the name grows
        // to a.b, while .find is followed by a parenthesis and is left for the method.
        while (seq([&] { return lit('.'); }, [&] { return ident(); },
                   [&] { return lookahead(true, [&] { return lit('.'); }); })) {
        }
        return true;
      });
    });
  }

  bool new_kw() {
    return rule(ShellRule::new_kw, [&] {
      return atomic(Atomicity::Atomic, [&] {
        // The lookahead keeps newDate(1) a call of newDate instead of new followed by Date.
        return seq([&] { return lit("new"); },
                   [&] { return lookahead(false, [&] { return ident_char(); }); });
      });
    });
  }

  bool number() {
    return rule(ShellRule::number, [&] {
      return atomic(Atomicity::Atomic, [&] {
        Mark m = mark();
        lit('-');
        // A digit must follow the optional minus sign, so -Infinity is no number, and bare_ident
        // does not accept the sign either.
        if (!digit()) return restore(m), false;
        while (digit()) {
        }
        // The fraction and the exponent are each taken whole or not at all: 1e matches as 1 and
        // leaves the e to the next step.
        seq([&] { return lit('.'); },
            [&] {
              if (!digit()) return false;
              while (digit()) {
              }
              return true;
            });
        seq([&] { return lit('e') || lit('E'); },
            [&] {
              if (!lit('+')) lit('-');
              return true;
            },
            [&] {
              if (!digit()) return false;
              while (digit()) {
              }
              return true;
            });
        return true;
      });
    });
  }

  bool word_literal(ShellRule r, std::initializer_list<std::string_view> words) {
    return rule(r, [&] {
      return atomic(Atomicity::Atomic, [&] {
        for (std::string_view w : words) {
          // The word must not run on into an identifier, so trueish is not a boolean and goes on
          // to bare_ident.
          if (seq([&] { return lit(w); },
                  [&] { return lookahead(false, [&] { return ident_char(); }); }))
            return true;
        }
        return false;
      });
    });
  }
  bool boolean() { return word_literal(ShellRule::boolean, {"true", "false"}); }
  bool null() { return word_literal(ShellRule::null, {"null"}); }

  bool bare_ident() {
    // Any identifier matches here. Being atomic, the rule leaves one node without an ident child,
    // and whether the name means anything is not decided in the grammar.
    return rule(ShellRule::bare_ident, [&] { return atomic(Atomicity::Atomic, [&] { return ident(); }); });
  }

  bool ident() {
    return rule(ShellRule::ident, [&] {
      return atomic(Atomicity::Atomic, [&] {
        if (pos_ >= s_.size()) return false;
        char c = s_[pos_];
        if (!(c == '$' || c == '_' || is_letter(c))) return false;
        ++pos_;
        while (ident_char()) {
        }
        return true;
      });
    });
  }

  // A view, so the text has to outlive the matcher.
  std::string_view s_;
  std::size_t pos_ = 0;
  Atomicity atom_ = Atomicity::NonAtomic;
  Lookahead look_ = Lookahead::None;
  // The furthest position at which a rule failed; both attempt lists refer to this position alone.
  std::size_t attempt_pos_ = 0;
  std::vector<ShellRule> pos_attempts_;
  std::vector<ShellRule> neg_attempts_;
  std::vector<ShellTree::Entry> queue_;
  // The number of value() calls now open.
  int depth_ = 0;
  bool fold_ = false;
};

}  // namespace

std::unique_ptr<ShellTree> parse_query_tree(std::string_view text, ShellTreeOptions options) {
  // Checked first because entries store offsets in 32 bits.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    throw ShellError("Invalid MongoDB query: the text is too long");
  // Done before matching, since stepping by characters and counting columns rely on well-formed
  // text. The message gives the place both as line and column and as a byte offset from 0.
  std::size_t bad = detail::first_invalid_utf8(text);
  if (bad != std::string_view::npos) {
    std::size_t line, column;
    detail::line_and_column(text, bad, line, column);
    throw ShellError("Invalid MongoDB query: invalid UTF-8 at " + std::to_string(line) + ":" +
                     std::to_string(column) + " (byte " + std::to_string(bad) + ")");
  }
  Matcher m(text, options.fold_argument_items, text.size());
  bool ok;
  try {
    ok = m.run();
  } catch (const NestingTooDeep&) {
    throw ShellError("Invalid MongoDB query: nesting deeper than " + std::to_string(kMaxNesting) +
                     " levels of objects, arrays or calls");
  }
  if (!ok) {
    std::vector<ShellRule> positives, negatives;
    m.sorted_attempts(positives, negatives);
    throw ShellSyntaxError(text, m.attempt_pos(), std::move(positives), std::move(negatives));
  }
  // With borrow_text the tree is given the caller's view, so the caller must keep the text alive
  // as long as the tree; otherwise the tree gets a copy.
  if (options.borrow_text) return std::make_unique<ShellTree>(text, m.take_entries());
  return std::make_unique<ShellTree>(std::string(text), m.take_entries());
}

// Having no child is a sure sign: each alternative of value makes a node, so a matched value has
// one unless fold_subtree removed it.
bool is_folded(ShellNode value) { return value && value.rule() == ShellRule::value && !value.first_child(); }

// The item is matched inside the full text, so offsets in the new tree equal those of the main
// tree; its root is the value node, not a query. The new tree uses the same text as the old one,
// which must therefore stay alive.
std::unique_ptr<ShellTree> expand_value(ShellNode value) {
  std::string_view text = value.tree_text();
  Matcher m(text, false, value.end() - value.start());
  // The match must end where the first one did; a node whose range does not hold exactly one value
  // is refused.
  if (!m.run_item(value.start(), value.end())) throw ShellError("Malformed value");
  return std::make_unique<ShellTree>(text, m.take_entries());
}

}  // namespace quorvelin::providers::mongodb
