// Table browsing and row edits on a real SQLite file, driven through the headless
// driver as the page drives it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/headless_client.h"
#include "support/sqlite_file.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// Sends row commands through a headless client to a SQLite file on disk and checks both the answer
// and what the file then holds, read through a separate connection or the sqlite3 shell. The
// fixture seeds a new file with this schema before each test and connects one writable connection,
// whose id goes into the commands. Expected values rest on the seed: 5 customers, 3 order items
// and 230 orders, where order i belongs to customer 1 + i % 5, totals i * 1.5 and is shipped when
// i divides by 3. Changing the seed means working those values out again.
constexpr const char* kSchema = R"sql(
CREATE TABLE customers(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT UNIQUE,
  city TEXT
);
CREATE TABLE orders(
  id INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers(id) ON DELETE CASCADE,
  total REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'new'
);
CREATE TABLE order_items(
  order_id INTEGER NOT NULL REFERENCES orders(id),
  line INTEGER NOT NULL,
  sku TEXT NOT NULL,
  qty INTEGER NOT NULL,
  PRIMARY KEY(order_id, line)
);
CREATE TABLE audit(id INTEGER PRIMARY KEY, note TEXT NOT NULL);
CREATE INDEX orders_by_customer ON orders(customer_id);
CREATE VIEW big_orders AS SELECT o.id, c.name, o.total FROM orders o JOIN customers c ON c.id = o.customer_id
  WHERE o.total >= 100;
CREATE TRIGGER orders_audit AFTER INSERT ON orders BEGIN
  INSERT INTO audit(note) VALUES ('order ' || NEW.id);
END;
INSERT INTO customers(id, name, email, city) VALUES
  (1, 'Ada', 'ada@example.org', 'London'),
  (2, 'Brendan', 'brendan@example.org', NULL),
  (3, 'Chloé', 'chloe@example.org', 'Paris'),
  (4, 'Dmitri', NULL, 'Moscow'),
  (5, 'O''Brien', 'ob@example.org', 'Dublin');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 230)
  INSERT INTO orders(id, customer_id, total, status)
  SELECT i, 1 + (i % 5), i * 1.5, CASE WHEN i % 3 = 0 THEN 'shipped' ELSE 'new' END FROM n;
INSERT INTO order_items VALUES (1, 1, 'A-1', 2), (1, 2, 'B-7', 1), (2, 1, 'A-1', 5);
)sql";


// The first column of the first row, read straight from the file.
std::string scalar(const std::filesystem::path& file, const std::string& sql) {
  // Opens a connection of its own, so the value comes from the file and not from the driver under
  // test. Failures come back as marker texts such as "<no row>", which then show up in the
  // caller's failed comparison.
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return "<open failed>";
  sqlite3_stmt* stmt = nullptr;
  std::string out = "<no row>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    // SQL NULL arrives as a null pointer and becomes "<null>", which keeps it apart from an empty
    // string. The text belongs to the statement, so it has to be copied into out before the
    // finalize below.
    const auto* text = sqlite3_column_text(stmt, 0);
    out = text ? reinterpret_cast<const char*>(text) : "<null>";
  }
  // Also reached when the prepare failed: stmt is then still null, and finalizing null does
  // nothing. The statement has to go before the connection, because sqlite3_close refuses while
  // one is still open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Each test gets its own instance, hence its own folder, file and client, so edits made by one
