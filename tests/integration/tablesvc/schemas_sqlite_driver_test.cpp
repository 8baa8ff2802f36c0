// schemas_ commands through the headless driver against a connected SQLite file.
#include <algorithm>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// EXPECT_ is used because ASSERT_ cannot be used in a function that returns a value; a failed call
// is logged with its answer and the test goes on with it.
Json ok_value(const DriverAnswer& a) {
  EXPECT_TRUE(a.ok) << a.value;
  return a.value;
}

void make_shop(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* sql =
      "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE);"
      "CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users(id), total REAL);"
      "CREATE INDEX idx_orders_user ON orders(user_id);"
      "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;";
  char* message = nullptr;
  // On success message stays null, and streaming a null char pointer has to be avoided;
  // sqlite3_free accepts null.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// Sorted, so the list does not depend on the order in which the snapshot gives its tables.
std::vector<std::string> table_names(const Json& snapshot) {
  std::vector<std::string> out;
  for (const auto& t : snapshot["tables"]) out.push_back(t["name"]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SchemasSqliteDriver, CachedUntilRefreshed) {
  TempDir home;
  const std::string file = (home.path() / "shop.db").string();
  // The tables are created and the handle closed before the driver opens the file, so the first
  // snapshot can already hold them.
  make_shop(file);
  HeadlessClient driver(home.path());
  const Json created = ok_value(driver.call(
      "connections_create",
      {{"data", {{"name", "Shop"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", file}}}}}}));
  const std::string id = created["id"];
  ok_value(driver.call("connections_connect", {{"id", id}}));

  const Json args = {{"connectionId", id}, {"database", "main"}};
  const Json first = ok_value(driver.call("schemas_get", args));
  EXPECT_EQ(first["connectionId"], id);
  EXPECT_EQ(first.begin().key(), "connectionId");
  const auto names = table_names(first);
  EXPECT_NE(std::find(names.begin(), names.end(), "users"), names.end()) << first.dump();
  EXPECT_NE(std::find(names.begin(), names.end(), "orders"), names.end()) << first.dump();

  const Json again = ok_value(driver.call("schemas_get", args));
  // Equality covers lastUpdated too, so a snapshot rebuilt with a new stamp would fail here.
  EXPECT_EQ(again, first);

  const Json refreshed = ok_value(driver.call("schemas_refresh", args));
  EXPECT_NE(refreshed["lastUpdated"], first["lastUpdated"]);
  // The refresh has to replace the cached snapshot, not just return a fresh one: the next get
  // carries its stamp.
  EXPECT_EQ(ok_value(driver.call("schemas_get", args))["lastUpdated"], refreshed["lastUpdated"]);

  ok_value(driver.call("schemas_clear_cache", {{"connectionId", id}}));
  // With the cache emptied, get has to build a snapshot again, which shows as a stamp that differs
  // from the refreshed one.
  EXPECT_NE(ok_value(driver.call("schemas_get", args))["lastUpdated"], refreshed["lastUpdated"]);
}

}  // namespace
}  // namespace quorvelin::testing
