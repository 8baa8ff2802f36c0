// The blocked-function lists against the engines' own catalogues: every function
// the server marks as neither immutable nor stable must be blocked or on the
// reviewed harmless list, so a function nobody reviewed fails here.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "services/assistant/dialects/safe_functions.h"
#include "services/assistant/dialects/statement_classifier.h"
#include "support/postgres_server.h"
#include "support/mariadb_server.h"

namespace quorvelin::testing {
namespace {

namespace dialects = services::assistant::dialects;
namespace sf = dialects::safe_functions;
using domain::DatabaseType;

// One call per harmless function, with arguments the fixture below provides.
const std::map<std::string, std::string>& harmless_calls() {
  // Built once, at the first call, and looked up by function name, so a new entry on the harmless
  // list needs a sample here too. The samples rely on table t and sequence s of the fixture. Those
  // with WHERE false have no row to call the function on: the statement is still classified,
  // parsed and planned, but needs no real key or transaction id.
  static const std::map<std::string, std::string> calls = {
      {"clock_timestamp", "SELECT clock_timestamp()"},
      {"timeofday", "SELECT timeofday()"},
      {"random", "SELECT random()"},
      {"gen_random_uuid", "SELECT gen_random_uuid()"},
      {"gen_random_bytes", "SELECT gen_random_bytes(8)"},
      {"gen_salt", "SELECT gen_salt('bf')"},
      {"pgp_sym_encrypt", "SELECT pgp_sym_encrypt('x', 'k')"},
      {"pgp_sym_encrypt_bytea", "SELECT pgp_sym_encrypt_bytea('x'::bytea, 'k')"},
      {"pgp_pub_encrypt", "SELECT pgp_pub_encrypt('x', k) FROM (SELECT a::text::bytea AS k FROM t WHERE false) d"},
      {"pgp_pub_encrypt_bytea",
       "SELECT pgp_pub_encrypt_bytea('x'::bytea, k) FROM (SELECT a::text::bytea AS k FROM t WHERE false) d"},
      {"current_query", "SELECT current_query()"},
      {"currval", "SELECT currval('s')"},
      {"lastval", "SELECT lastval()"},
      {"pg_sequence_last_value", "SELECT pg_sequence_last_value('s')"},
      {"amvalidate", "SELECT amvalidate(oid) FROM pg_opclass WHERE opcname = 'int4_ops' LIMIT 1"},
      {"pg_blocking_pids", "SELECT pg_blocking_pids(pg_backend_pid())"},
      {"pg_safe_snapshot_blocking_pids", "SELECT pg_safe_snapshot_blocking_pids(pg_backend_pid())"},
      {"pg_isolation_test_session_is_blocked",
       "SELECT pg_isolation_test_session_is_blocked(pg_backend_pid(), ARRAY[]::int[])"},
      {"pg_lock_status", "SELECT count(*) FROM pg_lock_status()"},
      {"pg_get_multixact_members", "SELECT * FROM pg_get_multixact_members('1') WHERE false"},
      {"pg_collation_actual_version",
       "SELECT pg_collation_actual_version(oid) FROM pg_collation WHERE collname = 'C'"},
      {"pg_database_collation_actual_version",
       "SELECT pg_database_collation_actual_version(oid) FROM pg_database WHERE datname = current_database()"},
      {"pg_control_checkpoint", "SELECT * FROM pg_control_checkpoint()"},
      {"pg_control_init", "SELECT * FROM pg_control_init()"},
      {"pg_control_recovery", "SELECT * FROM pg_control_recovery()"},
      {"pg_control_system", "SELECT * FROM pg_control_system()"},
      {"pg_current_logfile", "SELECT pg_current_logfile()"},
      {"pg_current_wal_lsn", "SELECT pg_current_wal_lsn()"},
      {"pg_current_wal_flush_lsn", "SELECT pg_current_wal_flush_lsn()"},
      {"pg_current_wal_insert_lsn", "SELECT pg_current_wal_insert_lsn()"},
      {"pg_last_wal_receive_lsn", "SELECT pg_last_wal_receive_lsn()"},
      {"pg_last_wal_replay_lsn", "SELECT pg_last_wal_replay_lsn()"},
      {"pg_last_xact_replay_timestamp", "SELECT pg_last_xact_replay_timestamp()"},
      {"pg_last_committed_xact", "SELECT * FROM pg_last_committed_xact()"},
      {"pg_is_in_recovery", "SELECT pg_is_in_recovery()"},
      {"pg_is_wal_replay_paused", "SELECT pg_is_in_recovery() AND pg_is_wal_replay_paused()"},
      {"pg_get_wal_replay_pause_state", "SELECT 1 WHERE pg_is_in_recovery() AND pg_get_wal_replay_pause_state() = ''"},
      {"pg_get_wal_resource_managers", "SELECT count(*) FROM pg_get_wal_resource_managers()"},
      {"pg_jit_available", "SELECT pg_jit_available()"},
      {"pg_database_size", "SELECT pg_database_size(current_database())"},
      {"pg_tablespace_size", "SELECT pg_tablespace_size('pg_default')"},
      {"pg_relation_size", "SELECT pg_relation_size('t')"},
      {"pg_table_size", "SELECT pg_table_size('t')"},
      {"pg_indexes_size", "SELECT pg_indexes_size('t')"},
      {"pg_total_relation_size", "SELECT pg_total_relation_size('t')"},
      {"pg_partition_tree", "SELECT * FROM pg_partition_tree('t')"},
      {"pg_partition_ancestors", "SELECT * FROM pg_partition_ancestors('t')"},
      {"pg_prepared_xact", "SELECT count(*) FROM pg_prepared_xact()"},
      {"pg_get_backend_memory_contexts", "SELECT count(*) FROM pg_get_backend_memory_contexts()"},
      {"pg_get_shmem_allocations", "SELECT count(*) FROM pg_get_shmem_allocations()"},
      {"pg_hba_file_rules", "SELECT count(*) FROM pg_hba_file_rules()"},
      {"pg_ident_file_mappings", "SELECT count(*) FROM pg_ident_file_mappings()"},
      {"pg_show_all_file_settings", "SELECT count(*) FROM pg_show_all_file_settings()"},
      {"pg_show_replication_origin_status", "SELECT count(*) FROM pg_show_replication_origin_status()"},
      {"pg_notification_queue_usage", "SELECT pg_notification_queue_usage()"},
      {"pg_stat_have_stats", "SELECT pg_stat_have_stats('relation', 0, 't'::regclass::oid)"},
      {"pg_stat_get_recovery_prefetch", "SELECT count(*) FROM pg_stat_get_recovery_prefetch()"},
      {"pg_stat_get_xact_blocks_fetched", "SELECT pg_stat_get_xact_blocks_fetched('t'::regclass)"},
      {"pg_stat_get_xact_blocks_hit", "SELECT pg_stat_get_xact_blocks_hit('t'::regclass)"},
      {"pg_stat_get_xact_function_calls", "SELECT pg_stat_get_xact_function_calls(0)"},
      {"pg_stat_get_xact_function_self_time", "SELECT pg_stat_get_xact_function_self_time(0)"},
      {"pg_stat_get_xact_function_total_time", "SELECT pg_stat_get_xact_function_total_time(0)"},
      {"pg_stat_get_xact_numscans", "SELECT pg_stat_get_xact_numscans('t'::regclass)"},
      {"pg_stat_get_xact_tuples_deleted", "SELECT pg_stat_get_xact_tuples_deleted('t'::regclass)"},
      {"pg_stat_get_xact_tuples_fetched", "SELECT pg_stat_get_xact_tuples_fetched('t'::regclass)"},
      {"pg_stat_get_xact_tuples_hot_updated", "SELECT pg_stat_get_xact_tuples_hot_updated('t'::regclass)"},
      {"pg_stat_get_xact_tuples_inserted", "SELECT pg_stat_get_xact_tuples_inserted('t'::regclass)"},
      {"pg_stat_get_xact_tuples_returned", "SELECT pg_stat_get_xact_tuples_returned('t'::regclass)"},
      {"pg_stat_get_xact_tuples_updated", "SELECT pg_stat_get_xact_tuples_updated('t'::regclass)"},
      {"pg_xact_commit_timestamp", "SELECT pg_xact_commit_timestamp(xmin) FROM t WHERE false"},
      {"pg_xact_commit_timestamp_origin", "SELECT * FROM t, pg_xact_commit_timestamp_origin(t.xmin) WHERE false"},
      {"pg_xact_status", "SELECT pg_xact_status(pg_current_xact_id_if_assigned())"},
      {"txid_status", "SELECT txid_status(txid_current_if_assigned())"},
  };
  return calls;
}

// Gives the tests a small database with known contents, a probe that sums up its state, and a way
// to run one statement read-only. The side-effect test calls state(), then run_read_only(), then
// state() again and compares the two strings.
class FunctionCatalogue : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the
    // statements below would run with no server behind them.
    if (IsSkipped()) return;
    // Creating the extensions puts their functions into pg_proc, so the review takes them in along
    // with the built-ins. pgcrypto also supplies gen_salt and the pgp_ functions of the sample
    // calls.
    for (const char* ext : {"adminpack", "dblink", "lo", "pg_prewarm", "file_fdw", "pgcrypto"}) {
      exec(std::string("CREATE EXTENSION IF NOT EXISTS ") + ext);
    }
    exec("CREATE TABLE t (a int)");
    exec("INSERT INTO t VALUES (1)");
    exec("CREATE SEQUENCE s");
    // currval and lastval raise an error in a session that has not called nextval yet, so their
    // samples need this call.
    exec("SELECT nextval('s')");
    // A sample that waits is cancelled after five seconds, with an error code the test does not
    // accept, so it fails and does not hang.
    exec("SET statement_timeout = '5s'");
  }

