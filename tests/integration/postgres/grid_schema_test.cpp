// The table grid on a table outside the search path, driven through the headless
// driver with the calls the page makes for a listed table (schema "other", name
// "items"), next to a same-named table in "public". Every read must come from, and
// every edit land on, the table the user opened; a separate libpq connection checks.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// Creates two tables named items, one in public with two rows and one in other with three rows and
// an extra origin column, then runs list, stream, page, edit, structure and filter commands aimed
// at other.items. The differing names, the third row and the extra column show which table
// answered. Row commands pass through on_table, which adds the database and the qualified name,
// and then call, which adds the connection id. names_of and rows bypass the driver and read the
// server directly. id_ is empty until save_and_connect returns, so the tables and the connection
// must be in place before a command is sent.
class PgGridOnSchema : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the statements below would run with no usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE SCHEMA other");
    exec("CREATE TABLE public.items (id int PRIMARY KEY, name text NOT NULL)");
    // A read that resolved the bare name through the search path would reach public.items and show
    // two columns instead of these three.
    exec("CREATE TABLE other.items (id int PRIMARY KEY, name text NOT NULL, origin text)");
    exec("INSERT INTO public.items VALUES (1, 'public one'), (2, 'public two')");
    // Ids 1 and 2 exist in both tables under different names, so an edit by key sent to the wrong
    // table would still succeed and could only be noticed by reading the names back.
    exec("INSERT INTO other.items VALUES (1, 'other one', 'x'), (2, 'other two', 'y'), (3, 'other three', 'z')");

    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_,
                           {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  }

  // args is a copy, so adding the id leaves the caller's object as it was. A connectionId already
  // in it is overwritten.
  DriverAnswer call(const std::string& cmd, Json args) {
    args["connectionId"] = id_;
    return driver_->call(cmd, args);
  }

  // The grid's row commands name the listed table as "schema.name".
  Json on_table(Json args) {
    args["databaseName"] = database();
    args["table"] = "other.items";
    return args;
  }

  // Gives the table as one comparable string in id order, such as "1:public one,2:public two". An
  // empty table gives an empty string. The name goes into the SQL unquoted, so it must already be
  // valid there.
  std::string names_of(const std::string& table) {
    std::string out;
    for (const auto& row : rows(fmt::format("SELECT id, name FROM {} ORDER BY id", table))) {
      out += (out.empty() ? "" : ",") + row[0].value_or("<null>") + ":" + row[1].value_or("<null>");
    }
    return out;
  }

  // Members are destroyed in reverse order, so with home_ declared first the directory outlives
  // the client that was given its path.
  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(PgGridOnSchema, ListingGivesTheSchemaTheGridUses) {
  auto listed = call("tables_list", Json{{"database", database()}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  std::vector<std::string> items;
  for (const auto& t : listed.value) {
    if (t["name"] == "items") items.push_back(t["schema"].is_string() ? t["schema"].get<std::string>() : "<none>");
  }
  // Sorting makes the check independent of the listing order, while comparing whole vectors still
  // catches a missing or duplicate entry.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"other", "public"})) << listed.value.dump();
}

TEST_F(PgGridOnSchema, OpeningStreamsTheOpenedTable) {
  // The result does not come back in the answer: events are collected under the name after the
  // "__CHANNEL__:" prefix and read below with channel("open-other").
  auto answer = call("db_queries_execute_stream",
                     Json{{"query", "SELECT * FROM \"other\".\"items\" LIMIT 1000000"},
                          {"options",
                           {{"queryId", "open-other"},
                            {"tableContext", {{"database", database()}, {"table", "other.items"}}},
                            {"autoLimit", {{"mode", "disabled"}}},
                            {"database", database()}}},
                          {"onEvent", "__CHANNEL__:open-other"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const auto messages = driver_->channel("open-other");
  // front and back are undefined on an empty list, and two messages are the least that can hold a
  // separate "meta" and "done".
  ASSERT_GE(messages.size(), 2u);
  ASSERT_EQ(messages.front()["type"], "meta") << messages.front().dump();
  ASSERT_EQ(messages.back()["type"], "done") << messages.back().dump();
  const Json& columns = messages.front()["data"]["columns"];
  ASSERT_EQ(columns.size(), 3u) << columns.dump();
  EXPECT_EQ(columns[2]["name"], "origin");
  // The key comes from the opened table's own catalogue entry.
  EXPECT_EQ(columns[0]["primaryKey"], true) << columns.dump();
  std::vector<std::string> names;
  // Rows may be split over several "rows" messages, so the names are gathered from each of them
  // before comparing.
  for (const auto& m : messages) {
    if (m["type"] != "rows") continue;
    for (const auto& row : m["data"]["rows"]) names.push_back(row[1].get<std::string>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"other one", "other two", "other three"}));
}

TEST_F(PgGridOnSchema, PagedReadsFilterAndSortTheOpenedTable) {
  // The filter drops id 1, whose origin is 'x', and the descending sort leaves id 3 then id 2,
  // which exactly fill a page of two. public.items has no origin column to filter on.
  auto page = call("rows_list", on_table(Json{{"page", 1},
                                              {"pageSize", 2},
                                              {"filters", Json::parse(R"([{"column":"origin","operator":"!=","value":"x"}])")},
                                              {"sorts", Json::parse(R"([{"column":"id","direction":"DESC"}])")}}));
  ASSERT_TRUE(page.ok) << page.value.dump();
  ASSERT_EQ(page.value["rows"].size(), 2u) << page.value.dump();
  EXPECT_EQ(page.value["rows"][0][1], "other three");
  EXPECT_EQ(page.value["rows"][1][1], "other two");
  EXPECT_EQ(page.value["columns"][0]["primaryKey"], true);
}

TEST_F(PgGridOnSchema, EditsLandOnlyOnTheOpenedTable) {
  const std::string untouched = names_of("public.items");

  // Key 1 exists in both tables, so an affected count of 1 does not show which one changed; the
  // names_of checks further down do.
  auto updated = call("rows_update", on_table(Json{{"primaryKey", {{"id", 1}}}, {"data", {{"name", "changed"}}}}));
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  EXPECT_EQ(updated.value, 1);
  auto inserted = call("rows_insert", on_table(Json{{"data", {{"id", 9}, {"name", "added"}, {"origin", "w"}}}}));
  ASSERT_TRUE(inserted.ok) << inserted.value.dump();
  // An insert answers an object with rowsAffected, while update and delete answer the bare count.
  EXPECT_EQ(inserted.value["rowsAffected"], 1);
  auto deleted = call("rows_delete", on_table(Json{{"primaryKey", {{"id", 2}}}}));
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, 1);

  // Row 1 was renamed, row 2 deleted, row 3 left alone and row 9 added.
  EXPECT_EQ(names_of("other.items"), "1:changed,3:other three,9:added");
  EXPECT_EQ(names_of("public.items"), untouched);

  // A key that only the other table has changes nothing anywhere.
  auto missing = call("rows_update", on_table(Json{{"primaryKey", {{"id", 2}}}, {"data", {{"name", "ghost"}}}}));
  ASSERT_TRUE(missing.ok) << missing.value.dump();
  // Id 2 was deleted from other.items above but is still in public.items, so a 1 here would mean
  // the update had gone there. Matching no row is a success with count 0, not an error.
  EXPECT_EQ(missing.value, 0);
  EXPECT_EQ(names_of("public.items"), untouched);
}

TEST_F(PgGridOnSchema, StructureChangesAndSavedFiltersBelongToTheOpenedTable) {
  auto applied = call("structures_apply_changes",
                      Json{{"databaseName", database()},
                           {"table", "other.items"},
                           {"statements", {"ALTER TABLE \"other\".\"items\" ADD COLUMN \"note\" text"}}});
  ASSERT_TRUE(applied.ok) << applied.value.dump();
  // ok tells that the call itself was answered; the outcome of the statements is reported
  // separately in success.
  EXPECT_EQ(applied.value["success"], true) << applied.value.dump();
  // count(*) yields one row even when nothing matches, so indexing [0][0] holds and a missing
  // column reads as "0".
  auto count_note = [&](const std::string& schema) {
    return rows(fmt::format("SELECT count(*) FROM information_schema.columns WHERE table_schema = '{}' AND "
                            "table_name = 'items' AND column_name = 'note'",
                            schema))[0][0]
        .value_or("<null>");
  };
  EXPECT_EQ(count_note("other"), "1");
  EXPECT_EQ(count_note("public"), "0");

  auto saved = call("table_filters_save", Json{{"databaseName", database()},
                                               {"tableName", "other.items"},
                                               {"filters", R"({"filters":[{"id":"f1","column":"origin","operator":"=","value":"x","enabled":true}]})"},
                                               {"showFilters", true}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  auto mine = call("table_filters_get", Json{{"databaseName", database()}, {"tableName", "other.items"}});
  ASSERT_TRUE(mine.ok) << mine.value.dump();
  // An answer with nothing saved is null, as the public.items lookup below shows, so the object
  // check has to come before the fields are read.
  ASSERT_TRUE(mine.value.is_object()) << mine.value.dump();
  EXPECT_EQ(mine.value["table_name"], "other.items");
  // The filters were saved as JSON text and come back parsed. The first "filters" is the field of
  // the saved record, the second the key inside that text.
  EXPECT_EQ(mine.value["filters"]["filters"][0]["column"], "origin") << mine.value.dump();
  auto theirs = call("table_filters_get", Json{{"databaseName", database()}, {"tableName", "public.items"}});
  ASSERT_TRUE(theirs.ok) << theirs.value.dump();
  EXPECT_TRUE(theirs.value.is_null()) << theirs.value.dump();
}

}  // namespace
}  // namespace quorvelin::testing
