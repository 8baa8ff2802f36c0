/*
 * Decides whether a statement calls a function that its dialect's lists block. find_blocked_name
 * sends a CalledNameWalker over the parsed tree, which hands the parts of each called name to a
 * callback; the callback gives the last part to a dialect predicate and ends the walk at the first
 * hit. The predicates share matches, which lowercases the name and compares it with exact names,
 * then prefixes. The harmless tables are only handed out through accessors, and no predicate reads
 * them.
 */
#include "services/assistant/dialects/safe_functions.h"

#include <array>
#include <span>

#include <sqlparse/visitor.h>

namespace quorvelin::services::assistant::dialects::safe_functions {
namespace {

namespace sp = sqlparse;

// Reviewed against pg_proc on PostgreSQL 15 with adminpack, dblink, lo, pg_prewarm,
// file_fdw and pgcrypto created: every function that is neither immutable nor
// stable is blocked here or listed in kPostgresHarmless.
constexpr auto kPostgres = std::to_array<std::string_view>({
    "nextval", "setval", "setseed", "pg_notify", "pg_terminate_backend", "pg_cancel_backend", "pg_reload_conf",
    "pg_rotate_logfile", "pg_rotate_logfile_old", "pg_drop_replication_slot", "pg_replication_slot_advance",
    "pg_stat_file", "lowrite", "loread", "set_config", "query_to_xml", "query_to_xml_and_xmlschema",
    "query_to_xmlschema", "cursor_to_xml", "cursor_to_xmlschema", "ts_rewrite", "ts_stat",
    "pg_stat_statements_reset", "pg_switch_wal", "pg_switch_xlog", "pg_start_backup", "pg_stop_backup",
    "pg_log_backend_memory_contexts", "pg_promote", "pg_wal_replay_pause", "pg_wal_replay_resume",
    "pg_export_snapshot", "pg_extension_config_dump", "pg_import_system_collations", "pg_nextoid",
    "pg_stop_making_pinned_objects", "pg_stat_force_next_flush", "gin_clean_pending_list", "pg_prewarm",
    "pg_logdir_ls", "currtid2", "dblink_fdw_validator", "file_fdw_validator", "plpgsql_validator",
    "pg_stat_clear_snapshot",
});
// Families: every member reaches files, other servers, locks, replication or backups.
constexpr auto kPostgresPrefixes = std::to_array<std::string_view>({
    "dblink", "pg_stat_reset", "pg_replication_origin", "pg_advisory", "pg_try_advisory", "lo_", "pg_file_",
    "pg_ls_", "pg_read_", "binary_upgrade_", "pg_logical_", "autoprewarm", "pg_backup_", "pg_create_",
    "pg_copy_", "pg_sleep", "brin_", "pg_xlog_", "pg_wal_replay_",
});

// Reviewed against mysql.help_topic on MariaDB 10.11 (the Information and
// Miscellaneous function categories, and every topic that names a lock, a wait,
// a file, a sequence or a GTID), plus MySQL's names for the same waits.
constexpr auto kMysql = std::to_array<std::string_view>({
    "sleep", "benchmark", "get_lock", "release_lock", "release_all_locks", "last_insert_id", "uuid_short",
    "create_function", "load_file", "sys_exec", "sys_eval", "master_pos_wait", "source_pos_wait",
    "master_gtid_wait", "binlog_gtid_pos", "wsrep_sync_wait_upto_gtid", "wait_for_executed_gtid_set",
    "wait_until_sql_thread_after_gtids", "nextval", "lastval", "setval",
});

// is_blocked_mysql doesn't read this table, so an entry here can't unblock a name that is also in
// kMysql. Near neighbours stay apart because kMysql is compared by whole name: uuid is here while
// uuid_short is blocked.
constexpr HarmlessFunction kMysqlHarmless[] = {
    {"format_bytes", "formats a number"},
    {"inet6_aton", "converts an address"},
    {"inet6_ntoa", "converts an address"},
    {"inet_aton", "converts an address"},
    {"inet_ntoa", "converts an address"},
    {"is_ipv4", "tests an address"},
    {"is_ipv4_compat", "tests an address"},
    {"is_ipv4_mapped", "tests an address"},
    {"is_ipv6", "tests an address"},
    {"is_free_lock", "reads whether a named lock is free, takes none"},
    {"is_used_lock", "reads who holds a named lock, takes none"},
    {"name_const", "names a constant column"},
    {"old_value", "the old value in a RETURNING clause"},
    {"sys_guid", "a random identifier"},
    {"uuid", "a random identifier"},
    {"uuid_v4", "a random identifier"},
    {"uuid_v7", "a time-ordered identifier"},
    {"rand", "a random number"},
    {"random_bytes", "random bytes"},
    {"charset", "the character set of its argument"},
    {"coercibility", "the collation coercibility of its argument"},
    {"collation", "the collation of its argument"},
    {"connection_id", "this session's id"},
    {"current_role", "this session's role"},
    {"current_user", "this session's account"},
    {"database", "this session's database"},
    {"schema", "this session's database"},
    {"decode_histogram", "decodes a histogram value"},
    {"default", "a column's default value"},
    {"found_rows", "the previous statement's row count"},
    {"row_count", "the previous statement's row count"},
    {"last_value", "the last of its arguments"},
    {"rownum", "the row number"},
    {"session_user", "this session's account"},
    {"system_user", "this session's account"},
    {"user", "this session's account"},
    {"version", "the server version"},
    {"wsrep_last_seen_gtid", "reads cluster replication state"},
    {"wsrep_last_written_gtid", "reads cluster replication state"},
};

// The element count is written out, so adding a name means raising the count too. There is no
// prefix list for SQLite, so load_extension_ passes.
constexpr std::array<std::string_view, 3> kSqlite{"load_extension", "sqlite_compileoption_used",
                                                  "sqlite_compileoption_get"};

// Besides the session's identity values and the readers of other servers and
// files (OPENQUERY, OPENROWSET, its BULK form included, OPENDATASOURCE): the
// functions that read the server's own files, extended-event and audit files
// and traces, whatever path they are given.
constexpr std::array<std::string_view, 9> kMssql{
    "scope_identity", "ident_current", "identity_current", "openquery", "openrowset", "opendatasource",
    "fn_xe_file_target_read_file", "fn_get_audit_file", "fn_trace_gettable"};
// The underscore is part of the prefix, so sp_who is blocked while a function called plain sp
// isn't. The count must equal the number of entries: a spare element would be an empty view, each
// name starts with the empty string, and is_blocked_mssql would then block them all.
constexpr std::array<std::string_view, 2> kMssqlPrefixes{"xp_", "sp_"};

// Reviewed against system.table_functions and the I/O-looking names of
// system.functions (chdb): files, URLs, object stores, lakes, other servers,
// programs, dictionaries (their sources may be any of those), Keeper counters,
// the server log and sleeps.
constexpr auto kClickhouse = std::to_array<std::string_view>({
    "sleep", "sleepeachrow", "url", "urlcluster", "file", "filecluster", "filesystem", "input", "executable",
    "loop", "eval", "catboostevaluate", "generateserialid", "logtrace", "addresstoline",
    "addresstolinewithinlines", "addresstosymbol",
});
// A prefix covers a family's variants without listing them: dictGet is lowercased to dictget and
// starts with dict. It also takes in unrelated names that happen to begin with it, so a short
// entry reaches far. url and file are exact entries in kClickhouse instead, so URLHash, compared
// as urlhash, passes.
constexpr auto kClickhousePrefixes = std::to_array<std::string_view>({
    "s3", "hdfs", "remote", "cluster", "mysql", "postgresql", "odbc", "jdbc", "sqlite", "mongodb", "redis",
    "azureblobstorage", "gcs", "cosn", "oss", "iceberg", "deltalake", "hudi", "paimon", "ytsaurus", "arrow",
    "prometheus", "dict",
});

// Table functions that only generate rows or read this server's own tables.
constexpr HarmlessFunction kClickhouseHarmlessTables[] = {
    {"SQLStandardValues", "rows written in the statement"},
    {"values", "rows written in the statement"},
    {"format", "parses data written in the statement"},
    {"null", "an empty table of the given structure"},
    {"numbers", "generated numbers"},
    {"numbers_mt", "generated numbers"},
    {"zeros", "generated zeros"},
    {"zeros_mt", "generated zeros"},
    {"primes", "generated primes"},
    {"generateSeries", "a generated series"},
    {"generate_series", "a generated series"},
    {"generateRandom", "generated random rows"},
    {"fuzzJSON", "generated JSON variations of a literal"},
    {"fuzzQuery", "generated variations of a query text, not run"},
    {"merge", "reads this server's tables"},
    {"view", "a subquery, checked as part of the statement"},
    {"viewIfPermitted", "a subquery, checked as part of the statement"},
    {"viewExplain", "EXPLAIN of a subquery"},
    {"mergeTreeIndex", "reads a local table's index"},
    {"mergeTreeProjection", "reads a local table's projection"},
    {"mergeTreeTextIndex", "reads a local table's text index"},
    {"mergeTreeAnalyzeIndexes", "analyses a local table's indexes"},
    {"mergeTreeAnalyzeIndexesUUID", "analyses a local table's indexes"},
    {"timeSeriesData", "reads a local TimeSeries table"},
    {"timeSeriesMetrics", "reads a local TimeSeries table"},
    {"timeSeriesSamples", "reads a local TimeSeries table"},
    {"timeSeriesSelector", "reads a local TimeSeries table"},
    {"timeSeriesTags", "reads a local TimeSeries table"},
};

// The names stand without their package because the predicate is given just the last part of a
// call: dbms_lock.sleep is tested as sleep. A function with one of these names is therefore
// blocked whatever its qualifier.
constexpr std::array<std::string_view, 15> kOracle{"sleep", "create_job", "run_job", "submit", "request",
                                                   "begin_request", "fopen", "put_line", "send",
                                                   "open_connection", "open_cursor", "execute", "parse",
                                                   "loadjava", "nextval"};

// is_blocked_postgres doesn't consult this table, so a name that begins with an entry of
// kPostgresPrefixes stays blocked even if it is added here. Each verdict belongs to one dialect:
// lastval is harmless here and blocked in kMysql.
constexpr HarmlessFunction kPostgresHarmless[] = {
    {"clock_timestamp", "the current time"},
    {"timeofday", "the current time as text"},
    {"random", "a random number; the seed is left alone"},
    {"gen_random_uuid", "a random UUID"},
    {"gen_random_bytes", "random bytes (pgcrypto)"},
    {"gen_salt", "a random salt (pgcrypto)"},
    {"pgp_sym_encrypt", "encrypts its argument with random padding (pgcrypto)"},
    {"pgp_sym_encrypt_bytea", "encrypts its argument with random padding (pgcrypto)"},
    {"pgp_pub_encrypt", "encrypts its argument with random padding (pgcrypto)"},
    {"pgp_pub_encrypt_bytea", "encrypts its argument with random padding (pgcrypto)"},
    {"current_query", "the text of the running statement"},
    {"currval", "reads this session's last sequence value"},
    {"lastval", "reads this session's last sequence value"},
    {"pg_sequence_last_value", "reads a sequence without advancing it"},
    {"amvalidate", "checks an operator class's definition"},
    {"pg_blocking_pids", "reads the lock table"},
    {"pg_safe_snapshot_blocking_pids", "reads the lock table"},
    {"pg_isolation_test_session_is_blocked", "reads the lock table"},
    {"pg_lock_status", "reads the lock table"},
    {"pg_get_multixact_members", "reads multixact state"},
    {"pg_collation_actual_version", "reads the collation library's version"},
    {"pg_database_collation_actual_version", "reads the collation library's version"},
    {"pg_control_checkpoint", "reads the control file's checkpoint fields"},
    {"pg_control_init", "reads the control file's settings"},
    {"pg_control_recovery", "reads the control file's recovery fields"},
    {"pg_control_system", "reads the control file's version fields"},
    {"pg_current_logfile", "the name of the current log file"},
    {"pg_current_wal_lsn", "a WAL position"},
    {"pg_current_wal_flush_lsn", "a WAL position"},
    {"pg_current_wal_insert_lsn", "a WAL position"},
    {"pg_last_wal_receive_lsn", "a WAL position"},
    {"pg_last_wal_replay_lsn", "a WAL position"},
    {"pg_last_xact_replay_timestamp", "the replay time on a standby"},
    {"pg_last_committed_xact", "the last commit's id and time"},
    {"pg_is_in_recovery", "whether the server is a standby"},
    {"pg_is_wal_replay_paused", "the standby's replay state"},
    {"pg_get_wal_replay_pause_state", "the standby's replay state"},
    {"pg_get_wal_resource_managers", "the list of WAL resource managers"},
    {"pg_jit_available", "whether JIT can be used"},
    {"pg_database_size", "the size of a database"},
    {"pg_tablespace_size", "the size of a tablespace"},
    {"pg_relation_size", "the size of a relation"},
    {"pg_table_size", "the size of a relation"},
    {"pg_indexes_size", "the size of a table's indexes"},
    {"pg_total_relation_size", "the size of a relation with its indexes"},
    {"pg_partition_tree", "the partitions of a table"},
    {"pg_partition_ancestors", "the parents of a partition"},
    {"pg_prepared_xact", "the prepared transactions"},
    {"pg_get_backend_memory_contexts", "this session's memory use"},
    {"pg_get_shmem_allocations", "shared memory use"},
    {"pg_hba_file_rules", "the parsed client authentication file"},
    {"pg_ident_file_mappings", "the parsed user name map file"},
    {"pg_show_all_file_settings", "the parsed configuration files"},
    {"pg_show_replication_origin_status", "the replication origins' progress"},
    {"pg_notification_queue_usage", "the notification queue's fill level"},
    {"pg_stat_have_stats", "whether statistics exist for an object"},
    {"pg_stat_get_recovery_prefetch", "recovery prefetch statistics"},
    {"pg_stat_get_xact_blocks_fetched", "this transaction's statistics"},
    {"pg_stat_get_xact_blocks_hit", "this transaction's statistics"},
    {"pg_stat_get_xact_function_calls", "this transaction's statistics"},
    {"pg_stat_get_xact_function_self_time", "this transaction's statistics"},
    {"pg_stat_get_xact_function_total_time", "this transaction's statistics"},
    {"pg_stat_get_xact_numscans", "this transaction's statistics"},
    {"pg_stat_get_xact_tuples_deleted", "this transaction's statistics"},
    {"pg_stat_get_xact_tuples_fetched", "this transaction's statistics"},
    {"pg_stat_get_xact_tuples_hot_updated", "this transaction's statistics"},
    {"pg_stat_get_xact_tuples_inserted", "this transaction's statistics"},
    {"pg_stat_get_xact_tuples_returned", "this transaction's statistics"},
    {"pg_stat_get_xact_tuples_updated", "this transaction's statistics"},
    {"pg_xact_commit_timestamp", "a transaction's commit time"},
    {"pg_xact_commit_timestamp_origin", "a transaction's commit time and origin"},
    {"pg_xact_status", "a transaction's status"},
    {"txid_status", "a transaction's status"},
};

// Folds only A to Z and leaves other bytes alone, so the result doesn't depend on the locale and
// keeps its length. A dotless i in a UTF-8 name stays different from the ASCII letter.
std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Just the input is folded, so a list entry with a capital letter could never match. P defaults to
// zero and prefixes to an empty array, so a dialect without families passes one list. With the
// PostgreSQL lists, PG_SLEEP_FOR becomes pg_sleep_for, equals no name, but starts with pg_sleep
// and is blocked; pg_slee fits neither.
template <std::size_t N, std::size_t P = 0>
bool matches(std::string_view name, const std::array<std::string_view, N>& names,
             const std::array<std::string_view, P>& prefixes = {}) {
  std::string lower = ascii_lower(name);
  for (auto n : names) {
    if (lower == n) return true;
  }
  // starts_with is also true for the prefix itself, so dblink needs no exact entry.
  for (auto p : prefixes) {
    if (std::string_view(lower).starts_with(p)) return true;
  }
  return false;
}

// Folding never changes the length, so names of different sizes can be told apart without making
// the two copies.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The one walk over called names: function calls, table functions, a compound
// identifier ending in NEXTVAL and named custom operators, in document order.
class CalledNameWalker : public sp::Visitor {
 public:
  // Keeps a reference, not a copy, so the callable must outlive the walker. visit_called_names
  // meets this by making the walker a local of the call that received the visitor.
  explicit CalledNameWalker(const CalledNameVisitor& visit) : visit_(visit) {}