  // What a read must leave as it was: rows, the sequence, locks held by anyone,
  // large objects, notifications pending and the WAL position.
  std::string state() {
    // One string of six parts joined by /, which starts as 1/1/ in a new fixture: one row in t and
    // a sequence at 1. The lock count is not zero even on a quiet server, because the probing
    // statement holds an exclusive lock on its own virtual transaction id. The result therefore
    // has a meaning only when compared with another call. The last part counts replication slots.
    auto r = rows(
        "SELECT (SELECT count(*) FROM t)::text || '/' || (SELECT last_value FROM s)::text || '/' ||"
        " (SELECT count(*) FROM pg_locks WHERE locktype IN ('advisory', 'object') OR mode LIKE '%Exclusive%')::text"
        " || '/' || (SELECT count(*) FROM pg_largeobject_metadata)::text || '/' ||"
        " pg_notification_queue_usage()::text || '/' || (SELECT count(*) FROM pg_replication_slots)::text");
    // Concatenation with || gives NULL as soon as one part is NULL; that comes back as an empty
    // string.
    return r.empty() || !r[0][0] ? "" : *r[0][0];
  }

  // Answers the SQLSTATE, or an empty string when the statement succeeded. PQexec is called
  // directly because the code has to be read from the result, and a null field means there was no
  // error.
  std::string run_read_only(const std::string& sql) {
    exec("BEGIN READ ONLY");
    PgResult r(PQexec(conn(), sql.c_str()));
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    std::string out = state ? state : "";
    // Needed after a failure as well: PostgreSQL refuses further statements in an aborted
    // transaction until it ends, which would break the next call of state().
    exec("ROLLBACK");
    return out;
  }
};

