// The MongoDB provider against our wire fixture (standalone and replica-set modes),
// checking both what the provider answers and what it sent, from the fixture's log.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error/app_error.h"
#include "providers/database/mongodb/provider/mongodb_provider.h"
#include "support/mongo_fixture.h"

namespace quorvelin::testing {
namespace {

using providers::mongodb::MongodbProvider;
using Json = nlohmann::ordered_json;

// Sends shell-style statements through MongodbProvider and checks both ends: the pages, counts and
// errors it returns, and the commands the fixture logged. A standalone and a replica-set fixture
// are created on first use and shared between tests, so SetUp resets the data, connects a new
// provider and clears the log. Tests that need transactions swap fixture and provider together.
// Scripted replies replace the server's answer to a named command, which lets tests reach
// malformed results, failures and stalls. The test that kills its server uses a fixture of its
// own.
MongoFixture& standalone() {
  // The object is made on the first call and deliberately left undeleted, so no destructor runs
  // while the process's static objects are being torn down.
  static MongoFixture* f = new MongoFixture(false);
  return *f;
}
MongoFixture& replica() {
  // The replica set starts when a test first asks for it, so a run of purely standalone tests does
  // without it.
  static MongoFixture* f = new MongoFixture(true);
  return *f;
}

// Turns an outcome into one comparable string, "CODE: message" or "no error". Exceptions other
// than AppError pass through and fail the test.
std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const lib::AppError& e) {
    return e.code() + ": " + e.message();
  }
  return "no error";
}

class MongoProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = mongo_fixture_missing()) {
      if (running_in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    f_ = &standalone();
    // The reset comes before the connection and the log is cleared after it, so neither an earlier
    // test's data nor the commands of connecting show up in a test's checks.
    f_->reset();
    p_ = std::make_unique<MongodbProvider>(domain::ProviderSettings::defaults());
    p_->connect(f_->url("shop"));
    f_->clear_log();
  }
  // Replaces the provider that SetUp connected. Data seeded before this call lives in the other
  // fixture, so a test must seed again afterwards.
  void use_replica() {
    f_ = &replica();
    f_->reset();
    p_ = std::make_unique<MongodbProvider>(domain::ProviderSettings::defaults());
    p_->connect(f_->url("shop"));
    f_->clear_log();
  }
  void write(const std::string& s) { p_->execute_write(s, {}); }
  // Takes the newest command of that name without the fields the driver adds, so that it can be
  // compared with a literal. When none was sent it records a failure and returns null, because
  // back() on an empty list is undefined.
  Json last(const std::string& name) {
    auto list = f_->commands(name);
    EXPECT_FALSE(list.empty()) << "no " << name << " was sent";
    return list.empty() ? Json() : strip_driver_fields(list.back()["cmd"]);
  }

  MongoFixture* f_ = nullptr;
  std::unique_ptr<MongodbProvider> p_;
};

TEST_F(MongoProviderTest, ConnectsWithDefaultDatabaseAndTopology) {
  MongodbProvider fresh(domain::ProviderSettings::defaults());
  // Before the first connect, ping answers false and a fork is null; neither throws.
  EXPECT_FALSE(fresh.ping()) << "never connected";
  EXPECT_EQ(fresh.fork_session(), nullptr);
  fresh.connect(f_->url());
  // The URL names no database, so the provider falls back to "test".
  EXPECT_EQ(fresh.current_database(), "test");
  EXPECT_FALSE(fresh.supports_transactions()) << "a standalone hello has no setName";
  EXPECT_TRUE(fresh.ping());
  // A failed reconnect keeps the working client.
  auto code = code_of([&] { fresh.connect("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300"); });
  EXPECT_TRUE(code.starts_with("CONN_001: Failed to establish connection: ")) << code;
  // The new client must prove itself before it replaces the old one; otherwise a mistyped address
  // would cost the user a working connection.
  EXPECT_TRUE(fresh.ping());
  EXPECT_EQ(fresh.current_database(), "test");
  EXPECT_TRUE(code_of([&] { fresh.connect("mysql://nope"); }).starts_with("CONN_001: Failed to parse MongoDB connection string"));
  fresh.disconnect();
  EXPECT_FALSE(fresh.ping());
  // Disconnecting twice has to be accepted.
  fresh.disconnect();

  MongodbProvider rs(domain::ProviderSettings::defaults());
  rs.connect(replica().url());
  EXPECT_TRUE(rs.supports_transactions());
}