  // A table with an argument list is a table function, and its name is handed on like a
  // function's. Without has_args, url in FROM url is an ordinary table and is ignored. The result
  // of hand is returned directly so that a stop reaches the walk.
  sp::Visit table_factor(const sp::TableFactor& t) override {
    if (t.kind == sp::TableFactorKind::Table) {
      const auto& ref = t.as<sp::TableRef>();
      if (ref.has_args && !ref.name.empty()) return hand(ref.name.parts);
    }
    // A LATERAL or ROWS FROM table holds function calls; the walk visits them as expressions.
    return sp::Visit::Continue;
  }

  // Picks out the expressions that call something. Going on after a handed name matters too: in
  // max(setval('s', 1)) max passes first, and the walk then reaches setval in its argument.
  sp::Visit expr(const sp::Expr& e) override {
    switch (e.kind) {
      case sp::ExprKind::Function: {
        const auto& f = e.as<sp::FunctionExpr>();
        // A visitor may call parts.back(), as find_blocked_name does, so an empty name must not be
        // handed on.
        if (!f.name.empty()) return hand(f.name.parts);
        break;
      }
      case sp::ExprKind::Identifier: {
        const auto& id = e.as<sp::IdentifierExpr>();
        // A sequence read such as s.nextval has no call syntax, so it is caught here. It needs a
        // qualifier, since a lone nextval may be a plain column, and nextval must come last:
        // s.nextval.x isn't handed on. The predicate still decides, so SQLite, whose list lacks
        // nextval, lets it pass.
        if (id.parts.size() > 1 && iequals(id.parts.back().value, "nextval")) return hand(id.parts);
        break;
      }
      case sp::ExprKind::Binary: {
        const auto& b = e.as<sp::BinaryExpr>();
        if (!b.custom) break;
        if (!b.operator_name.empty()) return hand(b.operator_name);
        // An operator without name parts is wrapped as a list of one, so visitors see the same
        // shape. The Ident lives on the stack and the span ends with this call, so a visitor must
        // copy what it wants to keep.
        const sp::Ident op{b.op, sp::QuoteStyle::None, {}};
        return hand(std::span<const sp::Ident>(&op, 1));
      }
      default: break;
    }
    return sp::Visit::Continue;
  }

