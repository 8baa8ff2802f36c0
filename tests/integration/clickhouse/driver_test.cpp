// A ClickHouse connection driven exactly as the page drives it, against the real
// engine behind our HTTP front.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/base64.h"
#include "provider_fixture.h"
#include "support/headless_client.h"
#include "support/json/reader.h"

namespace quorvelin::testing {
namespace {

// Runs the app's commands through a headless client and checks the answers against what the
// ClickHouse server itself returns. SetUp gives each test a refilled shop.items, a client of its
// own and a connection as alice in id_. Commands go through driver_; front_->query goes straight
// to the engine and supplies the fixtures and the expected texts. The tables live on the server
// and not in the client's directory, so a test that makes one drops it again at its end.
class ClickHouseThroughDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // FAIL and GTEST_SKIP both return from SetUp here, with front_ still null and driver_ empty;
    // gtest then leaves out the test body, so no test has to check either pointer. In CI a missing
    // server counts as a failure, because a skip there would hide that nothing ran.
    if (auto missing = clickhouse_front_missing()) {
      if (running_in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    front_ = &shared_front();
    front_->query("CREATE DATABASE IF NOT EXISTS shop");
    front_->query("CREATE TABLE IF NOT EXISTS shop.items (id UInt64, name String, qty Int32) ENGINE = MergeTree ORDER BY id");
    front_->query("TRUNCATE TABLE shop.items");
    // numbers(1500) yields 0 to 1499, so the ids are 1 to 1500 and the names 'item 1' to 'item
    // 1500', each with qty 1. The paging and streaming checks rely on the count of 1500, and the
    // edit test on ids 2, 3 and 4 being there.
    front_->query("INSERT INTO shop.items SELECT number + 1, concat('item ', toString(number + 1)), 1 FROM numbers(1500)");
    // The client must exist before connect_as, which sends its two commands through driver_.
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = connect_as("alice", "s3cret");
  }

  // A connected connection of `user` on the database shop; its id.
  std::string connect_as(const std::string& user, const std::string& password, const std::string& database = "shop") {
    // Creating stores the connection and connecting opens it, two commands joined by the id from
    // the first answer. The checks are EXPECTs, since a function returning a string cannot use
    // ASSERT: after a failed create the id is "" and the connect below reports a second failure.
    auto created = driver_->call(
        "connections_create",
        Json{{"data",
              {{"name", "ch " + user},
               {"type", "clickhouse"},
               {"config",
                {{"type", "clickhouse"},
                 {"host", "127.0.0.1"},
                 {"port", front_->port()},
                 {"database", database},
                 {"auth", {{"type", "password"}, {"username", user}, {"password", password}}}}}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    const std::string id = created.value.value("id", "");
    auto connected = driver_->call("connections_connect", Json{{"id", id}});
    EXPECT_TRUE(connected.ok) << connected.value.dump();
    return id;
  }

  // A failed answer is recorded but its value is still returned, so the test goes on with the
  // error object in hand. That is why callers ASSERT on a size before they index into rows.
  Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }

  // Members are destroyed in reverse order, so home_ has to stand before driver_: the client goes
  // first and its directory after it. front_ is a plain pointer to the server that shared_front()
  // hands out, and the fixture does not delete it.
  TempDir home_;
  ClickHouseServer* front_ = nullptr;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

// Three ways of running a query on one connection: a read cut by the automatic row limit, a stream
// that must bring all rows, and a long statement that is cancelled while the server works on it.
TEST_F(ClickHouseThroughDriver, QueriesStreamsAndCancellation) {
  Json page = ok(driver_->call("db_queries_execute", Json{{"connectionId", id_}, {"query", "SELECT id, name FROM items ORDER BY id"}}));
  ASSERT_TRUE(page["rows"].is_array());
  EXPECT_GT(page["rows"].size(), 0U);
  EXPECT_LT(page["rows"].size(), 1500U) << "the automatic row limit pages the read";
  // The UInt64 id arrives as the text "1" and not as a JSON number.
  EXPECT_EQ(page["rows"][0], Json::parse(R"(["1", "item 1"])"));
  EXPECT_EQ(page["columns"][0]["primaryKey"], false) << "a column named id is no key by its name";

  // The automatic limit is switched off and LIMIT 5000 lies above the 1500 rows, so nothing cuts
  // the result. The channel named in onEvent receives the pages; the answer to the command itself
  // only has to be a success.
  Json answer = ok(driver_->call("db_queries_execute_stream",
                                 Json{{"connectionId", id_},
                                      {"query", "SELECT id, name FROM items ORDER BY id LIMIT 5000"},
                                      {"options", {{"queryId", "s-1"}, {"autoLimit", {{"mode", "disabled"}}}}},
                                      {"onEvent", "__CHANNEL__:s1"}}));
  // Waiting for "done" means the list holds the whole stream before it is examined. The order
  // checked is "meta" first, then the pages of rows, with no "error" message anywhere between.
  auto messages = driver_->wait_channel("s1", [](const Json& m) { return m.value("type", "") == "done"; });
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front()["type"], "meta");
  // rows is both the total and the offset of the page being read. Were the first page to hold 500
  // rows, its keys would be "0" to "499" and the second page would have to begin at "500"; keys
  // restarting at "0" on each page would fail the comparison.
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
  // More than two pages shows that the result came in parts; one large message would also give
  // 1500 rows.
  EXPECT_GT(pages, 2U);

  // send returns without waiting for the answer, and the number it gives is handed to wait_answer
  // further down. Sixty rows at half a second each make a statement of about 30 seconds, long
  // enough to be caught running. One row per block keeps each block's sleep short, as ClickHouse
  // limits the sleep allowed in one block.
  int long_call = driver_->send("db_queries_execute",
                                Json{{"connectionId", id_},
                                     {"query", "SELECT sleepEachRow(0.5) FROM numbers(60) SETTINGS max_block_size = 1"},
                                     {"options", {{"queryId", "long-1"}}}});
  // The page cancels what it sees running: wait until the server runs it.
  const std::string running = "SELECT count() FROM system.processes WHERE Settings['log_comment'] = 'long-1'";
  // The statement is found by its log_comment setting, which has to equal the queryId the page
  // gave. The polling query holds 'long-1' in its text but not in its settings, so it does not
  // count itself. The loop gives up after 20 seconds without a failure of its own; the ASSERT
  // after it reports that case. Answers are tab-separated text, hence the line feed in "1\n".
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       front_->query(running) != "1\n" && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(front_->query(running), "1\n");
  Json cancelled = driver_->call("db_queries_cancel", Json{{"queryId", "long-1"}}).value;
  EXPECT_EQ(cancelled.value("outcome", ""), "confirmed") << cancelled.dump();
  // Two ends are checked: the waiting command must come back as an error, and the server's process
  // list must no longer show the statement. The second would catch a cancel that only stopped the
  // client from listening.
  auto ended = driver_->wait_answer(long_call, std::chrono::seconds(20));
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(front_->query(running), "0\n");
}

// The automatic row limit runs a read inside a paging wrapper; the error the user sees
// names the place in what they wrote, as the same statement run alone does.
TEST_F(ClickHouseThroughDriver, ErrorPositionsOfWrappedRunsCountTheStatement) {
  // ClickHouse has no ~ operator, so each statement is a syntax error. In the first one the ~ is
  // character 31 counted from 1, and a wrapper put in front would move it. The other two add
  // leading blank space and line breaks, which shift a position if they are trimmed or counted
  // differently.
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
    // The run without the limit is the reference. It must name a position itself, or two messages
    // that both lack one would compare equal and prove nothing.
    ASSERT_NE(alone_text.find("at position"), std::string::npos) << alone.value.dump();
    EXPECT_EQ(wrapped.value.value("message", ""), alone_text);
    EXPECT_EQ(wrapped.value.value("code", ""), "QUERY_001");
  }
}

TEST_F(ClickHouseThroughDriver, SchemaEditsAndSwitching) {
  Json dbs = ok(driver_->call("databases_list", Json{{"connectionId", id_}}));
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), Json("shop")), dbs.end()) << dbs.dump();
  Json tables = ok(driver_->call("tables_list", Json{{"connectionId", id_}, {"database", "shop"}}));
  // Exactly one table is expected, so this holds only while no other table is left in shop by a
  // test that ran earlier on the same server. A new test that creates a table there has to drop
  // it.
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
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !applied && std::chrono::steady_clock::now() < end;) {
    // The update was only sent, so the row is polled until it shows both new values or 20 seconds
    // have passed. The quote in re'named has to arrive as data, which checks that values are
    // escaped on their way into the statement.
    applied = front_->query("SELECT name, qty FROM shop.items WHERE id = 2", "JSONCompactEachRow") == "[\"re'named\", 9]\n";
    if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(applied) << "the mutation applies";
  // A MergeTree delete is done when it returns: the one row that had the key is counted.
  Json deleted = ok(driver_->call(
      "rows_delete", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "items"}, {"primaryKey", {{"id", 3}}}}));
  EXPECT_EQ(deleted, Json(1));
  // Of ids 3 and 4 one must be left: the deleted row is gone and its neighbour is untouched.
  EXPECT_EQ(front_->query("SELECT count() FROM shop.items WHERE id IN (3, 4)"), "1\n");
  // The single-cell command names its row by rowId alone, and for ClickHouse it must be refused
  // with RES_003. Edits go through rows_update, which carries the key columns by name.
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
  // Here day is marked as key, because a table read knows the sorting key. In the query result of
  // the test above, id was not marked, although it is the sorting key of its table.
  EXPECT_EQ(listed["columns"][0]["primaryKey"], true);
  EXPECT_EQ(listed["columns"][1]["primaryKey"], false);
  // The refusals as data: the command, the key sent, and a part of the message to look for. A
  // MergeTree sorting key need not be unique, so day 1 names two rows, day 7 names none, and both
  // must be refused.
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
    // An update needs new values while a delete is sent the key alone, so data is added for the
    // one command only.
    if (std::string(r.command) == "rows_update") args["data"] = Json{{"note", "x"}};
    auto answer = driver_->call(r.command, args);
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["code"], "VALID_001");
    EXPECT_NE(answer.value.value("message", "").find(r.says), std::string::npos) << answer.value.dump();
  }
  // Day 2 belongs to exactly one row, so the same command that was refused above now goes ahead.
  Json one = ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "events"},
                                                  {"primaryKey", {{"day", 2}}}, {"data", {{"note", "d"}}}}));
  EXPECT_EQ(one["mutation"], "sent");
  bool changed = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !changed && std::chrono::steady_clock::now() < end;) {
    // The notes a and b of day 1 must still be there beside the changed d. This comparison
    // therefore also shows that the refused update and delete had no effect.
    changed = front_->query("SELECT note FROM shop.events ORDER BY day, note", "JSONCompactEachRow") ==
              "[\"a\"]\n[\"b\"]\n[\"d\"]\n";
    if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(changed) << front_->query("SELECT note FROM shop.events ORDER BY day, note", "JSONCompactEachRow");
  front_->query("DROP TABLE shop.events");

  // The characters &, = and % have a meaning in a URL's query string, and the connection talks
  // HTTP. If the name went out unescaped, the server would see another database; currentDatabase()
  // returns the name as it arrived.
  front_->query("CREATE DATABASE IF NOT EXISTS `other&db=%`");
  ok(driver_->call("connections_switch_database", Json{{"connectionId", id_}, {"databaseName", "other&db=%"}}));
  Json current = ok(driver_->call("db_queries_execute", Json{{"connectionId", id_}, {"query", "SELECT currentDatabase() AS d"}}));
  EXPECT_EQ(current["rows"][0][0], "other&db=%");
}