TEST_F(MongoProviderTest, ClassifiesStatementsWithoutSending) {
  struct Case {
    const char* text;
    bool read_only;
    domain::StatementKind kind;
    bool row_limit;
    int verdict;
  };
  using K = domain::StatementKind;
  // The verdict is 0 for the bare find and the bare $match pipeline and 2 for the rest. limit(0)
  // shows why it is kept apart from has_row_limit: zero means no limit to MongoDB, yet the
  // statement has already named one, so the two answers are false and 2.
  const Case cases[] = {
      {"db.c.find()", true, K::Read, false, 0},
      {"db.c.find().limit(5)", true, K::Read, true, 2},
      {"db.c.find().limit(0)", true, K::Read, false, 2},
      {"db.c.aggregate([{$match: {}}])", true, K::Read, false, 0},
      {"db.c.aggregate([{$limit: 3}])", true, K::Read, false, 2},
      {"db.c.aggregate([{$match: {}}, {$out: 'x'}])", false, K::Write, false, 2},
      {"db.c.insertOne({a: 1})", false, K::Write, false, 2},
      {"db.c.drop()", false, K::Ddl, false, 2},
      {"db.c.createIndex({a: 1})", false, K::Ddl, false, 2},
      {"show dbs", true, K::Read, false, 2},
      {"db.c.find(", false, K::Unknown, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(p_->is_read_only_query(c.text), (domain::ReadOnlyVerdict{c.read_only, c.kind}));
    EXPECT_EQ(p_->has_row_limit(c.text), c.row_limit);
    EXPECT_EQ(p_->auto_limit_verdict(c.text), c.verdict);
  }
  // Classification works from the text alone; an empty log proves that even the drop and the
  // broken statement reached no server.
  EXPECT_TRUE(f_->commands().empty());
}

TEST_F(MongoProviderTest, SendsCommandDocumentsInTheirOrderAndKinds) {
  // SetUp empties the fixture, so the reads below need some documents of their own.
  write("db.c.insertMany([{_id: 1, a: 1}, {_id: 2, a: 2}])");
  struct Case {
    const char* statement;
    const char* command;
    const char* expected;
    bool read;
  };
  // Number kinds are part of the check: findOne sends its limit as int32 with singleBatch, while
  // limit(3) goes out as int64. A delete limit of 1 stops at one match and 0 removes every match.
  // The index name 5 is not a string, so the name is built from the keys: a with 1 and b with -1
  // give "a_1_b_-1".
  const Case cases[] = {
      {"db.c.findOne()", "find",
       R"({"find":"c","filter":{},"limit":{"$numberInt":"1"},"singleBatch":true})", true},
      {"db.c.find().limit(3)", "find", R"({"find":"c","filter":{},"limit":{"$numberLong":"3"}})", true},
      {"db.c.find({a: 1}, {a: 1}).sort({a: -1}).skip(1)", "find",
       R"({"find":"c","filter":{"a":{"$numberInt":"1"}},"projection":{"a":{"$numberInt":"1"}},"sort":{"a":{"$numberInt":"-1"}},"skip":{"$numberLong":"1"}})",
       true},
      {"db.c.aggregate([{$match: {}}], {allowDiskUse: true, cursor: {batchSize: 10}})", "aggregate",
       R"({"aggregate":"c","pipeline":[{"$match":{}}],"cursor":{"batchSize":{"$numberInt":"10"}},"allowDiskUse":true})",
       true},
      {"db.c.countDocuments({a: 1})", "count", R"({"count":"c","query":{"a":{"$numberInt":"1"}}})", true},
      {"db.c.distinct('a')", "distinct", R"({"distinct":"c","key":"a"})", true},
      {"show dbs", "listDatabases", R"({"listDatabases":{"$numberInt":"1"},"nameOnly":true})", true},
      {"db.c.deleteOne({a: 9})", "delete", R"({"delete":"c","deletes":[{"q":{"a":{"$numberInt":"9"}},"limit":{"$numberInt":"1"}}]})", false},
      {"db.c.deleteMany({a: 9})", "delete", R"({"delete":"c","deletes":[{"q":{"a":{"$numberInt":"9"}},"limit":{"$numberInt":"0"}}]})", false},
      {"db.c.updateOne({a: 9}, {$set: {b: 1}})", "update",
       R"({"update":"c","updates":[{"q":{"a":{"$numberInt":"9"}},"u":{"$set":{"b":{"$numberInt":"1"}}},"multi":false,"upsert":false}]})", false},
      {"db.c.replaceOne({a: 9}, {b: 1})", "update",
       R"({"update":"c","updates":[{"q":{"a":{"$numberInt":"9"}},"u":{"b":{"$numberInt":"1"}},"upsert":false}]})", false},
      {"db.c.createIndex({a: 1, b: -1}, {unique: true, name: 5})", "createIndexes",
       R"({"createIndexes":"c","indexes":[{"key":{"a":{"$numberInt":"1"},"b":{"$numberInt":"-1"}},"name":"a_1_b_-1","unique":true}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    f_->clear_log();
    if (c.read) p_->execute_read(c.statement, {});
    else p_->execute_write(c.statement, {});
    // Parsing and dumping the expected text removes differences in spacing but keeps key order,
    // since Json is the ordered kind. Order matters because MongoDB takes a command's name from
    // its first key.
    EXPECT_EQ(last(c.command).dump(), Json::parse(c.expected).dump());
  }
  // show dbs goes to admin whatever database is selected.
  f_->clear_log();
  p_->execute_read("show dbs", {});
  EXPECT_EQ(f_->commands("listDatabases").at(0)["db"], "admin");
}

TEST_F(MongoProviderTest, ReadsBecomePagesWithCanonicalCells) {
  // The two documents differ on purpose: the first has no _id and no a, the second has its _id
  // last and no b.
  write("db.c.insertMany([{b: 1}, {a: 2, _id: 3}])");
  auto page = p_->execute_read("db.c.find({}, {})", {});
  ASSERT_EQ(page.columns.size(), 3u);
  EXPECT_EQ(page.columns[0].name, "_id");
  EXPECT_TRUE(page.columns[0].primary_key);
  // The documents' own order: fields of the first document, then those seen later.
  EXPECT_EQ(page.columns[1].name, "b");
  // _id leads although the second document stores it last; b comes from the first document and a
  // is appended when the second one brings it.
  EXPECT_EQ(page.columns[2].name, "a");
  ASSERT_EQ(page.rows.size(), 2u);
  // The first document was given an ObjectId on insertion, which in extended JSON is a string of
  // 24 hexadecimal digits.
  EXPECT_EQ(page.rows[0][0].to_json().at("$oid").get<std::string>().size(), 24u);
  EXPECT_EQ(page.rows[0][1].to_json(), Json::parse(R"({"$numberInt":"1"})"));
  // A field that a document lacks becomes a null cell, so each row is as wide as the column list.
  EXPECT_TRUE(page.rows[0][2].is_null());
  EXPECT_EQ(page.rows[1][0].to_json(), Json::parse(R"({"$numberInt":"3"})"));
  EXPECT_EQ(page.total_rows, 2u);

  auto count = p_->execute_read("db.c.countDocuments()", {});
  EXPECT_EQ(count.columns.at(0).name, "count");
  // A count is a plain number, unlike document cells, which carry their type as in $numberInt.
  EXPECT_EQ(count.rows.at(0).at(0).to_json(), 2);
  auto distinct = p_->execute_read("db.c.distinct('a')", {});
  EXPECT_EQ(distinct.columns.at(0).name, "a");
  EXPECT_TRUE(distinct.columns.at(0).unique);
  EXPECT_FALSE(distinct.columns.at(0).primary_key);
  auto dbs = p_->execute_read("show dbs", {});
  EXPECT_EQ(dbs.columns.at(0).name, "database");
  EXPECT_EQ(dbs.rows.at(0).at(0).to_json(), "shop");
  auto empty = p_->execute_read("db.nothing.find()", {});
  // Columns come from the documents read, so an empty collection gives none, and that is not an
  // error.
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_EQ(empty.total_rows, 0u);
}

TEST_F(MongoProviderTest, RefusesKindsWithoutPageOrCountBeforeSending) {
  write("db.c.insertOne({_id: 1})");
  // Forgets the insert, so the log check below covers just the two refused calls.
  f_->clear_log();
  EXPECT_EQ(code_of([&] { p_->execute_read("db.c.drop()", {}); }),
            "QUERY_001: Unexpected command type for query result");
  EXPECT_EQ(code_of([&] { p_->execute_write("db.c.find()", {}); }),
            "QUERY_001: Unexpected command type for affected rows");
  EXPECT_TRUE(f_->commands().empty()) << "nothing may be sent for a refused kind";
  // The document is still there, which confirms from the data what the empty log says.
  EXPECT_EQ(p_->execute_read("db.c.countDocuments()", {}).rows.at(0).at(0).to_json(), 1) << "the drop never ran";
  // A $out aggregate is a write: it runs and answers 0.
  EXPECT_EQ(p_->execute_write("db.c.aggregate([{$match: {}}, {$out: 'copy'}])", {}), 0u);
  // The copy holds the one document, so the 0 above means "no count to report" and not "nothing
  // was written".
  EXPECT_EQ(p_->execute_read("db.copy.countDocuments()", {}).rows.at(0).at(0).to_json(), 1);
}

TEST_F(MongoProviderTest, PagesPushTheWindowIntoTheCommand) {
  write("db.c.insertMany([{_id: 1}, {_id: 2}, {_id: 3}])");
  struct Case {
    const char* statement;
    const char* command;
    const char* expected;
  };
  // The window is 50 rows from offset 100. The statement's own skip is added to it, 5 + 100 = 105,
  // while a find or pipeline with its own limit goes out unchanged. For a pipeline the window is
  // appended as stages, with $skip before $limit; the other order would cut to 50 first and then
  // skip them all.
  const Case cases[] = {
      {"db.c.find()", "find", R"({"find":"c","filter":{},"skip":{"$numberLong":"100"},"limit":{"$numberLong":"50"}})"},
      {"db.c.find().skip(5)", "find", R"({"find":"c","filter":{},"skip":{"$numberLong":"105"},"limit":{"$numberLong":"50"}})"},
      {"db.c.find().limit(10)", "find", R"({"find":"c","filter":{},"limit":{"$numberLong":"10"}})"},
      {"db.c.aggregate([{$match: {}}])", "aggregate",
       R"({"aggregate":"c","pipeline":[{"$match":{}},{"$skip":{"$numberLong":"100"}},{"$limit":{"$numberLong":"50"}}],"cursor":{}})"},
      {"db.c.aggregate([{$limit: 2}])", "aggregate",
       R"({"aggregate":"c","pipeline":[{"$limit":{"$numberInt":"2"}}],"cursor":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    f_->clear_log();
    p_->execute_read_with_pagination(c.statement, {}, 50, 100);
    EXPECT_EQ(last(c.command).dump(), Json::parse(c.expected).dump());
  }
  // A count is one row and is not windowed: offset 100 would otherwise have left an empty page.
  auto count = p_->execute_read_with_pagination("db.c.countDocuments()", {}, 1, 100);
  EXPECT_EQ(count.rows.at(0).at(0).to_json(), 3);
}

TEST_F(MongoProviderTest, DrainsCursorsToTheCapAndSaysSo) {
  // 25000 documents are well above the cap of 10000, so the read must stop with the server's
  // cursor still open.
  f_->seed("shop", "big", 25000);
  auto page = p_->execute_read("db.big.find()", {});
  EXPECT_EQ(page.rows.size(), 10000u);
  EXPECT_EQ(page.auto_limit_applied, 10000u) << "a capped read must not look complete";
  auto finds = f_->commands("find");
  auto more = f_->commands("getMore");
  auto kills = f_->commands("killCursors");
  ASSERT_EQ(finds.size(), 1u);
  ASSERT_FALSE(more.empty());
  for (const auto& g : more) EXPECT_EQ(g["cmd"]["batchSize"], Json::parse(R"({"$numberLong":"1000"})"));
  // With 15000 documents unread the cursor would stay open on the server, so the read closes it
  // once, explicitly.
  ASSERT_EQ(kills.size(), 1u);
  // MongoDB ties a cursor to the session that opened it, so the getMore and the killCursors must
  // carry the same lsid as the find.
  EXPECT_EQ(finds[0]["cmd"]["lsid"], more[0]["cmd"]["lsid"]);
  EXPECT_EQ(finds[0]["cmd"]["lsid"], kills[0]["cmd"]["lsid"]);
  // A result that fits has no cap note and sends no getMore past its end.
  f_->clear_log();
  // Here the whole result arrives in the first batch, so there is nothing more to fetch and no cap
  // to report.
  auto small = p_->execute_read("db.big.find().limit(101)", {});
  EXPECT_EQ(small.rows.size(), 101u);
  EXPECT_FALSE(small.auto_limit_applied.has_value());
  EXPECT_TRUE(f_->commands("getMore").empty());
}

TEST_F(MongoProviderTest, StreamsATableReadWithDiscoveryRampAndCap) {
  f_->seed("shop", "big", 25000);
  std::vector<std::size_t> sizes;
  std::size_t rows = 0;
  std::vector<std::string> columns;
  p_->execute_table_read_streaming("db.big.find({})", {}, 500, [&](const domain::QueryResult& page) {
    sizes.push_back(page.rows.size());
    rows += page.rows.size();
    // Columns are taken from the first page alone, so this also checks that the complete field
    // list is known before the first rows go out.
    if (columns.empty())
      for (const auto& c : page.columns) columns.push_back(c.name);
  }, std::nullopt);
  EXPECT_EQ(rows, 10000u);
  // The field union in the order the first documents have their fields.
  EXPECT_EQ(columns, (std::vector<std::string>{"_id", "name", "n", "score", "tags"}));
  ASSERT_GE(sizes.size(), 3u);
  // Pages grow from 25 to 100 to the requested 500, so first rows appear quickly and later ones
  // travel in larger batches. The batch sizes checked below follow the same steps, so a page need
  // not wait for a second round trip.
  EXPECT_EQ(sizes[0], 25u);
  EXPECT_EQ(sizes[1], 100u);
  EXPECT_EQ(sizes[2], 500u);
  auto find = f_->commands("find").at(0)["cmd"];
  EXPECT_EQ(find["batchSize"], Json::parse(R"({"$numberLong":"25"})"));
  auto more = f_->commands("getMore");
  EXPECT_EQ(more.at(0)["cmd"]["batchSize"], Json::parse(R"({"$numberLong":"100"})"));
  EXPECT_EQ(more.at(1)["cmd"]["batchSize"], Json::parse(R"({"$numberLong":"500"})"));
  for (const auto& g : more) EXPECT_EQ(g["cmd"]["lsid"], find["lsid"]);
  auto kills = f_->commands("killCursors");
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0]["cmd"]["lsid"], find["lsid"]);
  // Discovery looks at no more documents than the read may deliver, so it is bounded by the same
  // 10000.
  auto discovery = f_->commands("aggregate").at(0)["cmd"];
  EXPECT_EQ(discovery["pipeline"].at(1), Json::parse(R"({"$limit":{"$numberLong":"10000"}})"));
  // A driver session may not serve two operations at once, so a discovery running beside the read
  // needs a session of its own.
  EXPECT_NE(discovery["lsid"], find["lsid"]) << "concurrent discovery runs outside the read session";
}

TEST_F(MongoProviderTest, DiscoveryRunsInTheReadSessionUnlessItMayRunBeside) {
  // Skipping 3 and taking 20 of the 50 seeded documents leaves 20 rows, whichever way the field
  // discovery runs.
  const auto stream = [&](MongodbProvider& p) {
    std::size_t rows = 0;
    p.execute_table_read_streaming("db.big.find().sort({_id: -1}).skip(3).limit(20)", {}, 10,
                                   [&](const domain::QueryResult& page) { rows += page.rows.size(); }, std::nullopt);
    return rows;
  };
  // A read preference other than primary: one after the other, in the read session.
  f_->seed("shop", "big", 50);
  MongodbProvider secondary(domain::ProviderSettings::defaults());
  secondary.connect(f_->url("shop", "readPreference=secondaryPreferred"));
  f_->clear_log();
  EXPECT_EQ(stream(secondary), 20u);
  auto log = f_->commands();
  ASSERT_GE(log.size(), 2u);
  // The first key of a command document is the command's name, so this compares the order in which
  // the two commands were sent.
  EXPECT_EQ(log[0]["cmd"].begin().key(), "aggregate") << "discovery first";
  EXPECT_EQ(log[1]["cmd"].begin().key(), "find");
  EXPECT_EQ(log[0]["cmd"]["lsid"], log[1]["cmd"]["lsid"]);
  // Discovery repeats the find's filter, sort, skip and limit, so it looks at the same 20
  // documents that will be streamed. The stages after that turn each document into key and value
  // pairs and gather the distinct names.
  EXPECT_EQ(strip_driver_fields(log[0]["cmd"])["pipeline"].dump(),
            Json::parse(R"([{"$match":{}},{"$sort":{"_id":{"$numberInt":"-1"}}},{"$skip":{"$numberLong":"3"}},{"$limit":{"$numberLong":"20"}},)"
                        R"({"$project":{"fields":{"$map":{"input":{"$objectToArray":"$$ROOT"},"as":"kv","in":"$$kv.k"}}}},)"
                        R"({"$unwind":"$fields"},{"$group":{"_id":null,"fields":{"$addToSet":"$fields"}}}])")
                .dump());
  // Inside a transaction: one after the other, both in the transaction's session.
  use_replica();
  // The replica set is another server, so the collection has to be seeded again.
  f_->seed("shop", "big", 50);
  p_->begin_transaction();
  f_->clear_log();
  EXPECT_EQ(stream(*p_), 20u);
  log = f_->commands();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["cmd"].begin().key(), "aggregate");
  EXPECT_EQ(log[0]["cmd"]["lsid"], log[1]["cmd"]["lsid"]);
  // autocommit false marks a command as part of a multi-document transaction, so the streamed find
  // takes part in it and would see its uncommitted writes.
  EXPECT_EQ(log[1]["cmd"]["autocommit"], false);
  p_->rollback_transaction();
}

