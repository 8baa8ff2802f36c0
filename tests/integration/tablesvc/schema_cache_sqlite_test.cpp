// The schema service over a real SQLite provider on a file: what the cache serves
// after the schema changed, and what a refresh or the time to live brings back.
#include <gtest/gtest.h>

#include "providers/database/sqlite/provider/sqlite_provider.h"
#include "runtime/runtime.h"
#include "services/schema/schema_service.h"
#include "support/test_env.h"

namespace quorvelin::services::schema {
namespace {

using namespace std::chrono_literals;

// Puts the service over one real provider, with a clock the test moves by hand and a lookup that
// counts its calls. Schema changes are written straight to the provider, so the service is not
// told of them.
class SchemaCacheSqlite : public ::testing::Test {
 protected:
  SchemaCacheSqlite() {
    auto provider = std::make_unique<providers::sqlite::SqliteProvider>(domain::ProviderSettings{}, runtime_);
    // The provider is connected before it moves into the handle, because the writes that follow,
    // and later the service, reach it only through there.
    provider->connect("sqlite://" + (dir_.path() / "shop.db").string());
    handle_.emplace(std::move(provider));
    write("CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE)");
    write("CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id), "
          "total REAL DEFAULT 0)");
    write("CREATE INDEX idx_orders_user ON orders(user_id)");
    write("CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100");
  }

  // The lock is a temporary that lives until the end of the statement, so it is released before
  // the service needs the provider.
  void write(const std::string& sql) { handle_->lock()->execute_write(sql, {}); }

  // Returns a pointer into the snapshot, which must therefore outlive it, or null if there is no
  // such table.
  static const domain::JsonValue* table_named(const domain::JsonValue& snapshot, const std::string& name) {
    for (const auto& t : snapshot["tables"]) {
      if (t["name"] == name) return &t;
    }
    return nullptr;
  }

  // Declared before the handle, so the runtime given to the provider is destroyed after it. In the
  // same way the handle, clock and counter exist before the service that uses them.
  runtime::Runtime runtime_{runtime::RuntimeOptions{.name = "schm"}};
  testing::TempDir dir_;
  std::optional<providers::ProviderHandle> handle_;
  runtime::ManualClock clock_;
  int lookups_ = 0;
  // Looks up the provider for a connection id. It runs when the service fetches and not when the
  // cache answers, so lookups_ tells the two apart.
  SchemaService service_{[this](const std::string& id, const std::string&) {
                           ++lookups_;
                           if (id != "shop") throw lib::AppError::from_code(lib::ErrorCode::CONN_002);
                           return *handle_;
                         },
                         clock_};
};

TEST_F(SchemaCacheSqlite, ServesTheCachedSchemaUntilRefreshOrExpiry) {
  const auto first = service_.get_for_database("shop", "main");
  EXPECT_EQ(first["connectionId"], "shop");
  EXPECT_EQ(first["databaseName"], "main");
  const auto* orders = table_named(first, "orders");
  ASSERT_NE(orders, nullptr) << first.dump();
  ASSERT_NE(table_named(first, "users"), nullptr);
  EXPECT_EQ((*orders)["columns"].size(), 3u);

  write("ALTER TABLE orders ADD COLUMN note TEXT");
  write("CREATE TABLE audit (at TEXT)");
  // One second short of the 300-second time to live, so the old schema must still be served,
  // without the new column and table.
  clock_.advance(299s);
  const auto cached = service_.get_for_database("shop", "main");
  EXPECT_EQ(cached, first) << "the cache is not invalidated by structure changes";
  EXPECT_EQ(lookups_, 1);

  // A refresh fetches although the entry has not yet expired, and puts the new schema in its
  // place. This is the second lookup.
  const auto refreshed = service_.refresh_for_database("shop", "main");
  EXPECT_EQ((*table_named(refreshed, "orders"))["columns"].size(), 4u);
  EXPECT_NE(table_named(refreshed, "audit"), nullptr);

  write("DROP TABLE audit");
  // The age counts from the refresh, and an entry of exactly 300 s has expired. If it were still
  // served, the dropped audit table would be found in it.
  clock_.advance(300s);
  const auto expired = service_.get_for_database("shop", "main");
  EXPECT_EQ(table_named(expired, "audit"), nullptr) << "an entry 300 s old is fetched again";
  EXPECT_EQ(lookups_, 3);
}

TEST_F(SchemaCacheSqlite, EngineFailureIsReportedAsFetchFailure) {
  // The lookup still succeeds and hands out the provider, so the error arises while the schema is
  // being read.
  handle_->lock()->disconnect();
  try {
    service_.get_for_database("shop", "main");
    FAIL() << "no error";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "SCHEMA_009");
    // The original error follows in the message with its own code in brackets, so the cause is
    // kept under the outer code.
    EXPECT_EQ(e.message().rfind("Failed to fetch schema: [", 0), 0u) << e.message();
  }
  // A failed fetch leaves nothing in the cache, so a later call tries again and is not served an
  // empty schema.
  EXPECT_EQ(service_.cached_entries(), 0u);
}

}  // namespace
}  // namespace quorvelin::services::schema
