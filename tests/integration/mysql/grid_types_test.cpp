// Grid edits of every common MariaDB column type through the headless driver, with
// the values the page sends (typed text or null; the listed cells for a key). A
// separate client connection reads what the server stored.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"

namespace quorvelin::testing {
namespace {

class MariadbGridTypes : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE typed (id INT PRIMARY KEY, ti TINYINT, bu BIGINT UNSIGNED, n DECIMAL(30,3), f DOUBLE, "
         "b BOOLEAN, d DATE, tm TIME, dt DATETIME, u UUID, j JSON, bl BLOB, vb VARBINARY(8), "
         "e ENUM('happy','sad'), st SET('a','b'), tx TEXT)");
    exec("INSERT INTO typed (id) VALUES (1)");
    id_ = save_and_connect(driver_,
                           {{"name", "maria"}, {"type", "mariadb"}, {"config", mariadb_config(server(), database())}});
  }

  DriverAnswer call(const std::string& cmd, Json args, const std::string& table = "typed") {
    args["connectionId"] = id_;
    args["databaseName"] = database();
    args["table"] = table;
    return driver_.call(cmd, args);
  }

  // HEX for the binary columns, so bytes compare as text.
  std::optional<std::string> stored(const std::string& column, const std::string& where = "id = 1") {
    const bool binary = column == "bl" || column == "vb";
    auto got = rows(fmt::format("SELECT {} FROM typed WHERE {}", binary ? "HEX(" + column + ")" : column, where));
    if (got.empty()) return "<no row>";
    return got[0][0];
  }

  TempDir home_;
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

struct TypedCase {
  const char* column;
  Json typed;
  std::optional<std::string> stored;
};

const TypedCase kCases[] = {
    {"ti", "-5", "-5"},
    {"bu", "18446744073709551615", "18446744073709551615"},
    {"n", "123456789012345678901234567.125", "123456789012345678901234567.125"},
    {"f", "2.5", "2.5"},
    {"b", "true", "1"},
    {"b", "false", "0"},
    {"b", "1", "1"},
    {"d", "2024-02-29", "2024-02-29"},
    {"tm", "10:30:00", "10:30:00"},
    {"dt", "2024-05-01 10:15:00", "2024-05-01 10:15:00"},
    {"u", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
    {"j", R"({"a": [1, true]})", R"({"a": [1, true]})"},
    {"j", 7, "7"},
    {"bl", "AAEC/w==", "000102FF"},
    {"vb", "aGk=", "6869"},
    {"e", "sad", "sad"},
    {"st", "a,b", "a,b"},
    {"tx", "", ""},
    {"ti", nullptr, std::nullopt},
    {"bl", nullptr, std::nullopt},
    {"tx", nullptr, std::nullopt},
};

TEST_F(MariadbGridTypes, UpdatesOfEachTypeStoreTheTypedValue) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} <- {}", c.column, c.typed.dump()));
    auto updated = call("rows_update", Json{{"primaryKey", {{"id", 1}}}, {"data", {{c.column, c.typed}}}});
    ASSERT_TRUE(updated.ok) << updated.value.dump();
    EXPECT_EQ(stored(c.column), c.stored);
  }
}

TEST_F(MariadbGridTypes, InsertOfEveryTypeAndDeleteByTheGridsOwnKey) {
  Json data = {{"id", "2"}};
  for (const auto& c : kCases) {
    if (!c.typed.is_null()) data[c.column] = c.typed;
  }
  auto inserted = call("rows_insert", Json{{"data", data}});
  ASSERT_TRUE(inserted.ok) << inserted.value.dump();
  EXPECT_EQ(inserted.value["rowsAffected"], 1);
  for (const auto& c : kCases) {
    if (c.typed.is_null() || data[c.column] != c.typed) continue;
    SCOPED_TRACE(c.column);
    EXPECT_EQ(stored(c.column, "id = 2"), c.stored);
  }

  exec("CREATE TABLE keyed (k VARBINARY(4), d DATE, b BOOLEAN, note TEXT, PRIMARY KEY (k, d, b))");
  exec("INSERT INTO keyed VALUES (X'00FF', '2024-01-02', TRUE, 'gone'), (X'00FF', '2024-01-03', TRUE, 'kept')");
  auto page = call("rows_list", Json{{"page", 1}, {"pageSize", 10}, {"sorts", Json::parse(R"([{"column":"d","direction":"ASC"}])")}},
                   "keyed");
  ASSERT_TRUE(page.ok) << page.value.dump();
  const Json& first = page.value["rows"][0];
  auto deleted =
      call("rows_delete", Json{{"primaryKey", {{"k", first[0]}, {"d", first[1]}, {"b", first[2]}}}}, "keyed");
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, 1) << first.dump();
  EXPECT_EQ(rows("SELECT GROUP_CONCAT(note) FROM keyed")[0][0], "kept");
}

TEST_F(MariadbGridTypes, TextTheTypeRefusesIsAClearErrorAndChangesNothing) {
  exec("UPDATE typed SET ti = 3");
  struct Bad {
    const char* column;
    Json typed;
    const char* says;
  } bad[] = {
      {"ti", "", "Incorrect integer value"},
      {"ti", "300", "Out of range value"},
      {"u", "not-a-uuid", "Incorrect uuid value"},
      {"e", "angry", "Data truncated"},
      {"bl", "!!", "expected base64"},
      {"j", "{oops", "CONSTRAINT"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.column);
    auto answer = call("rows_update", Json{{"primaryKey", {{"id", 1}}}, {"data", {{"n", "1.5"}, {c.column, c.typed}}}});
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(answer.value.dump().find(c.says), std::string::npos) << answer.value.dump();
  }
  EXPECT_EQ(stored("n"), std::nullopt);
  EXPECT_EQ(stored("ti"), "3");
}

}  // namespace
}  // namespace quorvelin::testing