TEST_F(MongoProviderTest, StreamsTypedReadsInRelaxedFormAndFallsBack) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; a detour through
  // floating point would turn it into 9007199254740992.
  write("db.c.insertMany([{_id: 1, n: NumberLong('9007199254740993'), d: 2.5}])");
  std::vector<domain::QueryResult> pages;
  p_->execute_read_streaming("db.c.find()", {}, 1000, [&](const domain::QueryResult& p) { pages.push_back(p); },
                             std::nullopt);
  ASSERT_EQ(pages.size(), 1u);
  std::string row;
  pages[0].rows.write_json(row);
  EXPECT_EQ(row, "[[1,9007199254740993,2.5]]") << "int64 keeps its digits in relaxed form, fields in stored order";
  pages.clear();
  p_->execute_table_read_streaming("db.c.find({}, {d: 1})", {}, 10, [&](const domain::QueryResult& p) { pages.push_back(p); },
                                   std::nullopt);
  ASSERT_EQ(pages.size(), 1u) << "a projected table read is a plain read";
  // The projection already names the fields, so no discovery aggregate is sent.
  EXPECT_TRUE(f_->commands("aggregate").empty());
  pages.clear();
  // A count has no cursor to stream, so its single row is handed to the sink as one page.
  p_->execute_read_streaming("db.c.countDocuments()", {}, 10, [&](const domain::QueryResult& p) { pages.push_back(p); },
                             std::nullopt);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].rows.at(0).at(0).to_json(), 1);
}

