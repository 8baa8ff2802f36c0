/*
 * Checks the blocked-name predicates and the tree walk that feeds them, each from a table of
 * cases. The first test derives variants of the names and prefixes in its table, with changed case
 * or a letter added or dropped, to pin down where a match begins and ends. The second parses SQL
 * and compares what find_blocked_name returns, so it covers the path from parser to predicate.
 */
#include "services/assistant/dialects/safe_functions.h"

#include <gtest/gtest.h>
#include <sqlparse/parser.h>

#include <cctype>
#include <string>
#include <vector>

namespace quorvelin::services::assistant::dialects::safe_functions {
namespace {

// One dialect's expectations. names and prefixes get different derived checks, so a name that a
// prefix already covers can't go in names: with an x added it would still be blocked, and the
// check would fail.
struct ListCase {
  BlockedPredicate is_blocked;
  std::vector<std::string_view> names;
  std::vector<std::string_view> prefixes;
  std::vector<std::string_view> passes;  // near misses and other dialects' names
};

// toupper is undefined for negative values other than EOF, and char may be signed, hence the cast
// to unsigned char.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Runs the derived checks on each dialect's row. A failure prints the entry it came from, and
// EXPECT lets the rest of the table run.
TEST(SafeFunctions, EveryListedNameAndPrefix) {
  const ListCase cases[] = {
      {&is_blocked_postgres,
       {"nextval", "setval", "setseed", "pg_notify", "pg_terminate_backend", "pg_cancel_backend", "pg_reload_conf",
        "pg_rotate_logfile", "pg_drop_replication_slot", "pg_replication_slot_advance", "pg_stat_file", "lowrite",
        "loread", "set_config", "query_to_xml", "cursor_to_xml", "ts_rewrite", "ts_stat", "pg_switch_wal",
        "pg_promote", "pg_export_snapshot", "pg_prewarm"},
       {"dblink", "pg_stat_reset", "pg_replication_origin", "pg_advisory", "pg_try_advisory", "lo_", "pg_file_",
        "pg_ls_", "pg_read_", "binary_upgrade_", "pg_logical_", "autoprewarm", "pg_backup_", "pg_create_",
        "pg_copy_", "pg_sleep", "brin_", "pg_wal_replay_"},
       {"my_pg_sleep", "pg_slee", "pg_stat_activity", "sleep", "last_insert_id", "db_link", "now", "lower",
        "pg_sleeı", "lo", "pg_relation_size", "random", "clock_timestamp", "pg_advisor"}},
      {&is_blocked_mysql,
       {"sleep", "benchmark", "get_lock", "release_lock", "release_all_locks", "last_insert_id", "uuid_short",
        "create_function", "load_file", "sys_exec", "sys_eval", "master_pos_wait", "source_pos_wait",
        "wait_for_executed_gtid_set", "wait_until_sql_thread_after_gtids", "nextval", "lastval", "setval",
        "master_gtid_wait", "binlog_gtid_pos", "wsrep_sync_wait_upto_gtid"},
       {},
       {"my_sleep", "sleep_", "sleeps", "pg_sleep", "uuid", "is_free_lock", "load_file2"}},
      {&is_blocked_sqlite,
       {"load_extension", "sqlite_compileoption_used", "sqlite_compileoption_get"},
       {},
       {"sleep", "nextval", "sqlite_version", "load_extension_"}},
      {&is_blocked_mssql,
       {"scope_identity", "ident_current", "identity_current", "openquery", "openrowset", "opendatasource"},
       {"xp_", "sp_"},
       {"xp", "sp", "x_p_cmdshell", "nextval", "sleep", "openjson", "ident_seed"}},
      {&is_blocked_clickhouse,
       {"sleep", "sleepeachrow", "url", "urlcluster", "file", "filecluster", "filesystem", "input", "executable",
        "loop", "eval", "catboostevaluate", "generateserialid", "logtrace"},
       {"s3", "hdfs", "remote", "cluster", "mysql", "postgresql", "odbc", "jdbc", "sqlite", "mongodb", "redis",
        "azureblobstorage", "gcs", "cosn", "oss", "iceberg", "deltalake", "hudi", "paimon", "ytsaurus", "arrow",
        "prometheus", "dict"},
       {"urls", "files", "numbers", "nextval", "URLHash", "filesystemAvailable", "generateRandom", "joinGet"}},
      {&is_blocked_oracle,
       {"sleep", "create_job", "run_job", "submit", "request", "begin_request", "fopen", "put_line", "send",
        "open_connection", "open_cursor", "execute", "parse", "loadjava", "nextval"},
       {},
       {"my_sleep", "currval", "put", "sendmail", "executed"}},
  };
  for (const ListCase& c : cases) {
    for (auto name : c.names) {
      EXPECT_TRUE(c.is_blocked(name)) << name;
      EXPECT_TRUE(c.is_blocked(upper(name))) << name;
      std::string mixed(name);
      // Capitalises just the first letter, so nextval is tried as Nextval. A listed name must not
      // be empty, or mixed[0] would have no letter to change.
      mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
      EXPECT_TRUE(c.is_blocked(mixed)) << name;
      // One letter more must pass, which shows that the entry isn't treated as a prefix: sleep is
      // blocked, sleepx isn't.
      EXPECT_FALSE(c.is_blocked(std::string(name) + "x")) << name;
      EXPECT_FALSE(c.is_blocked("x" + std::string(name))) << name;
      // One letter less must pass too: sleep gives slee. This holds as long as the shortened form
      // isn't an entry itself.
      EXPECT_FALSE(c.is_blocked(std::string(name).substr(0, name.size() - 1))) << name;
    }
    for (auto prefix : c.prefixes) {
      EXPECT_TRUE(c.is_blocked(prefix)) << prefix;
      EXPECT_TRUE(c.is_blocked(std::string(prefix) + "anything")) << prefix;
      // Folding applies to the prefix and to what follows it: LO__X becomes lo__x and starts with
      // lo_.
      EXPECT_TRUE(c.is_blocked(upper(prefix) + "_X")) << prefix;
      // Matching is anchored at the start, so xdblink passes although it contains dblink.
      EXPECT_FALSE(c.is_blocked("x" + std::string(prefix))) << prefix;
    }
    // These sit close to an entry without matching: pg_advisor is one letter short of a prefix,
    // and the PostgreSQL name that ends in a dotless i isn't touched by ASCII folding.
    for (auto name : c.passes) EXPECT_FALSE(c.is_blocked(name)) << name;
  }
}

// grammar and is_blocked are set separately, so a predicate can be tried under another grammar:
// the ClickHouse and Oracle rows parse as Generic. found keeps the case written in sql, and
// nullopt means that no name is blocked.
struct WalkCase {
  sqlparse::Dialect grammar;
  BlockedPredicate is_blocked;
  std::string_view sql;
  std::optional<std::string> found;
};

TEST(SafeFunctions, WalkFindsTheFirstNameAsWritten) {
  using D = sqlparse::Dialect;
  // Several rows differ only in form: pg_sleep(1) is a call and is found, while pg_sleep in SELECT
  // pg_sleep FROM t is a column and isn't. s.nextval is found without parentheses, but not for
  // SQLite, whose list lacks it.
  const WalkCase cases[] = {
      {D::PostgreSql, &is_blocked_postgres, "SELECT pg_sleep(1)", "pg_sleep"},
      {D::PostgreSql, &is_blocked_postgres, "SELECT PG_SLEEP(1)", "PG_SLEEP"},
      {D::PostgreSql, &is_blocked_postgres, "SELECT pg_catalog.Pg_Sleep(1)", "Pg_Sleep"},
      {D::PostgreSql, &is_blocked_postgres, "SELECT \"pg_sleep\"(1)", "pg_sleep"},
      {D::PostgreSql, &is_blocked_postgres, "SELECT a FROM t WHERE a = (SELECT max(setval('s', 1)))", "setval"},
      {D::PostgreSql, &is_blocked_postgres, "SELECT lower(a), nextval('s'), pg_sleep(1) FROM t", "nextval"},
      {D::PostgreSql, &is_blocked_postgres, "SELECT * FROM dblink('x', 'y') AS d", "dblink"},
      {D::PostgreSql, &is_blocked_postgres, "SELECT * FROM t, LATERAL pg_ls_dir(t.a) f", "pg_ls_dir"},
      {D::PostgreSql, &is_blocked_postgres, "WITH c AS (SELECT lo_create(0)) SELECT * FROM c", "lo_create"},
      {D::PostgreSql, &is_blocked_postgres, "EXPLAIN SELECT pg_sleep(1)", "pg_sleep"},
      {D::PostgreSql, &is_blocked_postgres, "INSERT INTO t SELECT pg_advisory_lock(1)", "pg_advisory_lock"},
      {D::PostgreSql, &is_blocked_postgres, "UPDATE t SET a = set_config('x', 'y', false)", "set_config"},
      {D::PostgreSql, &is_blocked_postgres, "SELECT 1 OPERATOR(pg_catalog.+) 2", std::nullopt},
      {D::PostgreSql, &is_blocked_postgres, "SELECT pg_sleep FROM t", std::nullopt},
      {D::PostgreSql, &is_blocked_postgres, "SELECT s.nextval FROM s", "nextval"},
      {D::PostgreSql, &is_blocked_postgres, "SELECT my_sleep(1)", std::nullopt},
      {D::MySql, &is_blocked_mysql, "SELECT a FROM t WHERE sleep(1) = 0", "sleep"},
      {D::MySql, &is_blocked_mysql, "SELECT `SLEEP`(1)", "SLEEP"},
      {D::MySql, &is_blocked_mysql, "SELECT my_sleep(1)", std::nullopt},
      {D::Sqlite, &is_blocked_sqlite, "SELECT s.NEXTVAL FROM t", std::nullopt},
      {D::MsSql, &is_blocked_mssql, "SELECT a FROM OPENROWSET('x', 'y', 'z')", "OPENROWSET"},
      {D::MsSql, &is_blocked_mssql, "SELECT master.dbo.xp_fileexist('c:\\x')", "xp_fileexist"},
      {D::MsSql, &is_blocked_mssql, "SELECT [sp_who](1)", "sp_who"},
      {D::Generic, &is_blocked_clickhouse, "SELECT a FROM url('x', CSV)", "url"},
      {D::Generic, &is_blocked_clickhouse, "SELECT url FROM t", std::nullopt},
      {D::Generic, &is_blocked_oracle, "SELECT s.NEXTVAL FROM dual", "NEXTVAL"},
      {D::Generic, &is_blocked_oracle, "SELECT s.nextval.x FROM dual", std::nullopt},
      {D::Generic, &is_blocked_oracle, "SELECT dbms_lock.sleep(1) FROM dual", "sleep"},
  };
  for (const WalkCase& c : cases) {
    auto parsed = sqlparse::parse(c.sql, c.grammar);
    // ASSERT ends the test on a parse failure, so value() and front() below are reached only with
    // exactly one statement.
    ASSERT_TRUE(parsed) << c.sql << ": " << parsed.error().message;
    ASSERT_EQ(parsed.value().size(), 1u) << c.sql;
    EXPECT_EQ(find_blocked_name(*parsed.value().front(), c.is_blocked), c.found) << c.sql;
  }
}

}  // namespace
}  // namespace quorvelin::services::assistant::dialects::safe_functions
