// MySqlProvider: the engine provider for MySQL and MariaDB servers, over
// Connector/C. One object stands for one live connection of the catalogue; it
// opens its connections from a "mysql://" URL.
//
// Every Connector/C call runs on the runtime's blocking pool; the caller waits for
// it. connect, connect_with_config, disconnect and switch_database need exclusive
// use of the provider (the pool's provider lock gives it); everything else may be
// called from any thread. An open transaction pins one connection, detached from
// the pool; statements on it are serialised by the transaction slot's lock.
// Cancels (cancel_query, the detached canceller) never take that lock: they kill
// the statement over another connection.
//
// Errors are lib::AppError, thrown: CONN_008 "Not connected to database" without
// connections, QUERY_001 (reads), QUERY_004 (writes), QUERY_002 (cancelled before
// execution), QUERY_006 (time-bounded runs), TX_002..TX_005, CONN_001/CONN_011/
// CONN_012 for connection failures; the catalogue operations answer the SCHEMA_ and
// QUERY_ errors each names.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/database/ports/database_provider.h"
#include "domain/database/read_bounds.h"
#include "providers/database/mysql/provider/client_source.h"
#include "providers/database/mysql/provider/mysql_error.h"
#include "providers/database/mysql/provider/plan.h"
#include "providers/database/mysql/provider/tracked_conn.h"
#include "runtime/runtime.h"

namespace quorvelin::providers::mysql {

using query::Flavour;

/// The provider's current connection source, shared with its detached canceller
/// so that a cancel follows database switches and disconnects.
struct SourceSlot {
  std::mutex mutex;
  std::shared_ptr<ClientSource> source;
  std::shared_ptr<ClientSource> get() {
    std::scoped_lock lock(mutex);
    return source;
  }
  void set(std::shared_ptr<ClientSource> s) {
    std::scoped_lock lock(mutex);
    source = std::move(s);
  }
};

/// The open transaction's connection, behind the lock that serialises its statements.
struct TransactionSlot {
  std::mutex mutex;
  std::unique_ptr<MysqlClient> connection;
  /// The connection of a pinned session (see pin_session), used when no
  /// transaction holds one.
  std::unique_ptr<MysqlClient> pinned;
  MysqlClient* held() const { return connection ? connection.get() : pinned.get(); }
};

class MySqlProvider final : public domain::DatabaseProvider {
 public:
  /// Test seam: answers an error to raise instead of sending a transaction statement.
  using FaultInjector = std::function<std::optional<MysqlError>(std::string_view sql)>;

  explicit MySqlProvider(domain::ProviderSettings settings, Flavour flavour = Flavour::MySql,
                         runtime::Runtime& runtime = runtime::Runtime::global());
  ~MySqlProvider() override;

  // ConnectionPort (connection.cpp)
  void connect(std::string_view url) override;
  void connect_with_config(std::string_view url, domain::ProviderSettings settings) override;
  void disconnect() override;
  bool is_connected() override;
  /// Throws CONN_008 without connections, CONN_001 "Connection test failed: {}".
  void test_connection() override;
  bool ping() override;
  const domain::ProviderSettings& config() const override { return settings_; }

  // QueryPort: classification (mysql_provider.cpp)
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override;
  std::optional<domain::SqlDialect> sql_dialect() const override { return domain::SqlDialect::MySql; }
  bool has_row_limit(std::string_view sql) const override;
  bool supports_read_only_execution() const override { return true; }
  bool is_plain_select(std::string_view sql) const override;
  std::uint8_t auto_limit_verdict(std::string_view sql) const override;