// Infinities and NaN are the texts ClickHouse reads back, not null, for a user who
// may send settings and for one at readonly level 1 who may send none; written back
// unchanged they store the same values.
TEST_F(ClickHouseThroughDriver, InfinitiesAndNanReadAndWriteBackAsThemselves) {
  front_->query(
      "CREATE TABLE IF NOT EXISTS shop.floats (id UInt32, f Float64, g Float32, n Nullable(Float64)) "
      "ENGINE = MergeTree ORDER BY id");
  front_->query("TRUNCATE TABLE shop.floats");
  front_->query("INSERT INTO shop.floats VALUES (1, inf, -inf, NULL), (2, nan, 1.5, -0.), (3, -inf, nan, 0.1)");
  // toString is used because ClickHouse writes inf and nan as null in JSON unless a setting says
  // otherwise. As text the three are told apart, and so is -0 from 0.
  const std::string stored = "SELECT toString(f), toString(g), toString(n) FROM shop.floats ORDER BY id";
  const std::string before = front_->query(stored, "JSONCompactEachRow");
  ASSERT_EQ(before, "[\"inf\", \"-inf\", null]\n[\"nan\", \"1.5\", \"-0\"]\n[\"-inf\", \"nan\", \"0.1\"]\n");
  // The form of a float cell: finite values are JSON numbers, such as 1.5 and 0.1, while inf,
  // -inf, nan and negative zero are strings. A real NULL stays null, so it cannot be confused with
  // an infinity.
  const Json expected = Json::parse(R"([["inf","-inf",null],["nan",1.5,"-0"],["-inf","nan",0.1]])");
  const std::string level_one = connect_as("ro", "r");
  Json listed;
  for (const std::string& id : {id_, level_one}) {
    SCOPED_TRACE(id == id_ ? "alice" : "ro (readonly level 1)");
    Json page = ok(driver_->call("rows_list", Json{{"connectionId", id}, {"databaseName", "shop"}, {"table", "floats"},
                                                   {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
    ASSERT_EQ(page["rows"].size(), 3U) << page.dump();
    Json shown = Json::array();
    // row[0] is the id and is left out, so that shown lines up with the three float columns in
    // expected.
    for (const auto& row : page["rows"]) shown.push_back(Json::array({row[1], row[2], row[3]}));
    EXPECT_EQ(shown, expected) << page["rows"].dump();
    ASSERT_EQ(page["columns"].size(), 4U);
    EXPECT_EQ(page["columns"][1]["type"], "Float64");
    EXPECT_EQ(page["columns"][3]["type"], "Nullable(Float64)");
    // The query ends in a line comment. Text added on the same line, such as a closing bracket or
    // a LIMIT, would become part of that comment, so the automatic row limit has to cope with it.
    Json queried = ok(driver_->call(
        "db_queries_execute",
        Json{{"connectionId", id}, {"query", "SELECT id AS k, f, g, n FROM shop.floats ORDER BY id -- by id"}}));
    ASSERT_EQ(queried["rows"].size(), 3U) << queried.dump();
    for (std::size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(queried["rows"][r], Json::array({std::to_string(r + 1), expected[r][0], expected[r][1], expected[r][2]}));
    }
    EXPECT_EQ(queried["columns"][2]["type"], "Float32");
    // The cells alice read are kept for writing back. The level-1 user's cells need no second
    // round, as they were compared with the same expected values.
    if (id == id_) listed = page;
  }
  // Each cell goes back in an update of its own, so three rows and three columns make nine
  // mutations. column is the name the answer gave, and cell is sent in exactly the form it was
  // shown.
  for (const auto& row : listed["rows"]) {
    for (std::size_t c = 1; c <= 3; ++c) {
      const std::string column = listed["columns"][c]["name"];
      const Json cell = row[c];
      ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "floats"},
                                           {"primaryKey", {{"id", row[0]}}}, {"data", {{column, cell}}}}));
    }
  }
  // Comparing before the mutations are done would read the old values and pass without testing
  // anything, so the server's list of unfinished mutations must be empty first.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       front_->query("SELECT count() FROM system.mutations WHERE table = 'floats' AND NOT is_done") != "0\n" &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(front_->query(stored, "JSONCompactEachRow"), before);
  front_->query("DROP TABLE shop.floats");
}

// Waits until the server has applied every mutation of `table`.
void await_mutations(ClickHouseServer& front, const std::string& table) {
  // rows_update answers before its mutation is applied, so tests call this before they read the
  // table back. The filter is the table name alone, without the database. It returns at once when
  // nothing is pending, and after 20 seconds it returns without a failure; the comparison that
  // follows in the test then shows the difference.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       front.query("SELECT count() FROM system.mutations WHERE table = '" + table + "' AND NOT is_done") != "0\n" &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Two upper-case digits per byte, the form ClickHouse's hex() gives, so the results compare as
// plain strings. Byte C3 gives 12 and 3, that is "C3". The loop variable is unsigned because a
// signed char of 0x80 or more would shift to a negative index.
std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The bytes a String cell stands for: its text, or a marked cell's "$bytes".
std::string cell_bytes(const Json& cell) {
  // "NULL" matches the text that the engine query puts in place of a null cell. A string holding
  // the word NULL cannot be mistaken for it, since it comes out as "4E554C4C".
  if (cell.is_null()) return "NULL";
  if (cell.is_string()) return hex_of(cell.get<std::string>());
  // A marked cell holds exactly $text and $bytes. The result is taken from $bytes, which is
  // base64; $text is for display and must show the replacement character where bytes were not
  // valid UTF-8. Failures are only recorded, and the hex of whatever was decoded is still
  // returned.
  EXPECT_TRUE(cell.is_object() && cell.size() == 2 && cell.contains("$text")) << cell.dump();
  std::vector<std::uint8_t> bytes;
  std::string reason;
  EXPECT_TRUE(lib::base64::decode(cell.value("$bytes", ""), bytes, reason)) << cell.dump();
  EXPECT_NE(cell.value("$text", "").find("\xEF\xBF\xBD"), std::string::npos) << "the bad bytes show as U+FFFD";
  return hex_of(std::string(bytes.begin(), bytes.end()));
}

// One table of value classes, read through rows_list and db_queries_execute and
// compared with the engine's own texts; every cell written back unchanged leaves
// the engine's dump as it was.
TEST_F(ClickHouseThroughDriver, ValuesReadExactlyAndWriteBackUnchanged) {
  // The columns stand in groups that the checks below address by position: strings at 1 to 4,
  // floats at 5 and 6, the rest at 7 to 17. A column added in the middle moves these offsets and
  // the column lists of the engine queries.
  front_->query(
      "CREATE TABLE shop.vals (id UInt32, s String, ls LowCardinality(String), ns Nullable(String), fs FixedString(3), "
      "f Float64, g Float32, d Decimal(38, 18), t DateTime64(6, 'UTC'), u UUID, v4 IPv4, v6 IPv6, "
      "e Enum8('a' = 1, 'b' = 2), a Array(Nullable(Int64)), m Map(String, Float64), tu Tuple(Int8, String), "
      "sa Array(String), nt Tuple(a Int8, b String)) "
      "ENGINE = MergeTree ORDER BY id");
  front_->query(
      "INSERT INTO shop.vals VALUES "
      "(1, unhex('ff00fe'), 'ok', NULL, 'ab', -0., -0., '-12345678901234567890.123456789012345678', "
      "'2024-01-01 12:00:00.123456', '00112233-4455-6677-8899-aabbccddeeff', '1.2.3.4', '::ffff:1.2.3.4', 'b', "
      "[1, NULL, -9223372036854775807], {'k': -0.5}, (1, 'x'), ['it\\'s', '\xC3\xA9'], (1, 'x')), "
      "(2, 'a\\0b', unhex('c328'), unhex('80'), unhex('ffffff'), inf, nan, '0', '1970-01-01 00:00:00', "
      "'00000000-0000-0000-0000-000000000000', '0.0.0.0', '::', 'a', [], {}, (-1, ''), [], (-1, '')), "
      "(3, 'plain \xC3\xA9', '', 'x', 'abc', -inf, 1.5, '1.5', '2024-02-29 23:59:59.999999', "
      "'ffffffff-ffff-ffff-ffff-ffffffffffff', '255.255.255.255', '2001:db8::1', 'a', [NULL], {'z': 1e300}, (0, 'y'), ['\"q\"'], (0, 'y'))");
  const std::string dump = "SELECT * FROM shop.vals ORDER BY id";
  const std::string before = front_->query(dump, "TabSeparated");

  // The explicit sort matters because the rows are compared by index with engine queries that are
  // ordered by id.
  Json listed = ok(driver_->call("rows_list", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "vals"},
                                                   {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
  Json queried = ok(driver_->call("db_queries_execute", Json{{"connectionId", id_}, {"query", dump}}));
  ASSERT_EQ(listed["rows"].size(), 3U) << listed.dump();
  EXPECT_EQ(queried["rows"], listed["rows"]) << "a table read and a query read the same cells";
  const Json& columns = listed["columns"];
  ASSERT_EQ(columns.size(), 18U);
  for (const auto& column : columns) {
    EXPECT_EQ(column["editability"] == "readonly", column["name"] == "id")
        << "only the sorting key is read-only: " << column.dump();
  }

  // Strings by their bytes, floats by the engine's own text, the rest by its JSON.
  const Json strings = Json::parse("[" + [&] {
    std::string lines = front_->query(
        "SELECT hex(s), hex(ls), if(isNull(ns), 'NULL', hex(ns)), hex(fs) FROM shop.vals ORDER BY id",
        "JSONCompactEachRow");
    // JSONCompactEachRow gives one array per line. Turning each "]\n[" into "],[" and adding outer
    // brackets makes one JSON list of rows, and the last line feed is harmless white space.
    // Searching on from the same place ends, since the replacement no longer contains the pattern.
    for (std::size_t at = lines.find("]\n["); at != std::string::npos; at = lines.find("]\n[", at)) lines.replace(at, 3, "],[");
    return lines;
  }() + "]");
  const Json floats = Json::parse("[" + [&] {
    std::string lines = front_->query("SELECT toString(f), toString(g) FROM shop.vals ORDER BY id", "JSONCompactEachRow");
    for (std::size_t at = lines.find("]\n["); at != std::string::npos; at = lines.find("]\n[", at)) lines.replace(at, 3, "],[");
    return lines;
  }() + "]");
  std::string others = front_->query("SELECT d, t, u, v4, v6, e, a, m, tu, sa, nt FROM shop.vals ORDER BY id", "JSONCompactEachRow");
  std::vector<std::string> other_lines;
  // The lines stay separate here because each is parsed on its own by a reader that keeps the
  // digits of its numbers. Every line is expected to end in a line feed, so at moves to the start
  // of the next one or to the end of the text.
  for (std::size_t at = 0; at < others.size();) {
    std::size_t nl = others.find('\n', at);
    other_lines.push_back(others.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(other_lines.size(), 3U) << others;
  for (std::size_t r = 0; r < 3; ++r) {
    const Json& row = listed["rows"][r];
    SCOPED_TRACE("row " + std::to_string(r + 1) + ": " + row.dump());
    // 1 + c skips the id: c from 0 to 3 stands for s, ls, ns and fs, both in the cells and in the
    // engine's hex list.
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(cell_bytes(row[1 + c]), strings[r][c]) << columns[1 + c]["name"];
    for (std::size_t c = 0; c < 2; ++c) {
      const Json& cell = row[5 + c];
      // inf, nan and -0 are strings in the cell, while a finite value such as 1.5 is a number
      // whose dump is compared. Both forms must equal the engine's toString.
      EXPECT_EQ(cell.is_string() ? cell.get<std::string>() : cell.dump(), floats[r][c]) << columns[5 + c]["name"];
    }
    // Keeping the number lexemes is what makes the decimal check exact. A value such as
    // -12345678901234567890.123456789012345678 has 38 digits and would be rounded if it were read
    // as a double.
    auto doc = support::json::parse_document(other_lines[r], {.keep_number_lexemes = true});
    for (std::size_t c = 0; c < doc.root().size(); ++c) {
      const Json mine = row[7 + c];
      const auto& theirs = doc.root()[c];
      // Where the server writes a number and our cell is a string, the string must hold the same
      // digits. All other cells are compared as dumps; the server's part is parsed again so that
      // both sides come from the same serializer. Dumps also tell -0.0 from 0.0, which are equal
      // as numbers.
      if (theirs.is_number() && mine.is_string()) {
        EXPECT_EQ(mine.get<std::string>(), doc.number_text(theirs)) << columns[7 + c]["name"];
      } else {
        EXPECT_EQ(mine.dump(), Json::parse(theirs.dump()).dump()) << columns[7 + c]["name"];
      }
    }
  }

  // Written back as shown, every cell at once, nothing changes.
  for (const auto& row : listed["rows"]) {
    // Columns are taken from 1 on because id is the sorting key: it is read-only and goes into
    // primaryKey to name the row. All 17 other cells go into one update.
    Json data = Json::object();
    for (std::size_t c = 1; c < columns.size(); ++c) data[columns[c]["name"].get<std::string>()] = row[c];
    ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "vals"},
                                         {"primaryKey", {{"id", row[0]}}}, {"data", data}}));
  }
  await_mutations(*front_, "vals");
  EXPECT_EQ(front_->query(dump, "TabSeparated"), before);
  front_->query("DROP TABLE shop.vals");
}

// Strings inside arrays, maps and tuples that are not UTF-8 read marked with their
// bytes, as top-level ones do, and written back as shown the stored bytes stay.
TEST_F(ClickHouseThroughDriver, NestedStringsThatAreNotUtf8KeepTheirBytes) {
  front_->query(
      "CREATE TABLE shop.nested_raw (id UInt32, sa Array(String), na Array(Nullable(String)), m Map(String, String), "
      "tu Tuple(a String, b Array(LowCardinality(String))), ff Array(Float64)) ENGINE = MergeTree ORDER BY id");
  // The byte strings are invalid in different ways: ff, fe and 80 cannot start a character, c3 is
  // followed by 28, which is no continuation byte, and e282 is cut off before its third byte. Row
  // 2 holds valid UTF-8 and empty containers, which must stay unmarked.
  front_->query(
      "INSERT INTO shop.nested_raw VALUES "
      "(1, [unhex('ff00fe'), 'ok'], [NULL, unhex('80')], map('k', unhex('c328'), 'j', 'a\\0b'), "
      "(unhex('fe'), ['x', unhex('e282')]), [inf, -0.]), "
      "(2, ['\xC3\xA9', 'a\\0b'], [], map(), ('', []), [])");
  // Hex is taken over the whole text of each container, so raw bytes compare as plain digits.
  // Floats have no such bytes and are compared as text.
  const std::string stored =
      "SELECT hex(toString(sa)), hex(toString(na)), hex(toString(m)), hex(toString(tu)), toString(ff) "
      "FROM shop.nested_raw ORDER BY id";
  const std::string before = front_->query(stored, "TabSeparated");
  Json listed = ok(driver_->call("rows_list", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "nested_raw"},
                                                   {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
  ASSERT_EQ(listed["rows"].size(), 2U) << listed.dump();
  const Json& first = listed["rows"][0];
  SCOPED_TRACE(first.dump());
  // Each string by its bytes, compared with the engine's hex of the element.
  EXPECT_EQ(cell_bytes(first[1][0]), "FF00FE");
  EXPECT_EQ(first[1][1], "ok");
  EXPECT_EQ(first[2][0], nullptr);
  EXPECT_EQ(cell_bytes(first[2][1]), "80");
  EXPECT_EQ(cell_bytes(first[3]["k"]), "C328");
  // The length 3 is given because a C string would end at the NUL and compare only "a".
  EXPECT_EQ(first[3]["j"], std::string("a\0b", 3)) << "a NUL is UTF-8: a plain string";
  EXPECT_EQ(cell_bytes(first[4]["a"]), "FE");
  EXPECT_EQ(cell_bytes(first[4]["b"][1]), "E282");
  EXPECT_EQ(listed["rows"][1][1], Json::parse(R"(["\u00e9","a\u0000b"])"));
  // The level-1 user reads through a query while the cells compared against came to alice from a
  // table read, so one comparison covers both the other user and the other command.
  Json queried = ok(driver_->call("db_queries_execute",
                                  Json{{"connectionId", connect_as("ro", "r")},
                                       {"query", "SELECT * FROM shop.nested_raw ORDER BY id"}}));
  EXPECT_EQ(queried["rows"], listed["rows"]) << "a level-1 user reads the same cells";

  for (const auto& row : listed["rows"]) {
    Json data = Json::object();
    for (std::size_t c = 1; c < listed["columns"].size(); ++c) data[listed["columns"][c]["name"].get<std::string>()] = row[c];
    ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "nested_raw"},
                                         {"primaryKey", {{"id", row[0]}}}, {"data", data}}));
  }
  await_mutations(*front_, "nested_raw");
  EXPECT_EQ(front_->query(stored, "TabSeparated"), before);

  front_->query("DROP TABLE shop.nested_raw");
}

