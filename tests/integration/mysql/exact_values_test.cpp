// Every cell is the stored value: read through rows_list and db_queries_execute,
// compared with the server's own text (the text protocol a client reads),
// written back unchanged with rows_update without changing mariadb-dump's output,
// and keys that differ only in a fraction of a second edit their own row.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

class MariadbExactValues : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Zero dates and zero parts are what older tables hold; they must read back.
    exec("SET SESSION sql_mode = ''");
    id_ = save_and_connect(driver_,
                           {{"name", "maria"}, {"type", "mariadb"}, {"config", mariadb_config(server(), database())}});
  }

  DriverAnswer call(const std::string& cmd, Json args, const std::string& table) {
    args["connectionId"] = id_;
    args["databaseName"] = database();
    args["table"] = table;
    return driver_.call(cmd, args);
  }

  std::string dump() {
    ChildOptions options;
    options.argv = {find_program("mariadb-dump"), "--no-defaults", "-h", server().host(), "-P", std::to_string(server().port()),
                    "-u", server().user(), "--skip-dump-date", "--no-create-info", "--skip-extended-insert",
                    "--hex-blob", database()};
    options.env["MYSQL_PWD"] = server().password();
    auto result = run_child(options, scratch_.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  TempDir home_;
  TempDir scratch_;
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

struct ValueCase {
  const char* type;
  const char* sql;   // the value as SQL
  Json cell;         // what the grid receives
  bool server_text;  // the cell is also the server's own text
};

const ValueCase kValues[] = {
    {"DATETIME(6)", "'2024-01-01 12:00:00.5'", "2024-01-01 12:00:00.500000", true},
    {"DATETIME(2)", "'2024-01-01 12:00:00.25'", "2024-01-01 12:00:00.25", true},
    {"DATETIME", "'2024-01-01 12:00:00'", "2024-01-01 12:00:00", true},
    {"DATETIME", "'0000-00-00 00:00:00'", "0000-00-00 00:00:00", true},
    {"DATETIME(3)", "'2024-00-15 10:00:00.125'", "2024-00-15 10:00:00.125", true},
    {"TIMESTAMP(6)", "'2024-01-01 12:00:00.123456'", "2024-01-01 12:00:00.123456", true},
    {"DATE", "'0000-00-00'", "0000-00-00", true},
    {"DATE", "'2024-02-00'", "2024-02-00", true},
    {"TIME(6)", "'-12:30:00.5'", "-12:30:00.500000", true},
    {"TIME", "'838:59:59'", "838:59:59", true},
    {"TIME", "'-838:59:59'", "-838:59:59", true},
    {"TIME(1)", "'25:00:00.5'", "25:00:00.5", true},
    {"YEAR", "2024", "2024", true},
    {"YEAR", "0", "0000", true},
    {"BIT(8)", "b'00000101'", "00000101", false},
    {"BIT(64)", "b'1111111111111111111111111111111111111111111111111111111111111111'",
     "1111111111111111111111111111111111111111111111111111111111111111", false},
    {"BIT(1)", "b'1'", true, false},
    {"JSON", R"('{"b": 1,  "a": 12345678901234567890123}')", R"({"b": 1,  "a": 12345678901234567890123})", true},
    {"VARBINARY(4)", "X'00FF10'", "AP8Q", false},
    {"DECIMAL(30,25)", "0.1000000000000000000000001", "0.1000000000000000000000001", true},
};

// Geometry reads as its well-known text, the server's own ST_AsText; written
// back from that text it is refused (the text has no SRID), and nothing changes.
TEST_F(MariadbExactValues, GeometryIsItsTextAndIsNotWrittenFromIt) {
  exec("CREATE TABLE shapes (id INT PRIMARY KEY, g GEOMETRY)");
  const char* shapes[] = {"POINT(1.5 -2)", "LINESTRING(0 0,1 1,2 0.25)", "POLYGON((0 0,4 0,4 4,0 0),(1 1,2 1,2 2,1 1))",
                          "MULTIPOINT(1 1,2 2)", "MULTIPOLYGON(((0 0,1 0,1 1,0 0)))",
                          "GEOMETRYCOLLECTION(POINT(1 2),LINESTRING(0 0,3 3))"};
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    exec(fmt::format("INSERT INTO shapes VALUES ({}, ST_GeomFromText('{}', 4326))", i, shapes[i]));
  }
  auto listed = call("rows_list", Json{{"page", 1}, {"pageSize", 10}, {"sorts", Json::parse(R"([{"column":"id","direction":"ASC"}])")}},
                     "shapes");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    SCOPED_TRACE(shapes[i]);
    const Json cell = listed.value["rows"][i][1];
    EXPECT_EQ(cell, rows(fmt::format("SELECT ST_AsText(g) FROM shapes WHERE id = {}", i))[0][0].value_or("NULL"));
    EXPECT_EQ(cell, shapes[i]);
  }
  const std::string before = dump();
  auto written = call("rows_update", Json{{"primaryKey", {{"id", 0}}}, {"data", {{"g", listed.value["rows"][0][1]}}}},
                      "shapes");
  ASSERT_FALSE(written.ok);
  EXPECT_EQ(written.value["code"], "VALID_001") << written.value.dump();
  EXPECT_EQ(dump(), before);
}

