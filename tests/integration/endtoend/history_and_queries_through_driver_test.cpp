// Saved queries and the query history driven exactly as the page drives them, on
// a real SQLite connection through the headless driver.
#include <gtest/gtest.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// Takes one SQLite connection through running statements, reading and trimming their history, and
// then arranging saved queries in folders. Every step works on the state left by the one before,
// so the expected counts hold only in this order. Commands that must succeed go through ok(),
// while those that fail on purpose call the driver directly.
class HistoryThroughDriver : public ::testing::Test {
 protected:
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto a = driver_.call(cmd, args);
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failure
    // the test goes on with the error value.
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }

  // Declared before driver_, which takes its path from it and is destroyed first.
  TempDir home_;
  HeadlessClient driver_{home_.path()};
};

TEST_F(HistoryThroughDriver, StatementsRunLandInTheHistoryAndAreManagedThere) {
  const Json created = ok("connections_create",
                          Json{{"data",
                               {{"name", "shop"},
                                {"type", "sqlite"},
                                {"config", {{"type", "sqlite"}, {"filePath", (home_ / "shop.db").string()}}}}}});
  const std::string id = created["id"];
  ok("connections_connect", Json{{"id", id}});
  for (const char* sql : {"CREATE TABLE école(n INTEGER)", "SELECT 1", "SELECT * FROM missing"}) {
    // The answer is left unchecked because the third statement names a table that does not exist.
    // It must still be recorded, giving three entries with one error.
    driver_.call("db_queries_execute", Json{{"connectionId", id}, {"query", sql}, {"options", {{"saveToHistory", true}}}});
  }
  // Waiting for one event per statement makes sure the history is written before it is listed.
  driver_.wait_events("history-updated", 3);

  const Json list = ok("history_list", Json{{"connectionId", id}});
  ASSERT_EQ(list.size(), 3u);
  for (const auto& e : list) {
    const std::string at = e["executedAt"];
    // A ten-character date such as 2024-01-31 fills indexes 0 to 9, so the separator sits at 10.
    EXPECT_EQ(at[10], 'T');
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
  }
  int errors = 0;
  for (const auto& e : list) errors += e["status"] == "error" ? 1 : 0;
  EXPECT_EQ(errors, 1);
  // The statement was stored with a lower-case é, so a match needs case folding beyond ASCII.
  EXPECT_EQ(ok("history_search", Json{{"connectionId", id}, {"searchTerm", "ÉCOLE"}}).size(), 1u);
  const Json stats = ok("history_get_statistics", Json{{"connectionId", id}});
  EXPECT_EQ(stats["totalQueries"], 3);
  EXPECT_EQ(stats["failedQueries"], 1);

  ok("history_add_entry", Json{{"entry", {{"connectionId", id}, {"database", ""}, {"query", "by hand"}}}});
  EXPECT_EQ(driver_.events("history-updated").size(), 3u) << "an added entry sends no event";
  EXPECT_EQ(ok("history_delete", Json{{"id", list[0]["id"]}}), nullptr);
  // Three recorded, one added by hand and one deleted leaves three.
  EXPECT_EQ(ok("history_list_recent").size(), 3u);
  ok("history_clear", Json{{"connectionId", id}});
  EXPECT_EQ(ok("history_list", Json{{"connectionId", id}}), Json::array());

  const Json top = ok("queries_folders_create", Json{{"data", {{"name", "top"}, {"connectionId", id}}}});
  const Json sub = ok("queries_folders_create", Json{{"data", {{"name", "sub"}}}});
  ok("queries_folders_move", Json{{"folderId", sub["id"]}, {"targetParentId", top["id"]}});
  // sub already lies under top, so this move would close a loop and has to be refused.
  auto cycle = driver_.call("queries_folders_move", Json{{"folderId", top["id"]}, {"targetParentId", sub["id"]}});
  ASSERT_FALSE(cycle.ok);
  EXPECT_EQ(cycle.value["code"], "QUERY_009");
  const Json q = ok("queries_create", Json{{"data", {{"name", "daily"}, {"query", "SELECT 1"}, {"folderId", sub["id"]}}}});
  ok("queries_create", Json{{"data", {{"name", "loose"}, {"query", "SELECT 2"}}}});
  const Json tree = ok("queries_get_tree", Json{{"connectionId", id}});
  // Two folders were created above, so the count includes one that this test did not make.
  EXPECT_EQ(tree["folders"].size(), 3u);
  EXPECT_EQ(tree["queries"].size(), 2u);
  ok("queries_folders_delete", Json{{"id", top["id"]}});
  // The query sat in sub, below top, so the delete must reach nested folders. A missing id is
  // answered with null, not an error.
  EXPECT_EQ(ok("queries_get", Json{{"id", q["id"]}}), nullptr);
  EXPECT_EQ(ok("queries_folders_list").size(), 1u);
  EXPECT_EQ(ok("queries_list").size(), 1u);
  EXPECT_EQ(driver_.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing
