// A ClickHouse connection driven exactly as the page drives it, against the real
// engine behind our HTTP front.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "provider_fixture.h"
#include "support/headless_client.h"

namespace quorvelin::testing {
namespace {

class ClickHouseThroughDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = clickhouse_front_missing()) {
      if (running_in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    front_ = &shared_front();
    front_->query("CREATE DATABASE IF NOT EXISTS shop");
    front_->query("CREATE TABLE IF NOT EXISTS shop.items (id UInt64, name String, qty Int32) ENGINE = MergeTree ORDER BY id");
    front_->query("TRUNCATE TABLE shop.items");
    front_->query("INSERT INTO shop.items SELECT number + 1, concat('item ', toString(number + 1)), 1 FROM numbers(1500)");
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    auto created = driver_->call(
        "connections_create",
        Json{{"data",
              {{"name", "ch"},
               {"type", "clickhouse"},
               {"config",
                {{"type", "clickhouse"},
                 {"host", "127.0.0.1"},
                 {"port", front_->port()},
                 {"database", "shop"},
                 {"auth", {{"type", "password"}, {"username", "alice"}, {"password", "s3cret"}}}}}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    id_ = created.value["id"].get<std::string>();
    auto connected = driver_->call("connections_connect", Json{{"id", id_}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
  }

  Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }

  TempDir home_;
  ClickHouseServer* front_ = nullptr;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(ClickHouseThroughDriver, QueriesStreamsAndCancellation) {
  Json page = ok(driver_->call("db_queries_execute", Json{{"connectionId", id_}, {"query", "SELECT id, name FROM items ORDER BY id"}}));
  ASSERT_TRUE(page["rows"].is_array());
  EXPECT_GT(page["rows"].size(), 0U);
  EXPECT_LT(page["rows"].size(), 1500U) << "the automatic row limit pages the read";
  EXPECT_EQ(page["rows"][0], Json::parse(R"(["1", "item 1"])"));
  EXPECT_EQ(page["columns"][0]["primaryKey"], false) << "a column named id is no key by its name";

  Json answer = ok(driver_->call("db_queries_execute_stream",
                                 Json{{"connectionId", id_},
                                      {"query", "SELECT id, name FROM items ORDER BY id LIMIT 5000"},
                                      {"options", {{"queryId", "s-1"}, {"autoLimit", {{"mode", "disabled"}}}}},
                                      {"onEvent", "__CHANNEL__:s1"}}));
  auto messages = driver_->wait_channel("s1", [](const Json& m) { return m.value("type", "") == "done"; });
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front()["type"], "meta");
  std::size_t rows = 0;
  std::size_t pages = 0;
  for (const auto& m : messages) {
    ASSERT_NE(m["type"], "error") << m.dump();
    if (m["type"] == "rows") {
      // Keyed once, after the pipeline: each row by its place in the whole result.
      const Json& keys = m["data"]["rowKeys"];
      ASSERT_EQ(keys.size(), m["data"]["rows"].size());
      for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], std::to_string(rows + i));
      rows += m["data"]["rows"].size();
      ++pages;
    }
  }
  EXPECT_EQ(rows, 1500U);
  EXPECT_GT(pages, 2U);

  int long_call = driver_->send("db_queries_execute",
                                Json{{"connectionId", id_},
                                     {"query", "SELECT sleepEachRow(0.5) FROM numbers(60) SETTINGS max_block_size = 1"},
                                     {"options", {{"queryId", "long-1"}}}});
  // The page cancels what it sees running: wait until the server runs it.
  const std::string running = "SELECT count() FROM system.processes WHERE Settings['log_comment'] = 'long-1'";
  for (int i = 0; i < 200 && front_->query(running) != "1\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(front_->query(running), "1\n");
  Json cancelled = driver_->call("db_queries_cancel", Json{{"queryId", "long-1"}}).value;
  EXPECT_EQ(cancelled.value("outcome", ""), "confirmed") << cancelled.dump();
  auto ended = driver_->wait_answer(long_call, std::chrono::seconds(20));
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(front_->query(running), "0\n");
}

// The automatic row limit runs a read inside a paging wrapper; the error the user sees
// names the place in what they wrote, as the same statement run alone does.
TEST_F(ClickHouseThroughDriver, ErrorPositionsOfWrappedRunsCountTheStatement) {
  for (const char* statement : {"SELECT id FROM items WHERE id ~ 1", "\n  SELECT id\n FROM items WHERE id ~ 1",
                                "SELECT id\nFROM items\nWHERE id ~ 1"}) {
    SCOPED_TRACE(statement);
    auto wrapped = driver_->call("db_queries_execute", Json{{"connectionId", id_}, {"query", statement}});
    auto alone = driver_->call("db_queries_execute", Json{{"connectionId", id_},
                                                          {"query", statement},
                                                          {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
    ASSERT_FALSE(wrapped.ok);
    ASSERT_FALSE(alone.ok);
    const std::string alone_text = alone.value.value("message", "");
    ASSERT_NE(alone_text.find("at position"), std::string::npos) << alone.value.dump();
    EXPECT_EQ(wrapped.value.value("message", ""), alone_text);
    EXPECT_EQ(wrapped.value.value("code", ""), "QUERY_001");
  }
}

TEST_F(ClickHouseThroughDriver, SchemaEditsAndSwitching) {
  Json dbs = ok(driver_->call("databases_list", Json{{"connectionId", id_}}));
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), Json("shop")), dbs.end()) << dbs.dump();
  Json tables = ok(driver_->call("tables_list", Json{{"connectionId", id_}, {"database", "shop"}}));
  ASSERT_EQ(tables.size(), 1U) << tables.dump();
  EXPECT_EQ(tables[0]["name"], "items");
  Json structure = ok(driver_->call("structures_get_table", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "items"}}));
  EXPECT_EQ(structure.dump().find("\"qty\"") != std::string::npos, true) << structure.dump();
  Json ddl = ok(driver_->call("structures_get_ddl", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "items"}}));
  EXPECT_NE(ddl.dump().find("CREATE TABLE shop.items"), std::string::npos) << ddl.dump();