TEST_F(MariadbExactValues, EveryCellIsTheStoredValueAndWritesBackUnchanged) {
  const std::size_t n = std::size(kValues);
  for (std::size_t i = 0; i < n; ++i) {
    exec(fmt::format("CREATE TABLE v{} (id INT PRIMARY KEY, v {})", i, kValues[i].type));
    exec(fmt::format("INSERT INTO v{} VALUES (1, {})", i, kValues[i].sql));
  }
  const std::string before = dump();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = kValues[i];
    const std::string table = fmt::format("v{}", i);
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.sql));
    if (c.server_text) { EXPECT_EQ(rows(fmt::format("SELECT v FROM {}", table))[0][0], c.cell.get<std::string>()); }
    auto listed = call("rows_list", Json{{"page", 1}, {"pageSize", 10}}, table);
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    const Json cell = listed.value["rows"][0][1];
    EXPECT_EQ(cell, c.cell) << cell.dump();
    auto queried = driver_.call("db_queries_execute",
                                Json{{"connectionId", id_}, {"query", fmt::format("SELECT v FROM {}", table)}});
    ASSERT_TRUE(queried.ok) << queried.value.dump();
    EXPECT_EQ(queried.value["rows"][0][0], c.cell);

    auto written = call("rows_update", Json{{"primaryKey", {{"id", 1}}}, {"data", {{"v", cell}}}}, table);
    ASSERT_TRUE(written.ok) << written.value.dump();
  }
  EXPECT_EQ(dump(), before);
}

struct KeyCase {
  const char* type;
  const char* named;  // the row edited
  const char* other;  // differs only in a fraction of a second
};

const KeyCase kKeys[] = {
    {"DATETIME(6)", "2024-01-01 12:00:00.5", "2024-01-01 12:00:00"},
    {"TIMESTAMP(6)", "2024-01-01 12:00:00.000001", "2024-01-01 12:00:00"},
    {"TIME(6)", "-01:00:00.25", "-01:00:00.2"},
};

TEST_F(MariadbExactValues, KeysThatDifferOnlyInAFractionEditTheirOwnRow) {
  // A table of its own per case: the app keeps each table's column types.
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const auto& k = kKeys[i];
    const std::string table = fmt::format("keyed{}", i);
    SCOPED_TRACE(k.type);
    exec(fmt::format("CREATE TABLE {} (k {} PRIMARY KEY, note TEXT)", table, k.type));
    exec(fmt::format("INSERT INTO {} VALUES ('{}', 'named'), ('{}', 'other')", table, k.named, k.other));
    auto listed = call("rows_list", Json{{"page", 1}, {"pageSize", 10}}, table);
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    const Json& got = listed.value["rows"];
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(listed.value["rowKeys"][0], listed.value["rowKeys"][1]) << listed.value["rowKeys"].dump();
    const Json named = got[0][1] == "named" ? got[0][0] : got[1][0];
    const Json other = got[0][1] == "named" ? got[1][0] : got[0][0];

    auto edited = call("rows_update", Json{{"primaryKey", {{"k", named}}}, {"data", {{"note", "edited"}}}}, table);
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    EXPECT_EQ(edited.value, 1);
    EXPECT_EQ(rows("SELECT GROUP_CONCAT(note ORDER BY note) FROM " + table)[0][0], "edited,other");
    auto deleted = call("rows_delete", Json{{"primaryKey", {{"k", other}}}}, table);
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_EQ(deleted.value, 1);
    EXPECT_EQ(rows("SELECT GROUP_CONCAT(note) FROM " + table)[0][0], "edited");
  }
}

