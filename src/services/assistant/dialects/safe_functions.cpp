#include "services/assistant/dialects/safe_functions.h"

#include <array>

#include <sqlparse/visitor.h>

namespace quorvelin::services::assistant::dialects::safe_functions {
namespace {

namespace sp = sqlparse;

constexpr std::array<std::string_view, 44> kPostgres{
    "nextval", "setval", "pg_advisory_lock", "pg_advisory_lock_shared", "pg_advisory_xact_lock",
    "pg_advisory_xact_lock_shared", "pg_try_advisory_lock", "pg_try_advisory_lock_shared",
    "pg_try_advisory_xact_lock", "pg_try_advisory_xact_lock_shared", "pg_notify", "pg_terminate_backend",
    "pg_cancel_backend", "pg_sleep", "pg_sleep_for", "pg_sleep_until", "pg_reload_conf", "pg_rotate_logfile",
    "pg_drop_replication_slot", "pg_create_physical_replication_slot", "pg_create_logical_replication_slot",
    "pg_read_file", "pg_read_binary_file", "pg_ls_dir", "pg_stat_file", "lo_create", "lo_unlink", "lo_import",
    "lo_export", "set_config", "query_to_xml", "query_to_xml_and_xmlschema", "query_to_xmlschema",
    "cursor_to_xml", "pg_stat_statements_reset", "pg_switch_wal", "pg_switch_xlog", "pg_create_restore_point",
    "pg_backup_start", "pg_backup_stop", "pg_start_backup", "pg_stop_backup", "pg_logical_emit_message",
    "pg_log_backend_memory_contexts"};
constexpr std::array<std::string_view, 3> kPostgresPrefixes{"dblink", "pg_stat_reset", "pg_replication_origin"};

constexpr std::array<std::string_view, 18> kMysql{
    "sleep", "benchmark", "get_lock", "release_lock", "release_all_locks", "last_insert_id", "uuid_short",
    "create_function", "load_file", "sys_exec", "sys_eval", "master_pos_wait", "source_pos_wait",
    "wait_for_executed_gtid_set", "wait_until_sql_thread_after_gtids", "nextval", "lastval", "setval"};

constexpr std::array<std::string_view, 3> kSqlite{"load_extension", "sqlite_compileoption_used",
                                                  "sqlite_compileoption_get"};

constexpr std::array<std::string_view, 6> kMssql{"scope_identity", "ident_current", "identity_current",
                                                 "openquery",      "openrowset",    "opendatasource"};
constexpr std::array<std::string_view, 2> kMssqlPrefixes{"xp_", "sp_"};

constexpr std::array<std::string_view, 32> kClickhouse{
    "sleep", "sleepeachrow", "url", "file", "s3", "hdfs", "remote", "remotesecure", "cluster",
    "clusterallreplicas", "mysql", "postgresql", "odbc", "jdbc", "executable", "input", "sqlite", "mongodb",
    "redis", "azureblobstorage", "azureblobstoragecluster", "gcs", "iceberg", "icebergs3", "icebergazure",
    "icebergcluster", "deltalake", "hudi", "s3cluster", "urlcluster", "hdfscluster", "filecluster"};

constexpr std::array<std::string_view, 15> kOracle{"sleep", "create_job", "run_job", "submit", "request",
                                                   "begin_request", "fopen", "put_line", "send",
                                                   "open_connection", "open_cursor", "execute", "parse",
                                                   "loadjava", "nextval"};

std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N, std::size_t P = 0>
bool matches(std::string_view name, const std::array<std::string_view, N>& names,
             const std::array<std::string_view, P>& prefixes = {}) {
  std::string lower = ascii_lower(name);
  for (auto n : names) {
    if (lower == n) return true;
  }
  for (auto p : prefixes) {
    if (std::string_view(lower).starts_with(p)) return true;
  }
  return false;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

class BlockedNameFinder : public sp::Visitor {
 public:
  explicit BlockedNameFinder(BlockedPredicate is_blocked) : is_blocked_(is_blocked) {}
  std::optional<std::string> found;

  sp::Visit table_factor(const sp::TableFactor& t) override {
    if (t.kind == sp::TableFactorKind::Table) {
      const auto& ref = t.as<sp::TableRef>();
      if (ref.has_args && !ref.name.empty()) return check(ref.name.last().value);
    }
    // A LATERAL or ROWS FROM table holds function calls; the walk visits them as expressions.
    return sp::Visit::Continue;
  }

  sp::Visit expr(const sp::Expr& e) override {
    switch (e.kind) {
      case sp::ExprKind::Function: {
        const auto& f = e.as<sp::FunctionExpr>();
        if (!f.name.empty()) return check(f.name.last().value);
        break;
      }
      case sp::ExprKind::Identifier: {
        const auto& id = e.as<sp::IdentifierExpr>();
        if (id.parts.size() > 1 && iequals(id.parts.back().value, "nextval")) return check(id.parts.back().value);
        break;
      }
      case sp::ExprKind::Binary: {
        const auto& b = e.as<sp::BinaryExpr>();
        if (!b.custom) break;
        return check(b.operator_name.empty() ? b.op : b.operator_name.back().value);
      }
      default: break;
    }
    return sp::Visit::Continue;
  }

 private:
  sp::Visit check(const std::string& name) {
    if (!is_blocked_(name)) return sp::Visit::Continue;
    found = name;
    return sp::Visit::Stop;
  }
  BlockedPredicate is_blocked_;
};

}  // namespace

bool is_blocked_postgres(std::string_view name) { return matches(name, kPostgres, kPostgresPrefixes); }
bool is_blocked_mysql(std::string_view name) { return matches(name, kMysql); }
bool is_blocked_sqlite(std::string_view name) { return matches(name, kSqlite); }
bool is_blocked_mssql(std::string_view name) { return matches(name, kMssql, kMssqlPrefixes); }
bool is_blocked_clickhouse(std::string_view name) { return matches(name, kClickhouse); }
bool is_blocked_oracle(std::string_view name) { return matches(name, kOracle); }

std::optional<std::string> find_blocked_name(const sp::Statement& statement, BlockedPredicate is_blocked) {
  BlockedNameFinder finder(is_blocked);
  sp::walk(statement, finder);
  return finder.found;
}

}  // namespace quorvelin::services::assistant::dialects::safe_functions
