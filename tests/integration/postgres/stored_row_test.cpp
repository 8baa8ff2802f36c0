// What the grid is told after an edit and which result columns it may treat as
// keys, through the headless driver against a real server: the row as stored
// (rounded by the column's type, set by a trigger) and key marks only on columns
// that are their table's primary key, never on a name that looks like one.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

class PgStoredRow : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE prices (id int PRIMARY KEY, amount numeric(12,4), label varchar(5), touched int DEFAULT 0)");
    exec("CREATE FUNCTION touch() RETURNS trigger AS $$ BEGIN NEW.touched := OLD.touched + 1; RETURN NEW; END $$ "
         "LANGUAGE plpgsql");
    exec("CREATE TRIGGER touch BEFORE UPDATE ON prices FOR EACH ROW EXECUTE FUNCTION touch()");
    exec("INSERT INTO prices (id, amount, label) VALUES (1, 1, 'a')");
    exec("CREATE TABLE lines (order_id int, line int, customer_id int, PRIMARY KEY (order_id, line))");
    exec("INSERT INTO lines VALUES (7, 1, 3)");
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_,
                           {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  }

  DriverAnswer update(Json key, Json data, bool stored_row = true) {
    Json args{{"connectionId", id_}, {"databaseName", database()}, {"table", "public.prices"},
              {"primaryKey", std::move(key)}, {"data", std::move(data)}};
    if (stored_row) args["returnRow"] = true;
    return driver_->call("rows_update", args);
  }

  std::string stored(const std::string& sql) { return rows(sql).at(0).at(0).value_or("NULL"); }

  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
};

TEST_F(PgStoredRow, AnUpdateAnswersTheRowAsTheServerStoredIt) {
  auto rounded = update({{"id", 1}}, {{"amount", "1.23456789"}});
  ASSERT_TRUE(rounded.ok) << rounded.value.dump();
  EXPECT_EQ(stored("SELECT amount::text FROM prices WHERE id = 1"), "1.2346");
  EXPECT_EQ(rounded.value["rowsAffected"], 1);
  // The rounded amount and the trigger's column, not the typed text.
  EXPECT_EQ(rounded.value["row"], (Json{{"id", 1}, {"amount", "1.2346"}, {"label", "a"}, {"touched", 1}}))
      << rounded.value.dump();
  EXPECT_EQ(rounded.value["warnings"], Json::array());

  // A changed key: the row answered is the one now stored under the new key.
  auto moved = update({{"id", 1}}, {{"id", 2}, {"label", "b"}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value["row"]["id"], 2);
  EXPECT_EQ(moved.value["row"]["touched"], 2);

  auto missing = update({{"id", 99}}, {{"label", "x"}});
  ASSERT_TRUE(missing.ok) << missing.value.dump();
  EXPECT_EQ(missing.value, (Json{{"rowsAffected", 0}, {"row", nullptr}, {"warnings", Json::array()}}));

  // Callers that do not ask get the bare count, as before.
  auto plain = update({{"id", 2}}, {{"label", "c"}}, false);
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_EQ(plain.value, 1);

  // A value the column refuses is the server's error, and nothing changes.
  auto refused = update({{"id", 2}}, {{"label", "far too long"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.dump().find("too long"), std::string::npos) << refused.value.dump();
  EXPECT_EQ(stored("SELECT label FROM prices WHERE id = 2"), "c");
}

TEST_F(PgStoredRow, QueryResultsMarkOnlyTheTablesKeyColumns) {
  const struct {
    const char* sql;
    std::map<std::string, bool> keys;  // column name -> marked as key
  } cases[] = {
      {"SELECT id, amount, label FROM prices", {{"id", true}, {"amount", false}, {"label", false}}},
      {"SELECT id AS ident, label AS id FROM prices", {{"ident", true}, {"id", false}}},
      {"SELECT id + 0 AS id, 1 AS other_id FROM prices", {{"id", false}, {"other_id", false}}},
      // Part of a composite key identifies no row; the whole key does.
      {"SELECT order_id, customer_id FROM lines", {{"order_id", false}, {"customer_id", false}}},
      {"SELECT line, order_id, customer_id FROM lines", {{"line", true}, {"order_id", true}, {"customer_id", false}}},
      // Rows of a join repeat a table's row: its key names no row of the result.
      {"SELECT p.id, l.customer_id FROM prices p CROSS JOIN lines l", {{"id", false}, {"customer_id", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto answer = driver_->call("db_queries_execute", {{"connectionId", id_}, {"query", c.sql}, {"options", Json::object()}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    std::map<std::string, bool> got;
    for (const auto& column : answer.value["columns"]) got[column["name"].get<std::string>()] = column["primaryKey"].get<bool>();
    EXPECT_EQ(got, c.keys);
  }
}

// The key lookup runs inside the user's open transaction too: the marks come, and a
// write made before them is still there to commit (nothing aborted the transaction).
TEST_F(PgStoredRow, KeyMarksInsideAnOpenTransactionLeaveItWhole) {
  auto ok = [&](const std::string& cmd, Json args) {
    args["sessionId"] = "tab";
    auto answer = driver_->call(cmd, args);
    EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value.dump();
    return answer.value;
  };
  ok("sessions_create", Json::object());
  ok("sessions_set_connection", {{"connectionId", id_}});
  ok("sessions_begin_transaction", Json::object());
  ok("sessions_execute_query", {{"query", "UPDATE prices SET label = 'tx' WHERE id = 1"}});
  const Json read = ok("sessions_execute_query", {{"query", "SELECT id AS ident, label FROM prices"}});
  ASSERT_EQ(read["columns"].size(), 2u) << read.dump();
  EXPECT_TRUE(read["columns"][0]["primaryKey"].get<bool>());
  EXPECT_FALSE(read["columns"][1]["primaryKey"].get<bool>());
  EXPECT_EQ(stored("SELECT label FROM prices WHERE id = 1"), "a") << "not committed yet";
  ok("sessions_commit_transaction", Json::object());
  EXPECT_EQ(stored("SELECT label FROM prices WHERE id = 1"), "tx");
}

}  // namespace
}  // namespace quorvelin::testing
