// A SQL Server connection driven exactly as the page drives it, through the headless
// driver, against the scripted TDS server: connect, an editor query under the
// automatic row limit, a large stream, a cancel the server holds until the
// attention, a session transaction, the table list, a structure and its DDL.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/headless_client.h"
#include "support/tds_fixture.h"

namespace quorvelin::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds one column description for the script. Entries in extra are written last, so they add
// keys such as length and would also replace name, type or nullable if they used those names.
// Columns are nullable unless extra says otherwise.
json col(const char* name, const char* type, json extra = json::object()) {
  json c = {{"name", name}, {"type", type}, {"nullable", true}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// Status holds the TDS DONE bits: 0x10 says the count is valid, 0x01 says more results follow.
// Plain statements such as COMMIT use 0, so their count carries no meaning.
json done(int status, int count) { return {{"done", {{"status", status}, {"count", count}}}}; }

// One response holding several result sets.
json result_sets(const std::vector<std::pair<json, json>>& sets) {
  json items = json::array();
  for (std::size_t i = 0; i < sets.size(); ++i) {
    items.push_back({{"columns", sets[i].first}});
    // An empty row list adds nothing here, so that set is just its columns followed by a done with
    // count 0.
    for (const auto& row : sets[i].second) items.push_back({{"row", row}});
    // Every set but the last carries 0x11, which tells the client to keep reading; the last
    // carries 0x10 and ends the response. With nine sets, eight get 0x11.
    items.push_back(done(i + 1 < sets.size() ? 0x11 : 0x10, static_cast<int>(sets[i].second.size())));
  }
  return items;
}

json name_col() { return json::array({col("COLUMN_NAME", "nvarchar", {{"length", 128}})}); }

// The flag must match the one passed to items_columns, since rows are positional: eight values
// without the collation, nine with it.
json column_rows_columns(bool with_collation) {
  json c = json::array({col("COLUMN_NAME", "nvarchar", {{"length", 128}}), col("DATA_TYPE", "nvarchar", {{"length", 128}}),
                        col("IS_NULLABLE", "varchar", {{"length", 3}}), col("COLUMN_DEFAULT", "nvarchar", {{"length", 4000}}),
                        col("ORDINAL_POSITION", "int"), col("CHARACTER_MAXIMUM_LENGTH", "int"),
                        col("NUMERIC_PRECISION", "tinyint"), col("NUMERIC_SCALE", "int")});
  if (with_collation) c.push_back(col("COLLATION_NAME", "nvarchar", {{"length", 128}}));
  return c;
}

json items_columns(bool with_collation) {
  // Values follow the order in column_rows_columns. For name, 50 is the character length and both
  // numeric fields are null; for amount, 18 and 2 are precision and scale. These become
  // NVARCHAR(50) and DECIMAL(18,2) in the checks further down.
  json rows = json::array({json::array({"id", "int", "NO", nullptr, 1, nullptr, 10, 0}),
                           json::array({"name", "nvarchar", "YES", "(N'x')", 2, 50, nullptr, nullptr}),
                           json::array({"amount", "decimal", "NO", "((0))", 3, nullptr, 18, 2})});
  if (with_collation) {
    rows[0].push_back(nullptr);
    rows[1].push_back("Latin1_General_CI_AS");
    rows[2].push_back(nullptr);
  }
  return rows;
}

json scenario() {
  // The reply to the structure batch, nine sets in a fixed order. The first three share the same
  // column description, so only position tells them apart: the first makes id the primary key, the
  // second is empty, the third makes name unique. The check constraint row is spelled with
  // json::array because a braced list of pairs that start with a string would turn into a JSON
  // object.
  json structure = result_sets({
      {name_col(), {{"id"}}},
      {name_col(), json::array()},
      {name_col(), {{"name"}}},
      {json::array({col("name", "nvarchar", {{"length", 128}})}), {{"id"}, {"name"}, {"amount"}}},
      {column_rows_columns(true), items_columns(true)},
      {json::array({col("name", "nvarchar", {{"length", 128}}), col("is_unique", "bit"), col("is_primary_key", "bit"),
                    col("type_desc", "nvarchar", {{"length", 60}}), col("col", "nvarchar", {{"length", 128}}),
                    col("key_ordinal", "tinyint")}),
       {{"PK_items", true, true, "CLUSTERED", "id", 1},
        {"ix_cover", true, false, "NONCLUSTERED", "name", 0},
        {"ix_cover", true, false, "NONCLUSTERED", "amount", 1}}},
      {json::array({col("name", "nvarchar", {{"length", 128}}), col("src_col", "nvarchar", {{"length", 128}}),
                    col("ref_table", "nvarchar", {{"length", 128}}), col("ref_col", "nvarchar", {{"length", 128}}),
                    col("del", "nvarchar", {{"length", 60}}), col("upd", "nvarchar", {{"length", 60}}),
                    col("ord", "int"), col("ref_schema", "nvarchar", {{"length", 128}})}),
       json::array()},
      {json::array({col("name", "nvarchar", {{"length", 128}}), col("is_disabled", "bit"),
                    col("def", "nvarchar", {{"length", "max"}})}),
       json::array()},
      {json::array({col("name", "nvarchar", {{"length", 128}}), col("definition", "nvarchar", {{"length", 4000}})}),
       json::array({json::array({"ck_amount", "([amount]>=(0))"})})},
  });
  // One template row repeated 5000 times keeps the script small. All rows are alike, so the stream
  // test counts them instead of comparing their contents.
  json big = json::array({{{"columns", {col("n", "int"), col("label", "nvarchar", {{"length", 20}})}}},
                          {{"repeat", {{"rows", {{1, "row"}}}, {"times", 5000}}}},
                          done(0x10, 5000)});
  json held = json::array({{{"columns", {col("n", "int")}}}, {{"row", {1}}}});
  // The done token comes only after 300 pauses, so the query is still running when the test
  // cancels it.
  for (int i = 0; i < 300; ++i) held.push_back({{"pause", 50}});
  held.push_back(done(0x10, 1));
  // A table keyed by `code`, beside columns named like keys that hold repeats.
  json orders = result_sets({{json::array({col("id", "int"), col("code", "nvarchar", {{"length", 10}}),
                                           col("customer_id", "int")}),
                              {{5, "A-1", 7}, {5, "A-2", 7}}}});
  // Each rule ties a fragment of statement text to the reply it gets. Fragments can overlap:
  // "c.TABLE_NAME = N'items'" is also part of "tc.TABLE_NAME = N'items'", so the DDL key lookup
  // fits both rules. Check for such overlaps before adding or reordering entries.
  json rules = json::array({
      {{"match", "i.is_primary_key = 1"}, {"items", result_sets({{json::array({col("name", "nvarchar", {{"length", 128}})}), {{"code"}}}})}},
      {{"match", "FROM [shop].[dbo].[orders]"}, {"items", orders}},
      {{"match", "UPDATE [shop].[dbo].[orders]"}, {"items", {done(0x10, 1)}}},
      {{"match", "'PRIMARY KEY' AND tc.TABLE_NAME = @P2"}, {"items", structure}},
      {{"match", "sys.dm_db_partition_stats"}, {"items", result_sets({{json::array({col("c", "bigint")}), {{42}}}})}},
      {{"match", "'PRIMARY KEY' AND tc.TABLE_NAME = N'items'"}, {"items", result_sets({{name_col(), {{"id"}}}})}},
      {{"match", "c.TABLE_NAME = N'items'"}, {"items", result_sets({{column_rows_columns(false), items_columns(false)}})}},
      {{"match", "FROM sys.objects t JOIN sys.schemas s"},
       {"items", result_sets({{json::array({col("schema_name", "nvarchar", {{"length", 128}}),
                                            col("table_name", "nvarchar", {{"length", 128}}),
                                            col("type_desc", "nvarchar", {{"length", 60}})}),
                               {{"dbo", "items", "USER_TABLE"}, {"sales", "v_items", "VIEW"}}}})}},
      {{"match", "INFORMATION_SCHEMA.ROUTINES"},
       {"items", result_sets({{json::array({col("ROUTINE_NAME", "nvarchar", {{"length", 128}}),
                                            col("ROUTINE_TYPE", "nvarchar", {{"length", 20}}),
                                            col("ROUTINE_SCHEMA", "nvarchar", {{"length", 128}})}),
                               {{"refill", "PROCEDURE", "sales"}}}})}},
      {{"match", "sys.databases"},
       {"items", result_sets({{json::array({col("name", "nvarchar", {{"length", 128}})}), {{"master"}, {"shop"}}}})}},
      {{"match", "FROM big"}, {"items", big}},
      {{"match", "FROM held"}, {"items", held}},
      {{"match", "FROM items"},
       {"items", result_sets({{json::array({col("id", "int"), col("name", "nvarchar", {{"length", 50}})}),
                               {{1, "first"}, {2, "second"}}}})}},
      {{"match", "UPDATE items"}, {"items", {done(0x10, 2)}}},
      {{"match", "BEGIN TRANSACTION"}, {"items", {done(0, 0)}}},
      {{"match", "COMMIT"}, {"items", {done(0, 0)}}},
      {{"match", "SELECT 1"}, {"items", result_sets({{json::array({col("", "int")}), {{1}}}})}},
  });
  // The attention is acknowledged inside the cancelled response.
  return {{"responses", rules}, {"attention", "same"}};
}

// Each test gets its own scripted server, home directory and client, with the connection already
// open, so records from one test never show up in another.
class MssqlThroughDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_TDS_FIXTURE();
    // The server has to exist before the configuration is built, because the configuration takes
    // its port from it.
    fixture_ = std::make_unique<TdsFixture>(scenario());
    Json config{{"type", "mssql"},
                {"host", "127.0.0.1"},
                {"port", fixture_->port()},
                {"database", "shop"},
                {"ssl", {{"mode", "disable"}}},
                {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "S3cret!pw"}}}};
    auto created =
        driver_.call("connections_create", Json{{"data", {{"name", "mssql"}, {"type", "mssql"}, {"config", config}}}});
    // A fatal failure in SetUp keeps the test body from running, and here it also stops the id
    // from being read out of an error answer.
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value["id"].get<std::string>();
    auto connected = driver_.call("connections_connect", Json{{"id", id_}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
  }

  // Records a failure without stopping the test, then hands back the value even when the call
  // failed. Calls whose success later steps depend on use ASSERT_TRUE instead.
  Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  // Searches the JSON dump of each record, not the raw SQL, so the needle must be written in
  // escaped form: a line break in a statement is found as a backslash followed by n.
  bool sent(const std::string& needle) {
    for (const auto& r : fixture_->records())
      if (r.dump().find(needle) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<TdsFixture> fixture_;
  // Declared before driver_, which is built from its path. Members are destroyed in reverse order,
  // so the client goes first, then the directory, then the server.
  TempDir home_;
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

TEST_F(MssqlThroughDriver, QueriesStreamsCancelsAndTransactions) {
  Json page = ok(driver_.call("db_queries_execute", Json{{"connectionId", id_},
                                                          {"query", "SELECT id, name FROM items"},
                                                          {"options", {{"queryId", "ed-1"}}}}));
  // Comparing the dump checks row order, column order and types together: the ids must arrive as
  // numbers, not as quoted text.
  EXPECT_EQ(page["rows"].dump(), R"([[1,"first"],[2,"second"]])") << page.dump();
  // The automatic row limit pages the statement in T-SQL, in place.
  EXPECT_TRUE(sent("SELECT id, name FROM items\\nORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT"));
  EXPECT_FALSE(sent("LIMIT"));

  // The automatic limit is turned off so that only the TOP 5000 in the statement bounds the
  // result. The rows arrive as messages on channel s1, not in this answer.
  ok(driver_.call("db_queries_execute_stream", Json{{"connectionId", id_},
                                                     {"query", "SELECT TOP 5000 n, label FROM big"},
                                                     {"options", {{"queryId", "s-1"}, {"autoLimit", {{"mode", "disabled"}}}}},
                                                     {"onEvent", "__CHANNEL__:s1"}}));
  auto messages = driver_.wait_channel("s1", [](const Json& m) { return m.value("type", "") == "done"; });
  std::size_t rows = 0, pages = 0;
  for (const auto& m : messages) {
    // Fatal, so an error message in the stream is shown itself instead of surfacing later as a
    // wrong row count.
    ASSERT_NE(m["type"], "error") << m.dump();
    if (m["type"] == "rows") {
      rows += m["data"]["rows"].size();
      ++pages;
    }
  }
  EXPECT_EQ(rows, 5000u);
  // At least three row messages are required, which proves the result was split up, without tying
  // the test to a page size.
  EXPECT_GT(pages, 2u);

  // Uses send, not call, because the answer cannot come until the query ends. The returned handle
  // is redeemed by wait_answer after the cancel.
  int held = driver_.send("db_queries_execute", Json{{"connectionId", id_},
                                                     {"query", "SELECT n FROM held"},
                                                     {"options", {{"queryId", "held-1"}}}});
  // Waits up to 20 seconds for the server to record the statement, so the cancel hits a query that
  // is really in progress and not one still on its way.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !sent("FROM held") && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  Json cancelled = ok(driver_.call("db_queries_cancel", Json{{"queryId", "held-1"}}));
  EXPECT_EQ(cancelled["outcome"], "confirmed") << cancelled.dump();
  EXPECT_EQ(cancelled["partialExecutionPossible"], false);
  // The cancelled query must also finish on its own side, as a failure with its own code; a
  // confirmed cancel alone does not show that.
  auto ended = driver_.wait_answer(held, 20s);
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.value.value("code", ""), "QUERY_002") << ended.value.dump();
  // Proves that the cancel reached the server as a TDS attention and was not merely settled inside
  // the client.
  EXPECT_FALSE(fixture_->records("attention").empty());

  // The session must exist and be bound to the connection before a transaction can begin on it, so
  // both steps are fatal on failure.
  ASSERT_TRUE(driver_.call("sessions_create", Json{{"sessionId", "tab-s"}}).ok);
  ASSERT_TRUE(driver_.call("sessions_set_connection", Json{{"sessionId", "tab-s"}, {"connectionId", id_}}).ok);
  ok(driver_.call("sessions_begin_transaction", Json{{"sessionId", "tab-s"}}));
  ok(driver_.call("sessions_execute_query", Json{{"sessionId", "tab-s"}, {"query", "UPDATE items SET name = N'x'"}}));
  ok(driver_.call("sessions_commit_transaction", Json{{"sessionId", "tab-s"}}));
  // Three different starting values make a missing statement fail the comparison. If none were
  // recorded, -1 would be compared with -2 and -3; equal defaults would pass.
  int begin_conn = -1, update_conn = -2, commit_conn = -3;
  for (const auto& r : fixture_->records()) {
    std::string text = r.dump();
    if (text.find("BEGIN TRANSACTION") != std::string::npos) begin_conn = r["conn"];
    if (text.find("UPDATE items SET name") != std::string::npos) update_conn = r["conn"];
    if (r.value("sql", "") == "COMMIT") commit_conn = r["conn"];
  }
  // A SQL Server transaction belongs to its connection, so an update or commit sent on another one
  // would fall outside it.
  EXPECT_EQ(begin_conn, update_conn);
  EXPECT_EQ(begin_conn, commit_conn);
}

// The scripted server answers the catalogue's key lookup; this proves the rows are
// keyed, and an edit matched, by the key the catalogue names, not by column names.
TEST_F(MssqlThroughDriver, RowsAreKeyedByTheCataloguesPrimaryKey) {
  Json page = ok(driver_.call("rows_list", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "orders"}}));
  // Collects the SQL sent so far purely for the failure message below. For rpc records the text is
  // taken from the first parameter.
  std::string sent_sql;
  for (const auto& r : fixture_->records()) sent_sql += r.value("sql", "") + "|";
  for (const auto& r : fixture_->records("rpc")) sent_sql += r["params"][0].value("value", "") + "|";
  ASSERT_EQ(page["columns"].size(), 3u) << page.dump() << sent_sql;
  EXPECT_EQ(page["columns"][0]["primaryKey"], false);
  EXPECT_EQ(page["columns"][1]["primaryKey"], true);
  EXPECT_EQ(page["columns"][2]["primaryKey"], false);
  // Each row key is itself JSON text, hence the inner quotes. Both rows have id 5 and customer_id
  // 7, so a key taken from either column would give two equal keys.
  EXPECT_EQ(page["rowKeys"], Json::parse(R"(["\"A-1\"","\"A-2\""])")) << page.dump();

  Json written = ok(driver_.call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "orders"},
                                                      {"primaryKey", {{"code", "A-2"}}}, {"data", {{"customer_id", 8}}}}));
  // The count comes from the scripted done token for the orders update, which reports one row.
  EXPECT_EQ(written, 1);
  std::string update;
  for (const auto& r : fixture_->records("rpc")) {
    if (r.dump().find("UPDATE [shop].[dbo].[orders]") != std::string::npos) update = r.dump();
  }
  // The key is the second parameter because the new customer_id comes before it. This also fails
  // if no update was recorded, which the next check alone would let through.
  EXPECT_NE(update.find("WHERE [code] = @P2"), std::string::npos) << update;
  EXPECT_EQ(update.find("[id] ="), std::string::npos) << update;
}