  // The server counts no rows for a mutation: the answer says it was sent, not "0 rows".
  Json sent = ok(driver_->call("rows_update", Json{{"connectionId", id_},
                                                   {"databaseName", "shop"},
                                                   {"table", "items"},
                                                   {"primaryKey", {{"id", 2}}},
                                                   {"data", {{"name", "re'named"}, {"qty", 9}}},
                                                   {"returnRow", true}}));
  EXPECT_EQ(sent, Json::parse(R"({"rowsAffected":null,"row":null,"warnings":[],"mutation":"sent"})"));
  bool applied = false;
  for (int i = 0; i < 100 && !applied; ++i) {
    applied = front_->query("SELECT name, qty FROM shop.items WHERE id = 2", "JSONCompactEachRow") == "[\"re'named\", 9]\n";
    if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(applied) << "the mutation applies";
  ok(driver_->call("rows_delete",
                   Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "items"}, {"primaryKey", {{"id", 3}}}}));
  EXPECT_EQ(front_->query("SELECT count() FROM shop.items WHERE id IN (3, 4)"), "1\n");
  auto cell = driver_->call("rows_update_cell", Json{{"connectionId", id_},
                                                     {"table", "items"},
                                                     {"rowId", 4},
                                                     {"column", "name"},
                                                     {"newValue", "x"},
                                                     {"databaseType", "clickhouse"}});
  EXPECT_FALSE(cell.ok);
  EXPECT_EQ(cell.value.value("code", ""), "RES_003") << cell.value.dump();

  // A table read is keyed by the sorting key; an edit by it goes ahead only while it
  // names one row, and otherwise says why and changes nothing.
  front_->query("CREATE TABLE IF NOT EXISTS shop.events (day UInt32, note String) ENGINE = MergeTree ORDER BY day");
  front_->query("TRUNCATE TABLE shop.events");
  front_->query("INSERT INTO shop.events VALUES (1, 'a'), (1, 'b'), (2, 'c')");
  Json listed = ok(driver_->call("rows_list", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "events"}}));
  ASSERT_EQ(listed["columns"].size(), 2U) << listed.dump();
  EXPECT_EQ(listed["columns"][0]["primaryKey"], true);
  EXPECT_EQ(listed["columns"][1]["primaryKey"], false);
  struct Refused {
    const char* command;
    Json key;
    const char* says;
  } refused[] = {
      {"rows_update", {{"day", 1}}, "2 rows of this ClickHouse table have this key"},
      {"rows_delete", {{"day", 1}}, "2 rows of this ClickHouse table have this key"},
      {"rows_update", {{"day", 7}}, "No row of this ClickHouse table has this key"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.command) + " " + r.key.dump());
    Json args{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "events"}, {"primaryKey", r.key}};
    if (std::string(r.command) == "rows_update") args["data"] = Json{{"note", "x"}};
    auto answer = driver_->call(r.command, args);
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["code"], "VALID_001");
    EXPECT_NE(answer.value.value("message", "").find(r.says), std::string::npos) << answer.value.dump();
  }
  Json one = ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "events"},
                                                  {"primaryKey", {{"day", 2}}}, {"data", {{"note", "d"}}}}));
  EXPECT_EQ(one["mutation"], "sent");
  bool changed = false;
  for (int i = 0; i < 100 && !changed; ++i) {
    changed = front_->query("SELECT note FROM shop.events ORDER BY day, note", "JSONCompactEachRow") ==
              "[\"a\"]\n[\"b\"]\n[\"d\"]\n";
    if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(changed) << front_->query("SELECT note FROM shop.events ORDER BY day, note", "JSONCompactEachRow");
  front_->query("DROP TABLE shop.events");

  front_->query("CREATE DATABASE IF NOT EXISTS `other&db=%`");
  ok(driver_->call("connections_switch_database", Json{{"connectionId", id_}, {"databaseName", "other&db=%"}}));
  Json current = ok(driver_->call("db_queries_execute", Json{{"connectionId", id_}, {"query", "SELECT currentDatabase() AS d"}}));
  EXPECT_EQ(current["rows"][0][0], "other&db=%");
}