// A map with a key that is not UTF-8 is the marked list of its pairs, that key
// marked with its bytes; a map whose only key is "$map" takes the same form, and
// maps of UTF-8 keys stay objects. Written back as shown, every key and value keeps
// its bytes, and a level-1 user reads the same cells.
void expect_exports_import_back(ClickHouseServer& front, HeadlessClient& driver, const std::string& id,
                                const std::filesystem::path& folder, const std::string& table,
                                const std::string& columns, int rows, std::string_view file_holds = {});

TEST_F(ClickHouseThroughDriver, MapKeysThatAreNotUtf8KeepTheirBytes) {
  // The column list is a variable because the export check at the end creates its twin tables from
  // the same text.
  const std::string columns =
      "(id UInt32, m Map(String, String), mf Map(LowCardinality(String), Float64), "
      "am Array(Map(String, UInt8)), c Map(String, Array(Array(String)))) ENGINE = MergeTree ORDER BY id";
  front_->query("CREATE TABLE shop.raw_keys " + columns);
  front_->query(
      "INSERT INTO shop.raw_keys VALUES "
      "(1, map(unhex('ff'), 'v', 'ok', unhex('80'), unhex('c328'), ''), map(unhex('fe'), inf, 'n', -0.), "
      "[map('a', 1), map(unhex('e282'), 2)], map('$map', [['a', 'b']])), "
      "(2, map('k', 'v', '\xEF\xBF\xBD', 'w'), map(), [], map('x', [], '$map', [])), "
      "(3, map(), map('z', 1.5), [map()], map())");
  // Keys and values are listed separately, in stored order and as hex. This shows a change of
  // order or of a single byte, which a comparison of maps as unordered sets would miss.
  const std::string stored =
      "SELECT arrayMap(k -> hex(k), mapKeys(m)), arrayMap(v -> hex(v), mapValues(m)), "
      "arrayMap(k -> hex(k), mapKeys(mf)), toString(mapValues(mf)), hex(toString(am)), hex(toString(c)) "
      "FROM shop.raw_keys ORDER BY id";
  const std::string before = front_->query(stored, "TabSeparated");
  Json listed = ok(driver_->call("rows_list", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "raw_keys"},
                                                   {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
  ASSERT_EQ(listed["rows"].size(), 3U) << listed.dump();
  const Json& first = listed["rows"][0];
  SCOPED_TRACE(first.dump());
  // Pairs in the stored order, each key and value by its bytes.
  ASSERT_TRUE(first[1].is_object() && first[1].contains("$map")) << first[1].dump();
  // The stored order is ff, ok, c328. A pair has its key at 0 and its value at 1, and either of
  // them can be a marked cell.
  const Json& pairs = first[1]["$map"];
  ASSERT_EQ(pairs.size(), 3U);
  EXPECT_EQ(cell_bytes(pairs[0][0]), "FF");
  EXPECT_EQ(pairs[0][1], "v");
  EXPECT_EQ(pairs[1][0], "ok");
  EXPECT_EQ(cell_bytes(pairs[1][1]), "80");
  EXPECT_EQ(cell_bytes(pairs[2][0]), "C328");
  EXPECT_EQ(pairs[2][1], "");
  ASSERT_TRUE(first[2].contains("$map")) << first[2].dump();
  EXPECT_EQ(cell_bytes(first[2]["$map"][0][0]), "FE");
  EXPECT_EQ(first[2]["$map"][0][1], "inf");
  EXPECT_EQ(first[2]["$map"][1], Json::parse(R"(["n", -0.0])"));
  EXPECT_EQ(first[3][0], Json::parse(R"({"a":1})")) << "a map of UTF-8 keys stays an object";
  EXPECT_EQ(cell_bytes(first[3][1]["$map"][0][0]), "E282");
  // As a plain object this cell would be {"$map":[["a","b"]]}, the same text as a pair list with
  // key a and value b. So it is wrapped once more: a pair list with one pair, whose key is "$map"
  // and whose value is [["a","b"]].
  EXPECT_EQ(first[4], Json::parse(R"({"$map":[["$map",[["a","b"]]]]})")) << "a map keyed \"$map\" alone is not a pair list";
  const Json& second = listed["rows"][1];
  EXPECT_EQ(second[1], Json::parse(R"({"k":"v","\ufffd":"w"})")) << "a real U+FFFD is a plain key";
  // With a second key, x, the object cannot be taken for a pair list, so a key named "$map" needs
  // no wrapping here.
  EXPECT_EQ(second[4], Json::parse(R"({"x":[],"$map":[]})"));
  EXPECT_EQ(listed["rows"][2][1], Json::object());

  const std::string level_one = connect_as("ro", "r");
  Json queried = ok(driver_->call("db_queries_execute",
                                  Json{{"connectionId", level_one}, {"query", "SELECT * FROM shop.raw_keys ORDER BY id"}}));
  EXPECT_EQ(queried["rows"], listed["rows"]) << "a level-1 user reads the same cells";
  Json listed_one = ok(driver_->call("rows_list", Json{{"connectionId", level_one}, {"databaseName", "shop"}, {"table", "raw_keys"},
                                                       {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
  EXPECT_EQ(listed_one["rows"], listed["rows"]);

  for (const auto& row : listed["rows"]) {
    Json data = Json::object();
    for (std::size_t c = 1; c < listed["columns"].size(); ++c) data[listed["columns"][c]["name"].get<std::string>()] = row[c];
    ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "raw_keys"},
                                         {"primaryKey", {{"id", row[0]}}}, {"data", data}}));
  }
  await_mutations(*front_, "raw_keys");
  EXPECT_EQ(front_->query(stored, "TabSeparated"), before);

  // An edited pair list writes what it names: the marked key kept, a value changed.
  Json edited = first[1];
  // Only the value of the first pair changes, from v to w, while its marked key ff is sent back as
  // it was read. The engine must then show 77, the hex of w, under that key and still count three
  // pairs.
  edited["$map"][0][1] = "w";
  ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "raw_keys"},
                                       {"primaryKey", {{"id", "1"}}}, {"data", {{"m", edited}}}}));
  await_mutations(*front_, "raw_keys");
  EXPECT_EQ(front_->query("SELECT hex(m[unhex('ff')]), length(m) FROM shop.raw_keys WHERE id = 1", "TabSeparated"),
            "77\t3\n");
  // What "$map" holds here is not a key and value pair, so the edit must be refused. The wait
  // comes before the count so that a mutation sent in spite of the refusal would be applied and
  // seen.
  auto bad = driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "raw_keys"},
                                               {"primaryKey", {{"id", "1"}}}, {"data", {{"m", {{"$map", {"k"}}}}}}});
  ASSERT_FALSE(bad.ok) << bad.value.dump();
  await_mutations(*front_, "raw_keys");
  EXPECT_EQ(front_->query("SELECT length(m) FROM shop.raw_keys WHERE id = 1", "TabSeparated"), "3\n");
  // Our CSV and JSON exports carry the pair lists, and import them back byte for byte.
  expect_exports_import_back(*front_, *driver_, id_, home_.path(), "raw_keys", columns, 3, "$map");
  front_->query("DROP TABLE shop.raw_keys");
}