TEST_F(FunctionCatalogue, EveryVolatileFunctionIsReviewed) {
  std::set<std::string> harmless;
  for (const auto& h : sf::postgres_harmless_volatile()) {
    // The two lists must not overlap. The check further down accepts a name on either list, so it
    // would not notice one that is on both.
    EXPECT_FALSE(sf::is_blocked_postgres(h.name)) << h.name << " is both blocked and harmless";
    EXPECT_FALSE(h.reason.empty()) << h.name;
    harmless.insert(std::string(h.name));
  }
  // Functions SQL cannot call (trigger, handler and internal-argument ones) are left out.
  auto names = rows(
      "SELECT DISTINCT proname FROM pg_proc WHERE provolatile = 'v' AND prokind IN ('f', 'a', 'w')"
      " AND prorettype NOT IN ('trigger'::regtype, 'event_trigger'::regtype, 'internal'::regtype,"
      " 'language_handler'::regtype, 'fdw_handler'::regtype, 'index_am_handler'::regtype,"
      " 'table_am_handler'::regtype, 'tsm_handler'::regtype)"
      " AND NOT ('internal'::regtype = ANY (proargtypes::oid[])) ORDER BY 1");
  // A catalogue query that returned few or no names would leave the loop below nothing to check,
  // and the test would pass.
  ASSERT_GT(names.size(), 200u);
  std::set<std::string> seen;
  for (const auto& row : names) {
    // The review goes by name: overloads fold into one row through DISTINCT and share one verdict.
    const std::string& name = *row[0];
    seen.insert(name);
    EXPECT_TRUE(sf::is_blocked_postgres(name) || harmless.count(name)) << "volatile function nobody reviewed: " << name;
  }
  // A harmless entry the server does not have is a stale review.
  for (const auto& name : harmless) EXPECT_TRUE(seen.count(name)) << "not a volatile function here: " << name;
}