// Infinities and NaN are the texts ClickHouse reads back, not null, and written back
// unchanged they store the same values.
TEST_F(ClickHouseThroughDriver, InfinitiesAndNanReadAndWriteBackAsThemselves) {
  front_->query("CREATE TABLE IF NOT EXISTS shop.floats (id UInt32, f Float64, g Float32) ENGINE = MergeTree ORDER BY id");
  front_->query("TRUNCATE TABLE shop.floats");
  front_->query("INSERT INTO shop.floats VALUES (1, inf, -inf), (2, nan, 1.5), (3, -inf, nan)");
  const std::string stored = "SELECT toString(f), toString(g) FROM shop.floats ORDER BY id";
  const std::string before = front_->query(stored, "JSONCompactEachRow");
  ASSERT_EQ(before, "[\"inf\", \"-inf\"]\n[\"nan\", \"1.5\"]\n[\"-inf\", \"nan\"]\n");
  Json listed = ok(driver_->call("rows_list", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "floats"},
                                                   {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
  ASSERT_EQ(listed["rows"].size(), 3U) << listed.dump();
  Json shown = Json::array();
  for (const auto& row : listed["rows"]) shown.push_back(Json::array({row[1], row[2]}));
  EXPECT_EQ(shown, Json::parse(R"([["inf","-inf"],["nan",1.5],["-inf","nan"]])")) << listed["rows"].dump();
  Json queried = ok(driver_->call("db_queries_execute",
                                  Json{{"connectionId", id_}, {"query", "SELECT f, g FROM shop.floats ORDER BY id"}}));
  ASSERT_EQ(queried["rows"].size(), 3U) << queried.dump();
  EXPECT_EQ(queried["rows"][0], Json::parse(R"(["inf","-inf"])"));
  EXPECT_EQ(queried["rows"][2], Json::parse(R"(["-inf","nan"])"));
  for (const auto& row : listed["rows"]) {
    for (const char* column : {"f", "g"}) {
      const Json cell = row[std::string(column) == "f" ? 1 : 2];
      ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "floats"},
                                           {"primaryKey", {{"id", row[0]}}}, {"data", {{column, cell}}}}));
    }
  }
  for (int i = 0; i < 100 && front_->query("SELECT count() FROM system.mutations WHERE table = 'floats' AND NOT is_done") != "0\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(front_->query(stored, "JSONCompactEachRow"), before);
  front_->query("DROP TABLE shop.floats");
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

Json import_config(const std::string& id, const std::string& table, const std::filesystem::path& file,
                   const std::string& format) {
  return Json{{"connectionId", id}, {"tableName", table},    {"filePath", file.string()},
              {"format", format},   {"database", "shop"},    {"options", Json::object()}};
}

// Arrays, maps and tuples the app exported to CSV and JSON go back into an empty
// twin cell for cell, compared in the engine's own text; a cell that does not fit
// its type is refused with its row and column, and nothing of its batch stays.
TEST_F(ClickHouseThroughDriver, ArraysMapsAndTuplesOfOurOwnExportsImportBack) {
  const std::string columns =
      "(id UInt32, a Array(Int32), s Array(Nullable(String)), big Array(UInt64), nested Array(Array(Int8)), "
      "m Map(String, UInt64), t Tuple(Int32, String), nt Tuple(x Int32, y Array(String)), "
      "d Array(Decimal(20, 4)), f Array(Float64), lc Array(LowCardinality(String))) ENGINE = MergeTree ORDER BY id";
  front_->query("DROP TABLE IF EXISTS shop.comp");
  front_->query("CREATE TABLE shop.comp " + columns);
  front_->query(
      "INSERT INTO shop.comp VALUES "
      "(1, [1, -2], ['it''s', NULL, 'a\\\\b\"'], [18446744073709551615, 0], [[1], []], "
      "{'k': 1, 'a': 18446744073709551615}, (7, 'x,y'), (1, ['p', 'q']), [1.5, 12.3456], "
      "[0.1, inf, -inf, nan], ['v']), "
      "(2, [], [], [], [], {}, (0, ''), (0, []), [], [], [])");
  const std::string cells = "SELECT * FROM shop.{} ORDER BY id FORMAT TabSeparated";
  const auto source = front_->query(fmt::format(fmt::runtime(cells), "comp"));
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const std::string twin = "comp_" + format;
    front_->query("DROP TABLE IF EXISTS shop." + twin);
    front_->query("CREATE TABLE shop." + twin + " " + columns);
    const auto file = home_.path() / ("comp." + format);
    Json exported = ok(driver_->call("exports_table", Json{{"connectionId", id_},
                                                           {"databaseName", "shop"},
                                                           {"table", "comp"},
                                                           {"format", format},
                                                           {"options", {{"filePath", file.string()}}}}));
    Json imported = ok(driver_->call("imports_from_" + format, Json{{"config", import_config(id_, twin, file, format)}}));
    EXPECT_EQ(imported["rowsImported"], 2) << imported.dump() << "\n" << read_file(file);
    EXPECT_EQ(imported["errors"], Json::array()) << imported.dump();
    EXPECT_EQ(front_->query(fmt::format(fmt::runtime(cells), twin)), source) << read_file(file);
    front_->query("DROP TABLE shop." + twin);
  }

  front_->query("CREATE TABLE shop.comp_bad " + columns);
  struct Bad {
    const char* csv;
    const char* message;  // a part of the answer's error
  };
  const Bad bad[] = {
      {"id,a\n1,[1]\n2,\"[1, 2\"\n", "row 2, column 'a': a Array(Int32) value must be JSON as our exports write it"},
      {"id,t\n1,\"[1, \"\"x\"\"]\"\n2,\"[1]\"\n", "row 2, column 't': Tuple(Int32, String): a tuple of 2 elements"},
      {"id,m\n1,\"[1]\"\n", "row 1, column 'm': Map(String, UInt64): Map(String, UInt64) needs a JSON object"},
      // Ours lets it through quoted; the engine's cast refuses it.
      {"id,a\n1,\"[1]\"\n2,\"[\"\"x\"\"]\"\n", "Batch of 2 rows starting at row 1"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.csv);
    const auto file = home_.path() / "bad.csv";
    put_file(file, c.csv);
    Json answer = ok(driver_->call("imports_from_csv", Json{{"config", import_config(id_, "comp_bad", file, "csv")}}));
    EXPECT_EQ(answer["success"], false) << answer.dump();
    ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
    EXPECT_NE(answer["errors"][0]["error"].get<std::string>().find(c.message), std::string::npos) << answer.dump();
    EXPECT_EQ(front_->query("SELECT count() FROM shop.comp_bad"), "0\n");
  }
  front_->query("DROP TABLE shop.comp_bad");
  front_->query("DROP TABLE shop.comp");
}