// A map holding a key twice (the server keeps every pair it was given) is the list
// of its pairs, and the rest of the table reads as before; written back unchanged,
// its pairs keep their order and repeats.
TEST_F(ClickHouseThroughDriver, MapsHoldingAKeyTwiceReadAsTheirPairs) {
  front_->query(
      "CREATE TABLE shop.twice (id UInt32, m Map(String, String), f Map(String, Float64), "
      "a Array(Map(String, UInt8))) ENGINE = MergeTree ORDER BY id");
  front_->query(
      "INSERT INTO shop.twice VALUES (1, map('k', 'x', 'j', 'y', 'k', 'z'), map('n', inf, 'n', -0.), "
      "[map('a', 2, 'a', 3), map('b', 5)]), (2, map('k', 'v'), map(), [])");
  // The server's text of a map lists every pair it stores, so a repeated key or a changed order
  // shows up in the comparison.
  const std::string stored = "SELECT id, toString(m), toString(f), toString(a) FROM shop.twice ORDER BY id";
  const std::string before = front_->query(stored, "TabSeparated");
  for (const std::string user : {"alice", "ro"}) {
    SCOPED_TRACE(user);
    const std::string id = user == "alice" ? id_ : connect_as("ro", "r");
    Json listed = ok(driver_->call("rows_list", Json{{"connectionId", id}, {"databaseName", "shop"}, {"table", "twice"},
                                                     {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
    ASSERT_EQ(listed["rows"].size(), 2U) << listed.dump();
    const Json& rows = listed["rows"];
    EXPECT_EQ(rows[0][1], Json::parse(R"({"$map":[["k","x"],["j","y"],["k","z"]]})"));
    EXPECT_EQ(rows[0][2], Json::parse(R"({"$map":[["n","inf"],["n",-0.0]]})"));
    // Each map inside the array is decided on its own: the one holding a twice becomes a pair
    // list, and its neighbour with b stays an object.
    EXPECT_EQ(rows[0][3], Json::parse(R"([{"$map":[["a",2],["a",3]]},{"b":5}])"));
    EXPECT_EQ(rows[1], Json::parse(R"(["2",{"k":"v"},{},[]])")) << "a map of keys held once stays an object";
    Json queried = ok(driver_->call("db_queries_execute",
                                    Json{{"connectionId", id}, {"query", "SELECT * FROM shop.twice ORDER BY id"}}));
    EXPECT_EQ(queried["rows"], rows);
    if (user == "alice") {
      // A statement naming its own settings or format is read as JSONCompact: the
      // same pairs. (A level-1 user may name no setting.)
      for (const char* own : {"SELECT * FROM shop.twice ORDER BY id SETTINGS max_threads = 1",
                              "SELECT * FROM shop.twice ORDER BY id FORMAT JSONCompact"}) {
        SCOPED_TRACE(own);
        Json read = ok(driver_->call("db_queries_execute",
                                     Json{{"connectionId", id}, {"query", own},
                                          {"options", {{"autoLimit", {{"mode", "disabled"}}}}}}));
        EXPECT_EQ(read["rows"], rows);
      }
    }
    // Writing goes through alice's connection in both rounds, with the cells that the round's user
    // read. The table must equal before after each round, so the second round starts from the same
    // contents as the first.
    for (const auto& row : rows) {
      ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "twice"},
                                           {"primaryKey", {{"id", row[0]}}},
                                           {"data", {{"m", row[1]}, {"f", row[2]}, {"a", row[3]}}}}));
    }
    await_mutations(*front_, "twice");
    EXPECT_EQ(front_->query(stored, "TabSeparated"), before);
  }
  front_->query("DROP TABLE shop.twice");
}

// A map keyed by another type than String, bare or inside an array or a tuple,
// shows its keys as the server's text of them; written back as shown (as literals
// that the cast reads), every key and value stays as stored, compared by the
// server's own text of each cell.
TEST_F(ClickHouseThroughDriver, MapsOfAnyKeyTypeWriteBackUnchanged) {
  front_->query(
      "CREATE TABLE shop.keyed (id UInt32, u Map(UInt8, UInt8), i Map(Int64, String), d Map(Date, Float64), "
      "s Map(String, String), f Map(Float64, UInt8), a Array(Map(UInt16, Float64)), "
      "t Tuple(m Map(UInt8, UInt8), n String), k Map(Tuple(UInt8, String), String)) ENGINE = MergeTree ORDER BY id");
  // The keys lie at the edges of their types: 0 range ends such as 255, both ends of Int64, nan,
  // inf and -0 as float keys, and tuples as keys. The map in t holds key 1 twice.
  front_->query(
      "INSERT INTO shop.keyed VALUES "
      "(1, map(1, 2, 255, 0), map(-9223372036854775808, 'min', 9223372036854775807, 'it\\'s'), "
      "map('2024-02-29', -0., '1970-01-01', 1e300), map('k', 'x', 'j', 'y', 'k', 'z'), "
      "map(nan, 1, -0., 2, inf, 3, 0.1, 4), [map(1, nan, 2, inf, 3, -inf), map(), map(7, -0.)], "
      "(map(1, 1, 1, 2), 'a'), map((1, 'a'), 'x', (2, ''), 'y')), "
      "(2, map(), map(), map(), map(), map(), [], (map(), ''), map())");
  const std::string stored =
      "SELECT id, toString(u), toString(i), toString(d), toString(s), toString(f), toString(a), toString(t), "
      "toString(k) FROM shop.keyed ORDER BY id";
  const std::string before = front_->query(stored, "TabSeparated");
  Json first_read;
  for (const std::string user : {"alice", "ro"}) {
    SCOPED_TRACE(user);
    const std::string id = user == "alice" ? id_ : connect_as("ro", "r");
    Json listed = ok(driver_->call("rows_list", Json{{"connectionId", id}, {"databaseName", "shop"}, {"table", "keyed"},
                                                     {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
    ASSERT_EQ(listed["rows"].size(), 2U) << listed.dump();
    const Json& row = listed["rows"][0];
    EXPECT_EQ(row[1], Json::parse(R"({"1":2,"255":0})"));
    EXPECT_EQ(row[2], Json::parse(R"({"-9223372036854775808":"min","9223372036854775807":"it's"})"));
    // This cell is compared as a dump because it holds a negative zero, and -0.0 equals 0.0 when
    // JSON numbers are compared.
    EXPECT_EQ(row[3].dump(), R"({"2024-02-29":-0.0,"1970-01-01":1e+300})");
    EXPECT_EQ(row[4], Json::parse(R"({"$map":[["k","x"],["j","y"],["k","z"]]})"));
    EXPECT_EQ(row[5], Json::parse(R"({"nan":1,"-0":2,"inf":3,"0.1":4})"));
    EXPECT_EQ(row[6].dump(), R"([{"1":"nan","2":"inf","3":"-inf"},{},{"7":-0.0}])");
    EXPECT_EQ(row[7], Json::parse(R"({"m":{"$map":[["1",1],["1",2]]},"n":"a"})")) << "a key held twice, inside a tuple";
    EXPECT_EQ(row[8], Json::parse(R"x({"(1,'a')":"x","(2,'')":"y"})x"));
    if (user == "alice") {
      // alice comes first in the list, so first_read is filled before the round of the other user
      // compares with it.
      first_read = listed["rows"];
    } else {
      EXPECT_EQ(listed["rows"], first_read) << "a level-1 user reads the same cells";
    }
    // The writing user writes back, every cell at once, what this one read.
    for (const auto& shown : listed["rows"]) {
      Json data = Json::object();
      for (std::size_t c = 1; c < listed["columns"].size(); ++c) {
        data[listed["columns"][c]["name"].get<std::string>()] = shown[c];
      }
      ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "keyed"},
                                           {"primaryKey", {{"id", shown[0]}}}, {"data", data}}));
    }
    await_mutations(*front_, "keyed");
    EXPECT_EQ(front_->query(stored, "TabSeparated"), before);
  }

  // An edited map writes what it names; a key its type cannot read is refused and
  // changes nothing.
  ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "keyed"},
                                       {"primaryKey", {{"id", "2"}}},
                                       {"data", {{"u", {{"3", 4}, {"5", 6}}}, {"a", Json::parse(R"([{"9":"-inf"}])")}}}}));
  // In a map from UInt8 to UInt8, x is no number, 300 is too large for a key and 256 too large for
  // a value. Row 1 is the target of all three, and the comparison below expects its map u still to
  // be {1:2,255:0}.
  for (const Json& wrong : {Json{{"x", 1}}, Json{{"300", 1}}, Json{{"1", 256}}}) {
    auto bad = driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "keyed"},
                                                 {"primaryKey", {{"id", "1"}}}, {"data", {{"u", wrong}}}});
    EXPECT_FALSE(bad.ok) << wrong.dump() << " " << bad.value.dump();
  }
  await_mutations(*front_, "keyed");
  EXPECT_EQ(front_->query("SELECT id, toString(u), toString(a) FROM shop.keyed ORDER BY id", "TabSeparated"),
            "1\t{1:2,255:0}\t[{1:nan,2:inf,3:-inf},{},{7:-0}]\n2\t{3:4,5:6}\t[{9:-inf}]\n");
  front_->query("DROP TABLE shop.keyed");
}

// An edit of an array, map or tuple cell stores exactly the numbers it names, or is
// refused and leaves the row as it was: an element its type cannot hold (300 or -1
// in a UInt8, 1.5 in an integer) is never dropped, wrapped or rounded into another.
TEST_F(ClickHouseThroughDriver, ContainerEditsStoreTheirNumbersExactlyOrAreRefused) {
  front_->query(
      "CREATE TABLE shop.bounded (id UInt32, a Array(UInt8), m Map(String, UInt8), t Tuple(UInt8, String), "
      "n Array(Nullable(Int8)), d Array(Array(UInt8))) ENGINE = MergeTree ORDER BY id");
  front_->query("INSERT INTO shop.bounded VALUES (1, [7], map('k', 7), (7, 'x'), [7], [[7]]), "
                "(2, [9], map('k', 9), (9, 'y'), [9], [[9]])");
  // Raw output leaves out the escaping of the tab-separated format. What remains is the escaping
  // toString itself does inside quotes, so it's inside a tuple reads 'it\'s'.
  const std::string row_one =
      "SELECT toString(a), toString(m), toString(t), toString(n), toString(d) FROM shop.bounded WHERE id = 1";
  const std::string row_two = "SELECT * FROM shop.bounded WHERE id = 2";
  const std::string untouched = front_->query(row_two, "TabSeparatedRaw");
  struct Case {
    const char* column;
    const char* value;   // the cell as the grid sends it
    const char* stored;  // the server's text of the stored cell; null where refused
  };
  // Each accepted value at a type's edge has refused ones beyond it: UInt8 takes 0 and 255 but not
  // 256 or -1, and Int8 takes -128 and 127 but not -129 or 128. A wrapped 300 would be stored as
  // 44 and a wrapped -1 as 255, which is why the stored text is checked and not just the answer.
  const Case cases[] = {
      {"a", "[0,255]", "[0,255]"},
      {"a", "[]", "[]"},
      {"a", "[300]", nullptr},
      {"a", "[1,256]", nullptr},
      {"a", "[-1]", nullptr},
      {"a", "[1.5]", nullptr},
      {"a", R"(["x"])", nullptr},
      {"m", R"({"k":255,"j":0})", "{'k':255,'j':0}"},
      {"m", R"({"k":256})", nullptr},
      {"m", R"({"k":1,"j":-1})", nullptr},
      {"t", R"([255,"it's"])", "(255,'it\\'s')"},
      {"t", R"([256,"x"])", nullptr},
      {"t", R"([-1,"x"])", nullptr},
      {"n", "[-128,null,127]", "[-128,NULL,127]"},
      {"n", "[-129]", nullptr},
      {"n", "[null,128]", nullptr},
      {"d", "[[1],[],[255]]", "[[1],[],[255]]"},
      {"d", "[[1],[300]]", nullptr},
      {"d", "[[1],[-1]]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value);
    // Read anew for each case, because an accepted edit changes the row that the next refused one
    // must leave alone.
    const std::string before = front_->query(row_one, "TabSeparatedRaw");
    auto answer = driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "bounded"},
                                                    {"primaryKey", {{"id", 1}}},
                                                    {"data", {{c.column, Json::parse(c.value)}}}});
    // Waited for in both outcomes: a refused edit that had still sent a mutation would otherwise
    // change the row only after the comparison.
    await_mutations(*front_, "bounded");
    const std::string after = front_->query(row_one, "TabSeparatedRaw");
    if (c.stored == nullptr) {
      EXPECT_FALSE(answer.ok) << answer.value.dump();
      EXPECT_FALSE(answer.value.value("message", "").empty()) << answer.value.dump();
      EXPECT_EQ(after, before) << "a refused edit changes nothing";
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    const std::string cell = front_->query(
        fmt::format("SELECT toString({}) FROM shop.bounded WHERE id = 1", c.column), "TabSeparatedRaw");
    EXPECT_EQ(cell, std::string(c.stored) + "\n");
  }
  // Row 2 was not named by any of the edits, so this shows that each update was limited to its
  // key.
  EXPECT_EQ(front_->query(row_two, "TabSeparatedRaw"), untouched);
  front_->query("DROP TABLE shop.bounded");
}

