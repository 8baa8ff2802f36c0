// The key-value tools on a real redis-server 7, and the document tools through
// the MongoDB provider and its wire fixture. The fixture logs each command as
// the server received it, which is what these tests compare; it proves the
// statements and the shapes, not a real server's query planning or limits.
#include <gtest/gtest.h>

#include "services/assistant/tools/adapters.h"
#include "support/mongo_fixture.h"
#include "support/redis_server.h"
#include "support/test_env.h"
#include "tool_rig.h"

namespace quorvelin::testing {
namespace {

using domain::DatabaseType;

class RedisTools : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_REDIS();
    server_ = std::make_unique<RedisServer>();
    // Everything goes into database 1, the one the rig's context names. The sorted set is added
    // with b before a, so the order in the answer must come from the scores.
    server_->cli({"-n", "1"}, "SET s hello\nRPUSH l a b\nSADD set m\nHSET h f1 v1 f2 v2\nZADD z 2 b 1 a\n"
                              "XADD x * f 1\nSET temp 1\nEXPIRE temp 1000\n");
    // The URL names no database, so the connection's own one is 0 and stays empty; "db1" reaches
    // the tools through the context alone.
    rig_ = std::make_unique<ToolRig>(DatabaseType::Redis, server_->url(), std::string("db1"));
  }
  // Gives the number of calls the server has counted for one command, as text, and "0" when the
  // command has no line because it has not run yet.
  std::string stat(const std::string& command) {
    const std::string info = server_->cli({"INFO", "commandstats"});
    const auto at = info.find("cmdstat_" + command + ":calls=");
    if (at == std::string::npos) return "0";
    // 15 is the length of "cmdstat_" (8) plus ":calls=" (7). For scan, a line starting
    // "cmdstat_scan:calls=12,usec=" is cut from behind the equals sign to the comma and gives
    // "12".
    const auto from = at + command.size() + 15;
    return info.substr(from, info.find(',', from) - from);
  }
  // Declared before rig_ and so destroyed after it: the pool closes its connections while the
  // server object still exists.
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<ToolRig> rig_;
};