// ClickHouse has no transactions: a SQL file runs statement by statement, the
// answer says so, and after a failure what ran before it stays and is counted.
TEST_F(ClickHouseThroughDriver, SqlImportsRunWithoutATransactionAndSaySo) {
  front_->query("DROP TABLE IF EXISTS shop.scripted");
  const auto file = home_.path() / "script.sql";
  put_file(file,
           "CREATE TABLE shop.scripted (id UInt32, tags Array(String)) ENGINE = MergeTree ORDER BY id;\n"
           "INSERT INTO shop.scripted VALUES (1, ['a']), (2, []);\n"
           "INSERT INTO shop.scripted VALUES (3, ['it''s; here']);\n");
  Json answer = ok(driver_->call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()}, {"database", nullptr}, {"options", nullptr}}));
  EXPECT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["errors"], Json::array()) << answer.dump();
  EXPECT_NE(answer.value("note", "").find("no transactions"), std::string::npos) << answer.dump();
  EXPECT_EQ(front_->query("SELECT id, tags FROM shop.scripted ORDER BY id"), "1\t['a']\n2\t[]\n3\t['it\\'s; here']\n");

  put_file(file,
           "INSERT INTO shop.scripted VALUES (4, []);\n"
           "INSERT INTO shop.missing VALUES (1);\n"
           "INSERT INTO shop.scripted VALUES (5, []);\n");
  answer = ok(driver_->call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()}, {"database", nullptr}, {"options", nullptr}}));
  ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["errors"][0]["row"], 2) << answer.dump();
  EXPECT_NE(answer["errors"][0]["error"].get<std::string>().find(
                "Import failed at statement 2 - the 1 statements before it ran without a transaction and stay"),
            std::string::npos)
      << answer.dump();
  EXPECT_NE(answer.value("note", "").find("no transactions"), std::string::npos) << answer.dump();
  EXPECT_EQ(front_->query("SELECT groupArray(id) FROM (SELECT id FROM shop.scripted ORDER BY id)"), "[1,2,3,4]\n");
  front_->query("DROP TABLE shop.scripted");
}

}  // namespace
}  // namespace quorvelin::testing