// A decimal compared with a double matches both rows; the edit stops first.
TEST_F(MariadbExactValues, AKeyThatCannotNameItsRowExactlyIsRefused) {
  exec("CREATE TABLE amounts (n DECIMAL(30,25) PRIMARY KEY, note TEXT)");
  exec("INSERT INTO amounts VALUES (0.1, 'a'), (0.1000000000000000000000001, 'b')");
  for (const char* command : {"rows_delete", "rows_update"}) {
    SCOPED_TRACE(command);
    Json args{{"primaryKey", {{"n", 0.1}}}};
    if (std::string(command) == "rows_update") args["data"] = Json{{"note", "x"}};
    auto answer = call(command, args, "amounts");
    ASSERT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["code"], "VALID_001");
    EXPECT_NE(answer.value["message"].get<std::string>().find("cannot name its row exactly"), std::string::npos)
        << answer.value.dump();
  }
  EXPECT_EQ(rows("SELECT GROUP_CONCAT(note ORDER BY note) FROM amounts")[0][0], "a,b");
  auto exact = call("rows_delete", Json{{"primaryKey", {{"n", "0.1000000000000000000000000"}}}}, "amounts");
  ASSERT_TRUE(exact.ok) << exact.value.dump();
  EXPECT_EQ(exact.value, 1);
  EXPECT_EQ(rows("SELECT note FROM amounts")[0][0], "b");
}

// The one-cell edit names its row by the column "id" under the same key rule.
TEST_F(MariadbExactValues, ACellEditByIdReachesTheNamedRowOnly) {
  auto cell = [&](const std::string& table, const Json& id, const Json& value) {
    return driver_.call("rows_update_cell", Json{{"connectionId", id_},
                                                 {"table", table},
                                                 {"rowId", id},
                                                 {"column", "note"},
                                                 {"newValue", value},
                                                 {"databaseType", "mariadb"}});
  };
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const auto& k = kKeys[i];
    const std::string table = fmt::format("cells{}", i);
    SCOPED_TRACE(k.type);
    exec(fmt::format("CREATE TABLE {} (id {} PRIMARY KEY, note TEXT)", table, k.type));
    exec(fmt::format("INSERT INTO {} VALUES ('{}', 'named'), ('{}', 'other')", table, k.named, k.other));
    auto listed = call("rows_list", Json{{"page", 1}, {"pageSize", 10}}, table);
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    const Json& got = listed.value["rows"];
    ASSERT_EQ(got.size(), 2u);
    const Json named = got[0][1] == "named" ? got[0][0] : got[1][0];
    auto edited = cell(table, named, "edited");
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    EXPECT_EQ(edited.value, 1);
    EXPECT_EQ(rows("SELECT GROUP_CONCAT(note ORDER BY note) FROM " + table)[0][0], "edited,other");
  }

  exec("CREATE TABLE amounts (id DECIMAL(30,25) PRIMARY KEY, note TEXT)");
  exec("INSERT INTO amounts VALUES (0.1, 'a'), (0.1000000000000000000000001, 'b')");
  auto refused = cell("amounts", 0.1, "x");
  ASSERT_FALSE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.value["code"], "VALID_001");
  EXPECT_NE(refused.value["message"].get<std::string>().find("cannot name its row exactly"), std::string::npos)
      << refused.value.dump();
  EXPECT_EQ(rows("SELECT GROUP_CONCAT(note ORDER BY note) FROM amounts")[0][0], "a,b");
  auto exact = cell("amounts", "0.1000000000000000000000001", "x");
  ASSERT_TRUE(exact.ok) << exact.value.dump();
  EXPECT_EQ(exact.value, 1);
  EXPECT_EQ(rows("SELECT GROUP_CONCAT(note ORDER BY note) FROM amounts")[0][0], "a,x");
}

// Read-only to the grid: what the server computes, and a geometry, whose text is
// not how it is written. A key column is edited by its old value.
TEST_F(MariadbExactValues, OnlyColumnsThatTakeNoTextAreReadOnly) {
  exec("CREATE TABLE marks (id INT PRIMARY KEY, y YEAR, e ENUM('a','b'), u BIGINT UNSIGNED, b BIT(8), "
       "g INT AS (id * 2) VIRTUAL, s INT AS (id * 3) PERSISTENT, geo GEOMETRY)");
  exec("INSERT INTO marks (id, y, e, u, b, geo) VALUES (1, 2024, 'a', 18446744073709551615, b'101', POINT(1, 2))");
  const std::map<std::string, std::string> want{{"id", "native"}, {"y", "native"},   {"e", "native"},
                                                {"u", "native"},  {"b", "native"},   {"g", "readonly"},
                                                {"s", "readonly"}, {"geo", "readonly"}};
  auto listed = call("rows_list", Json{{"page", 1}, {"pageSize", 10}}, "marks");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  std::map<std::string, std::string> got;
  for (const auto& c : listed.value["columns"]) got[c["name"].get<std::string>()] = c["editability"].get<std::string>();
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quorvelin::testing