  // QueryPort: execution (query.cpp)
  domain::QueryResult execute_read(std::string_view sql, domain::ParamList params) override;
  domain::QueryResult execute_read_with_params(std::string_view sql, domain::ParamList params,
                                               const domain::ParamHints& hints) override;
  domain::QueryResult execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                   std::uint64_t limit, std::uint64_t offset) override;
  std::uint64_t execute_write(std::string_view sql, domain::ParamList params) override;
  std::uint64_t execute_write_with_params(std::string_view sql, domain::ParamList params,
                                          const domain::ParamHints& hints) override;
  domain::QueryResult execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                           domain::ParamList params) override;
  std::uint64_t execute_write_tracked(const domain::QueryId& query_id, std::string_view sql,
                                      domain::ParamList params) override;
  std::uint64_t execute_write_with_params_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                  domain::ParamList params, const domain::ParamHints& hints) override;
  domain::QueryResult execute_write_returning(std::string_view sql, domain::ParamList params,
                                              const domain::ParamHints& hints) override;
  domain::QueryResult execute_write_returning_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                      domain::ParamList params,
                                                      const domain::ParamHints& hints) override;
  void execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                              const domain::StreamSink& sink,
                              const std::optional<domain::QueryId>& query_id) override;
  domain::CancelOutcome cancel_query(const domain::QueryId& query_id) override;
  /// The table statistic of a SELECT from one table; absent for anything else,
  /// without asking the server.
  std::optional<std::uint64_t> estimate_read_row_count(std::string_view sql) override;
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override;

  // QueryPort: plans and time-bounded runs (read_only.cpp)
  domain::ExplainResult explain(std::string_view sql) override;
  domain::ExplainResult explain_analyze(std::string_view sql) override;
  /// Kept within the calling thread's read bounds (domain::current_read_bounds).
  domain::QueryResult execute_read_only(std::string_view sql, std::uint64_t row_limit, Duration time_limit) override;
  domain::QueryResult execute_read_only_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                std::uint64_t row_limit, Duration time_limit) override;
  domain::ExplainResult explain_read_only(std::string_view sql, Duration time_limit) override;

  // QueryPort: statement builders (mysql_provider.cpp)
  std::string build_browse_query(const domain::BrowseRequest& request) override;
  std::vector<std::string> build_truncate_statement(const domain::TableRef& table,
                                                    const domain::TruncateOptions& options) override;
  std::string build_insert_statement(const domain::InsertRequest& request) override;
  std::vector<std::string> build_drop_statement(const domain::DropRequest& request) override;
  std::string build_rename_table_statement(std::string_view container, std::string_view old_name,
                                           std::string_view new_name) const override;
  domain::BoundStatement build_update_cell_statement(const domain::UpdateCellRequest& request) const override;

  // SchemaPort (schema.cpp)
  std::vector<std::string> list_databases() override;
  domain::DatabaseInfo get_database_info(std::string_view database) override;
  std::vector<domain::TableEntry> list_tables(std::string_view database, bool include_system) override;
  std::vector<domain::TableEntry> list_tables_tracked(const domain::QueryId& query_id, std::string_view database,
                                                      bool include_system) override;
  domain::TableInfo get_table_info(std::string_view container, std::string_view table) override;
  std::optional<std::int64_t> get_estimated_row_count(std::string_view container, std::string_view table) override;
  void create_database(std::string_view name, const domain::CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void rename_database(std::string_view old_name, std::string_view new_name) override;
  void switch_database(std::string_view name) override;
  /// The session's default database; absent when it has none.
  std::optional<std::string> current_database() override;
  domain::SchemaObjects get_schema_objects(std::string_view database) override;
  domain::DatabaseSchema get_database_schema(std::string_view database) override;
  /// On MariaDB a LONGTEXT column with its json_valid check (MariaDB's JSON) has the type JSON.
  std::vector<domain::ColumnInfo> get_columns(std::string_view container, std::string_view table) override;
  domain::ColumnMetadataLookup get_column_metadata(std::string_view container, std::string_view table) override;
  domain::PrimaryKeyLookup get_primary_key(std::string_view container, std::string_view table) override;
  domain::TableStructure get_table_structure(std::string_view container, std::string_view table) override;
  std::string get_table_ddl(std::string_view container, std::string_view table) override;
  std::string get_routine_ddl(const domain::RoutineRef& routine) override;
  std::optional<domain::TableProperties> get_table_properties(std::string_view container,
                                                              std::string_view table) override;
  domain::DatabaseInfoQueries database_info_queries() const override;
  domain::MetadataStatementLabels metadata_statement_labels(std::string_view container,
                                                            std::string_view table) const override;
  std::string table_schema_query(std::string_view container, std::string_view table) const override;
  std::vector<domain::ResultColumn> parse_table_schema(const domain::QueryResult& result) const override;

  // TransactionPort (transaction.cpp)
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool is_in_transaction() override;

  // Own operations
  std::string engine_name() const override { return flavour_ == Flavour::MariaDb ? "MariaDB" : "MySQL"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return false; }
  bool supports_use_statement() const override { return true; }
  bool is_sql_engine() const override { return true; }
  bool supports_open_table_streaming() const override { return true; }
  /// True, so that the open-table stream runs under its query id and
  /// db_queries_cancel can kill it on the server.
  bool sink_needs_stream_handle() const override { return true; }
  bool tracks_script_statements() const override { return true; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  domain::RedisExt* as_redis_ext() override { return nullptr; }
  std::optional<domain::DriverRequirement> client_library_status() const override { return std::nullopt; }
  std::unique_ptr<domain::DatabaseProvider> fork_session() override;
  bool supports_pinned_cancel() const override { return true; }
  std::shared_ptr<void> pin_session() override;

  Flavour flavour() const { return flavour_; }
  void set_fault_injector(FaultInjector injector) { fault_injector_ = std::move(injector); }

 private:
  struct Shared;
  MySqlProvider(const MySqlProvider& parent, std::shared_ptr<ClientSource> source);

  /// The current source; CONN_008 when there is none.
  std::shared_ptr<ClientSource> require_source() const;
  /// `database` when given and not empty, else the session's current database
  /// (QUERY_001 "Failed to get current database: {}" when it has none).
  std::string database_or_current(std::optional<std::string_view> database,
                                  const std::shared_ptr<ClientSource>& source);
  /// Runs `fn` on the blocking pool and waits for it; its exception is rethrown.
  template <typename F>
  auto blocking(F&& fn) -> decltype(fn());
  domain::QueryResult read(std::string_view sql, const domain::ParamList& params, const domain::ParamHints* hints,
                           bool classify);
  std::uint64_t write(std::string_view sql, const domain::ParamList& params, const domain::ParamHints* hints);
  /// One tracked statement, on the blocking pool's thread: on the session
  /// transaction's connection when one is open, else on a pooled connection that is
  /// closed afterwards unless a cancel left its entry alone. `run(client,
  /// in_transaction)` sends the statement; its driver failures become `failure`.
  template <typename Result, typename Run>
  Result run_tracked(const domain::QueryId& query_id, std::string_view acquire_failure, lib::ErrorCode failure,
                     std::string_view failure_text, Run&& run);
  domain::QueryResult execute_with_time_limit(std::string_view sql, Duration time_limit,
                                              const domain::ReadBounds& bounds = {},
                                              const std::optional<domain::QueryId>& query_id = std::nullopt);
  domain::QueryResult read_only_run(std::string_view sql, std::uint64_t row_limit, Duration time_limit,
                                    const std::optional<domain::QueryId>& query_id);
  void send_transaction_statement(MysqlClient& client, std::string_view sql);
  void end_transaction(const char* sql, lib::ErrorCode code, std::string_view prefix);

  runtime::Runtime& runtime_;
  domain::ProviderSettings settings_;
  Flavour flavour_;
  std::optional<std::string> url_;
  std::shared_ptr<SourceSlot> source_;
  std::shared_ptr<TransactionSlot> transaction_;
  std::shared_ptr<TrackedRegistry> tracked_;
  FaultInjector fault_injector_;
};

}  // namespace quorvelin::providers::mysql