// A statement ending in its own SETTINGS or FORMAT reads the same rows with the
// automatic row limit as without, only cut to the page; the words inside a string,
// a comment or a name are not taken for those clauses.
TEST_F(ClickHouseThroughDriver, TheRowLimitGoesBeforeTheStatementsOwnSettingsAndFormat) {
  front_->query("CREATE TABLE shop.paged (id UInt32, s String) ENGINE = MergeTree ORDER BY id");
  // The stored texts themselves look like clauses, and one starts with a closing bracket. They
  // have to come back as plain data.
  front_->query("INSERT INTO shop.paged VALUES (1, 'a'), (2, 'FORMAT CSV'), (3, ') SETTINGS x = 1')");
  const Json all = Json::parse(R"([["1","a"],["2","FORMAT CSV"],["3",") SETTINGS x = 1"]])");
  // All six statements select the same three rows in the same order, so one expected list serves
  // them all. They end in a setting, a format, both with a semicolon, or a comment; one has
  // settings inside its subquery and again outside.
  const char* statements[] = {
      "SELECT id, s FROM shop.paged ORDER BY id FORMAT JSONCompact",
      "SELECT id, s FROM shop.paged ORDER BY id SETTINGS max_threads = 1",
      "SELECT id, s FROM shop.paged ORDER BY id SETTINGS max_threads = 1, max_block_size = 2 FORMAT JSONCompact;",
      "SELECT id, s FROM shop.paged WHERE s != 'FORMAT JSON' ORDER BY id -- FORMAT CSV",
      "SELECT id, s AS `format` FROM shop.paged /* SETTINGS max_threads = 1 */ ORDER BY id -- the rows\n"
      "FORMAT JSONCompact -- as JSON",
      "SELECT * FROM (SELECT id, s FROM shop.paged ORDER BY id SETTINGS max_threads = 1) ORDER BY id "
      "SETTINGS max_threads = 2",
  };
  // from and to mark the half-open range of rows expected out of all.
  struct Page {
    Json options;
    std::size_t from, to;
  };
  // The third page skips two rows and takes one, which is the row at index 2, so its range is 2 to
  // 3. Six statements with three pages each make 18 reads.
  const Page pages[] = {
      {{{"autoLimit", {{"mode", "disabled"}}}}, 0, 3},
      {{{"autoLimit", {{"mode", "explicit"}, {"value", 2}}}}, 0, 2},
      {{{"autoLimit", {{"mode", "explicit"}, {"value", 1}}}, {"offset", 2}}, 2, 3},
  };
  for (const char* statement : statements) {
    for (const Page& page : pages) {
      SCOPED_TRACE(std::string(statement) + " " + page.options.dump());
      Json read = ok(driver_->call("db_queries_execute",
                                   Json{{"connectionId", id_}, {"query", statement}, {"options", page.options}}));
      Json want = Json::array();
      for (std::size_t r = page.from; r < page.to; ++r) want.push_back(all[r]);
      EXPECT_EQ(read["rows"], want) << read.dump();
    }
  }
  front_->query("DROP TABLE shop.paged");
}

// A user at readonly level 1 gets ±inf and nan of a Variant or Dynamic that no cast
// can name (inside an array, map or tuple, or in a result whose names repeat) as the
// server's own text of the whole value, never null.
TEST_F(ClickHouseThroughDriver, NestedVariantFloatsReadAtLevelOneAsTheServersText) {
  front_->query(
      "CREATE TABLE shop.deep (id UInt32, a Array(Variant(Float64, String)), m Map(String, Dynamic), "
      "t Tuple(v Variant(Float64, String), n UInt8), v Variant(Float64, String)) ENGINE = MergeTree ORDER BY id");
  front_->query(
      "INSERT INTO shop.deep SELECT 1, [inf, 'a'::Variant(String), nan], map('x', -inf::Float64, 'y', 'z'::String), "
      "tuple(nan, 2), -inf");
  // Only the id is given, so the other columns hold their defaults: empty containers and a NULL
  // Variant. The row shows that cells without any float are read the same way.
  front_->query("INSERT INTO shop.deep (id) VALUES (2)");
  const std::string level_one = connect_as("ro", "r");
  struct Case {
    std::string query;
    std::string server_text;  // the server's own text of the same cells
  };
  // Each query is paired with the same selection wrapped in toString. The second one selects v
  // twice, which gives a result with repeated column names.
  const Case cases[] = {
      {"SELECT a, m, t FROM shop.deep ORDER BY id", "SELECT toString(a), toString(m), toString(t) FROM shop.deep ORDER BY id"},
      {"SELECT v, v, t FROM shop.deep ORDER BY id", "SELECT toString(v), toString(v), toString(t) FROM shop.deep ORDER BY id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Json queried = ok(driver_->call("db_queries_execute", Json{{"connectionId", level_one}, {"query", c.query}}));
    ASSERT_EQ(queried["rows"].size(), 2U) << queried.dump();
    std::istringstream lines(front_->query(c.server_text, "JSONCompactEachRow"));
    std::string line;
    // Each line is one JSON array of texts, and line r is compared with row r. Both queries are
    // ordered by id, so they line up.
    for (std::size_t r = 0; std::getline(lines, line); ++r) {
      EXPECT_EQ(queried["rows"][r], Json::parse(line)) << queried.dump();
    }
  }
  Json listed = ok(driver_->call("rows_list", Json{{"connectionId", level_one}, {"databaseName", "shop"}, {"table", "deep"},
                                                   {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
  ASSERT_EQ(listed["rows"].size(), 2U) << listed.dump();
  EXPECT_EQ(listed["rows"][0][1], "[inf,'a',nan]");
  EXPECT_EQ(listed["rows"][0][2], "{'x':-inf,'y':'z'}");
  // A Variant that is a column of its own is marked with its type; the containers above are the
  // bare server text of the whole value.
  EXPECT_EQ(listed["rows"][0][4], Json::parse(R"({"$type":"Float64","$value":"-inf"})"));
  front_->query("DROP TABLE shop.deep");
}

// Rows with each cell marked with its active type ({"$type", "$value"}) as its value.
Json shown_values(Json rows) {
  // rows is a copy, so the caller keeps the marked cells. The value is copied out of the cell
  // before the assignment, because it is a part of the very object that is being replaced.
  for (auto& row : rows) {
    for (auto& cell : row) {
      if (cell.is_object() && cell.contains("$type")) cell = Json(cell["$value"]);
    }
  }
  return rows;
}

// Floats inside a Variant or a Dynamic read as the server's text of them for a user
// at readonly level 1 too (who may send no setting, so the server's JSON has null
// for ±inf and nan), as they do for one who may: the same cells, a Dynamic's value
// of a type holding floats deeper down as the server's own text of it.
TEST_F(ClickHouseThroughDriver, FloatsInsideVariantAndDynamicReadAtLevelOne) {
  front_->query(
      "CREATE TABLE shop.alts (id UInt32, v Variant(Float64, String, Array(Float32), Tuple(a Float32, b String)), "
      "d Dynamic, w Variant(String, UInt64)) ENGINE = MergeTree ORDER BY id");
  front_->query(
      "INSERT INTO shop.alts VALUES (1, inf, toFloat64(-inf), 'a'), (2, 'inf', 'x', 7), "
      "(3, [nan, -0., 1.5], [nan, -0., 1.5], NULL), (4, -0., toFloat32(-0.), 'b'), "
      "(6, (inf, 'q'), toFloat32(2.5), 'c'), (7, 1e300, 12, 'd')");
  // Row 5 is inserted last, but all reads are ordered by id, so it has index 4 and the row with id
  // n stands at index n - 1.
  front_->query("INSERT INTO shop.alts VALUES (5, NULL, NULL, NULL)");
  Json admin = ok(driver_->call("rows_list", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "alts"},
                                                  {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
  ASSERT_EQ(admin["rows"].size(), 7U) << admin.dump();
  // The scalar floats against the server's own text of them.
  const std::string texts = front_->query(
      "SELECT if(variantType(v) = 'Float64', toString(v), '-'), "
      "if(dynamicType(d) IN ('Float64', 'Float32'), toString(d), '-') FROM shop.alts ORDER BY id",
      "TabSeparated");
  const Json shown = shown_values(admin["rows"]);
  std::istringstream lines(texts);
  std::string line;
  // A "-" alone means the cell holds no scalar float and is passed over; negative zero is "-0" and
  // is still compared. The tab divides the text of v from that of d.
  for (std::size_t r = 0; std::getline(lines, line); ++r) {
    SCOPED_TRACE(admin["rows"][r].dump());
    const std::size_t tab = line.find('\t');
    if (line.substr(0, tab) != "-") {
      EXPECT_EQ(shown[r][1], line.substr(0, tab));
    }
    if (line.substr(tab + 1) != "-") {
      EXPECT_EQ(shown[r][2], line.substr(tab + 1));
    }
  }
  EXPECT_EQ(shown[0], Json::parse(R"(["1","inf","-inf","a"])"));
  EXPECT_EQ(shown[1], Json::parse(R"(["2","inf","x","7"])"));
  EXPECT_EQ(admin["rows"][1][1], Json::parse(R"({"$type":"String","$value":"inf"})"))
      << "a String 'inf' carries its type beside the float's text";
  // An array inside the Variant is shown as JSON text, with nan quoted and negative zero written
  // as -0e0, a number that keeps its sign.
  EXPECT_EQ(shown[2][1], R"(["nan",-0e0,1.5])");
  EXPECT_EQ(shown[3], Json::parse(R"(["4","-0","-0","b"])"));
  EXPECT_EQ(shown[5][1], R"({"a":"inf","b":"q"})");

  const std::string level_one = connect_as("ro", "r");
  Json listed = ok(driver_->call("rows_list", Json{{"connectionId", level_one}, {"databaseName", "shop"}, {"table", "alts"},
                                                   {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
  Json queried = ok(driver_->call("db_queries_execute",
                                  Json{{"connectionId", level_one}, {"query", "SELECT * FROM shop.alts ORDER BY id"}}));
  EXPECT_EQ(queried["rows"], listed["rows"]);
  // Everything alice read is expected for the level-1 user too, with one difference: the Dynamic
  // of the row with id 3, at index 2, has the server's own text of its array in place of JSON.
  Json expected = admin["rows"];
  expected[2][2]["$value"] = "[nan,-0,1.5]";  // the server's text of the Dynamic's Array(Float64)
  EXPECT_EQ(listed["rows"], expected);
  ASSERT_EQ(listed["columns"].size(), 4U);
  EXPECT_EQ(listed["columns"][1]["type"], admin["columns"][1]["type"]);
  EXPECT_EQ(listed["columns"][2]["type"], "Dynamic");
  front_->query("DROP TABLE shop.alts");
}

// A Variant or Dynamic cell whose text alone could be read back as another type
// carries its active type, and written back unchanged keeps it: a String '1.5' stays
// a String beside the float 1.5, an 'inf' beside the float inf. Compared by the
// server's own text of each cell and its active type.
TEST_F(ClickHouseThroughDriver, VariantAndDynamicCellsWrittenBackKeepTheirActiveType) {
  front_->query(
      "CREATE TABLE shop.kept (id UInt32, v Variant(Float64, Int64, String, Array(Float32)), d Dynamic) "
      "ENGINE = MergeTree ORDER BY id");
  struct Case {
    const char* v;  // an expression of the Variant's value
    const char* d;  // and of the Dynamic's
  };
  const Case cases[] = {
      {"1.5::Float64", "1.5::Float64"},
      {"'1.5'::Variant(String)", "'1.5'::String"},
      {"'inf'::Variant(String)", "'inf'::String"},
      {"inf::Float64", "-inf::Float64"},
      {"7::Int64", "toInt64(7)"},
      {"NULL", "NULL"},
      {"[nan, -0., 1.5]::Array(Float32)", "[1, 2]::Array(Int64)"},
      {"-0.::Float64", "toFloat32(-0.)"},
      {"'[1,2]'::Variant(String)", "toDate('2024-02-29')"},
  };
  // The id is i + 1, so case i is also row i of the ordered reads below. The expressions go into
  // an INSERT ... SELECT, which lets each one carry its own cast.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    front_->query(fmt::format("INSERT INTO shop.kept SELECT {}, {}, {}", i + 1, cases[i].v, cases[i].d));
  }
  // The active type is read next to the text, since the text alone cannot tell the float 1.5 from
  // the String '1.5'.
  const std::string stored =
      "SELECT id, variantType(v), toString(v), dynamicType(d), toString(d) FROM shop.kept ORDER BY id";
  const std::string before = front_->query(stored, "TabSeparated");
  for (const std::string user : {"alice", "ro"}) {
    SCOPED_TRACE(user);
    const std::string id = user == "alice" ? id_ : connect_as("ro", "r");
    Json listed = ok(driver_->call("rows_list", Json{{"connectionId", id}, {"databaseName", "shop"}, {"table", "kept"},
                                                     {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}}));
    ASSERT_EQ(listed["rows"].size(), std::size(cases)) << listed.dump();
    const Json& rows = listed["rows"];
    // Rows 0 and 1 show the same text 1.5 and differ only in $type, which is what lets each be
    // written back as what it was. A NULL has no type to keep and stays a bare null.
    EXPECT_EQ(rows[0][1], Json::parse(R"({"$type":"Float64","$value":"1.5"})"));
    EXPECT_EQ(rows[1][1], Json::parse(R"({"$type":"String","$value":"1.5"})"));
    EXPECT_EQ(rows[1][2], "1.5") << "a Dynamic's String is written back as its text alone";
    EXPECT_EQ(rows[3][2], Json::parse(R"({"$type":"Float64","$value":"-inf"})"));
    EXPECT_EQ(rows[5], Json::parse(R"(["6",null,null])"));
    EXPECT_EQ(rows[6][1]["$type"], "Array(Float32)");
    // The writing user writes back what this one read.
    for (const auto& row : rows) {
      ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "kept"},
                                           {"primaryKey", {{"id", row[0]}}}, {"data", {{"v", row[1]}, {"d", row[2]}}}}));
    }
    await_mutations(*front_, "kept");
    EXPECT_EQ(front_->query(stored, "TabSeparated"), before);
  }
  // A value typed anew is the server's reading of its text; a marked value that
  // its type cannot hold is refused and changes nothing.
  ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "kept"},
                                       {"primaryKey", {{"id", "2"}}}, {"data", {{"v", "2.5"}}}}));
  auto bad = driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "kept"},
                                               {"primaryKey", {{"id", "1"}}},
                                               {"data", {{"v", {{"$type", "Int64"}, {"$value", "x"}}}}}});
  EXPECT_FALSE(bad.ok) << bad.value.dump();
  await_mutations(*front_, "kept");
  EXPECT_EQ(front_->query("SELECT variantType(v), toString(v) FROM shop.kept WHERE id IN (1, 2) ORDER BY id",
                          "TabSeparated"),
            "Float64\t1.5\nFloat64\t2.5\n");
  front_->query("DROP TABLE shop.kept");
}

