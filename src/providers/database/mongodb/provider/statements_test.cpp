// The statements the provider builds, read back through the shell parser, and
// the Extended JSON writer checked against the official bson package.
#include <gtest/gtest.h>

#include <cstdio>

#include "providers/database/mongodb/command/parser.h"
#include "providers/database/mongodb/provider/ejson.h"
#include "providers/database/mongodb/provider/filter.h"
#include "providers/database/mongodb/provider/mongodb_provider.h"
#include "support/test_env.h"

namespace quorvelin::providers::mongodb {
namespace {

using domain::JsonValue;

// A LIKE pattern must match the whole value, so every result is anchored at both ends. The percent
// sign becomes .* and the underscore becomes a single dot, while regex metacharacters in the input
// are escaped to stand for themselves. An empty pattern gives ^$, which matches only the empty
// string. The é case checks that multi-byte text passes through unchanged.
TEST(MongoLikeToRegex, AnchorsAndEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a%b_", "^a.*b.$"},
      {"1.5", "^1\\.5$"},
      {"", "^$"},
      {"(x)[y]{z}|^$*+?\\", "^\\(x\\)\\[y\\]\\{z\\}\\|\\^\\$\\*\\+\\?\\\\$"},
      {"é%", "^é.*$"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mongo_filter::like_to_regex(in), out) << in;
}

// The comparison is on exact text, so key order, spacing and the form of each operator are all
// fixed by these cases.
TEST(MongoBrowseStatement, TranslatesGridFilters) {
  struct Case {
    const char* filters;
    const char* columns;
    const char* statement;
  };
  // A later filter on the same column replaces the earlier one: a = 1 followed by a != 3 leaves
  // only $ne 3. A single value for IN is wrapped as [3], and the number 42 given to NOT LIKE
  // becomes the text pattern ^42$. An = filter with no value, the operator <> and lower-case like
  // add no condition, which leaves find({}). A column list without _id gets "_id":0, because
  // MongoDB returns _id unless told otherwise.
  const Case cases[] = {
      {"[]", "[]", R"(db.getCollection("c").find({}))"},
      {R"([{"column":"a","operator":"=","value":1},{"column":"b","operator":">","value":2},{"column":"a","operator":"!=","value":3}])",
       "[]", R"(db.getCollection("c").find({"a":{"$ne":3},"b":{"$gt":2}}))"},
      {R"([{"column":"a","operator":"IN","value":3},{"column":"b","operator":"NOT IN","value":[1,2]}])", "[]",
       R"(db.getCollection("c").find({"a":{"$in":[3]},"b":{"$nin":[1,2]}}))"},
      {R"([{"column":"a","operator":"LIKE","value":"a%b_"},{"column":"n","operator":"NOT LIKE","value":42}])", "[]",
       R"(db.getCollection("c").find({"a":{"$regex":"^a.*b.$","$options":"i"},"n":{"$not":{"$regex":"^42$","$options":"i"}}}))"},
      {R"([{"column":"a","operator":"IS NULL"},{"column":"b","operator":"exists"},{"column":"c","operator":"not exists"},{"column":"d","operator":"IS NOT NULL"}])",
       "[]", R"(db.getCollection("c").find({"a":{"$eq":null},"b":{"$exists":true},"c":{"$exists":false},"d":{"$ne":null}}))"},
      {R"([{"column":"a","operator":"="},{"column":"b","operator":"<>","value":1},{"column":"c","operator":"like","value":"x"}])",
       "[]", R"(db.getCollection("c").find({}))"},
      {R"([["a","<=",5]])", R"(["name","age"])", R"(db.getCollection("c").find({"a":{"$lte":5}}, {"name":1,"age":1,"_id":0}))"},
      {"[]", R"(["_id","name"])", R"(db.getCollection("c").find({}, {"_id":1,"name":1}))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    auto cols = JsonValue::parse(c.columns).get<std::vector<std::string>>();
    EXPECT_EQ(mongo_filter::grid_filter_to_mongo("c", JsonValue::parse(c.filters), cols), c.statement);
    // Every built statement must parse back.
    EXPECT_NO_THROW(mongo_command::parse(c.statement));
  }
}

// Each name holds a character that could end the string or the call early. All five builders are
// run for each name, and the parser must hand back exactly the collection name that went in.
TEST(MongoBuiltStatements, HostileNamesStayInsideTheJsonString) {
  MongodbProvider p(domain::ProviderSettings::defaults());
  for (const std::string name : {"a.b", "q\"uote", "x).drop(", "it's", "back\\slash"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> statements{
        p.build_browse_query(domain::BrowseRequest{{std::nullopt, name}}),
        p.build_truncate_statement({std::nullopt, name}, {}).at(0),
        p.build_drop_statement(domain::DropRequest{domain::ObjectKind::Collection, std::nullopt, std::nullopt, name}).at(0),
        p.build_insert_statement(domain::InsertRequest{{std::nullopt, name}, {{"a"}}, {{JsonValue(1)}}}),
        p.build_update_cell_statement(domain::UpdateCellRequest{{std::nullopt, name}, "f", JsonValue(2), JsonValue("k")}).sql,
    };
    for (const auto& s : statements) {
      SCOPED_TRACE(s);
      const ShellCommand cmd = mongo_command::parse(s);
      // The visitor takes the collection from whichever command type was parsed. A type without
      // that field yields an empty string, which then fails the comparison because every name in
      // the list is non-empty.
      const std::string collection = std::visit(
          [](const auto& c) -> std::string {
            if constexpr (requires { c.collection; }) return c.collection;
            else return {};
          },
          cmd.v);
      EXPECT_EQ(collection, name);
    }
  }
}

// An insert with no rows still produces a complete statement, insertMany([]), instead of an error.
TEST(MongoBuiltStatements, InsertsDropsAndCellUpdates) {
  MongodbProvider p(domain::ProviderSettings::defaults());
  EXPECT_EQ(p.build_insert_statement(domain::InsertRequest{{std::nullopt, "c"}, {}, {}}),
            R"(db.getCollection("c").insertMany([]))");
  EXPECT_EQ(p.build_insert_statement(domain::InsertRequest{{std::nullopt, "c"}, {{"a"}, {"b"}},
                                                           {{JsonValue(1), JsonValue("x")}, {JsonValue(nullptr), JsonValue(true)}}}),
            R"(db.getCollection("c").insertMany([{"a":1,"b":"x"}, {"a":null,"b":true}]))");
  try {
    p.build_drop_statement(domain::DropRequest{domain::ObjectKind::View, std::nullopt, std::nullopt, "v"});
    // Reached only when the builder did not throw. Without it the test would pass with neither
    // expectation checked.
    FAIL();
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "VALID_001");
    EXPECT_EQ(e.message(), "MongoDB can only drop collections, not 'view'");
  }
  // A text key with a quote reads back as exactly that text.
  auto s = p.build_update_cell_statement(
      domain::UpdateCellRequest{{std::nullopt, "c"}, "na\"me", JsonValue::parse(R"({"x":[1]})"), JsonValue("a\"b")});
  EXPECT_EQ(s.sql, R"(db.getCollection("c").updateOne({_id: "a\"b"}, {$set: {"na\"me": {"x":[1]}}}))");
  auto cmd = mongo_command::parse(s.sql);
  const auto* u = cmd.as<ShellCommand::Update>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->filter.canonical_json(), R"({ "_id" : "a\"b" })");
  // A numeric key is written without quotes, since MongoDB does not treat _id 7 and _id "7" as
  // equal.
  auto numeric = p.build_update_cell_statement(domain::UpdateCellRequest{{std::nullopt, "c"}, "f", JsonValue(1), JsonValue(7)});
  EXPECT_EQ(numeric.sql, R"(db.getCollection("c").updateOne({_id: 7}, {$set: {"f": 1}}))");
}