TEST_F(MongoProviderTest, AFailingSinkClosesTheCursorInPlace) {
  f_->seed("shop", "big", 300);
  auto code = code_of([&] {
    // The sink throws on its first page, as a cancelled query would, with most of the 300
    // documents still on the server.
    p_->execute_table_read_streaming("db.big.find()", {}, 50, [](const domain::QueryResult&) {
      throw lib::AppError(lib::ErrorCode::QUERY_002, "Query cancelled");
    }, std::nullopt);
  });
  EXPECT_EQ(code, "QUERY_002: Query cancelled");
  // The log is read without waiting, so the cursor must have been closed by the time the error
  // reached the caller.
  auto kills = f_->commands("killCursors");
  ASSERT_EQ(kills.size(), 1u) << "the cursor is closed before the error returns";
  EXPECT_EQ(kills[0]["cmd"]["lsid"], f_->commands("find").at(0)["cmd"]["lsid"]);
}

TEST_F(MongoProviderTest, AnAbandonedStreamClosesItsCursorInTheBackground) {
  f_->seed("shop", "big", 300);
  // The first getMore fails, so the sink gets the page from the initial find and the stream then
  // breaks off.
  f_->script("getMore", R"({"ok": {"$numberDouble": "0.0"}, "errmsg": "interrupted"})");
  std::size_t pages = 0;
  auto code = code_of([&] {
    p_->execute_table_read_streaming("db.big.find()", {}, 50, [&](const domain::QueryResult&) { ++pages; }, std::nullopt);
  });
  EXPECT_EQ(pages, 1u);
  EXPECT_TRUE(code.starts_with("QUERY_001: MongoDB command failed: interrupted")) << code;
  std::vector<Json> kills;
  // Here the close happens after the error has returned, so the log is polled for up to 20 s of
  // real time. The check of its session below holds just as for a close in place.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       kills.empty() && std::chrono::steady_clock::now() < end;) {
    kills = f_->commands("killCursors");
    if (kills.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0]["cmd"]["lsid"], f_->commands("find").at(0)["cmd"]["lsid"]);
}

