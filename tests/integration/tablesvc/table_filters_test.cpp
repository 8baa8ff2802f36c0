// Saved table filters and the schema commands through the headless driver: real
// start-up, real metadata store with its migrations.
#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

// A refused call is recorded as a failure and its error answer returned, so the checks that follow
// still run.
Json ok(const DriverAnswer& a) {
  EXPECT_TRUE(a.ok) << a.value;
  return a.value;
}

Json err(const DriverAnswer& a) {
  EXPECT_FALSE(a.ok) << a.value;
  return a.value;
}

// The connection is only stored, not opened, so no PostgreSQL server has to listen at the host.
// The tests need its id, since a filter save under an unknown id is refused.
std::string create_connection(HeadlessClient& driver, const std::string& name) {
  const Json config = {{"type", "postgresql"},
                       {"host", "db.example"},
                       {"auth", {{"type", "password"}, {"username", "app"}, {"password", "pw"}}}};
  const Json created =
      ok(driver.call("connections_create", {{"data", {{"name", name}, {"type", "postgresql"}, {"config", config}}}}));
  return created["id"];
}

Json triple(const std::string& conn, const std::string& db, const std::string& table) {
  return {{"connectionId", conn}, {"databaseName", db}, {"tableName", table}};
}

// filters travels as JSON text inside the arguments, while the answer to a save carries it as a
// parsed object.
Json save_args(const std::string& conn, const std::string& db, const std::string& table, const std::string& filters,
               bool show) {
  Json a = triple(conn, db, table);
  a["filters"] = filters;
  a["showFilters"] = show;
  return a;
}

