// Documents from shell texts: the exact outcome of tricky texts (documents as
// canonical Extended JSON, or the error the user sees), and the direct BSON route
// against the Extended JSON reader's on the values it takes or declines.
#include <gtest/gtest.h>

#include <string>

#include "providers/database/mongodb/command/detail/direct_bson.h"
#include "providers/database/mongodb/command/parser.h"

namespace quorvelin::providers::mongodb {
namespace {

using namespace mongo_command;

// What `f` gives, or the error the user would see.
template <class F>
std::string or_error(F&& f) {
  // Only ShellError becomes text. Any other exception leaves the helper, and GoogleTest reports it
  // as a failure of the running test, so an exception of a different type cannot pass for an
  // expected message.
  try {
    return f();
  } catch (const ShellError& e) {
    // The prefix keeps a failure apart from a result: printed documents begin with a brace and
    // filter lines with "filter ", so neither can equal an error text.
    return std::string("error: ") + e.what();
  }
}

// The documents a command carries, one canonical Extended JSON line each, or the error.
std::string outcome(const std::string& text) {
  // Parsing and printing both run inside or_error, so a ShellError from either step ends up in the
  // returned string. What had been added to s by then is lost with the lambda, which is why an
  // error outcome never shows the documents before the failing one.
  return or_error([&] {
    ShellCommand c = parse(text);
    std::string s;
    // The command types differ in their members, so each requires test picks at compile time what
    // the current alternative has. Members other than these three are not printed: the find case
    // below shows its filter but not its projection {b: 1} or sort {c: -1}, and the updateOne case
    // shows nothing of its update.
    std::visit(
        [&](const auto& k) {
          // A newline ends each document instead of separating two, so in the table the last
          // expected document is also followed by a line break before its raw string closes.
          if constexpr (requires { k.documents; })
            for (const auto& d : k.documents) s += d.canonical_json() + "\n";
          if constexpr (requires { k.filter; }) s += "filter " + k.filter.canonical_json() + "\n";
          if constexpr (requires { k.pipeline; })
            for (const auto& d : k.pipeline) s += d.canonical_json() + "\n";
        },
        c.v);
    // An insertMany of an empty array gives the empty string: the command parses and has nothing
    // to print. That stays distinct from a refusal, which starts with "error: ".
    return s;
  });
}

// Every outcome here was taken from the parser that built the whole tree and every
// value before converting any: folding the items of an insertMany, reading them one
// at a time and writing plain documents directly must not move an error or change
// a byte. The order of errors matters: a syntax error before anything else, then an
// unreadable number anywhere in the text, then the method's own checks, then the
// first document that does not convert.
TEST(ShellDocuments, OutcomesOfTrickyTexts) {
  // Neighbouring cases show the order of errors. [{a: Foo(1)}, {n: 1e999}] reports the number
  // although Foo stands first, db.insertMany([{a: Foo()}]) reports the method, and [{a: Foo(1)},
  // {b: undefined}], where the method and the numbers pass, reports Foo.
  struct Case {
    const char* text;
    // Compared byte for byte, so spacing, member order and the caret column count. Values are
    // recorded as the conversion leaves them: 29 February 2023 becomes 1677628800000, midnight of
    // 1 March, and second 60 of 10:20 becomes 1704450060000, thirty seconds after 10:20:30. A
    // repeated key keeps its first place and takes its last value, so {a: 1, a: 2, b: 3, a: 4}
    // prints a as 4, ahead of b.
    const char* outcome;
  };
  // A syntax error points at the furthest place where a grammar rule failed, which can lie before
  // the stray character. In the second case the surplus brace is at column 43, but the last rule
  // to fail was key, tried inside the empty object at column 39; the commas and brackets tried
  // later are literals, which record nothing. Likewise /[/]/ is reported at column 58, where it
  // starts: /[/ matched as a regex, so the rules named are the ones tried before regex, which are
  // call, object and array.
  const Case cases[] = {
      {R"~(db.c.insertMany([{a: 1}, {b: [1, [2, [3, {c: [4]}]]], d: {e: {f: {}}}}, {}]))~",
       R"~({ "a" : { "$numberInt" : "1" } }
{ "b" : [ { "$numberInt" : "1" }, [ { "$numberInt" : "2" }, [ { "$numberInt" : "3" }, { "c" : [ { "$numberInt" : "4" } ] } ] ] ], "d" : { "e" : { "f" : {  } } } }
{ }
)~"},
      {R"~(db.c.insertMany([{a: 1}, {d: {e: {f: {}}}}}, {}]))~",
       R"~(error: Invalid MongoDB query:  --> 1:39
  |
1 | db.c.insertMany([{a: 1}, {d: {e: {f: {}}}}}, {}])
  |                                       ^---
  |
  = expected key)~"},
      {R"~(db.c.insertMany([{_id: ObjectId('507f1f77bcf86cd799439011')}, {_id: ObjectId('507F1F77BCF86CD799439011')}]))~",
       R"~({ "_id" : { "$oid" : "507f1f77bcf86cd799439011" } }
{ "_id" : { "$oid" : "507f1f77bcf86cd799439011" } }
)~"},
      {R"~(db.c.insertMany([{_id: ObjectId('507f1f77bcf86cd79943901')}]))~",
       R"~(error: Invalid BSON/EJSON document: Invalid input string "507f1f77bcf86cd79943901", looking for OID)~"},
      {R"~(db.c.insertMany([{_id: ObjectId('507f1f77bcf86cd79943901g')}]))~",
       R"~({ "_id" : { "$oid" : "507f1f77bcf86cd799439010" } }
)~"},
      {R"~(db.c.insertMany([{d: ISODate('2024-01-05T10:20:30Z'), e: ISODate('2024-01-05T10:20:30.123Z'), f: new Date('1969-12-31T23:59:59.999Z')}]))~",
       R"~({ "d" : { "$date" : { "$numberLong" : "1704450030000" } }, "e" : { "$date" : { "$numberLong" : "1704450030123" } }, "f" : { "$date" : { "$numberLong" : "-1" } } }
)~"},
      {R"~(db.c.insertMany([{d: ISODate('2000-02-29T00:00:00Z'), e: ISODate('9999-12-31T23:59:59.999Z'), f: ISODate('1900-03-01T00:00:00Z')}]))~",
       R"~({ "d" : { "$date" : { "$numberLong" : "951782400000" } }, "e" : { "$date" : { "$numberLong" : "253402300799999" } }, "f" : { "$date" : { "$numberLong" : "-2203891200000" } } }
)~"},
      {R"~(db.c.insertMany([{d: ISODate('2023-02-29T00:00:00Z')}]))~",
       R"~({ "d" : { "$date" : { "$numberLong" : "1677628800000" } } }
)~"},
      {R"~(db.c.insertMany([{d: ISODate('2024-01-05T10:20:30.5Z'), e: ISODate('2024-01-05T10:20:30+0100'), f: ISODate('2024-01-05T10:20Z')}]))~",
       R"~({ "d" : { "$date" : { "$numberLong" : "1704450030500" } }, "e" : { "$date" : { "$numberLong" : "1704446430000" } }, "f" : { "$date" : { "$numberLong" : "1704450000000" } } }
)~"},
      {R"~(db.c.insertMany([{d: ISODate('2024-01-05')}]))~",
       R"~(error: Invalid BSON/EJSON document: Could not parse "2024-01-05" as date: use ISO8601 format yyyy-mm-ddThh:mm plus timezone, either "Z" or like "+0500")~"},
      {R"~(db.c.insertMany([{d: ISODate('2024-13-05T10:20:30Z')}]))~",
       R"~(error: Invalid BSON/EJSON document: Could not parse "2024-13-05T10:20:30Z" as date: month must be an integer)~"},
      {R"~(db.c.insertMany([{d: ISODate('2024-01-05T24:00:00Z')}]))~",
       R"~(error: Invalid BSON/EJSON document: Could not parse "2024-01-05T24:00:00Z" as date: hour must be an integer)~"},
      {R"~(db.c.insertMany([{d: ISODate('2024-01-05T10:20:60Z')}]))~",
       R"~({ "d" : { "$date" : { "$numberLong" : "1704450060000" } } }
)~"},
      {R"~(db.c.insertMany([{n: NumberLong('9223372036854775807'), m: NumberLong('-9223372036854775808'), o: NumberLong(5), p: NumberLong('007'), q: NumberLong('-0')}]))~",
       R"~({ "n" : { "$numberLong" : "9223372036854775807" }, "m" : { "$numberLong" : "-9223372036854775808" }, "o" : { "$numberLong" : "5" }, "p" : { "$numberLong" : "7" }, "q" : { "$numberLong" : "0" } }
)~"},
      {R"~(db.c.insertMany([{n: NumberLong('9223372036854775808')}]))~",
       R"~(error: Invalid BSON/EJSON document: Number "9223372036854775808" is out of range)~"},
      {R"~(db.c.insertMany([{n: NumberLong('+5')}]))~",
       R"~({ "n" : { "$numberLong" : "5" } }
)~"},
      {R"~(db.c.insertMany([{n: NumberLong(' 5')}]))~",
       R"~({ "n" : { "$numberLong" : "5" } }
)~"},
      {R"~(db.c.insertMany([{n: NumberLong(2.5)}]))~",
       R"~(error: Invalid BSON/EJSON document: Number "2.5" is invalid)~"},
      {R"~(db.c.insertMany([{n: NumberLong('')}]))~",
       R"~(error: Invalid BSON/EJSON document: Number "" is invalid)~"},
      {R"~(db.c.insertMany([{n: NumberInt('2147483647'), m: NumberInt(-2147483648), o: NumberInt('012')}]))~",
       R"~({ "n" : { "$numberInt" : "2147483647" }, "m" : { "$numberInt" : "-2147483648" }, "o" : { "$numberInt" : "12" } }
)~"},
      {R"~(db.c.insertMany([{n: NumberInt('2147483648')}]))~",
       R"~(error: Invalid BSON/EJSON document: Invalid input string "2147483648", looking for INT32)~"},
      {R"~(db.c.insertMany([{n: NumberDecimal('1.50'), m: Decimal128('-0'), o: NumberDecimal(2)}]))~",
       R"~({ "n" : { "$numberDecimal" : "1.50" }, "m" : { "$numberDecimal" : "-0" }, "o" : { "$numberDecimal" : "2" } }
)~"},
      {R"~(db.c.insertMany([{n: NumberDecimal('1.5.0')}]))~",
       R"~(error: Invalid BSON/EJSON document: "1.5.0" is not a Decimal128 number)~"},
      {R"~(db.c.insertMany([{b: BinData(0, 'AAEC'), u: UUID('0123456789abcdef0123456789abcdef'), t: Timestamp(1, 2)}]))~",
       R"~(error: Invalid BSON/EJSON document: Invalid input string "0123456789abcdef0123456789abcdef", looking for a dash-separated UUID string)~"},
      {R"~(db.c.insertMany([{r: /a\/b+/gim, s: RegExp('x', 'i'), t: /[/]/}]))~",
       R"~(error: Invalid MongoDB query:  --> 1:58
  |
1 | db.c.insertMany([{r: /a\/b+/gim, s: RegExp('x', 'i'), t: /[/]/}])
  |                                                          ^---
  |
  = expected call, object, or array)~"},
      {R"~(db.c.insertMany([{k: MinKey, l: MaxKey, m: NaN, n: Infinity}]))~",
       R"~({ "k" : { "$minKey" : 1 }, "l" : { "$maxKey" : 1 }, "m" : { "$numberDouble" : "NaN" }, "n" : { "$numberDouble" : "Infinity" } }
)~"},
      {R"~(db.c.insertMany([{n: -Infinity}]))~",
       R"~(error: Invalid MongoDB query:  --> 1:22
  |
1 | db.c.insertMany([{n: -Infinity}])
  |                      ^---
  |
  = expected value)~"},
      {R"~(db.c.insertMany([{i: 2147483647, j: 2147483648, k: -2147483648, l: -2147483649, m: 9223372036854775807, n: -9223372036854775808, o: -0, p: 0}]))~",
       R"~({ "i" : { "$numberInt" : "2147483647" }, "j" : { "$numberLong" : "2147483648" }, "k" : { "$numberInt" : "-2147483648" }, "l" : { "$numberLong" : "-2147483649" }, "m" : { "$numberLong" : "9223372036854775807" }, "n" : { "$numberLong" : "-9223372036854775808" }, "o" : { "$numberInt" : "0" }, "p" : { "$numberInt" : "0" } }
)~"},
      {R"~(db.c.insertMany([{a: 9223372036854775808, b: 1e2, c: 5.0, d: -0.0, e: 0.1, f: 1.7976931348623157e308, g: 4.9e-324, h: 123456789012345678901234567890}]))~",
       R"~({ "a" : { "$numberDouble" : "9223372036854775808.0" }, "b" : { "$numberDouble" : "100.0" }, "c" : { "$numberDouble" : "5.0" }, "d" : { "$numberDouble" : "-0.0" }, "e" : { "$numberDouble" : "0.10000000000000000555" }, "f" : { "$numberDouble" : "1.7976931348623157081e+308" }, "g" : { "$numberDouble" : "4.9406564584124654418e-324" }, "h" : { "$numberDouble" : "1.2345678901234567788e+29" } }
)~"},
      {R"~(db.c.insertMany([{n: 1e999}]))~",
       R"~(error: Invalid number: 1e999)~"},
      {R"~(db.c.insertMany([{a: Foo(1)}, {n: 1e999}]))~",
       R"~(error: Invalid number: 1e999)~"},
      {R"~(db.c.insertMany([{a: Foo(1)}, {b: undefined}]))~",
       R"~(error: unknown constructor: Foo())~"},
      {R"~(db.c.insertMany([{a: 1}, 2]))~",
       R"~(error: Expected a document, got Int32)~"},
      {R"~(db.c.insertMany([{a: 1}, [{}]]))~",
       R"~(error: Expected a document, got Array)~"},
      {R"~(db.c.insertMany([{a: 1}]).limit(1e999))~",
       R"~(error: Invalid number: 1e999)~"},
      {R"~(db.c.insertMany([{a: 1e999}]).foo(2e999))~",
       R"~(error: Invalid number: 1e999)~"},
      {R"~(db.c.insertMany([{a: Foo()}]).limit(1e999))~",
       R"~(error: Invalid number: 1e999)~"},
      {R"~(db.insertMany([{a: 1e999}]))~",
       R"~(error: Invalid number: 1e999)~"},
      {R"~(db.insertMany([{a: Foo()}]))~",
       R"~(error: unsupported method: db.insertMany())~"},
      {R"~(db.getCollection(5).insertMany([{a: Foo()}]))~",
       R"~(error: getCollection() expects a collection name string)~"},
      {R"~(db.getCollection('x').insertMany([{a: 1}], {ordered: false}))~",
       R"~(error: insertMany() expects an array of documents)~"},
      {R"~(db.c.insertMany([{s: 'caf\u00e9 \uD83D\uDE00 \ud800 \u12 \u00zz \x41 \q \n\t\b\f\r "q" \'s\' \\'}]))~",
       R"~({ "s" : "café \\uD83D\\uDE00 \\ud800 \\u12 \\u00zz x41 q \n\t\b\f\r \"q\" 's' \\" }
)~"},
      {R"~(db.c.insertMany([{s: "\u0000", t: 'a\u0000b'}]))~",
       R"~({ "s" : "\u0000", "t" : "a\u0000b" }
)~"},
      {R"~(db.c.insertMany([{"\u0000k": 1}]))~",
       R"~(error: Invalid BSON/EJSON document: invalid bytes in UTF8 string)~"},
      {R"~(db.c.insertMany([{'': 1, "a.b": 2, 'ü': 3, $x: 4}]))~",
       R"~({ "" : { "$numberInt" : "1" }, "a.b" : { "$numberInt" : "2" }, "ü" : { "$numberInt" : "3" }, "$x" : { "$numberInt" : "4" } }
)~"},
      {R"~(db.c.insertMany([{_id: {$oid: '507f1f77bcf86cd799439011'}, d: {$date: '2024-01-05T10:20:30Z'}, n: {$numberLong: '5'}}]))~",
       R"~({ "_id" : { "$oid" : "507f1f77bcf86cd799439011" }, "d" : { "$date" : { "$numberLong" : "1704450030000" } }, "n" : { "$numberLong" : "5" } }
)~"},
      {R"~(db.c.insertMany([{a: {$regex: 'x', $options: 'i'}}]))~",
       R"~({ "a" : { "$regularExpression" : { "pattern" : "x", "options" : "i" } } }
)~"},
      {R"~(db.c.insertMany([{a: 1, a: 2, b: 3, a: 4}]))~",
       R"~({ "a" : { "$numberInt" : "4" }, "b" : { "$numberInt" : "3" } }
)~"},
      {R"~(db.c.insertMany([{k0: 0, k1: 1, k2: 2, k3: 3, k4: 4, k5: 5, k6: 6, k7: 7, k8: 8, k9: 9, k10: 10, k11: 11, k12: 12, k13: 13, k14: 14, k15: 15, k16: 16, k1: 'again'}]))~",
       R"~({ "k0" : { "$numberInt" : "0" }, "k1" : "again", "k2" : { "$numberInt" : "2" }, "k3" : { "$numberInt" : "3" }, "k4" : { "$numberInt" : "4" }, "k5" : { "$numberInt" : "5" }, "k6" : { "$numberInt" : "6" }, "k7" : { "$numberInt" : "7" }, "k8" : { "$numberInt" : "8" }, "k9" : { "$numberInt" : "9" }, "k10" : { "$numberInt" : "10" }, "k11" : { "$numberInt" : "11" }, "k12" : { "$numberInt" : "12" }, "k13" : { "$numberInt" : "13" }, "k14" : { "$numberInt" : "14" }, "k15" : { "$numberInt" : "15" }, "k16" : { "$numberInt" : "16" } }
)~"},
      {R"~(db.c.insertMany([{t: true, f: false, n: null, nested: [null, true, {x: [[]]}]}]))~",
       R"~({ "t" : true, "f" : false, "n" : null, "nested" : [ null, true, { "x" : [ [  ] ] } ] }
)~"},
      {R"~(db.c.insertMany([{a: 1,}, {b: [1, 2,],},]))~",
       R"~({ "a" : { "$numberInt" : "1" } }
{ "b" : [ { "$numberInt" : "1" }, { "$numberInt" : "2" } ] }
)~"},
      {R"~(db.c.insertMany([/* one */ {a: 1} // two
, {b: /* three */ 2}]))~",
       R"~({ "a" : { "$numberInt" : "1" } }
{ "b" : { "$numberInt" : "2" } }
)~"},
      {R"~(db.c.insertMany([]))~",
       R"~()~"},
      {R"~(db.c.insertMany([{a: 1}, {b: 2))~",
       R"~(error: Invalid MongoDB query:  --> 1:30
  |
1 | db.c.insertMany([{a: 1}, {b: 2)
  |                              ^---
  |
  = expected call, object, array, string, or regex)~"},
      {R"~(db.c.insertMany([{a: 1}, {b: 2}])
db.c.find())~",
       R"~(error: Invalid MongoDB query:  --> 2:1
  |
2 | db.c.find()
  | ^---
  |
  = expected EOI)~"},
      {R"~(db.c.insertMany([{a: 1}, {b: }]))~",
       R"~(error: Invalid MongoDB query:  --> 1:30
  |
1 | db.c.insertMany([{a: 1}, {b: }])
  |                              ^---
  |
  = expected value)~"},
      {R"~(db.c.insertMany([{a: 1} {b: 2}]))~",
       R"~(error: Invalid MongoDB query:  --> 1:22
  |
1 | db.c.insertMany([{a: 1} {b: 2}])
  |                      ^---
  |
  = expected call, object, array, string, or regex)~"},
      {R"~(db.c.insertMany([{a: 'unterminated}]))~",
       R"~(error: Invalid MongoDB query:  --> 1:22
  |
1 | db.c.insertMany([{a: 'unterminated}])
  |                      ^---
  |
  = expected value)~"},
      {R"~(db.c.insertMany([{a: 1}, {b: 2}]);;)~",
       R"~({ "a" : { "$numberInt" : "1" } }
{ "b" : { "$numberInt" : "2" } }
)~"},
      {R"~(db.c.insertMany([{a: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}]))~",
       R"~({ "a" : [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ { "$numberInt" : "1" } ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] ] }
)~"},
      {R"~(db.c.insertOne({a: ObjectId('507f1f77bcf86cd799439011'), b: [ISODate('2024-01-05T10:20:30Z')]}))~",
       R"~({ "a" : { "$oid" : "507f1f77bcf86cd799439011" }, "b" : [ { "$date" : { "$numberLong" : "1704450030000" } } ] }
)~"},
      {R"~(db.c.find({a: {$in: [1, 2, {$numberLong: '3'}]}}, {b: 1}).sort({c: -1}))~",
       R"~(filter { "a" : { "$in" : [ { "$numberInt" : "1" }, { "$numberInt" : "2" }, { "$numberLong" : "3" } ] } }
)~"},
      {R"~(db.c.aggregate([{$match: {a: 1e999}}]))~",
       R"~(error: Invalid number: 1e999)~"},
      {R"~(db.c.aggregate([{$match: {a: Foo()}}, 5]))~",
       R"~(error: unknown constructor: Foo())~"},
      {R"~(db.c.aggregate([{$match: {d: ISODate('2024-01-05T10:20:30Z')}}, {$limit: 5}]))~",
       R"~({ "$match" : { "d" : { "$date" : { "$numberLong" : "1704450030000" } } } }
{ "$limit" : { "$numberInt" : "5" } }
)~"},
      {R"~(db.c.updateOne({_id: 1}, {$set: {a: [1, {b: NumberLong(2)}]}}, {upsert: true}))~",
       R"~(filter { "_id" : { "$numberInt" : "1" } }
)~"},
      {R"~(db['x'].insertMany([{a: 1}, {b: new ObjectId('507f1f77bcf86cd799439011')}]))~",
       R"~({ "a" : { "$numberInt" : "1" } }
{ "b" : { "$oid" : "507f1f77bcf86cd799439011" } }
)~"},
  };
  for (const Case& c : cases) {
    // The trace adds the command text to a failure, because EXPECT_EQ itself prints the expression
    // outcome(c.text) and its result but not the text behind it.
    SCOPED_TRACE(c.text);
    // A mismatch is recorded and the loop goes on, so one run lists all the cases that changed.
    // Against a std::string the const char* is compared by content, not by address.
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
}

// Turns the text of a single value into a ShellValue. The grammar's entry rule accepts whole
// commands only, so the text is wrapped as the argument of a find. Errors are not caught here and
// reach the calling test.
ShellValue value_of(const std::string& text) {
  // The tree stays in a local to the end of the function, because nodes hold a pointer to it and
  // an index into its entries.
  auto tree = parse_query_tree("db.c.find(" + text + ")");
  // From the query node the steps lead to db_cmd, to dotted and to collection (the c), whose next
  // sibling is the method_call. A change to which rules make nodes breaks this path.
  ShellNode method = tree->root().first_child().first_child().first_child().next_sibling();
  // The children of method_call are its ident and its args node, and the first child of args is
  // the value node. An empty text would leave no args node, since args needs at least one value.
  return parse_value(method.first_child().next_sibling().first_child());
}

// The reader's document for a value, or its error.
std::string by_reader(const ShellValue& v) {
  // The reference result: the value goes through to_bson and as_document, and a ShellError on the
  // way becomes part of the string, so that failures can be compared as well as documents.
  return or_error([&] {
    std::optional<BsonDocument> d = to_bson(v).as_document();
    // An empty optional means that the value converted but is no document. It gets a wording
    // without the "error: " prefix, so it cannot be mistaken for a caught error.
    return d ? d->canonical_json() : std::string("not a document");
  });
}

// Checks for each text that append_object_directly takes or declines it as listed, that a document
// it takes prints the same as the reader's, and that to_document gives the reader's result either
// way.
TEST(ShellDocuments, DirectRouteAgreesWithTheReader) {
  struct Case {
    std::string document;
    // False does not mean that the value is invalid. The fraction .5 and NumberLong('007') are
    // declined here, yet the first test shows them ending as 1704450030500 and 7.
    bool direct;  // whether the direct route takes it
  };
  // nested(2) gives {a: [[1]]}: the object is one level and each array another. So nested(62) has
  // 63 levels and is taken, while nested(63) has 64 and is declined. nested(120) still passes the
  // grammar, which counts the object as depth 1, the innermost array as 121 and the number as 122,
  // under the kMaxNesting of 128.
  auto nested = [](int arrays) {
    return "{a: " + std::string(arrays, '[') + "1" + std::string(arrays, ']') + "}";
  };
  // These are ordinary literals, so a backslash meant for the shell text is doubled. Several
  // entries mark a border of the direct route: 2147483647 against 2147483648 in NumberInt,
  // 1900-03-01 against 1899-12-31 in ISODate, .123Z against .5Z in the fraction, and 29 February
  // in the leap year 2000 against the same day in 1900 and 2023.
  const Case cases[] = {
      {"{}", true},
      {"{a: 1, b: -1, c: 2147483647, d: 2147483648, e: -2147483648, f: -2147483649}", true},
      {"{a: 9223372036854775807, b: -9223372036854775808, c: -0, d: 0}", true},
      {"{a: 1.5, b: -0.0, c: 5.0, d: 1e2, e: 0.1, f: 1.7976931348623157e308, g: 4.9e-324, h: 1e20}", true},
      {"{s: 'caf\\u00e9 \\uD83D\\uDE00 \\ud800 \\n \"q\"', e: '', u: 'ü€𝄞'}", true},
      {"{t: true, f: false, n: null, a: [], o: {}, x: [null, [1, [2]], {y: {z: []}}]}", true},
      {"{'': 1, 'a.b': 2, 'with space': 3}", true},
      {"{_id: ObjectId('507f1f77bcf86cd799439011'), u: ObjectId('507F1F77BCF86CD799439011')}", true},
      {"{d: ISODate('2024-01-05T10:20:30Z'), e: ISODate('2024-01-05T10:20:30.123Z'), f: new Date('1969-12-31T23:59:59.999Z')}", true},
      {"{d: ISODate('2000-02-29T00:00:00Z'), e: ISODate('9999-12-31T23:59:59.999Z'), f: ISODate('1900-03-01T00:00:00.000Z')}", true},
      {"{n: NumberLong('9223372036854775807'), m: NumberLong('-9223372036854775808'), o: NumberLong(5), p: NumberLong('-0')}", true},
      {"{n: NumberInt('2147483647'), m: NumberInt(-2147483648), o: NumberInt('0')}", true},
      // Declined: the reader's own rules decide these, errors included.
      {"{_id: ObjectId('507f1f77bcf86cd79943901g')}", false},
      {"{_id: ObjectId('507f1f77bcf86cd79943901')}", false},
      {"{d: ISODate('2023-02-29T00:00:00Z')}", false},
      {"{d: ISODate('1900-02-29T00:00:00Z')}", false},
      {"{d: ISODate('2024-01-05T10:20:60Z')}", false},
      {"{d: ISODate('2024-01-05T10:20:30.5Z')}", false},
      {"{d: ISODate('2024-01-05T10:20:30+0100')}", false},
      {"{d: ISODate('1899-12-31T23:59:59Z')}", false},
      {"{d: ISODate('2024-01-05')}", false},
      {"{n: NumberLong('007'), m: NumberLong('+5')}", false},
      {"{n: NumberLong('9223372036854775808')}", false},
      {"{n: NumberLong(2.5)}", false},
      {"{n: NumberInt('2147483648')}", false},
      {"{n: NumberInt(2147483648)}", false},
      {"{n: NumberDecimal('1.5')}", false},
      {"{a: 1, a: 2}", false},
      {"{k0: 0, k1: 1, k2: 2, k3: 3, k4: 4, k5: 5, k6: 6, k7: 7, k8: 8, k9: 9, k10: 10, k11: 11, k12: 12, k13: 13, k14: 14, k15: 15, k16: 16, k1: 'again'}", false},
      {"{$x: 1}", false},
      {"{a: {$oid: '507f1f77bcf86cd799439011'}}", false},
      {"{a: [{$numberLong: '5'}]}", false},
      {"{s: 'a\\u0000b'}", false},
      {"{'\\u0000k': 1}", false},
      {"{r: /a/i}", false},
      {"{k: MinKey}", false},
      {"{v: undefined}", false},
      {"{b: BinData(0, 'AAEC')}", false},
      {"{t: Timestamp(1, 2)}", false},
      {"{x: Foo(1)}", false},
      // Deep documents are left to the reader, which refuses about a hundred levels.
      {nested(62), true},
      {nested(63), false},
      {nested(120), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    // This runs outside or_error, so each listed text has to get through the grammar and
    // parse_value. That includes Foo(1), whose name is not looked up until the value is converted.
    ShellValue v = value_of(c.document);
    // An initialised bson_t starts on its inline buffer and moves to the heap as it grows, so each
    // pass has to end with bson_destroy.
    bson_t b = BSON_INITIALIZER;
    // The result of as is dereferenced without a test, so each case text must be an object.
    const bool direct = detail::append_object_directly(*v.as<ShellObject>(), &b);
    // This fails in both directions: when the route declines a value listed as taken, and when it
    // takes one that is meant for the reader.
    EXPECT_EQ(direct, c.direct);
    // b is read only after a true result; after a decline its contents are not looked at.
    if (direct) {
      EXPECT_EQ(BsonDocument::from_bson(&b).canonical_json(), by_reader(v));
    }
    // EXPECT_EQ does not leave the function on a mismatch, so a failed comparison above still gets
    // here.
    bson_destroy(&b);
    // This runs for declined cases too. Both sides go through or_error, so where the reader
    // refuses a document, to_document has to refuse it with the same words.
    EXPECT_EQ(or_error([&] { return to_document(v).canonical_json(); }), by_reader(v));
  }
}

}  // namespace
}  // namespace quorvelin::providers::mongodb