TEST_F(RedisTools, GetKeyReadsEveryTypeWhole) {
  struct Case {
    const char* key;
    const char* answer;
  };
  // Answers are compared as exact text. Scores are strings, a stream reports its type with a null
  // value, and a missing key is an answer of type "none", not an error.
  const Case cases[] = {
      {"s", R"({"key":"s","key_type":"string","value":"hello"})"},
      {"l", R"({"key":"l","key_type":"list","value":["a","b"]})"},
      {"set", R"({"key":"set","key_type":"set","value":["m"]})"},
      {"h", R"({"key":"h","key_type":"hash","value":{"f1":"v1","f2":"v2"}})"},
      {"z", R"({"key":"z","key_type":"zset","value":[{"member":"a","score":"1"},{"member":"b","score":"2"}]})"},
      {"x", R"({"key":"x","key_type":"stream","value":null})"},
      {"missing", R"({"key":"missing","key_type":"none","value":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(rig_->ok("get_key", Json{{"key", c.key}}.dump()).dump(), c.answer);
  }
}

TEST_F(RedisTools, ListKeysScansWithTypesAndTtls) {
  Json page = rig_->ok("list_keys", R"({"limit":500})");
  EXPECT_EQ(page["pattern"], "*");
  EXPECT_TRUE(page["nextCursor"].is_null()) << "a small keyspace is one page";
  std::map<std::string, std::string> seen;
  for (const auto& k : page["keys"]) {
    // Whether ttl_seconds is present is what gets recorded: the member appears for temp, which has
    // an expiry, and is absent for the other keys. The map takes out the order, which SCAN does
    // not promise.
    seen[k["name"]] = k["key_type"].get<std::string>() + (k.contains("ttl_seconds") ? ":ttl" : "");
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"h", "hash"}, {"l", "list"}, {"s", "string"}, {"set", "set"},
                                                       {"temp", "string:ttl"}, {"x", "stream"}, {"z", "zset"}}));
  // PX counts in milliseconds: 100000000 ms are the 100000 seconds the tool has to report.
  server_->cli({"-n", "1", "SET", "zero", "1", "PX", "100000000"});
  EXPECT_EQ(rig_->ok("list_keys", R"({"pattern":"zero"})")["keys"][0]["ttl_seconds"], 100000);

  // A cursor of "+17" continues from 17; garbage restarts from 0.
  for (int i = 0; i < 300; ++i) server_->cli({"-n", "1", "SET", "k" + std::to_string(i), "v"});
  Json first = rig_->ok("list_keys", R"({"pattern":"k*","limit":10})");
  // Has to stop the test here, as a null cursor could not be converted to the string below.
  ASSERT_TRUE(first["nextCursor"].is_string());
  const std::string next = first["nextCursor"];
  Json plus = rig_->ok("list_keys", Json{{"pattern", "k*"}, {"limit", 10}, {"cursor", "+" + next}}.dump());
  Json plain = rig_->ok("list_keys", Json{{"pattern", "k*"}, {"limit", 10}, {"cursor", next}}.dump());
  // Nothing writes between the calls, so scanning twice from one cursor gives the same keys, and
  // any difference would come from how "+" is parsed.
  EXPECT_EQ(plus["keys"], plain["keys"]);
  // "-3" is not a valid cursor, so the scan starts over and repeats the first page.
  EXPECT_EQ(rig_->ok("list_keys", R"({"pattern":"k*","limit":10,"cursor":"-3"})")["keys"], first["keys"]);

  // Every key was written to database 1, so an answer of 0 keys shows that database 0 was read,
  // first by name and then as the connection's own.
  rig_->context().database = "db0";
  EXPECT_EQ(rig_->ok("list_keys", "{}")["returned"], 0) << "the context's database is read";
  rig_->context().database.reset();
  EXPECT_EQ(rig_->ok("list_keys", "{}")["returned"], 0) << "no database means the connection's own, here 0";
}

// A tool call that names no database reads the connection's own database, also
// after calls that named another one.
TEST_F(RedisTools, WithoutADatabaseTheConnectionsOwnIsRead) {
  server_->cli({"-n", "4", "SET", "only_in_4", "x"});
  // The /4 in the URL makes 4 the connection's own database, while the context starts without a
  // name.
  ToolRig own(DatabaseType::Redis, server_->url() + "/4", std::nullopt);
  // Covers the "db" prefix, a bare number and a database that holds no keys.
  for (const std::string named : {"db1", "1", "db5"}) {
    SCOPED_TRACE(named);
    // This read serves to take the connection to another database. Its answer is dropped, since
    // key s exists in database 1 and not in 5, and both count as success.
    own.context().database = named;
    (void)own.ok("get_key", R"({"key":"s"})");
    own.context().database.reset();
    // If the earlier selection stuck, the key would not be found and the value would be null.
    EXPECT_EQ(own.ok("get_key", R"({"key":"only_in_4"})")["value"], "x");
    Json page = own.ok("list_keys", "{}");
    ASSERT_EQ(page["returned"], 1) << page.dump();
    EXPECT_EQ(page["keys"][0]["name"], "only_in_4");
  }
}

TEST_F(RedisTools, UncleanNamesAreRefusedWithNothingSent) {
  // The counters are taken before the refused calls and compared afterwards; an unchanged count
  // means that neither SCAN nor TYPE reached the server.
  const std::string scans = stat("scan"), types = stat("type");
  EXPECT_EQ(rig_->error("list_keys", R"({"pattern":"a b"})"),
            R"(pattern must not contain whitespace or control characters (got "a b"))");
  // The \t is a JSON escape, so the tool receives a real tab; the message shows it escaped again.
  EXPECT_EQ(rig_->error("get_key", R"({"key":"a\tb"})"),
            R"(key must not contain whitespace or control characters (got "a\tb"))");
  EXPECT_EQ(stat("scan"), scans);
  EXPECT_EQ(stat("type"), types);
  // The whole name must parse: "db1x" is refused instead of being read as database 1 with a tail.
  rig_->context().database = "db1x";
  EXPECT_EQ(rig_->error("get_key", R"({"key":"s"})"), "get_key failed [QUERY_001]: Invalid Redis database name: db1x");
}

