// Tracked runs, cancellation, streaming, time-bounded read-only runs, plans and
// catalogue reads through MySqlProvider against a real MariaDB, for both
// connection types.
#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mysql_fixture.h"
#include "providers/database/mysql/provider/schema_loader.h"

namespace quorvelin::providers::mysql::test {
namespace {

using namespace std::chrono_literals;
using domain::CancelOutcomeKind;
using domain::ParamValue;

// Each test starts a long statement on another thread, waits until it has reached the state under
// test, and cancels it from the test thread. The wait matters because the outcome depends on
// timing: an unknown id gives NotTracked, a statement still queued for a connection gives
// Confirmed, and a running one gives Requested.
class MysqlCancel : public ProviderTest {
 protected:
  // Waits until the server lists a statement containing `marker` as running.
  void wait_running(const std::string& marker) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // This polling query contains the marker in its own text, so the second condition keeps it
      // from finding itself. The marker has to be unique to the awaited statement.
      auto r = rows("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '%" + marker +
                    "%' AND info NOT LIKE '%processlist%'");
      if (r[0][0] != "0") return;
      std::this_thread::sleep_for(20ms);
    }
    // FAIL returns from this helper alone; the calling test records the failure and carries on.
    FAIL() << "statement never started: " << marker;
  }
};

TEST_P(MysqlCancel, CancelsARunningTrackedRead) {
  auto started = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] {
    return error_of([&] { provider().execute_read_tracked("q1", "SELECT SLEEP(30) AS marker_q1", {}); });
  });
  // Cancelling earlier could meet an id that is not yet tracked, or a statement not yet sent, and
  // give a different outcome.
  wait_running("marker_q1");
  auto outcome = provider().cancel_query("q1");
  EXPECT_EQ(outcome.outcome, CancelOutcomeKind::Requested);
  EXPECT_TRUE(outcome.partial_execution_possible);
  std::string error = run.get();
  // KILL QUERY ends SLEEP early; MariaDB reports it as an interrupted statement or a result of 1.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(error == "no error" || error.rfind("QUERY_001 Query execution failed: ", 0) == 0) << error;
  // An id is forgotten when its run ends, so a finished query and one that never existed look the
  // same to the caller.
  EXPECT_EQ(provider().cancel_query("q1").outcome, CancelOutcomeKind::NotTracked);
  EXPECT_EQ(provider().cancel_query("never").outcome, CancelOutcomeKind::NotTracked);
}

TEST_P(MysqlCancel, CancelBeforeTheIdIsKnownSendsNothing) {
  exec("CREATE TABLE t (a INT)");
  // Hold the only connection so the tracked write waits in acquire.
  domain::ProviderSettings one = domain::ProviderSettings::defaults();
  // With a single connection, the stream below can keep the write waiting for as long as the test
  // needs.
  one.max_connections = 1;
  auto p = std::make_unique<MySqlProvider>(one, GetParam());
  p->connect_with_config(url(), one);
  std::promise<void> release;
  bool once = false;
  std::promise<void> holding;
  auto holder = std::async(std::launch::async, [&] {
    p->execute_read_streaming("SELECT 1 UNION SELECT 2", {}, 1,
                              [&](const domain::QueryResult&) {
                                // The sink is called again for later batches, but a promise can be
                                // set, and its future taken, only once. The guard makes just the
                                // first call block.
                                if (!once) {
                                  once = true;
                                  holding.set_value();
                                  release.get_future().wait();
                                }
                              },
                              std::nullopt);
  });
  // The write must start after the stream has taken the connection; otherwise it could run at once
  // and insert its row.
  holding.get_future().wait();
  auto write = std::async(std::launch::async, [&] {
    return error_of([&] { p->execute_write_tracked("w1", "INSERT INTO t VALUES (1)", {}); });
  });
  // Until the write is tracked its id is unknown, and a cancel of it does nothing;
  // once tracked it waits for the held connection, so the cancel lands before it runs.
  auto outcome = p->cancel_query("w1");
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       outcome.outcome == CancelOutcomeKind::NotTracked && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
    outcome = p->cancel_query("w1");
  }
  // Confirmed rather than Requested: the statement was never sent, so there is nothing to kill and
  // no partial effect is possible.
  EXPECT_EQ(outcome.outcome, CancelOutcomeKind::Confirmed);
  EXPECT_FALSE(outcome.partial_execution_possible);
  // The sink blocks until this call. The checks above are EXPECT, which carry on after a failure;
  // returning early would leave the destructor of holder waiting for a stream that cannot finish.
  release.set_value();
  holder.get();
  EXPECT_EQ(write.get(), "QUERY_002 Query cancelled before execution");
  // The empty table shows that the write did not run even after the connection became free.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t")[0][0], "0");
  p->disconnect();
}