TEST_F(MongoProviderTest, WritesCountWhatChanged) {
  struct Case {
    const char* statement;
    std::uint64_t affected;
  };
  // The rows build on one another, so their order matters. The first update sets a to 1 where
  // document 1 already has it, so just document 2 counts; the repeat changes nothing. Deleting
  // document 2 answers 1 and then 0, which leaves one document for deleteMany.
  const Case cases[] = {
      {"db.c.insertMany([{_id: 1, a: 1}, {_id: 2, a: 2}])", 2},
      {"db.c.updateMany({}, {$set: {a: 1}})", 1},
      {"db.c.updateMany({}, {$set: {a: 1}})", 0},
      {"db.c.findOneAndDelete({_id: 2})", 1},
      {"db.c.findOneAndDelete({_id: 2})", 0},
      {"db.c.createIndex({a: 1})", 1},
      {"db.c.deleteMany({})", 1},
      {"db.c.drop()", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(p_->execute_write(c.statement, {}), c.affected);
  }
  // A provider that never connected has no database to write to, and says so instead of reporting
  // a lost connection.
  MongodbProvider never(domain::ProviderSettings::defaults());
  EXPECT_EQ(code_of([&] { never.execute_write("db.c.drop()", {}); }), "CONN_008: No database selected");
}

TEST_F(MongoProviderTest, WriteErrorsAndOddOkKindsFail) {
  write("db.c.insertOne({_id: 1})");
  try {
    p_->execute_write("db.c.insertMany([{_id: 2}, {_id: 1}, {_id: 3}])", {});
    FAIL() << "a duplicate key passed as success";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_TRUE(e.message().starts_with("MongoDB command error: E11000 duplicate key")) << e.message();
    // An ordered insert stops at its first error: 2 was stored, 1 is the duplicate and 3 was not
    // tried. The error carries the count 1, so a caller can tell that part of the write took
    // effect.
    EXPECT_EQ(e.context_value("affected"), "1");
  }
  struct Case {
    const char* reply;
    const char* expected;
  };
  // ok may arrive as an int32 or a double, and zero is a failure in both. A writeConcernError
  // fails the write even beside ok 1 and n 1, while an int32 ok of 1 is a normal success.
  const Case cases[] = {
      {R"({"ok": {"$numberInt": "0"}})", "QUERY_001: MongoDB command error: Unknown error"},
      {R"({"ok": {"$numberDouble": "0.0"}})", "QUERY_001: MongoDB command error: Unknown error"},
      {R"({"n": {"$numberInt": "1"}, "writeConcernError": {"code": {"$numberInt": "64"}, "errmsg": "waiting for replication timed out"}, "ok": {"$numberDouble": "1.0"}})",
       "QUERY_001: MongoDB command error: waiting for replication timed out"},
      {R"({"n": {"$numberInt": "1"}, "ok": {"$numberInt": "1"}})", "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A script answers the next such command and is then used up, so each case installs its own.
    f_->script("insert", c.reply);
    EXPECT_EQ(code_of([&] { p_->execute_write("db.c.insertOne({x: 1})", {}); }), c.expected);
  }
}

TEST_F(MongoProviderTest, ExplainsFindsAndBuildsThePlanTree) {
  write("db.c.insertOne({a: 1})");
  f_->script("explain",
             R"({"executionStats": {"executionStages": {"stage": "FETCH", "nReturned": {"$numberInt": "3"}, "inputStage": {"stage": "IXSCAN", "indexName": "a_1", "direction": "forward", "nReturned": {"$numberInt": "3"}, "executionTimeMillisEstimate": {"$numberInt": "0"}, "keysExamined": {"$numberInt": "3"}, "docsExamined": {"$numberDouble": "2.9"}}}}, "ok": {"$numberDouble": "1.0"}})");
  auto plan = p_->explain_analyze("db.c.find({a: 1})");
  ASSERT_TRUE(plan.tree.has_value());
  EXPECT_EQ(plan.tree->label, "FETCH");
  ASSERT_EQ(plan.tree->children.size(), 1u);
  const auto& ix = plan.tree->children[0];
  EXPECT_EQ(ix.label, "IXSCAN");
  EXPECT_EQ(ix.detail, "index: a_1 \u00b7 forward");
  // The four numbers of the stage become four metrics; the estimated time of 0 is kept and not
  // treated as missing.
  ASSERT_EQ(ix.metrics.size(), 4u);
  EXPECT_EQ(ix.metrics[3].key, "docs");
  // The double 2.9 is cut to a whole number, not rounded to 3.
  EXPECT_EQ(ix.metrics[3].value, "2");
  auto cmd = last("explain");
  EXPECT_EQ(cmd["verbosity"], "executionStats");
  EXPECT_EQ(cmd["explain"]["find"], "c");
  // An aggregate's explain may answer a list of stages in place of a plan tree. They become
  // children of a made-up root called "Pipeline", labelled with each stage's operator.
  f_->script("explain", R"({"stages": [{"$cursor": {}}, {"$group": {}}], "ok": 1})");
  auto agg = p_->explain("db.c.aggregate([{$group: {_id: null}}])");
  ASSERT_TRUE(agg.tree.has_value());
  EXPECT_EQ(agg.tree->label, "Pipeline");
  ASSERT_EQ(agg.tree->children.size(), 2u);
  EXPECT_EQ(agg.tree->children[1].label, "$group");
  f_->script("explain", R"({"stages": [], "ok": 1})");
  // With no stages there is nothing to draw, so the tree is absent and no bare root is returned.
  EXPECT_FALSE(p_->explain("db.c.find()").tree.has_value());
  EXPECT_EQ(code_of([&] { p_->explain("db.c.estimatedDocumentCount()"); }),
            "RES_003: Only find/aggregate/count/distinct queries can be explained");
  // Measuring runs the statement, so a pipeline ending in $merge would write data while being
  // explained.
  EXPECT_EQ(code_of([&] { p_->explain_analyze("db.c.aggregate([{$merge: 'x'}])"); }),
            "RES_003: Aggregations with a $out/$merge stage write data and cannot be measured");
}

TEST_F(MongoProviderTest, BadRepliesGiveClearErrorsOrEmptyPages) {
  write("db.c.insertOne({a: 1})");
  struct Case {
    const char* command;
    const char* reply;
    const char* statement;
    const char* expected;  // an error, or "rows N"
  };
  // What is missing altogether is an error, while odd entries are skipped: 5 and "x" are not
  // documents, so four entries give two rows, and just one listed database has a usable name. A
  // fractional count still makes its single row.
  const Case cases[] = {
      {"find", R"({"ok": 1})", "db.c.find()", "QUERY_001: Missing cursor in response"},
      {"find", R"({"cursor": {"id": {"$numberLong": "0"}, "ns": "shop.c"}, "ok": 1})", "db.c.find()",
       "QUERY_001: Missing firstBatch in cursor response"},
      {"find", R"({"cursor": {"firstBatch": [{"a": 1}, 5, "x", {"a": 2}], "id": {"$numberInt": "7"}, "ns": "shop.c"}, "ok": 1})",
       "db.c.find()", "rows 2"},
      {"find", R"({"cursor": {"firstBatch": [{"a": 1}], "id": {"$numberLong": "77"}, "ns": "nodot"}, "ok": 1})",
       "db.c.find()", "rows 1"},
      {"distinct", R"({"ok": 1})", "db.c.distinct('a')", "QUERY_001: Missing values in distinct response"},
      {"listDatabases", R"({"databases": ["x", {"nope": 1}, {"name": "ok"}], "ok": 1})", "show dbs", "rows 1"},
      {"listDatabases", R"({"ok": 1})", "show dbs", "QUERY_001: Missing databases in response"},
      {"count", R"({"n": 2.5, "ok": 1})", "db.c.countDocuments()", "rows 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement + std::string(" / ") + c.reply);
    f_->script(c.command, c.reply);
    std::string got;
    try {
      got = "rows " + std::to_string(p_->execute_read(c.statement, {}).rows.size());
    } catch (const lib::AppError& e) {
      got = e.code() + ": " + e.message();
    }
    EXPECT_EQ(got, c.expected);
  }
  // Two of the finds carry a nonzero cursor id, yet following one takes an int64 id and a
  // namespace with a dot to find the collection by.
  EXPECT_TRUE(f_->commands("getMore").empty()) << "an int32 id or a dotless ns is not followed";
}

TEST_F(MongoProviderTest, TransactionsOnAReplicaSet) {
  // The standalone fixture has no replica set, so the refusal comes at begin and not at the first
  // write.
  EXPECT_EQ(code_of([&] { p_->begin_transaction(); }),
            "RES_003: Transactions require a MongoDB replica set or sharded cluster. Standalone instances do not "
            "support transactions.");
  EXPECT_FALSE(p_->is_in_transaction());
  use_replica();
  EXPECT_EQ(code_of([&] { p_->commit_transaction(); }), "TX_005: No active transaction");
  p_->begin_transaction();
  EXPECT_EQ(code_of([&] { p_->begin_transaction(); }), "TX_002: A transaction is already active");
  write("db.t.insertOne({_id: 1})");
  // A fork shares the server but not the transaction, which makes it the outside observer for the
  // reads below.
  auto fork = p_->fork_session();
  ASSERT_NE(fork, nullptr);
  EXPECT_FALSE(fork->is_in_transaction());
  EXPECT_EQ(fork->execute_read("db.t.countDocuments()", {}).rows.at(0).at(0).to_json(), 0) << "outside sees nothing";
  EXPECT_EQ(p_->execute_read("db.t.countDocuments()", {}).rows.at(0).at(0).to_json(), 1) << "inside sees its write";
  p_->rollback_transaction();
  EXPECT_EQ(p_->execute_read("db.t.countDocuments()", {}).rows.at(0).at(0).to_json(), 0);

  p_->begin_transaction();
  write("db.t.insertOne({_id: 2})");
  p_->commit_transaction();
  // Document 1 was rolled back and document 2 committed, so the fork now counts one.
  EXPECT_EQ(fork->execute_read("db.t.countDocuments()", {}).rows.at(0).at(0).to_json(), 1);
  auto inserts = f_->commands("insert");
  ASSERT_GE(inserts.size(), 2u);
  EXPECT_EQ(inserts.back()["cmd"]["autocommit"], false);

  // A refused commit still ends the transaction.
  p_->begin_transaction();
  write("db.t.insertOne({_id: 3})");
  f_->script("commitTransaction", R"({"ok": 0, "errmsg": "commit refused", "code": {"$numberInt": "8"}})");
  EXPECT_TRUE(code_of([&] { p_->commit_transaction(); }).starts_with("TX_003: Failed to commit transaction: "));
  // If the flag stayed set after a failed commit, the next begin would be refused as already
  // active.
  EXPECT_FALSE(p_->is_in_transaction());
  p_->begin_transaction();
  write("db.t.insertOne({_id: 4})");
  // An earlier rollback also sent an abort; clearing the log leaves the one that disconnect sends.
  f_->clear_log();
  p_->disconnect();
  EXPECT_FALSE(p_->is_in_transaction());
  EXPECT_FALSE(f_->commands("abortTransaction").empty()) << "disconnect aborts the open transaction";
  // Once disconnected the provider no longer knows of a replica set, so begin is refused as on a
  // standalone server.
  EXPECT_TRUE(code_of([&] { p_->begin_transaction(); }).starts_with("RES_003"));
}

TEST_F(MongoProviderTest, StructureFromIndexesAndASample) {
  // The second document has a name of another type and lacks the nested fields, so types,
  // frequencies and children all have something to tell apart.
  write("db.s.insertMany([{_id: 1, name: 'a', tags: ['x'], items: [{a: 1}, {a: 2}], addr: {city: 'c'}}, {_id: 2, name: 5}])");
  write("db.s.createIndex({'addr.city': 1})");
  write("db.s.createIndex({k: 'hashed'})");
  write("db.s.createIndex({t: -1}, {expireAfterSeconds: 3600, sparse: true, partialFilterExpression: {t: {$gt: 1}}, collation: {locale: 'fr', strength: 2, foo: 1}})");
  f_->script("listIndexes",
             R"({"cursor": {"firstBatch": [{"v": 2, "key": {"_id": 1}, "name": "_id_"}, {"v": 2, "key": {"_fts": "text", "_ftsx": 1}, "name": "txt", "weights": {"title": 1, "body": 1}}, {"v": 2, "key": {"q": 1}}], "id": {"$numberLong": "0"}, "ns": "shop.s"}, "ok": 1})");
  // The scripted listing serves this call alone; the next call below reads the fixture's real
  // indexes.
  auto scripted = p_->get_table_structure("shop", "s").value["data"];
  auto idx = scripted["indexes"];
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[0]["indexType"], "B-tree");
  EXPECT_EQ(idx[0]["compound"], false);
  EXPECT_EQ(idx[0]["sizeBytes"], 4096);
  EXPECT_EQ(idx[1]["indexType"], "Text");
  // A text index stores the placeholder keys _fts and _ftsx. The fields it really covers are in
  // weights, so the keys are taken from there, one for each weighted field.
  EXPECT_EQ(idx[1]["keys"].dump(), R"([{"field":"title","direction":"text"},{"field":"body","direction":"text"}])");
  // An index entry without a name is still listed, under a fixed substitute.
  EXPECT_EQ(idx[2]["name"], "unknown");

  auto s = p_->get_table_structure("shop", "s").value["data"];
  EXPECT_EQ(s["sampleSize"], 2);
  EXPECT_EQ(s["totalDocuments"], 2);
  auto fields = s["fields"];
  std::vector<std::string> paths;
  for (const auto& f : fields) paths.push_back(f["path"]);
  // Top-level fields come out sorted by path and not in stored order, which is what the fixed
  // positions in the checks below rely on.
  EXPECT_EQ(paths, (std::vector<std::string>{"_id", "addr", "items", "name", "tags"}));
  EXPECT_EQ(fields[0]["isPrimaryKey"], true);
  EXPECT_EQ(fields[0]["isIndexed"], true);
  // name is a string in one document and a number in the other; both types are listed.
  EXPECT_EQ(fields[3]["fieldTypes"].dump(), R"(["int32","string"])");
  EXPECT_EQ(fields[2]["children"][0]["path"], "items.a");
  // a occurs in both elements of the single items array, so its frequency is 2.0: inside an array
  // the value can exceed one.
  EXPECT_EQ(fields[2]["children"][0]["frequency"], 2.0);
  EXPECT_EQ(fields[1]["children"][0]["isIndexed"], true);
  EXPECT_EQ(fields[4]["fieldTypes"].dump(), R"(["array"])");
  // Children are inferred from documents inside an array; tags holds plain strings, so it has
  // none.
  EXPECT_TRUE(fields[4]["children"].empty());
  auto live = s["indexes"];
  // Three indexes were created, and the one on _id that each collection has makes four.
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(live[2]["indexType"], "Hashed");
  EXPECT_EQ(live[2]["keys"][0]["direction"], "hashed");
  EXPECT_EQ(live[3]["keys"][0]["direction"], -1);
  EXPECT_EQ(live[3]["expireAfterSeconds"], 3600);
  EXPECT_EQ(live[3]["sparse"], true);
  EXPECT_EQ(live[3]["partialFilterExpression"].dump(), R"({"t":{"$gt":1}})");
  // The unknown collation option foo does not come back, while locale and strength do.
  EXPECT_EQ(live[3]["collation"].dump(), R"({"locale":"fr","strength":2})");

  // A failing index listing (as for a view) leaves the indexes empty, the fields inferred.
  f_->script("listIndexes", R"({"ok": 0, "errmsg": "Namespace shop.s is a view, not a collection", "code": {"$numberInt": "166"}})");
  auto view = p_->get_table_structure("shop", "s").value["data"];
  EXPECT_TRUE(view["indexes"].empty());
  EXPECT_EQ(view["fields"].size(), 5u);
  // An empty collection falls back to a find and answers no fields.
  write("db.createCollection('empty')");
  auto empty = p_->get_table_structure("shop", "empty").value["data"];
  EXPECT_EQ(empty["sampleSize"], 0);
  EXPECT_TRUE(empty["fields"].empty());
  auto finds = f_->commands("find");
  ASSERT_FALSE(finds.empty()) << "an empty sample falls back to a find";
  // With nothing in the sample, the provider tries once more with a plain find of at most 100
  // documents.
  EXPECT_EQ(finds.back()["cmd"]["limit"], Json::parse(R"({"$numberLong":"100"})"));
}

// A server lists a database only once something is stored in it: the one the
// connection names is listed from the start, the driver's stand-in "test" is not.
TEST_F(MongoProviderTest, TheNamedDatabaseIsListedBeforeAnythingIsStored) {
  EXPECT_EQ(p_->list_databases(), (std::vector<std::string>{"shop"}));
  MongodbProvider unnamed(domain::ProviderSettings::defaults());
  unnamed.connect(f_->url());
  EXPECT_EQ(unnamed.list_databases(), (std::vector<std::string>{}));
  write("db.a.insertOne({x: 1})");
  EXPECT_EQ(unnamed.list_databases(), (std::vector<std::string>{"shop"})) << "listed once, by the server";
  unnamed.switch_database("other");
  // The database just chosen is empty and unknown to the server, so the provider appends it to
  // what the server lists.
  EXPECT_EQ(unnamed.list_databases(), (std::vector<std::string>{"shop", "other"}));
}

TEST_F(MongoProviderTest, DatabasesAndCollections) {
  write("db.a.insertOne({x: 1})");
  EXPECT_EQ(p_->list_databases(), (std::vector<std::string>{"shop"}));
  // An empty database name stands for the provider's current database.
  auto tables = p_->list_tables("", false);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].name, "a");
  EXPECT_EQ(tables[0].kind, "TABLE");
  // dbStats answers dataSize as a double here: its size still counts.
  auto info = p_->get_database_info("shop");
  EXPECT_NE(info.size, "0");
  EXPECT_EQ(info.table_count, 1);
  f_->script("dbStats", R"({"dataSize": {"$numberLong": "-5"}, "collections": {"$numberInt": "3"}, "ok": 1})");
  info = p_->get_database_info("shop");
  // The size is passed on as the server gave it; even a negative number is not clamped to zero.
  EXPECT_EQ(info.size, "-5");
  EXPECT_EQ(info.table_count, 3);
  auto t = p_->get_table_info("", "a").value;
  EXPECT_EQ(t["type"], "COLLECTION");
  EXPECT_EQ(t["rowCount"], 1);
  f_->script("collStats", R"({"ok": 0, "errmsg": "nope"})");
  // When collStats fails, the row count is null, meaning unknown; 0 would claim an empty
  // collection.
  EXPECT_TRUE(p_->get_table_info("", "a").value["rowCount"].is_null());
  EXPECT_EQ(p_->get_estimated_row_count("", "a"), 1);

  // MongoDB has no command to create an empty database, so a first collection called "init" brings
  // it into being. The options arrive as text and are sent typed: capped as a boolean, size and
  // max as int64.
  const std::map<std::string, std::string> capped{{"capped", "true"}, {"size", "4096"}, {"max", "10"}};
  p_->create_database("newdb", capped);
  EXPECT_EQ(last("create").dump(),
            R"({"create":"init","capped":true,"size":{"$numberLong":"4096"},"max":{"$numberLong":"10"}})");
  // A size that is not a number falls back to 1048576, and max is left out when it was not given.
  p_->create_database("other", std::map<std::string, std::string>{{"capped", "true"}, {"size", "abc"}});
  EXPECT_EQ(last("create").dump(), R"({"create":"init","capped":true,"size":{"$numberLong":"1048576"}})");

  // Rename moves every collection with dropTarget false, then drops the old one.
  write("db.b.insertOne({y: 1})");
  p_->rename_database("shop", "moved");
  auto renames = f_->commands("renameCollection");
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[0]["db"], "admin");
  EXPECT_EQ(strip_driver_fields(renames[0]["cmd"]).dump(), R"({"renameCollection":"shop.a","to":"moved.a","dropTarget":false})");
  // Renaming did not move the provider itself, so it has to switch before an empty name can stand
  // for "moved".
  p_->switch_database("moved");
  EXPECT_EQ(p_->list_tables("", false).size(), 2u);
  EXPECT_TRUE(p_->list_tables("shop", false).empty());
  // A target that already holds a collection stops the move and leaves the rest.
  p_->switch_database("dst");
  write("db.b.insertOne({z: 1})");
  auto code = code_of([&] { p_->rename_database("moved", "dst"); });
  EXPECT_TRUE(code.starts_with("QUERY_001: Failed to move collection 'b' from 'moved' to 'dst': ")) << code;
  // a was moved before b met the collection of the same name in dst. The move is not undone, so
  // one of the two collections is left in "moved".
  EXPECT_EQ(p_->list_tables("moved", false).size(), 1u);
  // A system collection would be lost: nothing moves.
  p_->switch_database("sys");
  write("db.getCollection('system.views').insertOne({v: 1})");
  write("db.keep.insertOne({v: 1})");
  // Clearing the log here lets the check below prove that the refusal came before the first rename
  // and not halfway through.
  f_->clear_log();
  code = code_of([&] { p_->rename_database("sys", "sys2"); });
  EXPECT_TRUE(code.find("system.views") != std::string::npos) << code;
  EXPECT_TRUE(f_->commands("renameCollection").empty());
  p_->drop_database("sys");
  EXPECT_TRUE(p_->list_tables("sys", false).empty());
  EXPECT_EQ(code_of([&] { p_->get_table_ddl("", "a"); }), "RES_003: MongoDB: collection DDL generation not supported");
  auto snapshot = p_->get_schema_objects("moved").value;
  EXPECT_EQ(snapshot["databaseName"], "moved");
  // The time stamp is given in UTC with an explicit offset.
  EXPECT_TRUE(snapshot["lastUpdated"].get<std::string>().ends_with("+00:00"));
}