// ---- MongoDB

class MongoTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // On CI a missing fixture fails the test, so it cannot go unnoticed; elsewhere the test is
    // skipped. Both macros return from SetUp and leave rig_ null.
    if (auto missing = mongo_fixture_missing()) {
      if (running_in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    fixture_ = std::make_unique<MongoFixture>();
    // 30 documents are more than the sample cap of 20 checked below.
    fixture_->seed("shop", "orders", 30);
    // The context names "elsewhere" while the documents are in the URL's "shop", and the finds
    // below still expect to get them.
    rig_ = std::make_unique<ToolRig>(DatabaseType::Mongodb, fixture_->url("shop"), std::string("elsewhere"));
    // Cleared after connecting, so that commands sent during set-up are not taken for a tool's.
    fixture_->clear_log();
  }
  // The newest logged command of that name, without the fields the driver adds. With nothing
  // logged it records a failure and gives null, because back() on an empty list is undefined.
  Json last(const std::string& name) {
    auto list = fixture_->commands(name);
    EXPECT_FALSE(list.empty()) << "no " << name;
    return list.empty() ? Json() : strip_driver_fields(list.back()["cmd"]);
  }
  std::unique_ptr<MongoFixture> fixture_;
  std::unique_ptr<ToolRig> rig_;
};

TEST_F(MongoTools, ToolsSendTheirStatementsAndShapeDocuments) {
  // Puts in an adapter with a limit of 30000 ms, which must then show up in both the find and the
  // aggregate command.
  rig_->context().mongo = std::make_shared<tools::MongoToolAdapter>(rig_->services(), 30000);
  const Json found =
      rig_->ok("find_documents", R"({"collection":"orders","filter":{"_id":{"$lt":3}},"projection":{"name":1},"limit":2})");
  EXPECT_EQ(found["limit"], 2);
  EXPECT_EQ(found["returned"], 2);
  const Json find = last("find");
  EXPECT_EQ(find["find"], "orders");
  // The log is extended JSON, which shows the number type: the projection's 1 went over the wire
  // as a 32-bit integer.
  EXPECT_EQ(find["projection"].dump(), R"({"name":{"$numberInt":"1"}})");
  EXPECT_EQ(find["maxTimeMS"].dump(), R"({"$numberLong":"30000"})") << find.dump();
  for (const auto& d : found["documents"]) {
    EXPECT_TRUE(d.contains("name")) << d.dump();
  }

  // 50 is cut to 20, and the answer reports the size used, not the one asked for.
  Json sampled = rig_->ok("sample_documents", R"({"collection":"orders","sample_size":50})");
  EXPECT_EQ(sampled["sample_size"], 20);
  const Json aggregate = last("aggregate");
  // The service's paging adds its own $skip and $limit after the sample.
  EXPECT_EQ(aggregate["pipeline"][0].dump(), R"({"$sample":{"size":{"$numberInt":"20"}}})") << aggregate.dump();
  // The same 30000 as in the find, but 32-bit here: sample_statement writes it into the
  // statement's own options, as the last test of this file shows.
  EXPECT_EQ(aggregate["maxTimeMS"].dump(), R"({"$numberInt":"30000"})") << aggregate.dump();

  // The earlier find has to leave the log first, or the check for an empty list below would fail.
  fixture_->clear_log();
  // The operator sits inside an $or and is written in capitals, so the check has to look into
  // nested values and ignore case. The message repeats the spelling it was given.
  EXPECT_EQ(rig_->error("find_documents", R"({"collection":"orders","filter":{"$or":[{"$WHERE":"1"}]}})"),
            "filter must not run server-side JavaScript ('$WHERE' is refused)");
  EXPECT_TRUE(fixture_->commands("find").empty());
}