TEST_P(MysqlCancel, KilledStatementInsideATransactionLeavesItUsable) {
  // InnoDB has transactions, so the inserted row stays pending until the commit below.
  exec("CREATE TABLE t (a INT) ENGINE=InnoDB");
  provider().begin_transaction();
  provider().execute_write("INSERT INTO t VALUES (1)", {});
  // Taken before the run starts, so the cancel does not need to go through the provider while its
  // transaction is busy.
  auto canceller = provider().detached_canceller();
  auto run = std::async(std::launch::async, [&] {
    return error_of([&] { provider().execute_read_tracked("tx1", "SELECT SLEEP(30) AS marker_tx1", {}); });
  });
  wait_running("marker_tx1");
  // The detached canceller works while the statement holds the transaction slot.
  EXPECT_EQ(canceller->cancel("tx1").outcome, CancelOutcomeKind::Requested);
  // The result is ignored because an interrupted SLEEP may end with or without an error. Waiting
  // for it matters: the next statement uses the same pinned connection.
  run.get();
  EXPECT_TRUE(provider().is_in_transaction());
  // The next statement on the pinned connection is not hit by a late kill.
  EXPECT_EQ(provider().execute_read("SELECT SLEEP(0.5), COUNT(*) FROM t", {}).rows[0][1], 1);
  // KILL QUERY ends the statement and not the transaction, so the row inserted before it is still
  // there to commit.
  provider().commit_transaction();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t")[0][0], "1");
}

TEST_P(MysqlCancel, CancelThroughAForkAndAfterTheEnd) {
  auto fork = provider().fork_session();
  auto run = std::async(std::launch::async, [&] {
    return error_of([&] { fork->execute_read_tracked("f1", "SELECT SLEEP(30) AS marker_f1", {}); });
  });
  wait_running("marker_f1");
  // The id was registered by the fork and is cancelled through its parent, so the two must share
  // their record of tracked runs.
  EXPECT_EQ(provider().cancel_query("f1").outcome, CancelOutcomeKind::Requested);
  run.get();
  provider().execute_read_tracked("done", "SELECT 1", {});
  EXPECT_EQ(provider().cancel_query("done").outcome, CancelOutcomeKind::NotTracked);
}