// A sorting key of bytes that are not UTF-8: two rows shown alike stay two keys,
// and an edit by one changes that row alone.
TEST_F(ClickHouseThroughDriver, AKeyOfRawBytesNamesItsOwnRow) {
  front_->query("CREATE TABLE shop.raw (k String, note String) ENGINE = MergeTree ORDER BY k");
  front_->query("INSERT INTO shop.raw VALUES (unhex('ff'), 'a'), (unhex('fe'), 'b'), ('\\0', 'c')");
  Json listed = ok(driver_->call("rows_list", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "raw"},
                                                   {"sorts", Json::parse(R"([{"column":"k","direction":"ASC"}])")}}));
  ASSERT_EQ(listed["rows"].size(), 3U) << listed.dump();
  ASSERT_EQ(listed["rowKeys"].size(), 3U) << listed.dump();
  // In byte order the keys are 00, FE and FF, so indexes 1 and 2 are the two invalid ones. Both
  // are displayed as a replacement character, yet their row keys must differ.
  EXPECT_NE(listed["rowKeys"][1], listed["rowKeys"][2]) << listed.dump();
  EXPECT_EQ(listed["rows"][0][0], std::string(1, '\0'));
  // The key goes back as the marked cell that was read. The edit below must reach FF and not FE,
  // whose note has to remain b in the final comparison.
  const Json key = listed["rows"][2][0];
  ASSERT_EQ(cell_bytes(key), "FF");
  ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "raw"},
                                       {"primaryKey", {{"k", key}}}, {"data", {{"note", "z"}}}}));
  // The NUL key is valid UTF-8 and so a plain one-character string. It must not be cut to an empty
  // key on its way to the server.
  ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "raw"},
                                       {"primaryKey", {{"k", listed["rows"][0][0]}}}, {"data", {{"note", "y"}}}}));
  await_mutations(*front_, "raw");
  EXPECT_EQ(front_->query("SELECT hex(k), note FROM shop.raw ORDER BY k", "TabSeparated"), "00\ty\nFE\tb\nFF\tz\n");
  // The $bytes of a key has to be base64. A text that is not must be refused with VALID_001, not
  // be replaced by the displayed $text.
  auto bad = driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "raw"},
                                               {"primaryKey", {{"k", {{"$text", "?"}, {"$bytes", "not base64!"}}}}},
                                               {"data", {{"note", "x"}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.value["code"], "VALID_001") << bad.value.dump();
  front_->query("DROP TABLE shop.raw");
}

// Sorting keys that differ only in a fraction of a second are two keys, and an edit
// by each reaches its own row alone.
TEST_F(ClickHouseThroughDriver, KeysThatDifferOnlyInAFractionEditTheirOwnRow) {
  front_->query("CREATE TABLE shop.ticks (t DateTime64(6, 'UTC'), d Decimal(10, 4), note String) "
                "ENGINE = MergeTree ORDER BY (t, d)");
  // Rows a and b differ only in half a second; c and d share the time, down to its microsecond,
  // and differ only in the last digit of the decimal. Dropping the fraction of either key column
  // would make two of the keys equal.
  front_->query("INSERT INTO shop.ticks VALUES ('2024-01-01 12:00:00.5', 1, 'a'), ('2024-01-01 12:00:00', 1, 'b'), "
                "('2024-01-01 12:00:00.000001', 1.0001, 'c'), ('2024-01-01 12:00:00.000001', 1, 'd')");
  Json listed = ok(driver_->call("rows_list", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "ticks"},
                                                   {"sorts", Json::parse(R"([{"column":"note","direction":"ASC"}])")}}));
  ASSERT_EQ(listed["rows"].size(), 4U) << listed.dump();
  std::set<std::string> keys;
  for (const auto& k : listed["rowKeys"]) keys.insert(k.dump());
  EXPECT_EQ(keys.size(), 4U) << listed["rowKeys"].dump();
  for (const auto& row : listed["rows"]) {
    const std::string note = row[2];
    // The new note is the row's own letter doubled. If a key reached the wrong row or more than
    // one, that row would carry another row's letters in the final list.
    ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "ticks"},
                                         {"primaryKey", {{"t", row[0]}, {"d", row[1]}}}, {"data", {{"note", note + note}}}}));
  }
  await_mutations(*front_, "ticks");
  EXPECT_EQ(front_->query("SELECT t, d, note FROM shop.ticks ORDER BY note", "TabSeparated"),
            "2024-01-01 12:00:00.500000\t1\taa\n2024-01-01 12:00:00.000000\t1\tbb\n"
            "2024-01-01 12:00:00.000001\t1.0001\tcc\n2024-01-01 12:00:00.000001\t1\tdd\n");
  front_->query("DROP TABLE shop.ticks");
}

// Binary mode keeps the bytes as they are in the file, without line end conversion. A file that
// cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are written out
// before the command that reads the file is sent. An earlier file of that name is replaced.
void put_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The database is fixed to shop; a test that imports into another one overwrites that member
// afterwards.
Json import_config(const std::string& id, const std::string& table, const std::filesystem::path& file,
                   const std::string& format) {
  return Json{{"connectionId", id}, {"tableName", table},    {"filePath", file.string()},
              {"format", format},   {"database", "shop"},    {"options", Json::object()}};
}

// Our own CSV and JSON exports of `table` go into an empty twin of the same
// `columns` and give back its `rows` cell for cell, in the engine's own text.
void expect_exports_import_back(ClickHouseServer& front, HeadlessClient& driver, const std::string& id,
                                const std::filesystem::path& folder, const std::string& table,
                                const std::string& columns, int rows, std::string_view file_holds) {
  // A free function has no access to the fixture's ok, so it keeps its own with the same
  // behaviour: the failure is recorded and the value is returned.
  auto ok = [](const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  };
  // The placeholder takes the table's or the twin's name, so source and copy are read by the same
  // statement. fmt::runtime is needed because the format string is not a compile-time constant.
  const std::string cells = "SELECT * FROM shop.{} ORDER BY id FORMAT TabSeparated";
  const auto source = front.query(fmt::format(fmt::runtime(cells), table));
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const std::string twin = table + "_" + format;
    front.query("DROP TABLE IF EXISTS shop." + twin);
    front.query("CREATE TABLE shop." + twin + " " + columns);
    const auto file = folder / (table + "." + format);
    ok(driver.call("exports_table", Json{{"connectionId", id},
                                         {"databaseName", "shop"},
                                         {"table", table},
                                         {"format", format},
                                         {"options", {{"filePath", file.string()}}}}));
    // A round trip alone would not show how the file writes a value, so the caller can name a text
    // that has to appear in it. With the default empty text the check is left out.
    if (!file_holds.empty()) {
      EXPECT_NE(read_file(file).find(file_holds), std::string::npos) << read_file(file);
    }
    // The command's name is built from the format, imports_from_csv or imports_from_json. Besides
    // the count, the errors list must be empty, and the cells are compared with the text taken
    // before the export.
    Json imported = ok(driver.call("imports_from_" + format, Json{{"config", import_config(id, twin, file, format)}}));
    EXPECT_EQ(imported["rowsImported"], rows) << imported.dump() << "\n" << read_file(file);
    EXPECT_EQ(imported["errors"], Json::array()) << imported.dump();
    EXPECT_EQ(front.query(fmt::format(fmt::runtime(cells), twin)), source) << read_file(file);
    front.query("DROP TABLE shop." + twin);
  }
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
  // The values are ones that a careless writer would lose: quotes, backslashes and commas inside
  // strings, 18446744073709551615, which a double cannot hold exactly, infinities and nan. Row 2
  // has empty containers and a NULL-free default for every column.
  front_->query(
      "INSERT INTO shop.comp VALUES "
      "(1, [1, -2], ['it''s', NULL, 'a\\\\b\"'], [18446744073709551615, 0], [[1], []], "
      "{'k': 1, 'a': 18446744073709551615}, (7, 'x,y'), (1, ['p', 'q']), [1.5, 1234567890123456.7891], "
      "[0.1, inf, -inf, nan], ['v']), "
      "(2, [], [], [], [], {}, (0, ''), (0, []), [], [], [])");
  expect_exports_import_back(*front_, *driver_, id_, home_.path(), "comp", columns, 2);

  front_->query("CREATE TABLE shop.comp_bad " + columns);
  struct Bad {
    const char* csv;
    const char* message;  // a part of the answer's error
  };
  // The row in a message counts data rows without the header line. The cases are an unclosed
  // array, a tuple with one element too few, an array in place of a map, and a string in an
  // integer array that gets as far as the engine and is reported by its batch.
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
    // The command itself succeeds although the import does not: the outcome is in success and
    // errors, so ok is right here. The count of 0 shows that the valid first row of a batch was
    // not kept either.
    Json answer = ok(driver_->call("imports_from_csv", Json{{"config", import_config(id_, "comp_bad", file, "csv")}}));
    EXPECT_EQ(answer["success"], false) << answer.dump();
    ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
    EXPECT_NE(answer["errors"][0]["error"].get<std::string>().find(c.message), std::string::npos) << answer.dump();
    EXPECT_EQ(front_->query("SELECT count() FROM shop.comp_bad"), "0\n");
  }
  front_->query("DROP TABLE shop.comp_bad");
  front_->query("DROP TABLE shop.comp");
}

