// A MongoDB connection driven exactly as the page drives it, through the headless
// driver, against our wire fixture in replica-set mode.
#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/mongo_fixture.h"

namespace quorvelin::testing {
namespace {

// Runs one MongoDB connection through the headless driver's commands, from creation to a
// rolled-back transaction. SetUp starts a replica-set fixture, seeds it, then creates and connects
// a connection whose id the later commands carry. The single test works through listing, paging,
// streaming, explaining, editing and sessions in order, and later steps rely on documents written
// by earlier ones. Answers are checked as JSON, and at a few points the fixture's command log
// shows what really reached the server.
class MongoThroughDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the fixture's needs skips the test, but in CI the same lack is a failure,
    // so the coverage cannot vanish unnoticed.
    if (auto missing = mongo_fixture_missing()) {
      if (running_in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    // true selects replica-set mode, which the transaction at the end of the test needs.
    fixture_ = std::make_unique<MongoFixture>(true);
    fixture_->seed("shop", "users", 1500);
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    auto created = driver_->call(
        "connections_create",
        Json{{"data",
              {{"name", "mongo"},
               {"type", "mongodb"},
               {"config", {{"type", "mongodb"}, {"host", "127.0.0.1"}, {"port", fixture_->port()}, {"database", "shop"}}}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value["id"].get<std::string>();
    auto connected = driver_->call("connections_connect", Json{{"id", id_}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
  }

  // A refused command is recorded as a failure with its answer, and the value is still returned,
  // so the test goes on and shows later failures as well.
  Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  Json run(const std::string& query) {
    return ok(driver_->call("db_queries_execute", Json{{"connectionId", id_}, {"query", query}}));
  }

  TempDir home_;
  std::unique_ptr<MongoFixture> fixture_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(MongoThroughDriver, ListsBrowsesStreamsEditsAndRunsATransaction) {
  Json dbs = run("show dbs");
  ASSERT_EQ(dbs["rows"].size(), 1u) << dbs.dump();
  EXPECT_EQ(dbs["rows"][0][0], "shop");
  Json listed = ok(driver_->call("databases_list", Json{{"connectionId", id_}}));
  EXPECT_NE(listed.dump().find("shop"), std::string::npos) << listed.dump();
  Json tables = ok(driver_->call("tables_list", Json{{"connectionId", id_}, {"database", "shop"}}));
  EXPECT_NE(tables.dump().find("users"), std::string::npos) << tables.dump();

  // The seeded ids count from 0, so "less than 3" gives the three documents 0, 1 and 2.
  Json page = run("db.users.find({_id: {$lt: 3}})");
  ASSERT_EQ(page["rows"].size(), 3u) << page.dump();
  EXPECT_EQ(page["columns"][0]["name"], "_id");
  EXPECT_EQ(page["rows"][0][0], Json::parse(R"({"$numberInt":"0"})"));

  // The grid's browse: the engine's own statement, paged.
  Json grid = ok(driver_->call("rows_list", Json{{"connectionId", id_},
                                                 {"databaseName", "shop"},
                                                 {"table", "users"},
                                                 {"page", 2},
                                                 {"pageSize", 50},
                                                 {"filters", Json::parse(R"([{"column":"name","operator":"LIKE","value":"user1%"}])")}}));
  ASSERT_EQ(grid["rows"].size(), 50u) << grid.dump().substr(0, 500);
  auto sent = fixture_->commands("find").back()["cmd"];
  // Page 2 of 50 rows skips (2 - 1) * 50 = 50 documents, sent as a 64-bit number.
  EXPECT_EQ(sent["skip"], Json::parse(R"({"$numberLong":"50"})"));
  // The LIKE pattern becomes a regular expression anchored at both ends: "user1%" turns into
  // "^user1.*$", with the percent sign as ".*".
  EXPECT_EQ(sent["filter"]["name"]["$regularExpression"]["pattern"], "^user1.*$") << sent.dump();

  // The open-table stream of a limited find.
  ok(driver_->call("db_queries_execute_stream",
                   Json{{"connectionId", id_},
                        {"query", "db.users.find().limit(1200)"},
                        {"options", {{"queryId", "m-1"}}},
                        {"onEvent", "__CHANNEL__:m1"}}));
  auto messages = driver_->wait_channel("m1", [](const Json& m) { return m.value("type", "") == "done"; });
  // The stream may split rows over several messages, so they are added up. 1200 is below the 1500
  // seeded, which shows that the statement's own limit ended the read.
  std::size_t rows = 0;
  for (const auto& m : messages) {
    ASSERT_NE(m["type"], "error") << m.dump();
    if (m["type"] == "rows") rows += m["data"]["rows"].size();
  }
  EXPECT_EQ(rows, 1200u);

  Json plan = ok(driver_->call("db_queries_explain", Json{{"connectionId", id_}, {"query", "db.users.find({name: 'x'})"}}));
  EXPECT_NE(plan.dump().find("COLLSCAN"), std::string::npos) << plan.dump();

  // Writes and a cell edit.
  Json inserted = run("db.notes.insertMany([{_id: 1, text: 'a'}, {_id: 2, text: 'b'}])");
  // For a write, totalRows carries the number of documents changed, here the two inserted.
  EXPECT_EQ(inserted["totalRows"], 2) << inserted.dump();
  ok(driver_->call("rows_update_cell", Json{{"connectionId", id_},
                                            {"table", "notes"},
                                            {"rowId", 1},
                                            {"column", "text"},
                                            {"newValue", "edited"},
                                            {"databaseType", "mongodb"}}));
  // Column 0 is _id and column 1 is text, so this cell is the one just edited.
  EXPECT_EQ(run("db.notes.find({_id: 1})")["rows"][0][1], "edited");
  Json removed = run("db.notes.deleteOne({_id: 2})");
  EXPECT_EQ(removed["totalRows"], 1);
  auto refused = driver_->call("rows_insert", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "notes"}, {"data", {{"text", "x"}}}});
  // Inserting a row this way is refused for MongoDB with a code of its own, although insert
  // statements run.
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.value("code", ""), "RES_003");

  Json structure = ok(driver_->call("structures_get_table", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "users"}}));
  EXPECT_NE(structure.dump().find("\"tags\""), std::string::npos) << structure.dump().substr(0, 400);

  // A transaction: begin, write, roll back.
  ok(driver_->call("sessions_create", Json{{"sessionId", "tab-1"}}));
  ok(driver_->call("sessions_set_connection", Json{{"sessionId", "tab-1"}, {"connectionId", id_}}));
  ok(driver_->call("sessions_begin_transaction", Json{{"sessionId", "tab-1"}}));
  ok(driver_->call("sessions_execute_query", Json{{"sessionId", "tab-1"}, {"query", "db.notes.insertOne({_id: 9})"}}));
  // A read in the same session sees the uncommitted document and counts 1; after the rollback the
  // count outside the session is 0.
  EXPECT_EQ(ok(driver_->call("sessions_execute_query", Json{{"sessionId", "tab-1"}, {"query", "db.notes.countDocuments({_id: 9})"}}))["rows"][0][0], 1);
  ok(driver_->call("sessions_rollback_transaction", Json{{"sessionId", "tab-1"}}));
  // The abort has to reach the server; dropping the session's state on the client side would not
  // be enough.
  EXPECT_FALSE(fixture_->commands("abortTransaction").empty());
  EXPECT_EQ(run("db.notes.countDocuments({_id: 9})")["rows"][0][0], 0);
}

}  // namespace
}  // namespace quorvelin::testing