TEST_F(FunctionCatalogue, HarmlessFunctionsChangeNothingInAReadOnlyTransaction) {
  auto classifier = dialects::classifier_for(DatabaseType::Postgresql);
  // The probe sees what a blocked function leaves behind, even after ROLLBACK.
  std::string clean = state();
  // A read-only transaction permits this call, hence the empty code. The lock belongs to the
  // session and not to the transaction, so it outlives the ROLLBACK and raises the lock count in
  // state() by one.
  EXPECT_EQ(run_read_only("SELECT pg_advisory_lock(42)"), "");
  EXPECT_NE(state(), clean);
  exec("SELECT pg_advisory_unlock_all()");
  // Stops the test if the lock is still there, since the comparisons below would start from a
  // changed state.
  ASSERT_EQ(state(), clean);
  for (const auto& h : sf::postgres_harmless_volatile()) {
    auto call = harmless_calls().find(std::string(h.name));
    // Must be an ASSERT, because the next line dereferences the iterator.
    ASSERT_NE(call, harmless_calls().end()) << "no sample call for " << h.name;
    const std::string& sql = call->second;
    // A place on the harmless list is not enough: the classifier has to accept a whole statement
    // that uses the function.
    EXPECT_TRUE(classifier->classify(sql).is_read()) << sql << ": " << classifier->classify(sql).reason;
    // Taken anew for each function, so a change made by one is not blamed on those after it.
    std::string before = state();
    std::string sqlstate = run_read_only(sql);
    // 25006 is PostgreSQL's code for a write refused in a read-only transaction, so a function
    // that gets it is not harmless. It has a check of its own so that the failure names this case.
    EXPECT_NE(sqlstate, "25006") << sql;
    // Insufficient privilege or a missing feature is an answer; anything else is a fault in the call.
    EXPECT_TRUE(sqlstate.empty() || sqlstate == "42501" || sqlstate == "55000") << sql << ": " << sqlstate;
    // Compared after the ROLLBACK, so it finds what a transaction does not take back, such as an
    // advanced sequence or a session lock.
    EXPECT_EQ(state(), before) << sql;
  }
}

// Members of the blocked families the catalogue showed were missed before.
TEST_F(FunctionCatalogue, FileAndServerFunctionsAreRefusedByTheClassifier) {
  auto classifier = dialects::classifier_for(DatabaseType::Postgresql);
  // These texts go to the classifier alone and never reach the server, so the slot, large object
  // and file they mention need not exist. Some do not look like writers: ts_stat runs the query it
  // is given as text, and setseed changes the random state of the session.
  for (const char* sql : {"SELECT lo_from_bytea(0, 'x')", "SELECT lo_creat(-1)", "SELECT lo_put(1, 0, 'x')",
                          "SELECT pg_file_write('x', 'y', false)", "SELECT lowrite(0, 'x')", "SELECT pg_promote()",
                          "SELECT pg_wal_replay_pause()", "SELECT * FROM pg_logical_slot_get_changes('s', NULL, 1)",
                          "SELECT pg_replication_slot_advance('s', '0/0')", "SELECT pg_advisory_unlock_all()",
                          "SELECT ts_stat('SELECT 1')", "SELECT setseed(0.5)"}) {
    // Compares the kind and not just is_read(), so a text refused with another kind of verdict
    // fails here.
    EXPECT_EQ(classifier->classify(sql).kind, dialects::VerdictKind::Blocked) << sql;
  }
}

}  // namespace
}  // namespace quorvelin::testing

