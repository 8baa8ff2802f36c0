// The parser: texts to command kinds, collections, documents and options, and the
// exact failure messages inputs can reach.
#include "providers/database/mongodb/command/parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/comma_locale.h"

namespace quorvelin::providers::mongodb {
namespace {

using namespace mongo_command;

// Names for describe, indexed by c.v.index(), so position n here must name alternative n of
// ShellCommand::Variant: index 2 is CountDocuments in both. Nothing ties the two lists together at
// compile time. A kind inserted into the variant needs its name at the same place, or the kinds
// after it are reported under their neighbours' names.
constexpr const char* kKinds[] = {
    "Find",     "FindOne",       "CountDocuments",   "EstimatedDocumentCount",
    "Distinct", "Aggregate",     "Insert",           "Update",
    "Replace",  "Delete",        "FindAndModify",    "Drop",
    "CreateCollection", "DropDatabase", "CreateIndex", "GetIndexes",
    "DropIndex", "RunCommand",   "ListDatabases",    "ListCollections"};

// Canonical Extended JSON of an Extended JSON text, as libbson reads and writes it.
std::string canonical(const std::string& ejson) {
  // Left uninitialised on purpose: bson_init_from_json sets it up on success, and the failure path
  // returns without destroying it.
  bson_t b;
  bson_error_t error;
  // A typo in an expected document does not throw. It becomes a text starting with "unreadable: ",
  // which no printed document can equal, so the case fails and the mismatch shows libbson's
  // reason.
  if (!bson_init_from_json(&b, ejson.data(), static_cast<ssize_t>(ejson.size()), &error))
    return std::string("unreadable: ") + error.message;
  // b is destroyed before d is printed, so this order relies on from_bson giving a document that
  // does not borrow b's memory.
  BsonDocument d = BsonDocument::from_bson(&b);
  bson_destroy(&b);
  return d.canonical_json();
}

using Fields = std::map<std::string, std::string>;

// Flattens a command into a name-to-text map, so that one EXPECT_EQ compares the whole command and
// a failure prints its fields. Map equality works both ways: a field the parser set but the case
// did not list fails just like a missing one. A kind's new member goes unchecked until it is
// written here.
Fields describe(const ShellCommand& c) {
  Fields f;
  f["kind"] = kKinds[c.v.index()];
  auto doc = [&](const char* name, const BsonDocument& d) { f[name] = d.canonical_json(); };
  auto opt_doc = [&](const char* name, const std::optional<BsonDocument>& d) {
    // An unset optional leaves no entry at all, so a case that does not list "projection" asserts
    // that the parser set none. An empty document would still be written, and would differ.
    if (d) doc(name, *d);
  };
  auto opt_count = [&](const char* name, const std::optional<std::uint64_t>& n) {
    // A count of zero is written as "0" and so stays distinct from a count that was not given.
    if (n) f[name] = std::to_string(*n);
  };
  // Booleans are written even when false, so the cases for kinds with flags have to spell out each
  // one, for example {"upsert", "false"}.
  auto flag = [&](const char* name, bool b) { f[name] = b ? "true" : "false"; };
  auto docs = [&](const char* name, const std::vector<BsonDocument>& list) {
    std::string s;
    // The ";" follows each document, the last one included, and an empty list gives an empty text.
    // The splitting in expect depends on this shape: two documents read "{...};{...};".
    for (const auto& d : list) s += d.canonical_json() + ";";
    f[name] = s;
  };
  // One generic lambda handles all alternatives. The if constexpr chain is resolved per type, so a
  // branch may name members that exist only in its own kind.
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        // Tests for the member rather than the type, so a new kind with a collection is covered
        // without a change here. EstimatedDocumentCount, Drop and GetIndexes hold nothing else and
        // need no branch below. CreateCollection, DropDatabase, RunCommand and the two List kinds
        // have no such member and skip the line.
        if constexpr (requires { k.collection; }) f["collection"] = k.collection;
        if constexpr (std::is_same_v<T, ShellCommand::Find>) {
          doc("filter", k.filter);
          opt_doc("projection", k.projection);
          opt_doc("sort", k.sort);
          opt_count("skip", k.skip);
          opt_count("limit", k.limit);
          opt_count("max_time_ms", k.max_time_ms);
        } else if constexpr (std::is_same_v<T, ShellCommand::FindOne> ||
                             std::is_same_v<T, ShellCommand::CountDocuments>) {
          // These two have the same fields here and are told apart by "kind" alone.
          doc("filter", k.filter);
        } else if constexpr (std::is_same_v<T, ShellCommand::Distinct>) {
          f["key"] = k.key;
        } else if constexpr (std::is_same_v<T, ShellCommand::Aggregate>) {
          docs("pipeline", k.pipeline);
          // Not an optional: when the text gives no options the document is empty and still
          // written, so the cases must list {"options", "{}"}. The same holds for CreateIndex.
          doc("options", k.options);
        } else if constexpr (std::is_same_v<T, ShellCommand::Insert>) {
          docs("documents", k.documents);
        } else if constexpr (std::is_same_v<T, ShellCommand::Update>) {
          doc("filter", k.filter);
          doc("update", k.update);
          flag("multi", k.multi);
          flag("upsert", k.upsert);
        } else if constexpr (std::is_same_v<T, ShellCommand::Replace>) {
          doc("filter", k.filter);
          doc("replacement", k.replacement);
          flag("upsert", k.upsert);
        } else if constexpr (std::is_same_v<T, ShellCommand::Delete>) {
          doc("filter", k.filter);
          flag("many", k.many);
        } else if constexpr (std::is_same_v<T, ShellCommand::FindAndModify>) {
          doc("query", k.query);
          // Unset for findOneAndDelete, whose case expects "remove" to be true and lists no
          // "update" at all.
          opt_doc("update", k.update);
          flag("remove", k.remove);
          flag("return_new", k.return_new);
          flag("upsert", k.upsert);
          opt_doc("fields", k.fields);
          opt_doc("sort", k.sort);
        } else if constexpr (std::is_same_v<T, ShellCommand::CreateCollection>) {
          f["name"] = k.name;
        } else if constexpr (std::is_same_v<T, ShellCommand::CreateIndex>) {
          doc("keys", k.keys);
          doc("options", k.options);
        } else if constexpr (std::is_same_v<T, ShellCommand::DropIndex>) {
          // The two forms go under different names, so dropIndex('name_1') and dropIndex({name:
          // 1}) cannot pass for each other even if their texts happened to agree.
          if (const auto* s = std::get_if<std::string>(&k.index))
            f["index_name"] = *s;
          else
            doc("index_keys", std::get<BsonDocument>(k.index));
        } else if constexpr (std::is_same_v<T, ShellCommand::RunCommand>) {
          doc("command", k.command);
        }
      },
      c.v);
  return f;
}