TEST_F(MssqlThroughDriver, BrowsesTablesStructureAndDdl) {
  Json dbs = ok(driver_.call("databases_list", Json{{"connectionId", id_}}));
  // The needles here include the quotes, so they match whole values: "items" is not satisfied by
  // the view v_items.
  EXPECT_NE(dbs.dump().find("\"shop\""), std::string::npos) << dbs.dump();
  Json tables = ok(driver_.call("tables_list", Json{{"connectionId", id_}, {"database", "shop"}}));
  EXPECT_NE(tables.dump().find("\"items\""), std::string::npos) << tables.dump();
  // The procedure comes from a separate routines query, yet must appear in the same answer as the
  // tables.
  EXPECT_NE(tables.dump().find("\"refill\""), std::string::npos) << tables.dump();
  EXPECT_TRUE(sent("ROUTINE_SCHEMA FROM INFORMATION_SCHEMA.ROUTINES"));

  Json structure = ok(driver_.call("structures_get_table",
                                   Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "items"}}));
  const auto& data = structure["data"];
  // Fatal because the checks below index columns 0 to 2 directly.
  ASSERT_EQ(data["columns"].size(), 3u) << structure.dump();
  EXPECT_EQ(data["columns"][0]["isPrimaryKey"], true);
  EXPECT_EQ(data["columns"][1]["dataType"], "NVARCHAR(50)");
  EXPECT_EQ(data["columns"][1]["isUnique"], true);
  EXPECT_EQ(data["columns"][2]["dataType"], "DECIMAL(18,2)");
  // The covering index lists its key column only, not the included one.
  bool found_cover = false;
  for (const auto& index : data["indexes"]) {
    if (index["name"] == "ix_cover") {
      // Without this flag the test would pass when the index is missing altogether, since the
      // check below would never run. In the script, name has key ordinal 0, which marks an
      // included column, and amount has 1.
      found_cover = true;
      EXPECT_EQ(index["columns"].dump(), R"(["amount"])");
    }
  }
  EXPECT_TRUE(found_cover) << structure.dump();
  EXPECT_EQ(data["checkConstraints"][0]["name"], "ck_amount") << data["checkConstraints"].dump();
  // The row count is the 42 from the partition statistics reply, a different statement from the
  // structure batch.
  EXPECT_EQ(data["tableProperties"]["rowCount"], 42);

  Json ddl = ok(driver_.call("structures_get_ddl",
                             Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "items"}}));
  std::string text = ddl.is_string() ? ddl.get<std::string>() : ddl.dump();
  // Pins the exact layout: the default precedes the nullability, and the key is a clause of its
  // own. The precision of 10 reported for id must not be printed, so it stays plain INT.
  EXPECT_NE(text.find("CREATE TABLE [dbo].[items] (\n    [id] INT NOT NULL,\n    [name] NVARCHAR(50) DEFAULT (N'x') NULL,\n"
                      "    [amount] DECIMAL(18,2) DEFAULT ((0)) NOT NULL,\n    PRIMARY KEY ([id])\n);"),
            std::string::npos)
      << text;
  // The DDL path puts the table name into its column lookup as a literal, while the rule for the
  // structure batch expects a parameter.
  EXPECT_TRUE(sent("c.TABLE_NAME = N'items'"));
}

}  // namespace
}  // namespace quorvelin::testing