TEST_P(MysqlCancel, StreamsInScheduledBatches) {
  exec("CREATE TABLE n (i INT PRIMARY KEY)");
  // seq_1_to_1200 is a virtual table of MariaDB's Sequence engine that yields the integers from 1
  // to 1200.
  exec("INSERT INTO n SELECT seq FROM seq_1_to_1200");
  struct Case {
    const char* sql;
    std::size_t chunk;
    std::vector<std::size_t> batches;
  };
  // Batches grow from 25 to 100 and then to the chunk size, which also caps the first two; a chunk
  // of 0 acts as 1. The last batch holds what is left: 1200 - 25 - 100 - 1000 = 75. When the rows
  // run out exactly on a boundary, as with 1125, an empty batch closes the stream, and a query
  // without rows delivers just that one. With a chunk of 10, 25 rows arrive as 10, 10 and 5.
  const Case cases[] = {
      {"SELECT i FROM n ORDER BY i", 1000, {25, 100, 1000, 75}},
      {"SELECT i FROM n WHERE i <= 1125 ORDER BY i", 1000, {25, 100, 1000, 0}},
      {"SELECT i FROM n WHERE i <= 25 ORDER BY i", 10, {10, 10, 5}},
      {"SELECT i FROM n WHERE i <= 2 ORDER BY i", 0, {1, 1, 0}},
      {"SELECT i FROM n WHERE i < 0", 1000, {0}},
      // A chunk size read from a setting may be anything; nothing is reserved for it.
      {"SELECT i FROM n ORDER BY i", std::numeric_limits<std::size_t>::max(), {25, 100, 1075}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::size_t> sizes;
    int next = 1;
    bool ordered = true;
    provider().execute_read_streaming(c.sql, {}, c.chunk,
                                      [&](const domain::QueryResult& batch) {
                                        sizes.push_back(batch.rows.size());
                                        // next runs on across batches, so a row lost, repeated or
                                        // reordered at a batch boundary is caught as well.
                                        for (const auto& row : batch.rows) ordered = ordered && row[0] == next++;
                                      },
                                      std::optional<domain::QueryId>("s"));
    EXPECT_EQ(sizes, c.batches);
    EXPECT_TRUE(ordered);
  }
  // A sink that fails on the second batch ends the run with its error at once.
  std::size_t seen = 0;
  std::string error = error_of([&] {
    // The cross join has a million rows, so plenty are unread when the sink throws.
    provider().execute_read_streaming("SELECT a.seq FROM seq_1_to_1000 a, seq_1_to_1000 b", {}, 1000,
                                      [&](const domain::QueryResult& batch) {
                                        seen += batch.rows.size();
                                        // The first batch brings seen to 25, which passes; the
                                        // second brings it to 125 and throws. The final count of
                                        // 125 therefore proves that the sink was not called again.
                                        if (seen > 25) throw lib::AppError(lib::ErrorCode::EXPORT_001, "sink full");
                                      },
                                      std::nullopt);
  });
  // The sink's own error comes through unchanged, without the streaming prefix that a failed query
  // gets.
  EXPECT_EQ(error, "EXPORT_001 sink full");
  EXPECT_EQ(seen, 125u);
  // The abandoned result must not leave the provider with a connection that still has rows
  // waiting.
  EXPECT_TRUE(provider().ping());
}

TEST_P(MysqlCancel, CancelledStreamIsDiscarded) {
  auto started = std::chrono::steady_clock::now();
  // Set on the streaming thread and read on this one, hence atomic.
  std::atomic<bool> first{false};
  auto run = std::async(std::launch::async, [&] {
    return error_of([&] {
      // Sleeping 1 ms a row, the full result would take at least 100 s, so finishing within 20 s
      // shows that the cancel worked. The first batch of 25 rows still arrives quickly.
      provider().execute_read_streaming("SELECT a.seq, SLEEP(0.001) FROM seq_1_to_100000 a", {}, 1000,
                                        [&](const domain::QueryResult&) { first = true; },
                                        std::optional<domain::QueryId>("st1"));
    });
  });
  while (!first) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(provider().cancel_query("st1").outcome, CancelOutcomeKind::Requested);
  std::string error = run.get();
  // Unlike a cancelled SLEEP, a cancelled stream must report an error: the sink already has some
  // rows and would otherwise take them for the complete result.
  EXPECT_EQ(error.rfind("QUERY_001 Query streaming failed: ", 0), 0u) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The flavour picks the connection type; the server behind both instances is the same MariaDB.
INSTANTIATE_TEST_SUITE_P(Both, MysqlCancel, ::testing::Values(Flavour::MySql, Flavour::MariaDb), flavour_name);

class MysqlReadOnly : public ProviderTest {};

TEST_P(MysqlReadOnly, RefusesWhatMayChangeData) {
  exec("CREATE TABLE t (a INT)");
  exec("INSERT INTO t VALUES (1), (2), (3)");
  exec("CREATE PROCEDURE p() SELECT 1");
  // The list covers schema changes, locks, a plain write and a second statement hidden behind a
  // SELECT. CALL is refused even though p() merely selects.
  const char* refused[] = {"TRUNCATE TABLE t", "ALTER TABLE t ADD b INT", "DROP TABLE t", "LOCK TABLES t READ",
                           "CALL p()", "DELETE FROM t", "SELECT 1; DROP TABLE t", "CREATE DATABASE qv_never"};
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    std::string e = error_of([&] { provider().execute_read_only(sql, 10, 5s); });
    EXPECT_EQ(e.rfind("QUERY_001 ", 0), 0u) << e;
  }
  // All three rows remain, so neither TRUNCATE nor DELETE reached the table before the refusal.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t")[0][0], "3");
  struct Passing {
    const char* sql;
    std::size_t rows;
  };
  // The table has three rows and the limit is 2, so the first query is cut to 2. The others return
  // one row each, for the single table and its single column, which shows that the limit also
  // accepts statements that are not SELECT.
  const Passing passing[] = {{"SELECT a FROM t", 2}, {"SHOW TABLES", 1}, {"DESCRIBE t", 1}};
  for (const Passing& p : passing) {
    SCOPED_TRACE(p.sql);
    EXPECT_EQ(provider().execute_read_only(p.sql, 2, 5s).rows.size(), p.rows);
  }
}

TEST_P(MysqlReadOnly, TimeLimitsAndLocks) {
  // The server-side limit (MariaDB form) fails at fetch time with 1969; on a mysql
  // connection MariaDB ignores the MySQL hint, so the watchdog has to fire.
  // The server's general log is the independent record of what was sent.
  exec("SET GLOBAL log_output = 'TABLE'");
  // This setting is global to the server, so it is switched off again before the first ASSERT,
  // which could end the test early.
  exec("SET GLOBAL general_log = 1");
  // The log table outlives a single test, so each flavour has its own marker and the exact counts
  // below do not pick up the other's statements.
  const std::string marker = GetParam() == Flavour::MySql ? "marker_ro_my" : "marker_ro_ma";
  auto started = std::chrono::steady_clock::now();
  std::string e = error_of([&] {
    provider().execute_read_only("SELECT BENCHMARK(2000000000, MD5('x')) AS " + marker, 10, 1s);
  });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(e, "QUERY_006 Query execution timed out");
  EXPECT_LT(took, 5s);
  // Counts logged prepared executions matching a LIKE pattern. It is used after logging has been
  // switched off, so these lookups do not add entries of their own.
  auto logged = [&](const std::string& like) {
    return rows("SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Execute' AND "
                "CONVERT(argument USING utf8mb4) LIKE '" + like + "'")[0][0];
  };
  // The logged thread id identifies the connection that ran the query, which the KILL QUERY
  // statement has to name.
  auto runner = rows("SELECT thread_id FROM mysql.general_log WHERE CONVERT(argument USING utf8mb4) LIKE '%AS " +
                     marker + "%' AND command_type = 'Execute' LIMIT 1");
  exec("SET GLOBAL general_log = 0");
  ASSERT_EQ(runner.size(), 1u);
  if (GetParam() == Flavour::MySql) {
    // MariaDB ignores the MySQL hint: the watchdog fired and killed the run's connection.
    EXPECT_GE(took, 2s);
    EXPECT_EQ(logged("KILL QUERY " + *runner[0][0]), "1");
    EXPECT_EQ(logged("SELECT /*+ MAX_EXECUTION_TIME(1000) */ * FROM (%" + marker + "%"), "1");
  } else {
    // Both forms express the same 1 s limit: max_statement_time counts in seconds (1.000), while
    // the MAX_EXECUTION_TIME hint counts in milliseconds (1000).
    EXPECT_EQ(logged("SET STATEMENT max_statement_time = 1.000 FOR SELECT * FROM (%" + marker + "%"), "1");
  }

  // A lock from GET_LOCK belongs to the session and survives the end of the statement. The next
  // check, that it is free, shows the run did not leave it behind on a connection kept for reuse.
  EXPECT_EQ(provider().execute_read_only("SELECT GET_LOCK('qv_lock', 0)", 1, 5s).rows[0][0], 1);
  EXPECT_EQ(rows("SELECT IS_FREE_LOCK('qv_lock')")[0][0], "1");
  EXPECT_TRUE(provider().ping());
}

TEST_P(MysqlReadOnly, Plans) {
  exec("CREATE TABLE a (id INT PRIMARY KEY, v INT)");
  exec("CREATE TABLE b (id INT PRIMARY KEY, a_id INT)");
  exec("INSERT INTO a SELECT seq, seq FROM seq_1_to_50");
  exec("INSERT INTO b SELECT seq, seq FROM seq_1_to_50");
  // The statement already starts with EXPLAIN; it is accepted as it is and returned unchanged in
  // plan.query.
  auto plan = provider().explain("EXPLAIN SELECT * FROM a WHERE id > 40");
  EXPECT_EQ(plan.query, "EXPLAIN SELECT * FROM a WHERE id > 40");
  ASSERT_TRUE(plan.tree) << plan.raw;
  EXPECT_EQ(plan.tree->label, "query_block");
  ASSERT_EQ(plan.tree->children.size(), 1u) << plan.raw;
  // With ids from 1 to 50, the condition id > 40 selects a short stretch of the primary key, which
  // the server reads as a range.
  EXPECT_EQ(plan.tree->children[0].label, "range scan") << plan.raw;
  EXPECT_EQ(plan.tree->children[0].detail, "a \u00b7 key: PRIMARY") << plan.raw;
  // MariaDB's plans carry no rows_examined_per_scan or cost_info.
  EXPECT_TRUE(plan.tree->children[0].metrics.empty());

  // Neither join column has an index, so MariaDB plans a block nested-loop join. Its JSON wraps
  // the table in an extra block-nl-join object, and a tree must still come out of it.
  auto ro = provider().explain_read_only("SELECT * FROM a JOIN b ON b.a_id = a.v", 5s);
  ASSERT_TRUE(ro.tree) << ro.raw;
  EXPECT_NE(ro.raw.find("block-nl-join"), std::string::npos) << ro.raw;

  // MariaDB has no EXPLAIN ANALYZE statement, so the server's rejection is the expected result for
  // both flavours.
  std::string analyze = error_of([&] { provider().explain_analyze("SELECT * FROM a"); });
  EXPECT_EQ(analyze.rfind("QUERY_001 Query execution failed: ", 0), 0u) << analyze;
}

TEST_P(MysqlReadOnly, CatalogueReads) {
  exec("CREATE TABLE zt (b INT, a INT, c VARCHAR(255), d DECIMAL(10,2), e ENUM('x','y'), y YEAR, "
       "t TINYINT(1), w INT(11) UNSIGNED, PRIMARY KEY (b, a))");
  exec("CREATE TABLE nokey (x INT)");
  exec("CREATE VIEW v AS SELECT 1 AS one");
  exec("CREATE FUNCTION f() RETURNS INT RETURN 1");
  exec("CREATE PROCEDURE aproc() SELECT 1");
  auto tables = provider().list_tables(database(), false);
  std::vector<std::string> listed;
  for (const auto& t : tables) listed.push_back(t.name + ":" + t.kind);
  ASSERT_EQ(listed.size(), 5u);
  // Tables and views come first, sorted by name together. The routines follow, and their order is
  // left open by comparing them as a set.
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 3),
            (std::vector<std::string>{"nokey:TABLE", "v:VIEW", "zt:TABLE"}));
  EXPECT_EQ(std::set<std::string>(listed.begin() + 3, listed.end()),
            (std::set<std::string>{"aproc:PROCEDURE", "f:FUNCTION"}));
  EXPECT_EQ(provider().list_tables_tracked("lt", database(), false).size(), 5u);

  auto pk = provider().get_primary_key(database(), "zt");
  ASSERT_EQ(pk.status, domain::PrimaryKeyLookup::Status::Found);
  // Key columns come back in key order, b before a, and not sorted by name.
  EXPECT_EQ(pk.items, (std::vector<std::string>{"b", "a"}));
  // A relation without a primary key is a successful lookup with no items, whereas a relation that
  // cannot be found raises an error. Callers can tell the two apart.
  EXPECT_TRUE(provider().get_primary_key(database(), "nokey").items.empty());
  std::string missing = error_of([&] { provider().get_primary_key(database(), "absent"); });
  EXPECT_EQ(missing.rfind("RES_001 primary-key lookup: no visible relation", 0), 0u) << missing;

  auto meta = provider().get_column_metadata(database(), "zt");
  ASSERT_EQ(meta.status, domain::ColumnMetadataLookup::Status::Found);
  ASSERT_EQ(meta.items.size(), 8u);
  // Items follow the column order of the table: b, a, c, d, e, y, t, w as 0 to 7. Both the stored
  // details and their parsed form are dereferenced, so each column checked through this helper
  // must have them.
  auto details = [&](std::size_t i) { return *schema_loader::MySqlColumnDetails::from_json(*meta.items[i].engine_details); };
  EXPECT_EQ(meta.items[2].name, "c");
  EXPECT_EQ(details(2).length, 255u);
  // For DECIMAL(10,2) the length is the precision, 10. The ENUM column checked below has no length
  // at all.
  EXPECT_EQ(details(3).length, 10u);
  EXPECT_EQ(meta.items[3].param_kind, domain::ParamKind::Decimal);
  EXPECT_FALSE(details(4).length);
  EXPECT_EQ(meta.items[5].type_class, 2);
  EXPECT_EQ(details(5).native_type, schema_loader::NativeType::Year);
  // TINYINT(1) is treated as a number and not as a boolean; its display width of 1 is kept
  // separately in the details.
  EXPECT_EQ(meta.items[6].param_kind, domain::ParamKind::Int32);
  EXPECT_EQ(details(6).display_width, 1u);
  EXPECT_TRUE(details(7).is_unsigned);
  // b was not declared NOT NULL, but being part of the primary key makes it so.
  EXPECT_FALSE(meta.items[0].nullable);
}

