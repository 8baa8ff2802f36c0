// What the grid is told after an edit on MariaDB, through the headless driver: the
// row read back by its key straight after the write, the server's own notes on the
// write (SHOW WARNINGS), and key marks in query results only on the columns the
// server flags as their table's primary key.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"

namespace quorvelin::testing {
namespace {

class MariadbStoredRow : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE prices (id INT PRIMARY KEY, p DECIMAL(5,2), label VARCHAR(10), touched INT DEFAULT 0)");
    exec("CREATE TRIGGER touch BEFORE UPDATE ON prices FOR EACH ROW SET NEW.touched = OLD.touched + 1");
    exec("INSERT INTO prices (id, p, label) VALUES (1, 1, 'a')");
    exec("CREATE TABLE order_lines (order_id INT, line INT, customer_id INT, PRIMARY KEY (order_id, line))");
    exec("INSERT INTO order_lines VALUES (7, 1, 3)");
    id_ = save_and_connect(driver_,
                           {{"name", "maria"}, {"type", "mariadb"}, {"config", mariadb_config(server(), database())}});
  }

  DriverAnswer update(Json key, Json data, bool stored_row = true) {
    Json args{{"connectionId", id_}, {"databaseName", database()}, {"table", "prices"},
              {"primaryKey", std::move(key)}, {"data", std::move(data)}};
    if (stored_row) args["returnRow"] = true;
    return driver_.call("rows_update", args);
  }

  TempDir home_;
  HeadlessClient driver_{home_.path()};
  std::string id_;
};

TEST_F(MariadbStoredRow, AnUpdateAnswersTheStoredRowAndTheServersNotes) {
  auto truncated = update({{"id", 1}}, {{"p", "3.14159"}});
  ASSERT_TRUE(truncated.ok) << truncated.value.dump();
  EXPECT_EQ(rows("SELECT p FROM prices WHERE id = 1")[0][0], "3.14");
  EXPECT_EQ(truncated.value["rowsAffected"], 1);
  EXPECT_EQ(truncated.value["row"]["p"], "3.14") << truncated.value.dump();
  EXPECT_EQ(truncated.value["row"]["label"], "a");
  EXPECT_EQ(truncated.value["warnings"], (Json::array({"Note 1265: Data truncated for column 'p' at row 1"})));

  // A clean write has no notes; a moved key is read back under the new key, with
  // what the server set on its own.
  auto moved = update({{"id", 1}}, {{"id", 2}, {"label", "b"}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value["warnings"], Json::array());
  EXPECT_EQ(moved.value["row"]["id"], 2) << moved.value.dump();
  EXPECT_EQ(moved.value["row"]["touched"], 2);

  auto missing = update({{"id", 99}}, {{"label", "x"}});
  ASSERT_TRUE(missing.ok) << missing.value.dump();
  EXPECT_EQ(missing.value, (Json{{"rowsAffected", 0}, {"row", nullptr}, {"warnings", Json::array()}}));

  auto plain = update({{"id", 2}}, {{"label", "c"}}, false);
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_EQ(plain.value, 1);
}

TEST_F(MariadbStoredRow, QueryResultsMarkOnlyTheTablesKeyColumns) {
  const struct {
    const char* sql;
    std::map<std::string, bool> keys;
  } cases[] = {
      {"SELECT id, p, label FROM prices", {{"id", true}, {"p", false}, {"label", false}}},
      {"SELECT id AS ident, label AS id FROM prices", {{"ident", true}, {"id", false}}},
      {"SELECT id + 0 AS id, 1 AS other_id FROM prices", {{"id", false}, {"other_id", false}}},
      // Half of a composite key names no row.
      {"SELECT order_id, customer_id FROM order_lines", {{"order_id", false}, {"customer_id", false}}},
      {"SELECT line, customer_id, order_id FROM order_lines", {{"line", true}, {"customer_id", false}, {"order_id", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto answer = driver_.call("db_queries_execute", {{"connectionId", id_}, {"query", c.sql}, {"options", Json::object()}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    std::map<std::string, bool> got;
    for (const auto& column : answer.value["columns"]) got[column["name"].get<std::string>()] = column["primaryKey"].get<bool>();
    EXPECT_EQ(got, c.keys);
  }
}

}  // namespace
}  // namespace quorvelin::testing