// Takes two digits per byte, so "0aff" gives 0x0a and 0xff. The i + 1 bound leaves a lone last
// digit unread and makes an empty string give an empty vector.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A Node script prints a JSON array whose entries hold the BSON bytes in hex with the canonical
// and relaxed text expected for them. Each entry is decoded here and written in both forms.
TEST(MongoExtendedJson, MatchesTheOfficialBsonPackage) {
  const std::string node = testing::find_program("node");
  const std::string script = std::string(QV_SOURCE_DIR) + "/tests/peers/mongo-wire/ejson_corpus.js";
  if (node.empty() || !std::filesystem::exists(std::string(QV_SOURCE_DIR) + "/tests/peers/mongo-wire/node_modules/bson")) {
    // In CI a missing peer is a failure, so the check cannot drop out unnoticed; elsewhere the
    // test is skipped. FAIL returns from the test, so the skip below is not reached after it.
    if (testing::running_in_ci()) FAIL() << "node or the mongo-wire peer is missing";
    GTEST_SKIP() << "node or the mongo-wire peer is missing";
  }
  FILE* pipe = popen((node + " " + script).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  // The exit status is checked before parsing, so a script that crashed halfway is reported as
  // such and not as malformed JSON.
  ASSERT_EQ(pclose(pipe), 0);
  const auto corpus = JsonValue::parse(text);
  // Without a minimum size, an empty corpus would pass because the loop would check nothing.
  ASSERT_GT(corpus.size(), 50u);
  // Deliberate differences: bson's relaxed form rounds int64 past 2^53 and drops
  // the sign of -0.0, where ours keeps both.
  const std::map<std::string, std::string> relaxed_ours{
      {R"({"d":{"$numberDouble":"-0.0"}})", R"({"d":-0.0})"},
      {R"({"l":{"$numberLong":"-9223372036854775808"}})", R"({"l":-9223372036854775808})"},
      {R"({"l":{"$numberLong":"9223372036854775807"}})", R"({"l":9223372036854775807})"},
  };
  for (const auto& c : corpus) {
    const auto bytes = from_hex(c["hex"].get<std::string>());
    const BsonDocument doc = BsonDocument::from_bytes(bytes.data(), bytes.size());
    std::string canonical = c["canonical"].get<std::string>();
    std::string relaxed = c["relaxed"].get<std::string>();
    // The override is looked up by canonical text and changes only the relaxed expectation; the
    // canonical form must match in every case.
    if (auto it = relaxed_ours.find(canonical); it != relaxed_ours.end()) relaxed = it->second;
    EXPECT_EQ(ejson::document(doc, false), canonical);
    EXPECT_EQ(ejson::document(doc, true), relaxed) << canonical;
  }
}

}  // namespace
}  // namespace quorvelin::providers::mongodb