TEST_P(MysqlReadOnly, UnprivilegedUserSeesNothing) {
  exec("CREATE TABLE secret (a INT PRIMARY KEY)");
  // Accounts are shared by the whole server, so the process id and a letter for the flavour keep
  // parallel runs and the two instances apart.
  std::string user = "qv_lim_" + std::to_string(::getpid()) + (GetParam() == Flavour::MariaDb ? "m" : "s");
  exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'lim-pw'");
  auto p = make_provider();
  // The URL names no database, because the server would refuse this account a default database it
  // has no rights on.
  p->connect("mysql://" + user + ":lim-pw@127.0.0.1:" + std::to_string(server().port()));
  // The table exists, but the catalogue lists only what an account may see, so the result is the
  // same kind of error as for a missing relation.
  std::string e = error_of([&] { p->get_column_metadata(database(), "secret"); });
  EXPECT_EQ(e.rfind("RES_001 column descriptor load: no visible relation", 0), 0u) << e;
  p->disconnect();
  // The account does not belong to the test's database, so it has to be dropped explicitly.
  exec("DROP USER '" + user + "'@'127.0.0.1'");
}

INSTANTIATE_TEST_SUITE_P(Both, MysqlReadOnly, ::testing::Values(Flavour::MySql, Flavour::MariaDb), flavour_name);

}  // namespace
}  // namespace quorvelin::providers::mysql::test