void run_sql(const fs::path& home, const std::string& sql) {
  sqlite3* db = nullptr;
  const auto path = home / "io.quorvelin.app" / "quorvelin.db";
  // Without SQLITE_OPEN_CREATE a wrong path fails here instead of quietly making an empty
  // database.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The driver still runs on the same store, so a lock it holds is waited out for up to five
  // seconds.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// The first filter has no logicOperator and the top level has an additional filterLogic: the round
// trip shows the one filled in as null and the other dropped.
const char* kFilters =
    R"({"filters":[{"id":"f1","column":"email","operator":"LIKE","value":"%@x.org","enabled":true},)"
    R"({"id":"f2","column":"age","operator":">","value":"30","enabled":false,"logicOperator":"AND"}],"filterLogic":"OR"})";

TEST(TableFiltersDriver, SaveGetClearRoundTrip) {
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string conn = create_connection(driver, "Main");

  EXPECT_EQ(ok(driver.call("table_filters_get", triple(conn, "main", "users"))), nullptr);

  const Json saved = ok(driver.call("table_filters_save", save_args(conn, "main", "users", kFilters, true)));
  EXPECT_EQ(saved["connection_id"], conn);
  EXPECT_EQ(saved["show_filters"], true);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(saved["filters"].dump(),
            R"({"filters":[{"id":"f1","column":"email","operator":"LIKE","value":"%@x.org","enabled":true,"logicOperator":null},)"
            R"({"id":"f2","column":"age","operator":">","value":"30","enabled":false,"logicOperator":"AND"}]})");
  const Json got = ok(driver.call("table_filters_get", triple(conn, "main", "users")));
  EXPECT_EQ(got, saved);
  EXPECT_EQ(got["created_at"].get<std::string>().back(), 'Z');

  const Json resaved =
      ok(driver.call("table_filters_save", save_args(conn, "main", "users", R"({"filters":[]})", false)));
  // A second save of the same triple updates the stored row in place, so id and created_at stay as
  // they were.
  EXPECT_EQ(resaved["id"], saved["id"]);
  EXPECT_EQ(resaved["created_at"], saved["created_at"]);
  // Not strictly greater, as two saves can fall into one clock tick. The timestamps are compared
  // as text, which follows time order as long as their format is fixed.
  EXPECT_GE(resaved["updated_at"].get<std::string>(), saved["updated_at"].get<std::string>());
  EXPECT_EQ(resaved["filters"], Json({{"filters", Json::array()}}));

  // An empty database name is a triple of its own.
  EXPECT_EQ(ok(driver.call("table_filters_get", triple(conn, "", "users"))), nullptr);

  EXPECT_EQ(ok(driver.call("table_filters_clear", triple(conn, "main", "users"))), nullptr);
  EXPECT_EQ(ok(driver.call("table_filters_get", triple(conn, "main", "users"))), nullptr);
  // Clearing is idempotent: with the row already gone it still answers null rather than an error.
  EXPECT_EQ(ok(driver.call("table_filters_clear", triple(conn, "main", "users"))), nullptr);
  EXPECT_EQ(ok(driver.call("table_filters_clear_by_connection", {{"connectionId", conn}})), nullptr);
}

TEST(TableFiltersDriver, RefusalsAndStoreRules) {
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string conn = create_connection(driver, "Main");

  const Json bad = err(driver.call(
      "table_filters_save",
      save_args(conn, "main", "users", R"({"filters":[{"id":"a","column":"c","operator":"NOT IN","value":"1","enabled":true}]})",
                true)));
  EXPECT_EQ(bad["code"], "VALID_011");
  // rfind with position 0 tests for a prefix, so whatever the parser appends after the operator
  // name is left open.
  EXPECT_EQ(bad["message"].get<std::string>().rfind("Failed to parse filters: unknown variant `NOT IN`", 0), 0u)
      << bad;

  // These filters parse, so the refusal comes from the later step of saving a row for a connection
  // that does not exist.
  const Json orphan = err(driver.call("table_filters_save", save_args("no-such-id", "main", "users", kFilters, true)));
  EXPECT_EQ(orphan["code"], "SYS_003");
  EXPECT_NE(orphan["message"].get<std::string>().find("Failed to save filter state: "), std::string::npos);

  // A missing argument is the dispatcher's failure; nothing runs.
  Json missing = triple(conn, "main", "users");
  missing["filters"] = kFilters;
  EXPECT_FALSE(driver.call("table_filters_save", missing).ok);
  // Null here also shows that the refused NOT IN save above stored nothing under the same triple.
  EXPECT_EQ(ok(driver.call("table_filters_get", triple(conn, "main", "users"))), nullptr);

  // A row some other writer broke blocks get and save until it is cleared.
  ok(driver.call("table_filters_save", save_args(conn, "main", "orders", kFilters, true)));
  // The text is cut off after the first key and no longer parses. Save fails like get, so it
  // depends on the existing row too; clear works without parsing it.
  run_sql(home.path(), "UPDATE table_filter_states SET filters = '{\"filters\":' WHERE table_name = 'orders'");
  EXPECT_EQ(err(driver.call("table_filters_get", triple(conn, "main", "orders")))["code"], "SYS_002");
  EXPECT_EQ(err(driver.call("table_filters_save", save_args(conn, "main", "orders", kFilters, true)))["code"],
            "SYS_002");
  ok(driver.call("table_filters_clear", triple(conn, "main", "orders")));
  ok(driver.call("table_filters_save", save_args(conn, "main", "orders", kFilters, true)));

  // Deleting the connection takes its states with it.
  ok(driver.call("connections_delete", {{"id", conn}}));
  // For the id of a deleted connection get answers null, just as for a triple that was never
  // saved, and not with a connection error.
  EXPECT_EQ(ok(driver.call("table_filters_get", triple(conn, "main", "orders"))), nullptr);
}

TEST(SchemasDriver, UnknownConnectionAndClearing) {
  TempDir home;
  HeadlessClient driver(home.path());
  const Json failure = err(driver.call("schemas_get", {{"connectionId", "nope"}, {"database", "main"}}));
  EXPECT_EQ(failure["code"], "CONN_002");
  EXPECT_EQ(failure["message"], "Failed to get connection: [CONN_002] Connection not found");
  EXPECT_EQ(err(driver.call("schemas_refresh", {{"connectionId", "nope"}, {"database", "main"}}))["code"], "CONN_002");
  EXPECT_FALSE(driver.call("schemas_get", {{"connectionId", "nope"}}).ok);
  // Without arguments there is no connection to look up, so the call succeeds. The next one names
  // an id, which is checked even though database is null.
  EXPECT_EQ(ok(driver.call("schemas_clear_cache")), nullptr);
  EXPECT_EQ(err(driver.call("schemas_clear_cache", {{"connectionId", "nope"}, {"database", nullptr}}))["code"], "CONN_002");
}

}  // namespace
}  // namespace quorvelin::testing