TEST_F(MongoTools, CollectionsLeaveOutSystemNamespacesAndFieldsDiffer) {
  // The documents are written through the database service, since the tools under test are the
  // readers.
  auto& db = rig_->database();
  services::database::StatementRequest insert;
  insert.connection_id = "c1";
  insert.statement = R"(db.people.insertMany([{"_id":1,"a":1},{"_id":2,"b":"x"}]))";
  db.execute_query(insert);
  insert.statement = R"(db.getCollection("system.views").insertOne({"_id":1}))";
  try {
    db.execute_query(insert);
  } catch (const lib::AppError&) {
    // The fixture may refuse the system namespace; then there is nothing to hide.
  }
  Json listed = rig_->ok("list_collections", "{}");
  std::vector<std::string> names = listed["collections"];
  for (const auto& n : names) EXPECT_NE(n.rfind("system.", 0), 0u) << n;
  // Needed beside the loop, which an empty list would pass.
  EXPECT_NE(std::find(names.begin(), names.end(), "people"), names.end());

  Json found = rig_->ok("find_documents", R"({"collection":"people","filter":{}})");
  ASSERT_EQ(found["returned"], 2);
  // No limit was given, so this is the default.
  EXPECT_EQ(found["limit"], 20);
  std::set<std::string> keys;
  for (const auto& d : found["documents"]) {
    for (auto it = d.begin(); it != d.end(); ++it) {
      // The two documents have different fields, and one that a document lacks may come back as
      // null from a page with shared columns. Skipping nulls leaves the fields really stored.
      if (!it->is_null()) keys.insert(it.key());
    }
  }
  EXPECT_EQ(keys, (std::set<std::string>{"_id", "a", "b"})) << found.dump();
}

// One column per row: the cell itself is the document.
TEST(MongoToolShapes, OneColumnPagesCarryWholeDocuments) {
  // Cells are appended one after another and end_row closes the row, so this page has one row with
  // a single object cell, which becomes the document itself.
  domain::QueryResult page;
  page.columns = {domain::ResultColumn{.name = "document"}};
  page.rows.append_json(Json{{"a", 1}});
  page.rows.end_row();
  EXPECT_EQ(Json(tools::documents_of(page)).dump(), R"([{"a":1}])");

  domain::QueryResult fields;
  // Two columns but one cell: the row ends early, and the result has no member "a" rather than a
  // null one.
  fields.columns = {domain::ResultColumn{.name = "_id"}, domain::ResultColumn{.name = "a"}};
  fields.rows.append_int64(1);
  fields.rows.end_row();
  EXPECT_EQ(Json(tools::documents_of(fields)).dump(), R"([{"_id":1}])") << "only as many fields as cells";

  domain::QueryResult names;
  names.columns = {domain::ResultColumn{.name = "name"}};
  // The filter is the prefix "system." with its dot, so "system.profile" goes and a collection
  // called just "system" stays. The null cell added after the loop is skipped.
  for (const char* n : {"system.profile", "orders", "system"}) {
    names.rows.append_text(n);
    names.rows.end_row();
  }
  names.rows.append_null();
  names.rows.end_row();
  EXPECT_EQ(tools::collection_names_of(names), (std::vector<std::string>{"orders", "system"}));
  // Building a statement needs no services, so an empty set will do. The empty filter is still
  // written out, because the projection has to be the second argument; without a time limit no
  // maxTimeMS appears.
  EXPECT_EQ(tools::MongoToolAdapter({}, std::nullopt).find_statement("c", Json::object(), Json{{"a", 1}}, 5),
            "db.c.find({}, {\"a\":1}).limit(5)");
  EXPECT_EQ(tools::MongoToolAdapter({}, 30000).sample_statement("c", 3),
            "db.c.aggregate([{$sample: {size: 3}}], {maxTimeMS: 30000})");
}

}  // namespace
}  // namespace quorvelin::testing
