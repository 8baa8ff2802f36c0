// The database service's read-only runner on a real SQLite file: the engine's
// read-only mode refuses writes, deadline reads are limited, and a statement
// still running at the deadline is interrupted in the engine.
#include <sqlite3.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/store/migrations.h"
#include "base/store/storage.h"
#include "providers/database/factory/builtin_engines.h"
#include "providers/database/utils/column_registry.h"
#include "services/database/database_service.h"
#include "support/fake_pool.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Builds the service over a real connection pool that opens a SQLite file under the id "c1". The
// service's own store is a separate in-memory database, so that statements under test touch only
// the data file.
class ReadOnlyRunnerSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (dir_.path() / "data.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    // The recursive query yields 1 to 200 and stops there, giving rows named n1 to n200. That is
    // well above the row limits used below, so a result of 5 or 10 rows proves that the limit was
    // applied.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                           "INSERT INTO t SELECT i, 'n' || i FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The setup connection is closed before the pool opens the same file, so it cannot hold a lock
    // on it.
    sqlite3_close(db);
    auto store = lib::open_store(":memory:");
    std::ostringstream quiet;
    // Migration progress goes into a string stream to keep it out of the test output.
    lib::run_migrations(*store, quiet);
    auto storage = std::make_shared<lib::Storage>(store, nullptr);
    auto factory = std::make_shared<providers::ProviderFactory>();
    providers::register_builtin_engines(*factory);
    pool_ = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{});
    auto tracker = std::make_shared<providers::QueryTracker>();
    tracker->set_pool(pool_);
    services::database::DatabaseServiceDeps deps{pool_,   std::make_shared<providers::ColumnRegistry>(),
                                                 storage, nullptr,
                                                 tracker, std::make_shared<domain::EventHandle>(events_)};
    service_ = std::make_shared<services::database::DatabaseService>(std::move(deps));
    pool_->connect("c1", "sqlite://" + file_, Json::object(), std::nullopt, domain::DatabaseType::Sqlite,
                   std::nullopt, nullptr);
  }
  void TearDown() override { pool_->close_all(); }

  // Counts over a connection of its own, bypassing the service, so it sees only what was committed
  // to the file. The name is pasted into the SQL text and so must not contain a single quote.
  std::int64_t count_named(const std::string& name) {
    sqlite3* db = nullptr;
    sqlite3_open(file_.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, ("SELECT count(*) FROM t WHERE name = '" + name + "'").c_str(), -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const auto n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
  }

  TempDir dir_;
  std::string file_;
  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
  std::shared_ptr<providers::ConnectionPool> pool_;
  std::shared_ptr<services::database::DatabaseService> service_;
};

TEST_F(ReadOnlyRunnerSqlite, ReadOnlyModeRefusesWritesInTheEngine) {
  ASSERT_TRUE(service_->supports_read_only_execution("c1"));
  // The third argument is the row limit, here 5 of the 200 rows, and the fourth is the time
  // allowed.
  const auto read = service_->execute_read_only("c1", "SELECT * FROM t", 5, 5s);
  EXPECT_EQ(read.rows.size(), 5u);
  try {
    service_->execute_read_only("c1", "UPDATE t SET name = 'changed'", 5, 5s);
    ADD_FAILURE() << "the write ran";
  } catch (const lib::AppError& e) {
    // "readonly" comes from SQLite's own message for a write to a read-only database, which shows
    // that the engine refused the statement and not a check of the SQL text ahead of it.
    EXPECT_NE(e.message().find("readonly"), std::string::npos) << e.to_string();
  }
  EXPECT_EQ(count_named("changed"), 0);
  // Read-only mode is meant to last for a single call. The ordinary path on the same connection
  // must work again even though the last read-only call ended in an exception.
  EXPECT_EQ(service_->execute_query({"c1", "SELECT 1", {}, false, std::nullopt}).rows.size(), 1u)
      << "the connection is writable again for ordinary statements";
}

TEST_F(ReadOnlyRunnerSqlite, DeadlineReadsAreLimitedAndInterrupted) {
  EXPECT_EQ(service_->execute_read_with_deadline("c1", "SELECT * FROM t", 10, 5s).rows.size(), 10u);
  // A LIMIT in the statement does not lift the caller's cap: it asks for 100 rows and still gets
  // 10.
  EXPECT_EQ(service_->execute_read_with_deadline("c1", "SELECT * FROM t LIMIT 100", 10, 5s).rows.size(), 10u);

  // The recursion has no end condition, and count(*) must consume all of its rows before it can
  // return the first one. LIMIT 1 therefore cannot end it early, and only an interrupt can.
  const std::string endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c LIMIT 1";
  try {
    // 200 ms is enough here because the statement cannot finish at any speed, so the test does not
    // depend on how fast the machine is.
    service_->execute_read_with_deadline("c1", endless, 10, 200ms);
    ADD_FAILURE() << "the endless read returned";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.to_string(), "[QUERY_006] Query execution timed out");
  }
  // The engine-side statement was interrupted: the provider serves the next read.
  EXPECT_EQ(service_->execute_read_with_deadline("c1", "SELECT count(*) FROM t", 10, 30s).rows.size(), 1u);
}

}  // namespace
}  // namespace quorvelin::testing