// Expected fields: values that start with "{" are Extended JSON documents and are
// compared through libbson's canonical form; lists of documents end each with ";".
Fields expect(std::initializer_list<std::pair<const std::string, std::string>> list) {
  // The parameter's pair type, with its const key, is the map's own value_type, which lets the
  // list go straight to the map constructor. If a case names a field twice, the map keeps the
  // first.
  Fields f(list);
  // Bound by reference because the values are rewritten in place; a copy would leave the map with
  // the hand-written spelling.
  for (auto& [name, value] : f) {
    // Names, counts, flags and empty lists pass through as written. The empty test also guards the
    // back() call below, which is undefined on an empty string.
    if (value.empty() || value[0] != '{') continue;
    // A single document ends with "}", so a final ";" marks a list.
    if (value.back() == ';') {
      std::string out, item;
      std::size_t start = 0;
      while (start < value.size()) {
        // Looks for ";{" rather than a bare ";", so a semicolon inside a string value does not cut
        // a document in two. A string holding ";{" itself would still be cut, so such a value
        // cannot be used in an expected list.
        std::size_t end = value.find(";{", start);
        // For {"a": 1};{"b": "x"}; (20 characters) the first search finds 8, so the item is
        // characters 0 to 7 and start moves to 9. The second finds nothing, so stop is 19, the
        // closing ";", the item is characters 9 to 18, and start becomes 20, which ends the loop.
        std::size_t stop = end == std::string::npos ? value.size() - 1 : end;
        // Puts the separator back after each item, so the result has the form the docs lambda in
        // describe builds.
        out += canonical(value.substr(start, stop - start)) + ";";
        start = stop + 1;
      }
      value = out;
    } else {
      // Lets the cases use short JSON: {"ping": 1} turns into libbson's canonical spelling with
      // its $numberInt wrapper, the one canonical_json gives for the parsed command. Spacing is
      // evened out the same way, so "{}" matches however libbson prints an empty document.
      value = canonical(value);
    }
  }
  return f;
}