 private:
  // Turns the callback's answer into the walk's: true continues, false stops. Callers make sure
  // that parts isn't empty.
  sp::Visit hand(std::span<const sp::Ident> parts) { return visit_(parts) ? sp::Visit::Continue : sp::Visit::Stop; }
  const CalledNameVisitor& visit_;
};

}  // namespace

// Each predicate binds one dialect's lists to matches and keeps no state. Names and prefixes act
// as one test, so pg_sleep_until is blocked through pg_sleep, while lo is too short for the prefix
// lo_.
bool is_blocked_postgres(std::string_view name) { return matches(name, kPostgres, kPostgresPrefixes); }
bool is_blocked_mysql(std::string_view name) { return matches(name, kMysql); }
bool is_blocked_sqlite(std::string_view name) { return matches(name, kSqlite); }
bool is_blocked_mssql(std::string_view name) { return matches(name, kMssql, kMssqlPrefixes); }
bool is_blocked_clickhouse(std::string_view name) { return matches(name, kClickhouse, kClickhousePrefixes); }
bool is_blocked_oracle(std::string_view name) { return matches(name, kOracle); }

// The accessors return views of constexpr arrays with static storage, so a span stays valid for
// the whole run.
std::span<const HarmlessFunction> postgres_harmless_volatile() { return kPostgresHarmless; }
std::span<const HarmlessFunction> clickhouse_harmless_table_functions() { return kClickhouseHarmlessTables; }
std::span<const HarmlessFunction> mysql_harmless_reviewed() { return kMysqlHarmless; }

// Returns in the same way whether the walk finished or was stopped, so a visitor that needs to
// know must record it itself.
void visit_called_names(const sp::Statement& statement, const CalledNameVisitor& visit) {
  CalledNameWalker walker(visit);
  sp::walk(statement, walker);
}

// Returns the name that stopped the walk, or nullopt if none did. In SELECT lower(a),
// nextval('s'), pg_sleep(1) lower passes, nextval is stored, and false ends the walk before
// pg_sleep is seen.
std::optional<std::string> find_blocked_name(const sp::Statement& statement, BlockedPredicate is_blocked) {
  std::optional<std::string> found;
  visit_called_names(statement, [&](std::span<const sp::Ident> parts) {
    // Just the last part is tested, so a schema or package in front doesn't change the answer:
    // pg_catalog.Pg_Sleep is tested as Pg_Sleep.
    if (!is_blocked(parts.back().value)) return true;
    found = parts.back().value;
    return false;
  });
  return found;
}

}  // namespace quorvelin::services::assistant::dialects::safe_functions
