// Editor sessions and script runs on real SQLite files: the real provider behind
// the pool, the database service and the session service, with a second plain
// SQLite connection to the same file as the outside observer.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "providers/database/factory/builtin_engines.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/query_tracker.h"
#include "services/database/database_service.h"
#include "services/sessions/session_service.h"
#include "support/sql/split/preflight.h"
#include "support/sql/split/splitter.h"
#include "support/test_env.h"

namespace quorvelin::services::sessions {
namespace {

using lib::AppError;
using namespace std::chrono_literals;

// Long enough to be cancelled while it runs, bounded so that a cancel which
// reaches the engine before the statement starts only costs a few seconds.
constexpr const char* kLongQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000000) SELECT max(x) FROM c";

// Gives each test a new database file holding an empty table t, opened in the pool under the id
// db. Tests act through the session service and then compare what the session sees with what
// outside_count reads from the file.
class SqliteSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    providers::register_builtin_engines(*factory);
    pool = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{dir.path().string()},
                                                       providers::PoolParameters{}, *rt);
    tracker = std::make_shared<providers::QueryTracker>(*rt);
    // The tracker is built without a pool and gets it here, before the services that use both are
    // made.
    tracker->set_pool(pool);
    database::DatabaseServiceDeps deps;
    deps.pool = pool;
    deps.tracker = tracker;
    deps.events = std::make_shared<domain::EventHandle>(nullptr);
    db = std::make_shared<database::DatabaseService>(std::move(deps), *rt);
    pool->connect("db", "sqlite://" + file(), nlohmann::ordered_json::object(), std::nullopt,
                  domain::DatabaseType::Sqlite, std::nullopt, nullptr);
    sessions = std::make_shared<SessionService>(pool, db, tracker, clock, *rt);
    // The table is made through a short-lived session, closed again so that tests can expect an
    // empty session list.
    sessions->create("setup");
    sessions->set_connection("setup", "db");
    sessions->execute_query("setup", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {}, false, std::nullopt);
    sessions->close("setup");
  }
  std::string file() const { return (dir.path() / "data.db").string(); }

  /// Rows of t as another client of the file sees them.
  int outside_count() {
    // A separate handle sees only committed rows, which is what makes the count a test of commit
    // and rollback. It is opened and closed on every call, so it holds no lock between checks.
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM t", -1, &stmt, nullptr);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const int n = sqlite3_column_int(stmt, 0);
    // The statement must be finalized first: sqlite3_close refuses to close a handle that still
    // has one.
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return n;
  }
  domain::QueryResult run(const std::string& id, const std::string& sql) {
    return sessions->execute_query_transactional(id, sql, {}, false, std::nullopt);
  }

  // Members are destroyed in reverse order, so the services, the tracker and the pool are released
  // before the runtime they were built with, and the directory with the database file goes last.
  testing::TempDir dir;
  runtime::ManualClock clock;
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>();
  std::shared_ptr<providers::ProviderFactory> factory = std::make_shared<providers::ProviderFactory>();
  std::shared_ptr<providers::ConnectionPool> pool;
  std::shared_ptr<providers::QueryTracker> tracker;
  std::shared_ptr<database::DatabaseService> db;
  std::shared_ptr<SessionService> sessions;
};

TEST_F(SqliteSessions, TransactionHeldAcrossCallsIsVisibleOnlyAfterCommit) {
  sessions->create("a");
  sessions->set_connection("a", "db");
  sessions->begin_transaction("a");
  run("a", "INSERT INTO t (v) VALUES ('one')");
  run("a", "INSERT INTO t (v) VALUES ('two')");
  EXPECT_EQ(run("a", "SELECT v FROM t").rows.size(), 2u) << "the session sees its own writes";
  EXPECT_EQ(outside_count(), 0);
  sessions->commit_transaction("a");
  EXPECT_EQ(outside_count(), 2);

  // The same session can begin again after a commit. The delete is rolled back, so the two
  // committed rows remain.
  sessions->begin_transaction("a");
  run("a", "DELETE FROM t");
  sessions->rollback_transaction("a");
  EXPECT_EQ(outside_count(), 2);
  EXPECT_FALSE(pool->is_in_transaction("db"));
}