// Gives the message a text fails with, or "parsed" when it does not fail. That word matches no
// expected message, so a text that is wrongly accepted shows up as an ordinary mismatch.
// Exceptions of other types are not caught and reach the test framework.
std::string error_of(std::string_view text) {
  try {
    parse(text);
  } catch (const ShellError& e) {
    return e.what();
  }
  return "parsed";
}

// Covers the accepted texts, one case per spelling or rule. Several pin what happens to repeated
// input: a later limit() or sort() without arguments clears the earlier one, and count() at the
// end of a find chain turns it into CountDocuments and drops the modifiers, so even limit('x') is
// not checked there. findOne with a projection becomes a Find with limit 1, while without one it
// stays FindOne.
TEST(ShellParser, Commands) {
  struct Case {
    const char* text;
    Fields fields;
  };
  // Rules worth knowing before changing a case: a find on system.profile gets limit 1000 unless a
  // count is given, and an emptied limit() brings the 1000 back. An option counts as true only as
  // a boolean, so {upsert: 1} gives false. Duplicate keys differ by place: in options the first
  // wins ({upsert: true, upsert: false} is true), while in a document the last value wins at the
  // first position ({a: 1, b: 2, a: 3} is {a: 3, b: 2}).
  const Case cases[] = {
      {" \t\n db.users.find() \n", expect({{"kind", "Find"}, {"collection", "users"}, {"filter", "{}"}})},
      {"\u3000db.users.find()\u00a0", expect({{"kind", "Find"}, {"collection", "users"}, {"filter", "{}"}})},
      {"show dbs", expect({{"kind", "ListDatabases"}})},
      {"show databases;", expect({{"kind", "ListDatabases"}})},
      {"show collections", expect({{"kind", "ListCollections"}})},
      {"db.getCollectionNames()", expect({{"kind", "ListCollections"}})},
      {"db.dropDatabase(1, 2)", expect({{"kind", "DropDatabase"}})},
      {"db.createCollection('logs')", expect({{"kind", "CreateCollection"}, {"name", "logs"}})},
      {"db.runCommand({ping: 1})", expect({{"kind", "RunCommand"}, {"command", "{\"ping\": 1}"}})},
      {"db.getCollection('a-b').find({x: 1}).limit(5)",
       expect({{"kind", "Find"}, {"collection", "a-b"}, {"filter", "{\"x\": 1}"}, {"limit", "5"}})},
      {"db['it\\'s'].count()", expect({{"kind", "CountDocuments"}, {"collection", "it's"}, {"filter", "{}"}})},
      {"db.users.find({}, {name: 1}).sort({name: 1}).skip(10).limit(5).maxTimeMS(1000).pretty()",
       expect({{"kind", "Find"}, {"collection", "users"}, {"filter", "{}"},
               {"projection", "{\"name\": 1}"}, {"sort", "{\"name\": 1}"}, {"skip", "10"},
               {"limit", "5"}, {"max_time_ms", "1000"}})},
      {"db.users.find().limit(5).limit()", expect({{"kind", "Find"}, {"collection", "users"}, {"filter", "{}"}})},
      {"db.users.find().sort({a: 1}).sort().toArray()",
       expect({{"kind", "Find"}, {"collection", "users"}, {"filter", "{}"}})},
      {"db.users.find({a: 1}).limit(5).count()",
       expect({{"kind", "CountDocuments"}, {"collection", "users"}, {"filter", "{\"a\": 1}"}})},
      {"db.users.find().limit('x').count()",
       expect({{"kind", "CountDocuments"}, {"collection", "users"}, {"filter", "{}"}})},
      {"db.system.profile.find()",
       expect({{"kind", "Find"}, {"collection", "system.profile"}, {"filter", "{}"}, {"limit", "1000"}})},
      {"db.system.profile.find().limit(10).limit()",
       expect({{"kind", "Find"}, {"collection", "system.profile"}, {"filter", "{}"}, {"limit", "1000"}})},
      {"db.system.profile.find().limit(10)",
       expect({{"kind", "Find"}, {"collection", "system.profile"}, {"filter", "{}"}, {"limit", "10"}})},
      {"db.systemx.find()", expect({{"kind", "Find"}, {"collection", "systemx"}, {"filter", "{}"}})},
      {"db.users.findOne({a: 1}, {b: 1})",
       expect({{"kind", "Find"}, {"collection", "users"}, {"filter", "{\"a\": 1}"},
               {"projection", "{\"b\": 1}"}, {"limit", "1"}})},
      {"db.users.findOne()", expect({{"kind", "FindOne"}, {"collection", "users"}, {"filter", "{}"}})},
      {"db.users.countDocuments({a: {$gt: 30}})",
       expect({{"kind", "CountDocuments"}, {"collection", "users"}, {"filter", "{\"a\": {\"$gt\": 30}}"}})},
      {"db.users.estimatedDocumentCount({x: 1})",
       expect({{"kind", "EstimatedDocumentCount"}, {"collection", "users"}})},
      {"db.users.distinct('city')", expect({{"kind", "Distinct"}, {"collection", "users"}, {"key", "city"}})},
      {"db.c.aggregate([{$match: {}}, {$limit: 2}])",
       expect({{"kind", "Aggregate"}, {"collection", "c"},
               {"pipeline", "{\"$match\": {}};{\"$limit\": 2};"}, {"options", "{}"}})},
      {"db.c.aggregate([], {allowDiskUse: true})",
       expect({{"kind", "Aggregate"}, {"collection", "c"}, {"pipeline", ""},
               {"options", "{\"allowDiskUse\": true}"}})},
      {"db.c.insertOne({a: 1})", expect({{"kind", "Insert"}, {"collection", "c"}, {"documents", "{\"a\": 1};"}})},
      {"db.c.insertMany([])", expect({{"kind", "Insert"}, {"collection", "c"}, {"documents", ""}})},
      {"db.c.insertMany([{a: 1}, {b: 'x'},])",
       expect({{"kind", "Insert"}, {"collection", "c"}, {"documents", "{\"a\": 1};{\"b\": \"x\"};"}})},
      {"db.c.updateMany({}, {$set: {a: 1}}, {upsert: true})",
       expect({{"kind", "Update"}, {"collection", "c"}, {"filter", "{}"},
               {"update", "{\"$set\": {\"a\": 1}}"}, {"multi", "true"}, {"upsert", "true"}})},
      {"db.c.updateOne({}, {$set: {a: 1}}, {upsert: 1})",
       expect({{"kind", "Update"}, {"collection", "c"}, {"filter", "{}"},
               {"update", "{\"$set\": {\"a\": 1}}"}, {"multi", "false"}, {"upsert", "false"}})},
      {"db.c.updateOne({}, {$set: {a: 1}}, {upsert: true, upsert: false})",
       expect({{"kind", "Update"}, {"collection", "c"}, {"filter", "{}"},
               {"update", "{\"$set\": {\"a\": 1}}"}, {"multi", "false"}, {"upsert", "true"}})},
      {"db.c.replaceOne({a: 1}, {b: 2}, {upsert: true})",
       expect({{"kind", "Replace"}, {"collection", "c"}, {"filter", "{\"a\": 1}"},
               {"replacement", "{\"b\": 2}"}, {"upsert", "true"}})},
      {"db.c.deleteOne({a: 1})",
       expect({{"kind", "Delete"}, {"collection", "c"}, {"filter", "{\"a\": 1}"}, {"many", "false"}})},
      {"db.c.deleteMany()", expect({{"kind", "Delete"}, {"collection", "c"}, {"filter", "{}"}, {"many", "true"}})},
      {"db.c.findOneAndUpdate({}, {$inc: {n: 1}}, {returnDocument: 'after', projection: {n: 1}})",
       expect({{"kind", "FindAndModify"}, {"collection", "c"}, {"query", "{}"},
               {"update", "{\"$inc\": {\"n\": 1}}"}, {"remove", "false"}, {"return_new", "true"},
               {"upsert", "false"}, {"fields", "{\"n\": 1}"}})},
      {"db.c.findOneAndUpdate({}, {$inc: {n: 1}}, {returnDocument: 'After'})",
       expect({{"kind", "FindAndModify"}, {"collection", "c"}, {"query", "{}"},
               {"update", "{\"$inc\": {\"n\": 1}}"}, {"remove", "false"}, {"return_new", "false"},
               {"upsert", "false"}})},
      {"db.c.findOneAndReplace({a: 1}, {b: 1}, {returnNewDocument: true, upsert: true, sort: {a: -1}})",
       expect({{"kind", "FindAndModify"}, {"collection", "c"}, {"query", "{\"a\": 1}"},
               {"update", "{\"b\": 1}"}, {"remove", "false"}, {"return_new", "true"},
               {"upsert", "true"}, {"sort", "{\"a\": -1}"}})},
      {"db.c.findOneAndDelete({a: 1}, {sort: {a: 1}})",
       expect({{"kind", "FindAndModify"}, {"collection", "c"}, {"query", "{\"a\": 1}"},
               {"remove", "true"}, {"return_new", "false"}, {"upsert", "false"},
               {"sort", "{\"a\": 1}"}})},
      {"db.c.createIndex({a: 1}, {unique: true, name: 'u_a'})",
       expect({{"kind", "CreateIndex"}, {"collection", "c"}, {"keys", "{\"a\": 1}"},
               {"options", "{\"unique\": true, \"name\": \"u_a\"}"}})},
      {"db.c.createIndex({a: 1, b: -1})",
       expect({{"kind", "CreateIndex"}, {"collection", "c"}, {"keys", "{\"a\": 1, \"b\": -1}"}, {"options", "{}"}})},
      {"db.c.getIndexes()", expect({{"kind", "GetIndexes"}, {"collection", "c"}})},
      {"db.c.dropIndex('name_1')", expect({{"kind", "DropIndex"}, {"collection", "c"}, {"index_name", "name_1"}})},
      {"db.c.dropIndex({name: 1})",
       expect({{"kind", "DropIndex"}, {"collection", "c"}, {"index_keys", "{\"name\": 1}"}})},
      {"db.c.drop()", expect({{"kind", "Drop"}, {"collection", "c"}})},
      // Values: numbers, strings, literals, duplicate keys.
      {"db.c.find({n: 9223372036854775807, m: 9223372036854775808, z: -0, i: 12, d: 1.0, e: 1e3, "
       "big: 99999999999999999999, neg: -5, small: 1e-999})",
       expect({{"kind", "Find"}, {"collection", "c"},
               {"filter",
                "{\"n\": {\"$numberLong\": \"9223372036854775807\"}, "
                "\"m\": {\"$numberDouble\": \"9.2233720368547758e+18\"}, \"z\": 0, \"i\": 12, "
                "\"d\": {\"$numberDouble\": \"1.0\"}, \"e\": {\"$numberDouble\": \"1000.0\"}, "
                "\"big\": {\"$numberDouble\": \"1e+20\"}, \"neg\": -5, "
                "\"small\": {\"$numberDouble\": \"0.0\"}}"}})},
      {"db.c.find({a: 'it\\'s', b: 'tab\\there', c: '\\u0041', d: '\\u00e9x', e: '\\uD83D', "
       "f: '\\uZZZZ', g: '\\q', h: \"\\\"\\\\\\/\", i: '\\u+041', j: '\\u', k: '\\b\\f\\n\\r'})",
       expect({{"kind", "Find"}, {"collection", "c"},
               {"filter",
                "{\"a\": \"it's\", \"b\": \"tab\\there\", \"c\": \"A\", \"d\": \"\\u00e9x\", "
                "\"e\": \"\\\\uD83D\", \"f\": \"\\\\uZZZZ\", \"g\": \"q\", \"h\": \"\\\"\\\\/\", "
                "\"i\": \"A\", \"j\": \"\\\\u\", \"k\": \"\\b\\f\\n\\r\"}"}})},
      {"db.c.find({a: 1, b: 2, a: 3, 'quoted key': true, $and: [null, false]})",
       expect({{"kind", "Find"}, {"collection", "c"},
               {"filter", "{\"a\": 3, \"b\": 2, \"quoted key\": true, \"$and\": [null, false]}"}})},
      {"db.c.find({_id: ObjectId('507f1f77bcf86cd799439011'), d: new ISODate('2024-01-01T00:00:00Z'), "
       "r: /ab+c/i, u: UUID('123e4567-e89b-12d3-a456-426614174000'), x: MinKey, y: MaxKey, "
       "nan: NaN, inf: Infinity, l: NumberLong(5), t: Timestamp(1, 2), b: BinData(4, 'AAAA')})",
       expect({{"kind", "Find"}, {"collection", "c"},
               {"filter",
                "{\"_id\": {\"$oid\": \"507f1f77bcf86cd799439011\"}, "
                "\"d\": {\"$date\": {\"$numberLong\": \"1704067200000\"}}, "
                "\"r\": {\"$regularExpression\": {\"pattern\": \"ab+c\", \"options\": \"i\"}}, "
                "\"u\": {\"$binary\": {\"base64\": \"Ej5FZ+ibEtOkVkJmFBdAAA==\", \"subType\": \"04\"}}, "
                "\"x\": {\"$minKey\": 1}, \"y\": {\"$maxKey\": 1}, "
                "\"nan\": {\"$numberDouble\": \"NaN\"}, \"inf\": {\"$numberDouble\": \"Infinity\"}, "
                "\"l\": {\"$numberLong\": \"5\"}, \"t\": {\"$timestamp\": {\"t\": 1, \"i\": 2}}, "
                "\"b\": {\"$binary\": {\"base64\": \"AAAA\", \"subType\": \"04\"}}}"}})},
      // libbson keeps only BSON's regex options: the g of /a/gi is dropped.
      {"db.c.find({r: /a/gi})",
       expect({{"kind", "Find"}, {"collection", "c"},
               {"filter", "{\"r\": {\"$regularExpression\": {\"pattern\": \"a\", \"options\": \"i\"}}}"}})},
  };
  for (const Case& c : cases) {
    // Adds the shell text to any failure in this pass; without it a mismatch would not tell which
    // row of the table it came from.
    SCOPED_TRACE(c.text);
    // Caught per case, so one text that is unexpectedly refused does not end the test and hide the
    // results of the rows after it.
    try {
      EXPECT_EQ(describe(parse(c.text)), c.fields);
    } catch (const ShellError& e) {
      // Records the parser's message as a non-fatal failure, and the loop goes on.
      ADD_FAILURE() << e.what();
    }
  }
}

