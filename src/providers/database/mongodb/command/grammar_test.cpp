// The grammar: which texts match, the node shapes the parser walks, and the exact
// syntax reports.
#include "providers/database/mongodb/command/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvelin::providers::mongodb {
namespace {

// Renders a subtree as rule(children...), with the text of childless nodes quoted.
std::string shape(ShellNode node) {
  // The rule name comes first and children follow recursively, so two subtrees give the same
  // string only when rules, nesting and leaf text agree; spans are not part of it.
  std::string out(rule_name(node.rule()));
  ShellNode child = node.first_child();
  if (!child) {
    // EOI spans no text, so it prints as its bare name. Other empty leaves keep their quotes: a
    // regex without flags shows regex_flags''.
    if (node.rule() != ShellRule::EOI) out += "'" + std::string(node.text()) + "'";
    return out;
  }
  out += "(";
  bool first = true;
  for (ShellNode c : node.children()) {
    if (!first) out += " ";
    first = false;
    out += shape(c);
  }
  return out + ")";
}

// The shape of the first node of a rule, found depth first.
std::string find_shape(ShellNode node, ShellRule rule) {
  // The node itself is tested before its children, so the outermost match wins. Looking for value
  // in {re: /a/} yields the value around the whole object, not the one around the regex.
  if (node.rule() == rule) return shape(node);
  for (ShellNode c : node.children()) {
    std::string s = find_shape(c, rule);
    // A found shape begins with its rule name, which leaves the empty string free to mean that
    // this branch has no such node.
    if (!s.empty()) return s;
  }
  return "";
}

// Turns the outcome of a parse into one comparable string. Only ShellSyntaxError is caught, so a
// ShellError, as for invalid UTF-8, leaves the function and fails the calling test.
std::string report_of(std::string_view text) {
  try {
    parse_query_tree(text);
  } catch (const ShellSyntaxError& e) {
    return e.display();
  }
  return "matched";
}

TEST(ShellGrammar, AcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool matches;
  };
  // Separators may be empty (showdbs), but form feed and the no-break space U+00A0 do not count as
  // white space. A lone comma is accepted inside {} and [] but not as an argument list, and a
  // database or collection without a method call is no command.
  const Case cases[] = {
      {"show dbs", true},
      {"show databases", true},
      {"show  /* c */ collections;;", true},
      {"showdbs", true},
      {"show dbsx", false},
      {"show tables", false},
      {"show", false},
      {"db.users", false},
      {"db['x']", false},
      {"db['my-coll'].find()", true},
      {"db['it\\'s'].count()", true},
      {"db.my-coll.find()", false},
      {"db.users.find({a: 1,},)", true},
      {"db.x.insertMany([{},{},])", true},
      {"db.x.find({,})", true},
      {"db.x.find([,])", true},
      {"db.x.find(,)", false},
      {"db.x.find(//)", false},
      {"db.x.find({n: -1.5e-3})", true},
      {"db.x.find({n: 1E+7})", true},
      {"db.x.find(+1)", false},
      {"db.x.find(.5)", false},
      {"db.x.find(1.)", false},
      {"db.x.find(0x10)", false},
      {"db.x.find(-Infinity)", false},
      {"db.x.find(Infinity)", true},
      {"db.users.find() // trailing comment", true},
      {"db.users /* a */ . /* b */ find( /* c */ )", true},
      {"db.users.find() /* unterminated", false},
      {"db . users . find ( )", true},
      {"db.a.find(); db.b.find()", false},
      {"db.a.find();\n;", true},
      {"db.a.find(\"line\nbreak\")", true},
      {"db.a.find({k: 'a\\\\'})", true},
      {"db.getCollection('x').find()", true},
      {"db.a.find()\f", false},
      {"db.a.find(\xc2\xa0)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The streamed report is printed only on a mismatch, and then shows where the parser stopped.
    EXPECT_EQ(report_of(c.text) == "matched", c.matches) << report_of(c.text);
  }
}

TEST(ShellGrammar, NodeShapes) {
  struct Case {
    const char* text;
    ShellRule rule;
    const char* shape;
  };
  // The last name before a parenthesis is the method and the names before it form the collection:
  // a.b.c.find() splits into a.b.c and find. Keywords need a boundary, so true1 is a bare_ident,
  // true() a call and newDate(1) a call without new_kw. Inner string nodes leave out the quotes,
  // and escapes stay as written.
  const Case cases[] = {
      {"db.system.profile.find()", ShellRule::query,
       "query(db_cmd(dotted(collection'system.profile' method_call(ident'find'))) EOI)"},
      {"db.a.b.c.find()", ShellRule::collection, "collection'a.b.c'"},
      {"db.getCollectionNames()", ShellRule::dotted,
       "dotted(method_call(ident'getCollectionNames'))"},
      {"db.getCollection('x').find()", ShellRule::dotted,
       "dotted(method_call(ident'getCollection' args(value(string(sq_inner'x')))) "
       "method_call(ident'find'))"},
      {"db['a-b'].find().limit(1)", ShellRule::bracket_coll,
       "bracket_coll(string(sq_inner'a-b') method_call(ident'find') "
       "method_call(ident'limit' args(value(number'1'))))"},
      {"show  collections", ShellRule::query, "query(show_cmd(show_target'collections') EOI)"},
      {"db.x.find({re: /a\\/b/gi})", ShellRule::value,
       "value(object(pair(key(ident're') value(regex(regex_body'a\\/b' regex_flags'gi')))))"},
      {"db.x.find(/a/)", ShellRule::regex, "regex(regex_body'a' regex_flags'')"},
      {"db.x.find({d: new Date('2024-01-01')})", ShellRule::call,
       "call(new_kw'new' ident'Date' args(value(string(sq_inner'2024-01-01'))))"},
      {"db.x.find(newDate(1))", ShellRule::call,
       "call(ident'newDate' args(value(number'1')))"},
      {"db.x.find({v: undefined})", ShellRule::pair,
       "pair(key(ident'v') value(bare_ident'undefined'))"},
      {"db.x.find([true, false, null, nullable, true1, true()])", ShellRule::array,
       "array(value(boolean'true') value(boolean'false') value(null'null') "
       "value(bare_ident'nullable') value(bare_ident'true1') value(call(ident'true')))"},
      {"db.x.find({\"$k\": 'v', _id: 1})", ShellRule::object,
       "object(pair(key(string(dq_inner'$k')) value(string(sq_inner'v'))) "
       "pair(key(ident'_id') value(number'1')))"},
      {"db.x.find({,})", ShellRule::object, "object'{,}'"},
      {"db.x.find(1, 2,)", ShellRule::args, "args(value(number'1') value(number'2'))"},
      {"db.x.find('a\\'b')", ShellRule::string, "string(sq_inner'a\\'b')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The tree must stay in a variable while its nodes are used, because a ShellNode is only a
    // handle into it.
    auto tree = parse_query_tree(c.text);
    EXPECT_EQ(find_shape(tree->root(), c.rule), c.shape);
  }
}

// Folding keeps one node per item of an argument array; matched again, each item
// has the subtree, spans included, the full tree has. Items holding a number that
// does not read, and arrays anywhere else, keep their subtrees.
TEST(ShellGrammar, FoldedItemsExpandToTheFullSubtree) {
  struct Case {
    const char* text;
    std::vector<bool> folded;  // per item of the first argument array, in order
  };
  // 1e999 and 2e400 exceed the range of a double, so the items around them stay unfolded, even
  // when the number sits in a nested array. An empty list is expected both for an empty array and
  // for ObjectId([1, 2]), whose array belongs to a call and is no method argument.
  const Case cases[] = {
      {"db.c.insertMany([{a: 1, b: [1, {c: 'x'}]}, 5, 'é', [[]], ObjectId('ab'), /r/i])",
       {true, true, true, true, true, true}},
      {"db.c.insertMany([{a: 1}, {n: 1e999}, {m: [2e400]}, {k: 3}])", {true, false, false, true}},
      {"db.c.find({a: [1, 2]}, [ /* c */ {x: 1} // d\n , 7,])", {true, true}},
      {"db.c.find(ObjectId([1, 2]))", {}},
      {"db.c.insertMany([])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto full = parse_query_tree(c.text);
    // Declared before the borrowing tree and therefore destroyed after it, as borrow_text
    // requires.
    std::string text = c.text;
    auto folded = parse_query_tree(text, {.borrow_text = true, .fold_argument_items = true});
    // Equal pointers, not just equal characters, show that the tree reads the caller's buffer.
    EXPECT_EQ(folded->text().data(), text.data());
    auto argument_arrays = [](const ShellTree& tree) {
      std::vector<ShellNode> out;
      // The path is query, then db_cmd, then the dotted or bracket_coll node whose children are
      // the collection and the chained calls.
      ShellNode access = tree.root().first_child().first_child();
      for (ShellNode link : access.children()) {
        if (link.rule() != ShellRule::method_call) continue;
        // The method's ident is the first child and args, if present, the second; a call such as
        // find() has no args node.
        ShellNode args = link.first_child().next_sibling();
        if (!args) continue;
        for (ShellNode v : args.children())
          if (v.first_child().rule() == ShellRule::array) out.push_back(v.first_child());
      }
      return out;
    };
    std::vector<ShellNode> a = argument_arrays(*full), b = argument_arrays(*folded);
    // Must be an assertion that stops the test, since the loops below index both lists with the
    // same counter.
    ASSERT_EQ(a.size(), b.size());
    std::vector<bool> seen;
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::vector<ShellNode> items_a = a[i].children().to_vector(), items_b = b[i].children().to_vector();
      ASSERT_EQ(items_a.size(), items_b.size());
      for (std::size_t j = 0; j < items_a.size(); ++j) {
        // The tree parsed with default options is the reference, so none of its items may be
        // folded.
        EXPECT_FALSE(is_folded(items_a[j]));
        // Only the first argument array is recorded, which is what the case's folded list
        // describes; items of later arrays would still have their spans and shapes compared.
        if (i == 0) seen.push_back(is_folded(items_b[j]));
        EXPECT_EQ(items_b[j].start(), items_a[j].start());
        EXPECT_EQ(items_b[j].end(), items_a[j].end());
        if (is_folded(items_b[j])) {
          // The expanded tree reads the text of the folded one, so it lives only inside this block
          // while that tree is still held.
          auto sub = expand_value(items_b[j]);
          EXPECT_EQ(shape(sub->root()), shape(items_a[j]));
          // The root is the value node itself, and its start still counts from the beginning of
          // the whole command, not from the item.
          EXPECT_EQ(sub->root().start(), items_a[j].start());
        } else {
          EXPECT_EQ(shape(items_b[j]), shape(items_a[j]));
        }
      }
    }
    // Comparing whole vectors checks the number of items as well as which of them were folded.
    EXPECT_EQ(seen, c.folded);
  }
}

TEST(ShellGrammar, SpansAreByteOffsetsIntoTheText) {
  auto tree = parse_query_tree("db.x.find('é', 12)");
  // Goes down from query through db_cmd and dotted to the collection, then across to the method
  // call beside it.
  ShellNode method = tree->root().first_child().first_child().first_child().next_sibling();
  ASSERT_EQ(method.rule(), ShellRule::method_call);
  ShellNode args = method.first_child().next_sibling();
  ASSERT_EQ(args.rule(), ShellRule::args);
  ShellNode second = args.first_child().next_sibling();
  // The opening db.x.find( takes bytes 0 to 9 and the quoted é bytes 10 to 13, as é is two bytes
  // long. Comma and space follow, so 12 spans bytes 16 up to but not including 18.
  EXPECT_EQ(second.start(), 16u);
  EXPECT_EQ(second.end(), 18u);
  EXPECT_EQ(second.text(), "12");
  ShellNode eoi = tree->root().first_child().next_sibling();
  ASSERT_EQ(eoi.rule(), ShellRule::EOI);
  EXPECT_EQ(eoi.start(), eoi.end());
  EXPECT_EQ(eoi.start(), tree->text().size());
}

TEST(ShellGrammar, ReportsTheFurthestFailure) {
  struct Case {
    const char* text;
    std::size_t line, column;
    const char* message;
  };
  // The reported place is where a rule was last attempted, which need not be the visibly odd
  // character. For {a: 1} 2 that is the 1 at column 15, with the value alternatives that failed
  // before number matched, not the 2 at column 18. An unclosed string is reported at its opening
  // quote, and a text that ends early one column past its end.
  const Case cases[] = {
      {"", 1, 1, "expected query"},
      {"show", 1, 5, "expected show_target"},
      {"show dbsx", 1, 9, "expected EOI"},
      {"db.a.find(); db.b.find()", 1, 14, "expected EOI"},
      {"db.users", 1, 4, "expected method_call"},
      {"db.x.find(,)", 1, 11, "expected value"},
      {"db.x.find({a: })", 1, 15, "expected value"},
      // A rule that matched reports nothing: the furthest failure is the last
      // rule attempted, here the string alternative of the key.
      {"db.x.find({a 1})", 1, 12, "expected string"},
      {"db.x.find(\"abc", 1, 11, "expected value"},
      {"db.x.find({a: 1} 2)", 1, 15, "expected call, object, array, string, or regex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_query_tree(c.text);
      ADD_FAILURE() << "matched";
    } catch (const ShellSyntaxError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(ShellGrammar, ReportLayout) {
  // The caret stands under column 14: twelve characters up to the semicolon, one space, then the
  // second db.
  EXPECT_EQ(report_of("db.a.find(); db.b.find()"),
            " --> 1:14\n"
            "  |\n"
            "1 | db.a.find(); db.b.find()\n"
            "  |              ^---\n"
            "  |\n"
            "  = expected EOI");
  // Columns count characters, not bytes, on the failing line of a multi-line text.
  std::string lines;
  for (int i = 0; i < 9; ++i) lines += "\n";
  // The bracket is the sixth character of its line but the seventh byte, because ü takes two
  // bytes.
  EXPECT_EQ(report_of("db.x.find(\r\n" + lines + "'é',\r\n'ü', ])"),
            "  --> 12:6\n"
            "   |\n"
            "12 | 'ü', ])\n"
            "   |      ^---\n"
            "   |\n"
            "   = expected value");
}

TEST(ShellGrammar, MessageForms) {
  using R = ShellRule;
  struct Case {
    std::vector<R> positives, negatives;
    const char* message;
  };
  // Names are printed in the order given, not sorted: object, array, call stays so although call
  // comes first in ShellRule. Two names are joined by a plain "or", three also take commas.
  const Case cases[] = {
      {{}, {}, "unknown parsing error"},
      {{R::value}, {}, "expected value"},
      {{R::EOI, R::args}, {}, "expected EOI or args"},
      {{R::object, R::array, R::call}, {}, "expected object, array, or call"},
      {{}, {R::ident}, "unexpected ident"},
      {{R::number}, {R::boolean, R::null}, "unexpected boolean or null; expected number"},
  };
  for (const Case& c : cases) {
    // Building the error directly allows lists of rules, negatives among them, without needing a
    // text that fails in just that way.
    ShellSyntaxError e("x", 0, c.positives, c.negatives);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_NE(e.display().find("= " + std::string(c.message)), std::string::npos);
  }
}

TEST(ShellGrammar, RefusesInputItCannotRead) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Columns count from 1 and bytes from 0, so the bad byte after db.x.find('a is at column 13,
  // byte 12. \xc3 lacks its continuation byte, and \xed\xa0\x80 would encode the surrogate U+D800,
  // which UTF-8 forbids. The 200 brackets are balanced, so only their depth is refused.
  const Case cases[] = {
      {"db.x.find('a\xff')", "Invalid MongoDB query: invalid UTF-8 at 1:13 (byte 12)"},
      {"db.x.find('\xc3')", "Invalid MongoDB query: invalid UTF-8 at 1:12 (byte 11)"},
      {"db.x.find('\xed\xa0\x80')", "Invalid MongoDB query: invalid UTF-8 at 1:12 (byte 11)"},
      {"db.x.find(" + std::string(200, '[') + std::string(200, ']') + ")",
       "Invalid MongoDB query: nesting deeper than 128 levels of objects, arrays or calls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_query_tree(c.text);
      ADD_FAILURE() << "matched";
    } catch (const ShellError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // NUL bytes are characters like any other: inside a string they match.
  EXPECT_NO_THROW(parse_query_tree(std::string("db.x.find('a\0b')", 16)));
}

}  // namespace
}  // namespace quorvelin::providers::mongodb