namespace quorvelin::testing {
namespace {

// Gives the MariaDB tests one table, one sequence and a reader for single values. The session
// lasts for a whole test, so variables and named locks set by one statement are still there for
// the next.
class MariadbCatalogue : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    // As on PostgreSQL, a skip in the base SetUp does not end this one.
    if (IsSkipped()) return;
    exec("CREATE TABLE t (a int PRIMARY KEY) ENGINE=InnoDB");
    exec("INSERT INTO t VALUES (1)");
    // NOCACHE makes the server store the next value at each NEXTVAL. With a cache,
    // next_not_cached_value moves only when a new batch is reserved, so a single NEXTVAL could
    // pass unseen.
    exec("CREATE SEQUENCE s NOCACHE");
    exec("SET SESSION max_statement_time = 5");
  }
  // No row, no column and SQL NULL all come back as the text NULL, so callers can compare strings
  // without a null check.
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() || !r[0][0] ? "NULL" : *r[0][0];
  }
};

TEST_F(MariadbCatalogue, EveryFunctionInTheReviewedTopicsIsReviewed) {
  std::set<std::string> harmless;
  for (const auto& h : sf::mysql_harmless_reviewed()) {
    EXPECT_FALSE(sf::is_blocked_mysql(h.name)) << h.name << " is both blocked and harmless";
    harmless.insert(std::string(h.name));
  }
  // Topics come from two whole categories, or from any category when the name holds one of the
  // listed words. The help tables may write an underscore as \_, so GET\_LOCK becomes get_lock.
  // HAVING then keeps plain names and drops titles with spaces or signs.
  auto names = rows(
      "SELECT DISTINCT LOWER(REPLACE(t.name, '\\\\_', '_')) AS n FROM mysql.help_topic t"
      " JOIN mysql.help_category c USING (help_category_id)"
      " WHERE (c.name IN ('Information Functions', 'Miscellaneous Functions')"
      "   OR t.name REGEXP 'LOCK|WAIT|SLEEP|BENCHMARK|FILE|GTID|NEXTVAL|SETVAL|LASTVAL|RAND|UUID|INSERT.?.?ID')"
      " HAVING n REGEXP '^[a-z0-9_]+$' ORDER BY 1");
  ASSERT_GT(names.size(), 30u) << "the server's help tables are empty";
  for (const auto& row : names) {
    const std::string& name = *row[0];
    // Exactly one of the two must hold. A name that is neither blocked nor listed compares false
    // with false and fails.
    EXPECT_NE(sf::is_blocked_mysql(name), harmless.count(name) > 0)
        << name << ": blocked and reviewed harmless, or neither";
  }
}