// Pins the user-facing messages word for word, so rewording one in the parser means changing it
// here too. Some methods share a message: updateOne and updateMany both report update(), and
// findOneAndUpdate and findOneAndReplace name each other.
TEST(ShellParser, FailureMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Many rows sit just past a limit: BinData(256, ...) gives subtype "100" in hexadecimal, one
  // digit too many, and Timestamp 4294967296 is one above the largest 32-bit value. limit(2.0) is
  // a number but not an integer, so its message differs from that of limit('5'). For
  // Foo(ObjectId()) the outer constructor is the one reported. A message that ends with a space is
  // matched as a prefix, so an exact message must not end with one.
  const Case cases[] = {
      {"db.getCollection('a-b')", "getCollection() needs a following operation"},
      {"db.getCollection(1).find()", "getCollection() expects a collection name string"},
      {"db.getCollection('a', 'b').find()", "getCollection() expects a collection name string"},
      {"db.createCollection()", "createCollection() expects a collection name string"},
      {"db.runCommand({a: 1}, {})", "runCommand() expects a single command document"},
      {"db.runCommand(5)", "Expected a document, got Int32"},
      {"db.frob()", "unsupported method: db.frob()"},
      {"db['orders'].getCollection('x')", "unsupported method: db.orders.getCollection()"},
      {"db.users.frob()", "unsupported method: db.users.frob()"},
      {"db.users.find().limit(-1)", "limit() argument must be a non-negative integer"},
      {"db.users.find().limit(2.0)", "limit() argument must be a non-negative integer"},
      {"db.users.find().limit('5')", "limit() argument must be a number"},
      {"db.users.find().skip(true)", "skip() argument must be a number"},
      {"db.users.find().maxTimeMS(-3)", "maxTimeMS() argument must be a non-negative integer"},
      {"db.users.find({}, {}, {})", "find() accepts at most 2 arguments (filter, projection)"},
      {"db.users.findOne({}, {}, {})", "findOne() accepts at most 2 arguments (filter, projection)"},
      {"db.users.find([1])", "Expected a document, got Array"},
      {"db.users.find('x')", "Expected a document, got String"},
      {"db.users.find(1.5)", "Expected a document, got Double"},
      {"db.users.find(ObjectId('507f1f77bcf86cd799439011'))", "Expected a document, got ObjectId"},
      {"db.users.find(null)", "Expected a document, got Null"},
      {"db.users.find(/a/)", "Expected a document, got RegularExpression"},
      {"db.users.find(NumberLong(1))", "Expected a document, got Int64"},
      {"db.users.find().sort(5)", "Expected a document, got Int32"},
      {"db.users.count({}, {})", "count() accepts at most 1 argument"},
      {"db.users.deleteMany({}, {})", "deleteMany() accepts at most 1 argument"},
      {"db.users.insertOne()", "insertOne() expects a single document"},
      {"db.users.insertOne({}, {})", "insertOne() expects a single document"},
      {"db.users.distinct('city', {})", "distinct() expects a single field name string"},
      {"db.users.distinct(1)", "distinct() expects a single field name string"},
      {"db.c.aggregate()", "aggregate() expects (pipeline) or (pipeline, options)"},
      {"db.c.aggregate([], {}, {})", "aggregate() expects (pipeline) or (pipeline, options)"},
      {"db.c.aggregate({$match: {}})", "Aggregation pipeline must be an array"},
      {"db.c.aggregate([{$match: {}}, 5])", "Pipeline stage must be a document, got Int32"},
      {"db.c.aggregate([[]])", "Pipeline stage must be a document, got Array"},
      {"db.c.aggregate([], 5)", "Expected a document, got Int32"},
      {"db.c.insertMany({a: 1})", "insertMany() expects an array of documents"},
      {"db.c.insertMany([{}], [])", "insertMany() expects an array of documents"},
      {"db.c.insertMany([{}, 1])", "Expected a document, got Int32"},
      {"db.c.updateOne({})", "update() expects (filter, update)"},
      {"db.c.updateMany({})", "update() expects (filter, update)"},
      {"db.c.updateOne({}, [{$set: {a: 1}}])", "Expected a document, got Array"},
      {"db.c.replaceOne({})", "replaceOne() expects (filter, replacement)"},
      {"db.c.findOneAndUpdate({})", "findOneAndUpdate() / findOneAndReplace() expects (filter, update)"},
      {"db.c.findOneAndReplace()", "findOneAndUpdate() / findOneAndReplace() expects (filter, update)"},
      {"db.c.findOneAndDelete()", "findOneAndDelete() expects (filter)"},
      {"db.c.findOneAndDelete({}, {projection: 1})", "Expected a document, got Int32"},
      {"db.c.createIndex()", "createIndex() expects (keys) or (keys, options)"},
      {"db.c.createIndex({a: 1}, {}, {})", "createIndex() expects (keys) or (keys, options)"},
      {"db.c.dropIndex()", "dropIndex() expects an index name or key spec"},
      {"db.c.dropIndex('a', 'b')", "dropIndex() expects an index name or key spec"},
      {"db.c.dropIndex(1)", "Expected a document, got Int32"},
      {"db.c.find({n: 1e999})", "Invalid number: 1e999"},
      {"db.c.find({n: -1e400})", "Invalid number: -1e400"},
      {"db.c.find({v: undefined})", "unsupported identifier: undefined"},
      {"db.c.find({d: new Date()})", "unknown constructor: Date()"},
      {"db.c.find({d: Date(5)})", "unknown constructor: Date()"},
      {"db.c.find({d: Foo(ObjectId())})", "unknown constructor: Foo()"},
      // The Extended JSON reader checks the texts the literals copied.
      {"db.c.find({_id: ObjectId('zz')})", "Invalid BSON/EJSON document: "},
      {"db.c.find({d: ISODate('2024-01-01')})", "Invalid BSON/EJSON document: "},
      {"db.c.find({b: BinData(256, 'AAAA')})",
       "Invalid BSON/EJSON document: binary subtype \"100\" is not one or two hexadecimal digits (00 to ff)"},
      {"db.c.find({n: NumberInt('x')})", "Invalid BSON/EJSON document: "},
      {"db.c.find({n: NumberLong(1e20)})", "Invalid BSON/EJSON document: "},
      // Values libbson's reader would silently misread are refused.
      {"db.c.find({n: NumberDecimal('abc')})",
       "Invalid BSON/EJSON document: \"abc\" is not a Decimal128 number"},
      {"db.c.find({n: {$numberDecimal: '1e99999'}})",
       "Invalid BSON/EJSON document: \"1e99999\" is not a Decimal128 number"},
      {"db.c.find({t: Timestamp(4294967296, 1)})",
       "Invalid BSON/EJSON document: Timestamp part 4294967296 is out of range (0 to 4294967295)"},
      {"db.c.find({t: {$timestamp: {t: 1, i: 99999999999999}}})",
       "Invalid BSON/EJSON document: Timestamp part 99999999999999 is out of range (0 to 4294967295)"},
      {"db.c.find({b: {$binary: {base64: '', subType: '1ff'}}})",
       "Invalid BSON/EJSON document: binary subtype \"1ff\" is not one or two hexadecimal digits (00 to ff)"},
      {"db.c.find({b: {$binary: 'AAAA', $type: '100'}})",
       "Invalid BSON/EJSON document: binary subtype \"100\" is not one or two hexadecimal digits (00 to ff)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = error_of(c.text);
    std::string want = c.message;
    // For ObjectId('zz') only "Invalid BSON/EJSON document: " is compared, since what comes after
    // it is worded by libbson and may change with the library. Searching backwards from position 0
    // can match nowhere but at the start, which makes rfind a starts-with test.
    if (want.back() == ' ')  // the reader's own text follows
      EXPECT_EQ(got.rfind(want, 0), 0u) << got;
    else
      EXPECT_EQ(got, want);
  }
}

// Texts the grammar does not match: nothing, white space alone, a database path with no operation,
// and an unknown show target. The loop checks the frame of the report and leaves the list of
// expected rules open, so that most grammar changes do not disturb it.
TEST(ShellParser, SyntaxFailuresCarryTheReport) {
  for (const char* text : {"", "  \n\t ", "db.users", "show tables"}) {
    SCOPED_TRACE(text);
    std::string got = error_of(text);
    EXPECT_EQ(got.rfind("Invalid MongoDB query:  --> 1:", 0), 0u) << got;
    EXPECT_NE(got.find("\n  = expected "), std::string::npos) << got;
  }
  // One report is pinned in full to fix its layout: position, source line, caret and expected
  // rule. Empty input is the simplest such case, with an empty source line and the caret at column
  // 1.
  EXPECT_EQ(error_of(""), "Invalid MongoDB query:  --> 1:1\n  |\n1 | \n  | ^---\n  |\n  = expected query");
}

// Tests read_number directly, without the grammar, at the points where its result changes kind.
TEST(ShellParser, NumberReading) {
  struct Case {
    const char* text;
    ShellNumber::Kind kind;
    // Only one of integer and real counts in a row, picked by kind; the other is a filler 0 that
    // is never compared.
    std::int64_t integer;
    double real;
  };
  using K = ShellNumber::Kind;
  // The smallest signed 64-bit value stays an integer, while 9223372036854775808, one above the
  // largest, becomes a double. A fraction or exponent makes a double even when the value is whole,
  // as with 1.0 and 1e3. "-0" reads as integer 0 and so counts as NonNegative, and "007" is
  // decimal 7.
  const Case cases[] = {
      {"12", K::NonNegative, 12, 0},
      {"-0", K::NonNegative, 0, 0},
      {"-9223372036854775808", K::Negative, INT64_MIN, 0},
      {"9223372036854775808", K::Double, 0, 9223372036854775808.0},
      {"1.0", K::Double, 0, 1.0},
      {"1e3", K::Double, 0, 1000.0},
      {"-1.5e-3", K::Double, 0, -0.0015},
      {"007", K::NonNegative, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ShellNumber n = read_number(c.text);
    EXPECT_EQ(n.kind, c.kind);
    // Doubles are compared exactly, not within a tolerance, so the reader has to produce the same
    // double as the compiler does for the literal, -0.0015 included.
    if (c.kind == K::Double)
      EXPECT_EQ(n.real, c.real);
    else
      EXPECT_EQ(n.integer, c.integer);
  }
}

// In a locale with a decimal comma, C functions such as strtod stop at the "." and would read
// "1.5" as 1. This test fails if read_number comes to depend on such a function.
TEST(ShellParser, NumberReadingIgnoresTheLocale) {
  // Declared in the test's own scope so that it is alive while both numbers below are read.
  testing::CommaLocale comma;
  // Without the locale the checks below would pass without proving anything, so they are not run.
  // Both macros return from the test: on CI the missing locale is a failure, elsewhere a skip.
  if (!comma.active()) {
    if (testing::running_in_ci()) FAIL() << "localedef and the de_DE locale sources are needed";
    GTEST_SKIP() << "no decimal-comma locale can be built here";
  }
  EXPECT_EQ(read_number("1.5").real, 1.5);
  // Adds a sign and an exponent to the fraction. Both -22.5 and the 1.5 above are exact in binary,
  // so plain equality is enough.
  EXPECT_EQ(read_number("-2.25e1").real, -22.5);
}

}  // namespace
}  // namespace quorvelin::providers::mongodb