// A delete the server takes as a mutation still to be applied (a user whose profile
// does not wait for lightweight deletes, merges stopped so it cannot apply yet)
// answers that it was sent, not a count; the row goes once the mutation runs.
TEST_F(ClickHouseThroughDriver, ADeleteStillToBeAppliedAnswersSentAsAMutation) {
  front_->query("DROP TABLE IF EXISTS shop.pending");
  front_->query("CREATE TABLE shop.pending (id UInt32, s String) ENGINE = MergeTree ORDER BY id");
  front_->query("INSERT INTO shop.pending VALUES (1, 'a'), (2, 'b')");
  front_->query("SYSTEM STOP MERGES shop.pending");
  // Merges are started again even when the test leaves early. The exception is caught because one
  // leaving a destructor ends the program, and in the normal case the table is already dropped
  // here, so the statement may well fail.
  struct Restart {
    ClickHouseServer& front;
    ~Restart() {
      try {
        front.query("SYSTEM START MERGES shop.pending");
      } catch (const std::exception&) {
        // Dropped already: nothing is held.
      }
    }
  } restart{*front_};
  const std::string lazy = connect_as("lazy", "l");
  Json deleted = ok(driver_->call("rows_delete", Json{{"connectionId", lazy}, {"databaseName", "shop"},
                                                      {"table", "pending"}, {"primaryKey", {{"id", 1}}}}));
  EXPECT_EQ(deleted, Json::parse(R"({"rowsAffected":null,"row":null,"warnings":[],"mutation":"sent"})"));
  // With merges stopped the mutation cannot run, so the row must still be there. This is what
  // makes "sent" the true answer and a count of 1 a wrong one.
  EXPECT_EQ(front_->query("SELECT count() FROM shop.pending WHERE id = 1"), "1\n") << "not applied yet";
  // Merges must run again before the wait, or it would last its full 20 seconds with the row still
  // in place.
  front_->query("SYSTEM START MERGES shop.pending");
  await_mutations(*front_, "pending");
  EXPECT_EQ(front_->query("SELECT groupArray(id) FROM shop.pending"), "[2]\n");
  front_->query("DROP TABLE shop.pending");
}

// An INSERT answers the rows the server says it wrote, from the grid and from the
// SQL editor; a mutation, applied after the answer, counts none.
TEST_F(ClickHouseThroughDriver, InsertsAnswerTheRowsTheServerWrote) {
  front_->query("DROP TABLE IF EXISTS shop.counted");
  front_->query("CREATE TABLE shop.counted (id UInt32, s String) ENGINE = MergeTree ORDER BY id");
  Json inserted = ok(driver_->call("rows_insert", Json{{"connectionId", id_}, {"databaseName", "shop"},
                                                       {"table", "counted"}, {"data", {{"id", 1}, {"s", "a"}}}}));
  EXPECT_EQ(inserted["rowsAffected"], 1) << inserted.dump();
  struct Statement {
    const char* sql;
    int rows;
    const char* kind;
  };
  // One row from the grid, then 2, 4 and 0, make the 7 counted at the end. The SELECT with WHERE 0
  // is a write of no rows, and the ALTER counts none, although one row matches, as it is applied
  // after the answer.
  const Statement statements[] = {
      {"INSERT INTO shop.counted VALUES (2, 'b'), (3, 'c')", 2, "write"},
      {"INSERT INTO shop.counted SELECT number + 10, '' FROM numbers(4)", 4, "write"},
      {"INSERT INTO shop.counted SELECT 1, '' WHERE 0", 0, "write"},
      {"ALTER TABLE shop.counted UPDATE s = 'x' WHERE id = 1", 0, "ddl"},
  };
  for (const auto& [sql, rows, kind] : statements) {
    SCOPED_TRACE(sql);
    Json written = ok(driver_->call("db_queries_execute", Json{{"connectionId", id_}, {"query", sql}}));
    EXPECT_EQ(written["kind"], kind) << written.dump();
    EXPECT_EQ(written["totalRows"], rows) << written.dump();
  }
  EXPECT_EQ(front_->query("SELECT count() FROM shop.counted"), "7\n");
  front_->query("DROP TABLE shop.counted");
}

// Decimals wider than a double go out to CSV and JSON and back into an empty
// twin with every digit.
TEST_F(ClickHouseThroughDriver, WideDecimalsOfOurOwnExportsImportBackExactly) {
  const std::string columns =
      "(id UInt32, d Decimal(38, 4), n Nullable(Decimal(76, 20)), s Decimal(18, 0), u UInt64, w Int128) "
      "ENGINE = MergeTree ORDER BY id";
  front_->query("DROP TABLE IF EXISTS shop.wide");
  front_->query("CREATE TABLE shop.wide " + columns);
  // The values sit at the limits of their types: 18446744073709551615 is the largest UInt64, and
  // the two long integers are the smallest and largest Int128. A double keeps about 17 digits, so
  // any step through one would change them.
  front_->query(
      "INSERT INTO shop.wide VALUES "
      "(1, 1234567890123456.7891, 12345678901234567890123456789012345678901234567890.12345678901234567891, "
      "999999999999999999, 18446744073709551615, -170141183460469231731687303715884105728), "
      "(2, -9999999999999999999999999999999999.9999, NULL, -123456789012345678, 9223372036854775808, 0), "
      "(3, 0.0001, -0.00000000000000000001, 0, 0, 170141183460469231731687303715884105727)");
  // The source has to hold the exact digits before the round trip means anything. If the literal
  // had been rounded on insertion, the export and the twin would agree on the rounded value.
  ASSERT_NE(front_->query("SELECT d FROM shop.wide WHERE id = 1").find("1234567890123456.7891"), std::string::npos);
  expect_exports_import_back(*front_, *driver_, id_, home_.path(), "wide", columns, 3, "1234567890123456.7891");
  front_->query("DROP TABLE shop.wide");
}

// ClickHouse has no transactions: a SQL file runs statement by statement, the
// answer says so, and after a failure what ran before it stays and is counted.
// The rows of a streamed read, in order.
Json streamed_rows(HeadlessClient& driver, const std::string& id, const std::string& query, const std::string& channel) {
  // channel serves as both the query id and the name of the event channel, so each call needs a
  // name of its own. The automatic limit is off so that the stream brings the whole result.
  const DriverAnswer answer = driver.call("db_queries_execute_stream",
                                          Json{{"connectionId", id},
                                               {"query", query},
                                               {"options", {{"queryId", channel}, {"autoLimit", {{"mode", "disabled"}}}}},
                                               {"onEvent", "__CHANNEL__:" + channel}});
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  Json rows = Json::array();
  // Pages are joined in the order they arrive, which gives a list that can be compared directly
  // with the rows of a whole read.
  for (const auto& m : driver.wait_channel(channel, [](const Json& m) { return m.value("type", "") == "done"; })) {
    EXPECT_NE(m["type"], "error") << m.dump();
    if (m["type"] == "rows") {
      for (const auto& row : m["data"]["rows"]) rows.push_back(row);
    }
  }
  return rows;
}

// Streamed reads and exports carry a Variant's or Dynamic's active type as whole
// reads do: a stream's rows are those of db_queries_execute, for a user who may send
// settings and for one at level 1; CSV and JSON files carry the marks and import
// back with every cell's type, a SQL file casts each cell to it. Compared by the
// server's own text and active type of every cell.
TEST_F(ClickHouseThroughDriver, StreamsAndExportsKeepTheActiveTypes) {
  const std::string columns =
      "(id UInt32, v Variant(Float64, Int64, String, Array(Float32)), d Dynamic) ENGINE = MergeTree ORDER BY id";
  front_->query("CREATE TABLE shop.typed " + columns);
  struct Case {
    const char* v;
    const char* d;
  };
  const Case cases[] = {
      {"1.5::Float64", "'1.5'::String"},
      {"'1.5'::Variant(String)", "1.5::Float64"},
      {"'inf'::Variant(String)", "-inf::Float64"},
      {"7::Int64", "toInt64(7)"},
      {"NULL", "NULL"},
      {"[nan, -0., 1.5]::Array(Float32)", "[1, 2]::Array(Int64)"},
      // A Dynamic's String whose text is itself a mark is marked too.
      {"-0.::Float64", "'{\"$type\":\"Int64\",\"$value\":\"1\"}'::String"},
      {"'a,\"b\"\\n'::Variant(String)", "toDate('2024-02-29')"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    front_->query(fmt::format("INSERT INTO shop.typed SELECT {}, {}, {}", i + 1, cases[i].v, cases[i].d));
  }
  // The statement reads the type beside the text of each cell. Its placeholder lets the same query
  // run on the source and on the twins.
  const std::string stored =
      "SELECT id, variantType(v), toString(v), dynamicType(d), toString(d) FROM shop.{} ORDER BY id";
  const std::string before = front_->query(fmt::format(fmt::runtime(stored), "typed"), "TabSeparated");
  const std::string all = "SELECT * FROM shop.typed ORDER BY id";
  for (const std::string user : {"alice", "ro"}) {
    SCOPED_TRACE(user);
    const std::string id = user == "alice" ? id_ : connect_as("ro", "r");
    Json whole = ok(driver_->call("db_queries_execute", Json{{"connectionId", id}, {"query", all}}));
    ASSERT_EQ(whole["rows"].size(), std::size(cases)) << whole.dump();
    EXPECT_EQ(whole["rows"][0][1], Json::parse(R"({"$type":"Float64","$value":"1.5"})"));
    EXPECT_EQ(whole["rows"][1][1], Json::parse(R"({"$type":"String","$value":"1.5"})"));
    // Row 7 holds a String that reads like a marked Int64. Without a mark of its own it would be
    // taken for the number 1 when written back, so it is wrapped as a String whose value is the
    // whole text.
    EXPECT_EQ(whole["rows"][6][2], Json::parse(R"({"$type":"String","$value":"{\"$type\":\"Int64\",\"$value\":\"1\"}"})"));
    // The user's name is part of the channel, which keeps the messages of the two rounds apart.
    EXPECT_EQ(streamed_rows(*driver_, id, all, "typed-" + user), whole["rows"]);
  }
  // Marked cells written back keep their type: the mark-shaped String too.
  Json listed = ok(driver_->call("db_queries_execute", Json{{"connectionId", id_}, {"query", all}}));
  // Index 6 is the row with id 7. Its d is sent as shown, and the comparison below requires it to
  // be stored as that same String again and not as the Int64 it describes.
  ok(driver_->call("rows_update", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "typed"},
                                       {"primaryKey", {{"id", "7"}}}, {"data", {{"d", listed["rows"][6][2]}}}}));
  await_mutations(*front_, "typed");
  EXPECT_EQ(front_->query(fmt::format(fmt::runtime(stored), "typed"), "TabSeparated"), before);

  for (const std::string format : {"csv", "json", "sql"}) {
    SCOPED_TRACE(format);
    const auto file = home_.path() / ("typed." + format);
    ok(driver_->call("exports_table", Json{{"connectionId", id_}, {"databaseName", "shop"}, {"table", "typed"},
                                           {"format", format}, {"options", {{"filePath", file.string()}}}}));
    const std::string text = read_file(file);
    if (format == "sql") {
      EXPECT_NE(text.find("CAST("), std::string::npos) << text;
      // The SQL file inserts into the table it came from, so that table is emptied and filled
      // again instead of a twin. The export has to be complete before this line, since the file is
      // then the only copy of the rows.
      front_->query("TRUNCATE TABLE shop.typed");
      Json imported = ok(driver_->call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()},
                                                                {"database", "shop"}, {"options", nullptr}}));
      EXPECT_EQ(imported["errors"], Json::array()) << imported.dump() << "\n" << text;
      EXPECT_EQ(front_->query(fmt::format(fmt::runtime(stored), "typed"), "TabSeparated"), before) << text;
      continue;
    }
    EXPECT_NE(text.find("$type"), std::string::npos) << text;
    const std::string twin = "typed_" + format;
    front_->query("DROP TABLE IF EXISTS shop." + twin);
    front_->query("CREATE TABLE shop." + twin + " " + columns);
    Json imported = ok(driver_->call("imports_from_" + format, Json{{"config", import_config(id_, twin, file, format)}}));
    EXPECT_EQ(imported["rowsImported"], std::size(cases)) << imported.dump() << "\n" << text;
    EXPECT_EQ(imported["errors"], Json::array()) << imported.dump();
    EXPECT_EQ(front_->query(fmt::format(fmt::runtime(stored), twin), "TabSeparated"), before) << text;
    front_->query("DROP TABLE shop." + twin);
  }
  front_->query("DROP TABLE shop.typed");
}