// test cannot reach the next.
class RowsThroughDriver : public ::testing::Test {
 protected:
  // The file is filled before the driver connects to it. A failed assertion here is fatal, so
  // gtest skips the test body instead of running it without a connection.
  void SetUp() override {
    exec_sql(file_, kSchema);
    id_ = create("shop", false);
    auto connected = driver_.call("connections_connect", Json{{"id", id_}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
  }

  // Registers a connection to the shared file and returns its id, but does not connect it: the
  // caller sends connections_connect itself. On failure it returns an empty id.
  std::string create(const std::string& name, bool read_only) {
    auto created = driver_.call(
        "connections_create",
        Json{{"data",
              {{"name", name},
               {"type", "sqlite"},
               {"readOnly", read_only},
               {"config", {{"type", "sqlite"}, {"filePath", file_.string()}}}}}});
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns a string.
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.ok ? created.value["id"].get<std::string>() : std::string();
  }

  // Browses through the fixture's writable connection: connectionId is overwritten whatever the
  // caller passed, so another connection needs a direct driver call. databaseName defaults to
  // empty, and a caller may name an attached database instead.
  DriverAnswer list(Json args) {
    args["connectionId"] = id_;
    if (!args.contains("databaseName")) args["databaseName"] = "";
    return driver_.call("rows_list", args);
  }

  // One column of every row of a successful browse.
  std::vector<Json> column_of(const DriverAnswer& answer, std::size_t column) {
    // Assert that the answer is ok before calling this: the answer is const, so looking up "rows"
    // cannot create it when it is missing. The values keep the order of the rows.
    std::vector<Json> out;
    for (const auto& row : answer.value["rows"]) out.push_back(row[column]);
    return out;
  }

  // Members are built in this order and destroyed in reverse. The file path and the client are
  // both made from home_, so it has to stay first; that way it also outlives the client.
  TempDir home_;
  std::filesystem::path file_ = home_.path() / "shop.db";
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

// Ids are compared in order and as JSON strings: "3" matches, the number 3 would not. A new case
// that yields several rows should carry a sort, or its order is up to the engine.
TEST_F(RowsThroughDriver, BrowseWithFiltersSortsAndPages) {
  struct Case {
    const char* name;
    Json args;
    std::vector<Json> ids;
  };
  // Filters are given either as objects or as [column, operator, value] arrays, and both must
  // work. The AND case keeps orders 3 (4.5) and 6 (9.0), since the next shipped one, 9, totals
  // 13.5. Page 2 of size 3 skips three rows and starts at id 4. In the view, order 226 totals 339
  // and drops out, while 227 totals 340.5 and is the first to pass. Page size zero is a success
  // with no rows.
  const Case cases[] = {
      {"equality", Json{{"table", "customers"}, {"filters", Json::parse(R"([{"column":"city","operator":"=","value":"Paris"}])")}},
       {Json("3")}},
      {"like ignores case and wraps", Json{{"table", "customers"}, {"filters", Json::parse(R"([{"column":"name","operator":"LIKE","value":"BR"}])")}},
       {Json("2"), Json("5")}},
      {"is null", Json{{"table", "customers"}, {"filters", Json::parse(R"([{"column":"city","operator":"IS NULL"}])")}},
       {Json("2")}},
      {"in from text, sorted descending",
       Json{{"table", "customers"},
            {"filters", Json::parse(R"([["id","IN","1, 3,4"]])")},
            {"sorts", Json::parse(R"([{"column":"id","direction":"DESC"}])")}},
       {Json("4"), Json("3"), Json("1")}},
      {"several filters with AND",
       Json{{"table", "orders"},
            {"filters", Json::parse(R"([{"column":"status","operator":"=","value":"shipped"},
                                       {"column":"total","operator":"<","value":10},
                                       {"column":"customer_id","operator":"IS NOT NULL"}])")},
            {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}},
       {Json("3"), Json("6")}},
      {"second page", Json{{"table", "orders"}, {"page", 2}, {"pageSize", 3}, {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}},
       {Json("4"), Json("5"), Json("6")}},
      {"page size zero", Json{{"table", "orders"}, {"pageSize", 0}}, {}},
      {"a view browses too",
       Json{{"table", "big_orders"}, {"filters", Json::parse(R"([{"column":"total","operator":">=","value":340}])")},
            {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}},
       {Json("227"), Json("228"), Json("229"), Json("230")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = list(c.args);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(column_of(answer, 0), c.ids) << answer.value["rows"].dump();
  }
  auto first_page = list(Json{{"table", "orders"}});
  ASSERT_TRUE(first_page.ok);
  EXPECT_EQ(first_page.value["rows"].size(), 100u) << "the default page holds 100 rows";
  // Pages count from 1, so at 100 rows a page the 230 orders fill two pages and leave 30 for the
  // third.
  auto last_page = list(Json{{"table", "orders"}, {"page", 3}});
  ASSERT_TRUE(last_page.ok);
  EXPECT_EQ(last_page.value["rows"].size(), 30u);
}

TEST_F(RowsThroughDriver, InjectionAttemptsComeBackAsDataOrCleanErrors) {
  // The first two values try to close a single-quoted literal, the third a double-quoted one.
  const char* hostile_values[] = {"x' OR '1'='1", "'; DROP TABLE customers; --", "Ada\" OR \"1\"=\"1"};
  for (const char* value : hostile_values) {
    SCOPED_TRACE(value);
    // The operators treat a value differently: LIKE looks for it inside the text and IN splits it
    // at commas. A value that escaped its place would bring back rows or an error, not an ok
    // answer with no rows.
    for (const char* op : {"=", "LIKE", "IN"}) {
      auto answer = list(Json{{"table", "customers"},
                              {"filters", Json::array({Json{{"column", "name"}, {"operator", op}, {"value", value}}})}});
      ASSERT_TRUE(answer.ok) << answer.value.dump();
      EXPECT_TRUE(answer.value["rows"].empty()) << op << ": " << answer.value["rows"].dump();
    }
  }
  // A quote in a real value is only data.
  auto quoted = list(Json{{"table", "customers"}, {"filters", Json::parse(R"([["name","=","O'Brien"]])")}});
  ASSERT_TRUE(quoted.ok) << quoted.value.dump();
  EXPECT_EQ(column_of(quoted, 0), std::vector<Json>{Json("5")});

  // A hostile name stays one quoted identifier: a column name the table does not
  // have is refused before any statement is built, an unknown table is the
  // engine's error.
  struct Hostile {
    const char* name;
    Json args;
    // Only a part of the expected message; it is searched for, not compared whole.
    const char* error;
  };
  // Within the JSON text \" is an escape, so the column name that is sent holds a bare double
  // quote, the character that would end a quoted identifier. The refusal repeats the name as it
  // was sent, which is why the expected messages have quotes inside quotes.
  const Hostile names[] = {
      {"filter column",
       Json{{"table", "customers"},
            {"filters", Json::parse(R"([["name\" = 'x' OR 1=1; DROP TABLE orders; --","=","y"]])")}},
       R"(Unknown column "name" = 'x' OR 1=1; DROP TABLE orders; --" in table "customers")"},
      {"sort column",
       Json{{"table", "customers"},
            {"sorts", Json::parse(R"([{"column":"id\"; DROP TABLE orders; --","direction":"ASC"}])")}},
       R"(Unknown column "id"; DROP TABLE orders; --" in table "customers")"},
      {"table", Json{{"table", "customers\"; DROP TABLE orders; --"}}, "no such table"},
  };
  for (const auto& h : names) {
    SCOPED_TRACE(h.name);
    auto answer = list(h.args);
    ASSERT_FALSE(answer.ok);
    // Has to come before the message lookup, because value() throws when the answer is not an
    // object.
    ASSERT_TRUE(answer.value.is_object()) << answer.value.dump();
    EXPECT_NE(answer.value.value("message", "").find(h.error), std::string::npos) << answer.value.dump();
  }
  // Had one of the DROP statements run, the table would be missing and scalar would return "<no
  // row>" in place of the count.
  EXPECT_EQ(scalar(file_, "SELECT count(*) FROM orders"), "230");
  EXPECT_EQ(scalar(file_, "SELECT count(*) FROM customers"), "5");
}

TEST_F(RowsThroughDriver, UnknownOperatorsAndDirectionsAreRefusedBeforeAnyStatement) {
  // Wait for the log of a first, good browse so later counts are exact.
  ASSERT_TRUE(list(Json{{"table", "customers"}}).ok);
  driver_.wait_events("execution-log", 1);
  // Valid SQL is refused here too: "is null" in lower case and "<>" are not accepted spellings, so
  // the operator is matched against a fixed set and not passed on to the engine.
  const Json refused[] = {
      Json{{"table", "customers"}, {"filters", Json::parse(R"([["id","= 1 OR 1 = 1 --","1"]])")}},
      Json{{"table", "customers"}, {"filters", Json::parse(R"([["city","is null"]])")}},
      Json{{"table", "customers"}, {"filters", Json::parse(R"([["id","<>",1]])")}},
      Json{{"table", "customers"}, {"sorts", Json::parse(R"j([{"column":"id","direction":"DESC, (SELECT 1)"}])j")}},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.dump());
    auto answer = list(args);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "VALID_001") << answer.value.dump();
  }
  // A successful browse after the refusals: its log entry is the second one.
  ASSERT_TRUE(list(Json{{"table", "orders"}, {"pageSize", 1}}).ok);
  // A refused call that had still logged a statement would push the count past two or take the
  // second place, which must belong to the browse of orders.
  auto logs = driver_.wait_events("execution-log", 2);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[1]["statement"].get<std::string>().find("\"orders\""), std::string::npos) << logs[1].dump();
}

TEST_F(RowsThroughDriver, InsertUpdateDeleteAndCellEditReadBack) {
  auto inserted = driver_.call("rows_insert", Json{{"connectionId", id_},
                                                   {"databaseName", ""},
                                                   {"table", "orders"},
                                                   {"data", {{"id", 500}, {"customer_id", 3}, {"total", 12.5}}}});
  ASSERT_TRUE(inserted.ok) << inserted.value.dump();
  EXPECT_EQ(inserted.value, Json::parse(R"({"rowsAffected":1,"insertId":null})"));
  // No status was sent, so 'new' shows that the column's default applied and that the missing
  // column was not written as NULL.
  EXPECT_EQ(scalar(file_, "SELECT status || ':' || total FROM orders WHERE id = 500"), "new:12.5");
  // The trigger already existed when the seed orders went in, so audit starts with 230 notes and
  // only the newest one belongs to this insert.
  EXPECT_EQ(scalar(file_, "SELECT note FROM audit ORDER BY id DESC LIMIT 1"), "order 500") << "the trigger ran";

  auto updated = driver_.call("rows_update", Json{{"connectionId", id_},
                                                  {"databaseName", ""},
                                                  {"table", "order_items"},
                                                  {"primaryKey", {{"order_id", 1}, {"line", 2}}},
                                                  {"data", {{"qty", 9}, {"sku", "Z-'9"}}}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  EXPECT_EQ(updated.value, Json(1));
  EXPECT_EQ(scalar(file_, "SELECT sku || ':' || qty FROM order_items WHERE order_id = 1 AND line = 2"), "Z-'9:9");
  EXPECT_EQ(scalar(file_, "SELECT sku || ':' || qty FROM order_items WHERE order_id = 1 AND line = 1"), "A-1:2");

  // Customer 4 has a null email, so a key matched with IS NULL would have changed that row. No
  // match is still a success, with a count of 0.
  auto null_key = driver_.call("rows_update", Json{{"connectionId", id_},
                                                   {"databaseName", ""},
                                                   {"table", "customers"},
                                                   {"primaryKey", {{"email", nullptr}}},
                                                   {"data", {{"city", "Nowhere"}}}});
  ASSERT_TRUE(null_key.ok) << null_key.value.dump();
  EXPECT_EQ(null_key.value, Json(0)) << "a null key compares with = and matches nothing";

  // A cell edit takes a single rowId in place of a key object, and names the engine in
  // databaseType instead of giving a databaseName.
  auto cell = driver_.call("rows_update_cell", Json{{"connectionId", id_},
                                                    {"table", "customers"},
                                                    {"rowId", 4},
                                                    {"column", "city"},
                                                    {"newValue", "Saint Petersburg"},
                                                    {"databaseType", "sqlite"}});
  ASSERT_TRUE(cell.ok) << cell.value.dump();
  EXPECT_EQ(cell.value, Json(1));
  auto read_back = list(Json{{"table", "customers"}, {"filters", Json::parse(R"([["id","=",4]])")}});
  ASSERT_TRUE(read_back.ok);
  // Index 3 is city, the fourth column in table order.
  EXPECT_EQ(read_back.value["rows"][0][3], "Saint Petersburg");

  auto deleted = driver_.call("rows_delete", Json{{"connectionId", id_},
                                                  {"databaseName", ""},
                                                  {"table", "order_items"},
                                                  {"primaryKey", {{"order_id", 1}, {"line", 1}}}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, Json(1));
  // Deleting a key that does not exist succeeds with 0. One of the three seeded items was removed
  // above, so two must remain.
  auto missing = driver_.call("rows_delete", Json{{"connectionId", id_},
                                                  {"databaseName", ""},
                                                  {"table", "order_items"},
                                                  {"primaryKey", {{"order_id", 99}, {"line", 1}}}});
  ASSERT_TRUE(missing.ok) << missing.value.dump();
  EXPECT_EQ(missing.value, Json(0));
  EXPECT_EQ(scalar(file_, "SELECT count(*) FROM order_items"), "2");
}

TEST_F(RowsThroughDriver, EditFailuresAreCleanAndChangeNothing) {
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
    // Null where only a clean failure is required, meaning an error object with a non-empty
    // message; otherwise the exact code is checked.
    const char* code;
  };
  const Case cases[] = {
      {"unique violation", "rows_insert",
       Json{{"table", "customers"}, {"data", {{"name", "Eve"}, {"email", "ada@example.org"}}}}, nullptr},
      {"not null violation", "rows_update",
       Json{{"table", "customers"}, {"primaryKey", {{"id", 1}}}, {"data", {{"name", nullptr}}}}, nullptr},
      {"unknown column", "rows_insert", Json{{"table", "customers"}, {"data", {{"nickname", "x"}}}}, nullptr},
      {"empty data", "rows_insert", Json{{"table", "customers"}, {"data", Json::object()}}, "VALID_001"},
      {"empty key", "rows_delete", Json{{"table", "customers"}, {"primaryKey", Json::object()}}, "VALID_001"},
      {"unknown connection", "rows_insert",
       Json{{"connectionId", "no-such-id"}, {"table", "customers"}, {"data", Json::object()}}, "CONN_002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    // A case may bring its own connection id. The unknown connection case also sends empty data,
    // yet expects CONN_002 and not VALID_001, so the connection has to be looked up before the
    // data is checked.
    if (!args.contains("connectionId")) args["connectionId"] = id_;
    args["databaseName"] = "";
    auto answer = driver_.call(c.cmd, args);
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(answer.value.is_object()) << answer.value.dump();
    if (c.code) {
      EXPECT_EQ(answer.value["code"], c.code) << answer.value.dump();
    }
    EXPECT_FALSE(answer.value.value("message", "").empty());
  }
  // Covers each kind of edit tried above: a stray insert or delete would change the count, and the
  // update to a null name would drop that name from the list.
  EXPECT_EQ(scalar(file_, "SELECT count(*) || ':' || group_concat(name, ',') FROM customers"),
            "5:Ada,Brendan,Chloé,Dmitri,O'Brien");
}

TEST_F(RowsThroughDriver, ReadOnlyConnectionRefusesEveryEdit) {
  // A second connection to the same file. The fixture's own connection can write to it, so a
  // refusal has to come from the readOnly setting and not from the file.
  const std::string ro = create("shop read-only", true);
  ASSERT_TRUE(driver_.call("connections_connect", Json{{"id", ro}}).ok);
  // Joining text with NULL gives NULL, and group_concat leaves NULLs out. Without ifnull, customer
  // 2, who has no city, would be missing from the snapshot and a change to that row could go
  // unnoticed.
  const std::string before = scalar(file_, "SELECT group_concat(id || name || ifnull(city, '-'), ';') FROM customers");
  struct Case {
    const char* cmd;
    Json args;
  };
  const Case cases[] = {
      {"rows_insert", Json{{"databaseName", ""}, {"table", "customers"}, {"data", {{"name", "Eve"}}}}},
      {"rows_update", Json{{"databaseName", ""}, {"table", "customers"}, {"primaryKey", {{"id", 1}}}, {"data", {{"city", "Rome"}}}}},
      {"rows_delete", Json{{"databaseName", ""}, {"table", "customers"}, {"primaryKey", {{"id", 2}}}}},
      {"rows_update_cell",
       Json{{"table", "customers"}, {"rowId", 3}, {"column", "city"}, {"newValue", "Lyon"}, {"databaseType", "sqlite"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Json args = c.args;
    args["connectionId"] = ro;
    auto answer = driver_.call(c.cmd, args);
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["code"], "QUERY_010") << answer.value.dump();
  }
  EXPECT_EQ(scalar(file_, "SELECT group_concat(id || name || ifnull(city, '-'), ';') FROM customers"), before);
  // Calls the driver directly because list() would replace the id with that of the writable
  // connection.
  auto browse = driver_.call("rows_list", Json{{"connectionId", ro}, {"databaseName", ""}, {"table", "customers"}});
  ASSERT_TRUE(browse.ok) << browse.value.dump();
  EXPECT_EQ(browse.value["rows"].size(), 5u) << "browsing stays allowed";
}

TEST_F(RowsThroughDriver, ExecutionLogCarriesPlaceholdersButNoValues) {
  auto browsed = list(Json{{"table", "customers"},
                           {"tabId", "tab-7"},
                           {"filters", Json::parse(R"([["email","LIKE","needle-4711"]])")}});
  ASSERT_TRUE(browsed.ok) << browsed.value.dump();
  auto updated = driver_.call("rows_update", Json{{"connectionId", id_},
                                                  {"databaseName", ""},
                                                  {"table", "customers"},
                                                  {"primaryKey", {{"id", 2}}},
                                                  {"data", {{"city", "secret-city-0815"}}}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  auto logs = driver_.wait_events("execution-log", 2);
  ASSERT_EQ(logs.size(), 2u);
  // No page or size was sent, so the defaults give LIMIT 100 OFFSET 0. LOWER on both sides makes
  // the match ignore case, and the question mark stands where the value is bound.
  EXPECT_EQ(logs[0]["statement"],
            R"(SELECT * FROM "customers" WHERE LOWER("email") LIKE LOWER(?) LIMIT 100 OFFSET 0)");
  EXPECT_EQ(logs[0]["tabId"], "tab-7");
  EXPECT_EQ(logs[1]["statement"], R"(UPDATE "customers" SET "city" = ? WHERE "id" = ?)");
  // Searches the whole entry and not just its statement, so a value that slipped into another
  // field would fail the test as well.
  for (const auto& entry : logs) {
    EXPECT_EQ(entry["connectionId"], id_);
    EXPECT_EQ(entry.dump().find("needle-4711"), std::string::npos) << entry.dump();
    EXPECT_EQ(entry.dump().find("secret-city-0815"), std::string::npos) << entry.dump();
  }
  EXPECT_TRUE(driver_.events("history-updated").empty()) << "row commands are not recorded in the history";
}

// The connections are created but never connected, so neither a Redis nor a MongoDB server has to
// be running; the refusal depends on the engine type alone.
TEST_F(RowsThroughDriver, EnginesWithoutSqlAreRefusedBeforeExecution) {
  for (const char* type : {"redis", "mongodb"}) {
    SCOPED_TRACE(type);
    auto created = driver_.call(
        "connections_create",
        Json{{"data", {{"name", std::string("kv ") + type}, {"type", type}, {"config", {{"type", type}, {"host", "127.0.0.1"}, {"port", 1}}}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const std::string other = created.value["id"].get<std::string>();
    const Json base{{"connectionId", other}, {"databaseName", ""}, {"table", "t"}};
    Json insert = base;
    insert["data"] = {{"a", 1}};
    Json update = base;
    update["primaryKey"] = {{"a", 1}};
    update["data"] = {{"b", 2}};
    Json remove = base;
    remove["primaryKey"] = {{"a", 1}};
    // std::pair deduces const char* for the command names, which gives the three elements one
    // common type, as a braced list in a range-for needs.
    for (const auto& [cmd, args] : {std::pair{"rows_insert", insert}, std::pair{"rows_update", update},
                                    std::pair{"rows_delete", remove}}) {
      auto answer = driver_.call(cmd, args);
      ASSERT_FALSE(answer.ok) << cmd;
      EXPECT_EQ(answer.value["code"], "RES_003") << cmd << ": " << answer.value.dump();
    }
  }
}

TEST_F(RowsThroughDriver, UnknownConnectionsAndMissingArguments) {
  auto browse = driver_.call("rows_list", Json{{"connectionId", "nope"}, {"databaseName", ""}, {"table", "customers"}});
  ASSERT_FALSE(browse.ok);
  EXPECT_EQ(browse.value["code"], "CONN_002") << browse.value.dump();
  EXPECT_EQ(browse.value["message"], "Connection not found");

  const Json cell{{"connectionId", "nope"}, {"table", "customers"}, {"rowId", 1}, {"column", "city"},
                  {"newValue", nullptr}, {"databaseType", "sqlite"}};
  auto unknown_cell = driver_.call("rows_update_cell", cell);
  ASSERT_FALSE(unknown_cell.ok);
  EXPECT_EQ(unknown_cell.value["code"], "CONN_002") << unknown_cell.value.dump();

  // Uses the fixture's valid connection again, so the missing databaseType is the only thing left
  // that can make the call fail.
  Json without_type = cell;
  without_type["connectionId"] = id_;
  without_type.erase("databaseType");
  auto undecoded = driver_.call("rows_update_cell", without_type);
  ASSERT_FALSE(undecoded.ok);
  EXPECT_NE(undecoded.value.dump().find("databaseType"), std::string::npos) << undecoded.value.dump();

  auto no_table = driver_.call("rows_list", Json{{"connectionId", id_}, {"databaseName", ""}});
  ASSERT_FALSE(no_table.ok);
  EXPECT_NE(no_table.value.dump().find("table"), std::string::npos) << no_table.value.dump();
  // The cell edits above aimed a null at this very cell; had one been written, ifnull would return
  // "-".
  EXPECT_EQ(scalar(file_, "SELECT ifnull(city, '-') FROM customers WHERE id = 1"), "London");
}

// The `sqlite3` shell's answer to `sql` on `file`.
std::string sqlite_shell(const std::filesystem::path& file, const std::string& sql, const TempDir& scratch) {
  // The driver still has these files open, so the shell is told to wait up to 5000 ms for a lock
  // instead of failing at once.
  auto run = run_child({.argv = {find_program("sqlite3"), "-batch", "-cmd", ".timeout 5000", file.string(), sql}},
                       scratch.path());
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// A table of an attached database beside a same-named table of the open file: the
// row commands name the attached one by the database argument and touch only it.
TEST_F(RowsThroughDriver, AttachedDatabasesRowsAreReachedByTheirDatabaseName) {
  struct Case {
    std::string schema;  // the name it is attached as
    std::string file;
  };
  // The second name holds a dot, so it is found only when the name is kept whole and not split
  // into two parts. The first database stays attached while the second case runs.
  const Case cases[] = {{"aux", "aux.db"}, {"a.b", "dotted.db"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const auto attached = home_.path() / c.file;
    exec_sql(attached, "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, tier TEXT);"
                       "INSERT INTO customers VALUES (1, 'aux one', 'gold'), (2, 'aux two', 'tin');");
    const std::string quoted = "\"" + c.schema + "\"";
    // SQLite keeps an attachment per connection, so it is made through the same connection id that
    // the row commands use afterwards.
    auto attach = driver_.call("db_queries_execute",
                               Json{{"connectionId", id_},
                                    {"query", "ATTACH DATABASE '" + attached.string() + "' AS " + quoted}});
    ASSERT_TRUE(attach.ok) << attach.value.dump();

    // Only the attached table has a tier column, so a browse that fell back to the open file's
    // customers could not return this row.
    auto page = list(Json{{"databaseName", c.schema}, {"table", "customers"},
                          {"filters", Json::parse(R"([["tier","=","gold"]])")}});
    ASSERT_TRUE(page.ok) << page.value.dump();
    ASSERT_EQ(page.value["rows"].size(), 1u) << page.value.dump();
    EXPECT_EQ(page.value["rows"][0][1], "aux one");

    // Ids 1 and 2 exist in both customers tables, so an edit sent to the wrong one would still
    // report one row. Only the two shell reads at the end tell them apart.
    const Json target{{"connectionId", id_}, {"databaseName", c.schema}, {"table", "customers"}};
    Json update = target;
    update["primaryKey"] = {{"id", 1}};
    update["data"] = {{"tier", "platinum"}};
    auto updated = driver_.call("rows_update", update);
    ASSERT_TRUE(updated.ok) << updated.value.dump();
    EXPECT_EQ(updated.value, Json(1));
    Json insert = target;
    insert["data"] = {{"id", 3}, {"name", "aux three"}, {"tier", "new"}};
    ASSERT_TRUE(driver_.call("rows_insert", insert).ok);
    Json remove = target;
    remove["primaryKey"] = {{"id", 2}};
    auto removed = driver_.call("rows_delete", remove);
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_EQ(removed.value, Json(1));
    // A column only the open file's table has is unknown here.
    Json wrong = target;
    wrong["primaryKey"] = {{"id", 1}};
    wrong["data"] = {{"city", "Rome"}};
    auto refused = driver_.call("rows_update", wrong);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "VALID_001") << refused.value.dump();

    // Row 1 was updated, row 2 deleted and row 3 inserted; the refused update left no trace.
    EXPECT_EQ(sqlite_shell(attached, "SELECT id, name, tier FROM customers ORDER BY id", home_),
              "1|aux one|platinum\n3|aux three|new\n");
    // The shell prints NULL as nothing at all, so ifnull makes customer 2's missing city visible
    // as "-".
    EXPECT_EQ(sqlite_shell(file_, "SELECT id, name, ifnull(city, '-') FROM customers ORDER BY id", home_),
              "1|Ada|London\n2|Brendan|-\n3|Chloé|Paris\n4|Dmitri|Moscow\n5|O'Brien|Dublin\n")
        << "the open file's table is untouched";
  }
}

}  // namespace
}  // namespace quorvelin::testing