TEST_F(SqliteSessions, IdleSweepRollsBackAnAbandonedTransaction) {
  sessions->create("tab");
  sessions->set_connection("tab", "db");
  sessions->begin_transaction("tab");
  run("tab", "INSERT INTO t (v) VALUES ('lost')");
  // Moves the manual clock one second past the 1800 second limit, so the test needs no real
  // waiting.
  clock.advance(1801s);
  EXPECT_EQ(sessions->cleanup_inactive(1800), 1u);
  EXPECT_FALSE(pool->is_in_transaction("db"));
  // The owner must be cleared along with the transaction, or the connection would still be held in
  // the name of a session that was swept.
  EXPECT_FALSE(pool->transaction_owner("db"));
  EXPECT_EQ(outside_count(), 0);
}

TEST_F(SqliteSessions, ScriptSplitPreflightedAndRunAtomically) {
  // Four semicolons, but only two end a statement: one sits inside a string and one inside a
  // comment. Cutting at every semicolon would give four pieces instead of the two expected below.
  const std::string good = "INSERT INTO t (v) VALUES ('a;b');\n-- c;\nINSERT INTO t (v) VALUES ('c');";
  auto statements = support::splitter::split_statements(good, support::splitter::SplitDialect::Sqlite);
  ASSERT_EQ(statements.size(), 2u);
  support::preflight::check_dump_script(statements, support::splitter::SplitDialect::Sqlite);
  ScriptRun script;
  script.connection_id = "db";
  script.statements = statements;
  sessions->run_script(script);
  EXPECT_EQ(outside_count(), 2);

  // The first insert is valid and the second names a missing table, so a count of 2 and not 3
  // shows that the first was undone.
  script.statements = {"INSERT INTO t (v) VALUES ('x')", "INSERT INTO missing VALUES (1)"};
  EXPECT_THROW(sessions->run_script(script), AppError);
  EXPECT_EQ(outside_count(), 2) << "nothing of a failed script stays applied";

  // A script that opens its own transaction is refused by the check, before any of it runs.
  EXPECT_THROW(support::preflight::check_dump_script({"BEGIN", "INSERT INTO t VALUES (9, 'z')"},
                                                     support::splitter::SplitDialect::Sqlite),
               AppError);
  // Neither the successful run nor the failed one leaves a session behind.
  EXPECT_TRUE(sessions->list().empty());
}

// Runs the script on a runtime task while this thread polls the slot and cancels. The first insert
// has finished by then, so the test also shows that a cancel undoes earlier statements of the same
// script.
TEST_F(SqliteSessions, CancelDuringALongScriptStatement) {
  providers::CurrentOperationSlot slot;
  ScriptRun script;
  script.connection_id = "db";
  script.statements = {"INSERT INTO t (v) VALUES ('first')", kLongQuery};
  script.slot = &slot;
  // Atomic because the progress callback sets it during the run while this thread reads it.
  std::atomic<bool> first_done{false};
  script.progress = std::make_shared<ScriptProgressCells>();
  script.on_progress = [&](const ImportProgress&) { first_done = true; };
  auto task = rt->spawn([&] { sessions->run_script(script); });
  bool cancelled = false;
  std::optional<std::string> long_id;
  // Ends with the task even if no cancel succeeds, because the long query is bounded.
  while (!task.is_finished()) {
    // Once the first statement is done, the slot soon holds the long one.
    if (first_done && !cancelled) {
      {
        // The id is copied under the lock, and the inner block releases it before cancel_current
        // is handed the same slot.
        auto guard = slot.mutex.lock();
        long_id = slot.query_id;
      }
      // A false return leaves cancelled unset, so the next pass tries again; after one success no
      // further cancel is sent.
      if (long_id && tracker->cancel_current(slot)) cancelled = true;
    }
    std::this_thread::yield();
  }
  EXPECT_TRUE(cancelled);
  // Only the insert counts as done; the cancelled query does not.
  EXPECT_EQ(script.progress->statements_done, 1u);
  try {
    // get() rethrows the task's exception here, so the error code can be checked on the test
    // thread.
    task.get();
    FAIL() << "the run was not cancelled";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
  }
  EXPECT_FALSE(tracker->cancel_current(slot)) << "the slot is empty afterwards";
  EXPECT_TRUE(sessions->list().empty());
  EXPECT_EQ(outside_count(), 0);
}

}  // namespace
}  // namespace quorvelin::services::sessions
