// Reply counts, default index names and the classification of driver failures.
#include "providers/database/mongodb/command/utilities.h"

#include <gtest/gtest.h>

#include "providers/database/mongodb/command/parser.h"

namespace quorvelin::providers::mongodb {
namespace {

// The BsonDocument is taken before bson_destroy releases the parsed buffer, so tests can keep it
// after this returns. The length of -1 tells libbson to measure the string itself.
BsonDocument doc(const char* json) {
  bson_t b;
  bson_error_t e;
  EXPECT_TRUE(bson_init_from_json(&b, json, -1, &e)) << e.message;
  BsonDocument d = BsonDocument::from_bson(&b);
  bson_destroy(&b);
  return d;
}

TEST(ShellUtilities, ReplyCount) {
  // The $numberInt and $numberLong wrappers pin the integer width, so both branches of reply_count
  // are exercised. 4.0 stays a double and "5" a string; neither is converted.
  BsonDocument reply = doc(R"({"n": {"$numberInt": "3"}, "nModified": {"$numberLong": "9000000000"},
                               "d": 4.0, "s": "5", "neg": -2})");
  EXPECT_EQ(mongo_command::reply_count(reply, "n"), 3);
  // This value doesn't fit in 32 bits, so it would come back wrong if the Int64 branch narrowed
  // it.
  EXPECT_EQ(mongo_command::reply_count(reply, "nModified"), 9000000000);
  EXPECT_EQ(mongo_command::reply_count(reply, "neg"), -2);
  EXPECT_EQ(mongo_command::reply_count(reply, "d"), 0);
  EXPECT_EQ(mongo_command::reply_count(reply, "s"), 0);
  EXPECT_EQ(mongo_command::reply_count(reply, "missing"), 0);
}

TEST(ShellUtilities, DefaultIndexName) {
  struct Case {
    const char* keys;
    std::vector<std::string> parts;
  };
  // The third case mixes doubles and an Int64: 1.0 loses its fraction and matches what an integer
  // 1 would give, while -1.5 keeps its own. In the fourth, true goes through the Extended JSON
  // fallback, and "2dsphere" is copied without quotes.
  const Case cases[] = {
      {R"({"name": 1, "age": -1})", {"name_1", "age_-1"}},
      {R"({"content": "text"})", {"content_text"}},
      {R"({"a": 1.0, "b": -1.5, "c": {"$numberLong": "1"}})", {"a_1", "b_-1.5", "c_1"}},
      {R"({"loc": "2dsphere", "on": true})", {"loc_2dsphere", "on_true"}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(mongo_command::default_index_name(doc(c.keys)), c.parts);
  }
  // The keys of a parsed createIndex give the same parts.
  auto cmd = mongo_command::parse("db.c.createIndex({a: 1, b: -1})");
  // Whichever numeric type the parser picks for 1 and -1, the parts come out the same, because
  // whole doubles print like integers.
  EXPECT_EQ(mongo_command::default_index_name(cmd.as<ShellCommand::CreateIndex>()->keys),
            (std::vector<std::string>{"a_1", "b_-1"}));
}

TEST(ShellUtilities, DriverFailures) {
  using K = DriverFailure::Kind;
  using C = ClassifiedFailure::Code;
  struct Case {
    K kind;
    bool lost;
  };
  // One row per DriverFailure kind; a new kind needs a row here as well as a case in
  // connection_lost_error.
  const Case cases[] = {
      {K::Io, true}, {K::PoolCleared, true}, {K::ServerSelection, true},
      {K::ServerCommand, false}, {K::Other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Every kind carries the same text, which shows that classification depends on the kind alone
    // and never on the wording.
    DriverFailure f{c.kind, "E11000 duplicate key"};
    auto lost = mongo_helpers::connection_lost_error(f);
    ClassifiedFailure failed = mongo_command::command_failed(f);
    EXPECT_EQ(lost.has_value(), c.lost);
    if (c.lost) {
      EXPECT_EQ(lost->code, C::ConnectionLost);
      EXPECT_EQ(lost->message, "Connection lost - the database server is unreachable");
      EXPECT_EQ(failed.code, C::ConnectionLost);
      // command_failed must pass the connection-lost answer through untouched, without the
      // "MongoDB command failed: " prefix.
      EXPECT_EQ(failed.message, lost->message);
    } else {
      EXPECT_EQ(failed.code, C::CommandFailed);
      EXPECT_EQ(failed.message, "MongoDB command failed: E11000 duplicate key");
    }
  }
}

}  // namespace
}  // namespace quorvelin::providers::mongodb