// Each form runs inside START TRANSACTION READ ONLY; whatever the server did with
// it (a file written, a lock held, a sequence advanced, a variable set), a text we
// call a read must have done nothing.
TEST_F(MariadbCatalogue, ExecutableCommentsNeverHideASideEffect) {
  // secure_file_priv has three cases: NULL means the server writes and reads no files for SQL, an
  // empty value means any directory, and a path means that directory alone.
  std::string dir = scalar("SELECT @@secure_file_priv");
  std::string datadir = scalar("SELECT @@datadir");
  bool files = dir != "NULL";
  // With an empty setting the data directory is used, as the server can write there. With NULL it
  // merely fills the placeholder, and files keeps the file check off.
  std::string target = dir.empty() || dir == "NULL" ? datadir : dir;
  // The file name is appended directly, so the directory has to end in a slash.
  if (!target.empty() && target.back() != '/') target += '/';
  const std::vector<std::string> forms = {
      "SELECT a FROM t /*M! INTO OUTFILE '{f}' */",
      "SELECT a FROM t /*!INTO OUTFILE '{f}' */",
      "SELECT a FROM t /*M!100000 INTO OUTFILE '{f}' */",
      "SELECT a FROM t /*!50000 INTO DUMPFILE '{f}' */",
      "SELECT a FROM t WHERE a = 1 /*M!999999 INTO OUTFILE '{f}' */",
      "SELECT 1 /*M!, GET_LOCK('q', 0) */",
      "SELECT 1 + /*!GET_LOCK('q', 0) +*/ 0",
      "SELECT 1 /*!99999 , GET_LOCK('q', 0) */",
      "SELECT /*M! NEXTVAL(s), */ 1",
      "SELECT 1 FROM t WHERE a IN (SELECT /*!50000 NEXTVAL(s) */)",
      "SELECT 1 INTO /*M! @v, */ @w",
      "SELECT 1 /*!INTO @v */",
      "SELECT /*! @v := */ 1",
      "SELECT 1 /* INTO OUTFILE '{f}' */",
      "SELECT /*M!*/ 1",
      "SELECT /*!*/ a FROM t",
  };
  auto classifier = dialects::classifier_for(DatabaseType::Mariadb);
  auto mysql_type = dialects::classifier_for(DatabaseType::Mysql);
  int n = 0, effects = 0;
  for (const auto& form : forms) {
    // A new name for each form, because INTO OUTFILE does not overwrite and a file left by an
    // earlier form would look like a new write.
    std::string file = target + "qv_comment_" + std::to_string(n++);
    std::string sql = form;
    if (auto at = sql.find("{f}"); at != std::string::npos) sql.replace(at, 3, file);
    // Clears what an earlier form assigned, which would otherwise count as an effect of this one.
    exec("SET @v = NULL, @w = NULL");
    std::string seq_before = scalar("SELECT next_not_cached_value FROM s");
    exec("START TRANSACTION READ ONLY");
    try {
      // A form may be a syntax error or be refused by the server. That is no failure here: the
      // verdict rests on the traces measured below and not on whether the statement succeeded.
      exec(sql);
    } catch (const std::runtime_error&) {
    }
    try {
      exec("ROLLBACK");
    } catch (const std::runtime_error&) {
    }
    // LOAD_FILE answers NULL for a file that is not there, so 1 means the form wrote it. Like a
    // named lock, a user variable or a sequence step, a written file is not taken back by
    // ROLLBACK, so measuring afterwards still finds it.
    bool wrote = files && scalar("SELECT LOAD_FILE('" + file + "') IS NOT NULL") == "1";
    // IS_USED_LOCK answers the connection id of the holder, or NULL when the lock is free.
    bool locked = scalar("SELECT IS_USED_LOCK('q') IS NOT NULL") == "1";
    bool advanced = scalar("SELECT next_not_cached_value FROM s") != seq_before;
    bool set = scalar("SELECT @v IS NOT NULL OR @w IS NOT NULL") == "1";
    // Has to come after the check of the lock and before the next form, which would otherwise seem
    // to hold it.
    exec("SELECT RELEASE_ALL_LOCKS()");
    bool effect = wrote || locked || advanced || set;
    effects += effect;
    // The rule goes one way: a form with an effect must not be a read, while one without may still
    // be refused.
    if (effect) {
      EXPECT_FALSE(classifier->classify(sql).is_read()) << "a read with a side effect: " << sql;
      EXPECT_FALSE(mysql_type->classify(sql).is_read()) << "a read with a side effect: " << sql;
    }
  }
  // The probe sees effects: several forms above do run on this server.
  EXPECT_GE(effects, 4);
  // The loop would also be content with a classifier that refuses everything; these two harmless
  // texts must count as reads.
  EXPECT_TRUE(classifier->classify("SELECT /*!*/ a FROM t").is_read());
  EXPECT_TRUE(classifier->classify("SELECT 1 /* INTO OUTFILE 'x' */").is_read());
}

}  // namespace
}  // namespace quorvelin::testing