TEST_F(ClickHouseThroughDriver, SqlImportsRunWithoutATransactionAndSaySo) {
  front_->query("DROP TABLE IF EXISTS shop.scripted");
  const auto file = home_.path() / "script.sql";
  // The last INSERT has a semicolon and a doubled quote inside its string. Splitting the file at
  // each semicolon would cut that statement in two.
  put_file(file,
           "CREATE TABLE shop.scripted (id UInt32, tags Array(String)) ENGINE = MergeTree ORDER BY id;\n"
           "INSERT INTO shop.scripted VALUES (1, ['a']), (2, []);\n"
           "INSERT INTO shop.scripted VALUES (3, ['it''s; here']);\n");
  Json answer = ok(driver_->call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()}, {"database", nullptr}, {"options", nullptr}}));
  EXPECT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["errors"], Json::array()) << answer.dump();
  EXPECT_NE(answer.value("note", "").find("no transactions"), std::string::npos) << answer.dump();
  // 2 rows and 1 row make 3; the CREATE TABLE adds nothing.
  EXPECT_EQ(answer["rowsImported"], 3) << "the rows the server says each INSERT wrote";
  EXPECT_EQ(front_->query("SELECT id, tags FROM shop.scripted ORDER BY id"), "1\t['a']\n2\t[]\n3\t['it\\'s; here']\n");

  // The second statement names a table that does not exist, with a valid INSERT on each side of
  // it. The row with id 4 must stay, and the one with id 5 must not be written, because the run
  // ends at the first failure.
  put_file(file,
           "INSERT INTO shop.scripted VALUES (4, []);\n"
           "INSERT INTO shop.missing VALUES (1);\n"
           "INSERT INTO shop.scripted VALUES (5, []);\n");
  answer = ok(driver_->call("imports_from_sql", Json{{"connectionId", id_}, {"filePath", file.string()}, {"database", nullptr}, {"options", nullptr}}));
  ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
  // For a SQL file, row is the number of the failed statement, counted from 1.
  EXPECT_EQ(answer["errors"][0]["row"], 2) << answer.dump();
  EXPECT_NE(answer["errors"][0]["error"].get<std::string>().find(
                "Import failed at statement 2 - the 1 statements before it ran without a transaction and stay"),
            std::string::npos)
      << answer.dump();
  EXPECT_NE(answer.value("note", "").find("no transactions"), std::string::npos) << answer.dump();
  EXPECT_EQ(answer["rowsImported"], 1) << answer.dump();
  EXPECT_EQ(front_->query("SELECT groupArray(id) FROM (SELECT id FROM shop.scripted ORDER BY id)"), "[1,2,3,4]\n");
  front_->query("DROP TABLE shop.scripted");
}

// A table of every kind of value, edge values included, exported in each format
// we write and imported by our own import into an empty twin equals the source
// by the engine's own TSVRaw text; the SQL files replay through imports_from_sql
// into an empty twin and, the database export, into another database.
TEST_F(ClickHouseThroughDriver, EveryValueOfOurOwnFilesImportsBackExactly) {
  const std::string columns =
      "(id UInt32, s String, f Float64, f32 Float32, i Int64, u UInt64, d Decimal(20, 4), b Bool, "
      "dt DateTime64(3, 'UTC'), day Date32, uid UUID, e Enum8('a' = 1, 'b''c' = 2), lc LowCardinality(String), "
      "fs FixedString(3), n Nullable(Int32), ns Nullable(String), a Array(Nullable(String)), t Tuple(Int32, String), "
      "nt Tuple(x Int32, y Array(String)), m Map(String, Int32)) ENGINE = MergeTree ORDER BY id";
  // The table gets a database of its own so that it can be exported as a whole, and so that the
  // twins made along the way disappear with it.
  front_->query("DROP DATABASE IF EXISTS fidv");
  front_->query("CREATE DATABASE fidv");
  front_->query("CREATE TABLE fidv.v " + columns);
  // Several texts are there to be confused with something else: the String 'NULL' beside a real
  // NULL, and the two characters \N, which mean null in tab-separated files. 5e-324 is the
  // smallest double above zero and 1e-45 the same for a Float32. Raw bytes appear as cells, array
  // elements and a map key.
  front_->query(
      "INSERT INTO fidv.v VALUES "
      "(1, unhex('c328ff'), -0., -0., -9223372036854775808, 18446744073709551615, -9999999999999999.9999, true, "
      "'1900-01-01 00:00:00.001', '1900-01-01', '00000000-0000-0000-0000-000000000001', 'b''c', 'lc', 'a\\nb', "
      "NULL, NULL, ['it''s', NULL, 'a\\\\b\"'], (-1, 'x,y'), (1, ['p', 'q']), {'k': 5, 'a\"b': -1}), "
      "(2, 'it''s \"q\"\\n,\\\\ end', inf, -inf, 0, 0, 0.0001, false, '2262-04-11 23:47:16.854', '2299-12-31', "
      "'ffffffff-ffff-ffff-ffff-ffffffffffff', 'a', '', unhex('00ff00'), -2147483648, '', [], (0, ''), (0, []), {}), "
      "(3, '', nan, 1e-45, 42, 7, 1.5, true, '2024-02-29 12:00:00.000', '2024-02-29', "
      "'123e4567-e89b-12d3-a456-426614174000', 'a', 'x', 'abc', 7, 'NULL', [NULL], (2, '\\\\N'), (2, ['']), "
      "{'': 0}), "
      "(4, concat('a', char(0), 'b'), 5e-324, 3.4028235e38, 1, 1, -1.5, false, '1970-01-01 00:00:00.000', "
      "'1970-01-01', '00000000-0000-0000-0000-000000000000', 'a', unhex('ff'), 'x\\ty', 0, unhex('c3'), "
      "[unhex('ff')], (3, unhex('fe')), (3, [unhex('c3')]), map(unhex('ff'), 1)), "
      // A FixedString shorter than its width holds trailing NUL bytes.
      "(5, 'a', 1, 1, 1, 1, 1, true, '2024-02-29 12:00:00.000', '2024-02-29', "
      "'123e4567-e89b-12d3-a456-426614174000', 'a', 'x', 'a', 7, 'x', [], (2, ''), (2, []), map('k', 1)), "
      "(6, 'b', 2, 2, 2, 2, 2, false, '2024-02-29 12:00:00.000', '2024-02-29', "
      "'123e4567-e89b-12d3-a456-426614174000', 'a', 'x', unhex('c3bc'), 8, 'y', [], (3, ''), (3, []), map('k', 2)), "
      "(7, 'c', 3, 3, 3, 3, 3, true, '2024-02-29 12:00:00.000', '2024-02-29', "
      "'123e4567-e89b-12d3-a456-426614174000', 'a', 'x', '', 9, 'z', [], (4, ''), (4, []), map('k', 3)), "
      "(8, 'd', 4, 4, 4, 4, 4, true, '2024-02-29 12:00:00.000', '2024-02-29', "
      "'123e4567-e89b-12d3-a456-426614174000', 'a', 'x', unhex('ff'), 10, 'w', [], (5, ''), (5, []), map('k', 4))");
  // TSVRaw writes strings without escaping, so the texts hold the stored bytes themselves. The
  // ASSERT on C3 28 FF confirms that the invalid bytes went in as meant, before any export is
  // judged by this text.
  const std::string cells = "SELECT * FROM {} ORDER BY id FORMAT TSVRaw";
  const auto source = front_->query(fmt::format(fmt::runtime(cells), "fidv.v"), "TSVRaw");
  ASSERT_NE(source.find("\xC3\x28\xFF"), std::string::npos) << source;
  const std::string fixed = "SELECT hex(fs) FROM {} ORDER BY id FORMAT TSVRaw";
  const auto source_fixed = front_->query(fmt::format(fmt::runtime(fixed), "fidv.v"), "TSVRaw");
  // A FixedString(3) is filled up with NUL bytes: 'a' is stored as 610000 and the empty string as
  // 000000. Hex makes this padding visible, and the imports have to give it back.
  ASSERT_EQ(source_fixed, "610A62\n00FF00\n616263\n780979\n610000\nC3BC00\n000000\nFF0000\n");

  const std::string fid = connect_as("alice", "s3cret", "fidv");
  for (const std::string format : {"csv", "json", "sql"}) {
    SCOPED_TRACE(format);
    const std::string twin = "fidv.v_" + format;
    front_->query("DROP TABLE IF EXISTS " + twin);
    front_->query("CREATE TABLE " + twin + " " + columns);
    const auto file = home_.path() / ("v." + format);
    ok(driver_->call("exports_table", Json{{"connectionId", fid},
                                           {"databaseName", "fidv"},
                                           {"table", "v"},
                                           {"format", format},
                                           {"options", {{"filePath", file.string()}}}}));
    Json imported;
    if (format == "sql") {
      // The file names the table alone: it is replayed into the twin's database
      // with the twin's name in place of the table's.
      auto text = read_file(file);
      // The text found is 15 characters long, quotes included. After the replacement the name goes
      // on with _sql before its closing quote, so the search does not find the same place again.
      for (auto at = text.find("INSERT INTO \"v\""); at != std::string::npos; at = text.find("INSERT INTO \"v\"", at)) {
        text.replace(at, 15, "INSERT INTO \"v_sql\"");
      }
      put_file(file, text);
      imported = ok(driver_->call("imports_from_sql", Json{{"connectionId", fid}, {"filePath", file.string()},
                                                           {"database", "fidv"}, {"options", nullptr}}));
      // The engine reads the same statement itself.
      front_->query("CREATE TABLE fidv.v_engine " + columns);
      // Everything from the first INSERT on is sent as one statement. The 19 characters replaced
      // are INSERT INTO "v_sql", the name set a few lines above. Running it directly shows that
      // the file is valid for the engine itself and not just for our importer.
      auto statement = text.substr(text.find("INSERT INTO"));
      statement.replace(0, 19, "INSERT INTO fidv.v_engine");
      front_->query(statement);
      EXPECT_EQ(front_->query(fmt::format(fmt::runtime(cells), "fidv.v_engine"), "TSVRaw"), source) << statement;
    } else {
      // import_config fills in shop, so the database is replaced before the import is sent.
      Json config = import_config(fid, "v_" + format, file, format);
      config["database"] = "fidv";
      imported = ok(driver_->call("imports_from_" + format, Json{{"config", config}}));
      EXPECT_EQ(imported["rowsImported"], 8) << imported.dump() << "\n" << read_file(file);
    }
    EXPECT_EQ(imported["errors"], Json::array()) << imported.dump() << "\n" << read_file(file);
    EXPECT_EQ(front_->query(fmt::format(fmt::runtime(cells), twin), "TSVRaw"), source) << read_file(file);
    EXPECT_EQ(front_->query(fmt::format(fmt::runtime(fixed), twin), "TSVRaw"), source_fixed) << read_file(file);
  }

  // The database export names no database: replayed with the connection in
  // another database, it creates and fills the table there.
  const auto dump = home_.path() / "fidv.sql";
  // Only v is included, because by now the database also holds v_csv, v_json, v_sql and v_engine.
  ok(driver_->call("exports_database", Json{{"connectionId", fid}, {"databaseName", "fidv"},
                                            {"options", {{"filePath", dump.string()}, {"includeTables", {"v"}}}}}));
  const auto text = read_file(dump);
  // A qualified name in the file would send the replay back to the source database. Both spellings
  // are looked for, the plain fidv.v and the name in backquotes.
  EXPECT_EQ(text.find("fidv.v"), std::string::npos) << text;
  EXPECT_EQ(text.find("`fidv`"), std::string::npos) << text;
  front_->query("DROP DATABASE IF EXISTS fidv_copy");
  front_->query("CREATE DATABASE fidv_copy");
  const std::string copy = connect_as("alice", "s3cret", "fidv_copy");
  Json replayed = ok(driver_->call("imports_from_sql", Json{{"connectionId", copy}, {"filePath", dump.string()},
                                                            {"database", "fidv_copy"}, {"options", nullptr}}));
  EXPECT_EQ(replayed["errors"], Json::array()) << replayed.dump() << "\n" << text;
  EXPECT_EQ(front_->query(fmt::format(fmt::runtime(cells), "fidv_copy.v"), "TSVRaw"), source) << text;
  EXPECT_EQ(front_->query(fmt::format(fmt::runtime(fixed), "fidv_copy.v"), "TSVRaw"), source_fixed) << text;
  // The source is read once more: a replay that had written to fidv would have doubled its rows.
  EXPECT_EQ(front_->query(fmt::format(fmt::runtime(cells), "fidv.v"), "TSVRaw"), source);
  front_->query("DROP DATABASE fidv_copy");
  front_->query("DROP DATABASE fidv");
}

}  // namespace
}  // namespace quorvelin::testing