TEST_F(MongoProviderTest, ALostOrStalledServerIsAConnectionError) {
  // This fixture is stalled and then killed, so it must not be one of the two that other tests
  // share.
  MongoFixture doomed;
  MongodbProvider p(domain::ProviderSettings::defaults());
  p.connect(doomed.url("d", "socketTimeoutMS=800"));
  doomed.seed("d", "c", 500);
  // A stalled reply ends after the socket time-out with a connection error.
  doomed.script("find", std::nullopt, 1, 5000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { p.execute_read("db.c.find()", {}); }),
            "CONN_011: Connection lost - the database server is unreachable");
  // The scripted reply is held back for 5 s and the socket time-out is 800 ms, so finishing within
  // 4 s shows that the time-out ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // A reply cut in the middle, mid-read and mid-structure.
  doomed.script("getMore", std::nullopt, 1, 0, "mid");
  // The 500 seeded documents do not fit into the first batch, so this read does send the getMore
  // whose reply is cut.
  EXPECT_EQ(code_of([&] { p.execute_read("db.c.find()", {}); }),
            "CONN_011: Connection lost - the database server is unreachable");
  // listIndexes is a retryable read for libmongoc: the retry must fail too.
  doomed.script("listIndexes", std::nullopt, 3, 0, "before");
  EXPECT_EQ(code_of([&] { p.get_table_structure("d", "c"); }),
            "CONN_011: Connection lost - the database server is unreachable");
  doomed.kill();
  EXPECT_EQ(code_of([&] { p.execute_read("db.c.find()", {}); }),
            "CONN_011: Connection lost - the database server is unreachable");
  EXPECT_EQ(code_of([&] { p.list_databases(); }), "CONN_011: Connection lost - the database server is unreachable");
  // With the server gone ping answers false, where the other calls throw.
  EXPECT_FALSE(p.ping());
}

}  // namespace
}  // namespace quorvelin::testing
