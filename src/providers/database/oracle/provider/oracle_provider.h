// The Oracle engine provider. Every database call goes to the connection's
// "oracle-conn" worker through its BlockingConn, held behind `conn_mutex_`, one
// request at a time; a streamed read holds that lock until its stream ends.
// Where two locks are needed the transaction flag is taken before the
// connection. Cancellation goes through the statement registry only and never
// waits for the connection lock.
//
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/database/ports/database_provider.h"
#include "providers/database/oracle/provider/blocking_conn.h"

namespace quorvelin::providers::oracle {

class OracleProvider final : public domain::DatabaseProvider {
 public:
  OracleProvider(domain::ProviderSettings config, std::optional<std::filesystem::path> client_lib_dir,
                 std::optional<std::filesystem::path> app_data_dir);
  ~OracleProvider() override;

  void set_client_major(std::optional<std::uint32_t> major) { client_major_ = major; }
  void set_allow_legacy_auth(bool allow) { allow_legacy_auth_ = allow; }
  const std::shared_ptr<StatementRegistry>& statements() const { return statements_; }

  // ConnectionPort
  void connect(std::string_view url) override;
  void connect_with_config(std::string_view url, domain::ProviderSettings settings) override;
  void disconnect() override;
  bool is_connected() override;
  void test_connection() override;
  bool ping() override;
  const domain::ProviderSettings& config() const override { return config_; }

  // QueryPort
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override;
  std::optional<domain::SqlDialect> sql_dialect() const override { return domain::SqlDialect::Oracle; }
  bool has_row_limit(std::string_view sql) const override;
  domain::QueryResult execute_read(std::string_view sql, domain::ParamList params) override;
  bool supports_read_only_execution() const override { return false; }
  void execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                              const domain::StreamSink& sink,
                              const std::optional<domain::QueryId>& query_id) override;
  std::uint64_t execute_write(std::string_view sql, domain::ParamList params) override;
  bool is_plain_select(std::string_view sql) const override;
  domain::QueryResult execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                   std::uint64_t limit, std::uint64_t offset) override;
  std::uint8_t auto_limit_verdict(std::string_view sql) const override;
  domain::QueryResult execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                           domain::ParamList params) override;
  domain::QueryResult execute_read_with_pagination_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                           domain::ParamList params, std::uint64_t limit,
                                                           std::uint64_t offset) override;
  std::uint64_t execute_write_tracked(const domain::QueryId& query_id, std::string_view sql,
                                      domain::ParamList params) override;
  domain::CancelOutcome cancel_query(const domain::QueryId& query_id) override;
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override;
  std::string build_browse_query(const domain::BrowseRequest& request) override;
  std::vector<std::string> build_truncate_statement(const domain::TableRef& table,
                                                    const domain::TruncateOptions& options) override;
  std::string build_insert_statement(const domain::InsertRequest& request) override;
  std::vector<std::string> build_drop_statement(const domain::DropRequest& request) override;
  std::string build_rename_table_statement(std::string_view container, std::string_view old_name,
                                           std::string_view new_name) const override;
  domain::BoundStatement build_update_cell_statement(const domain::UpdateCellRequest& request) const override;

  // TransactionPort
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool is_in_transaction() override;

  // SchemaPort
  std::vector<std::string> list_databases() override;
  domain::DatabaseInfo get_database_info(std::string_view database) override;
  std::vector<domain::TableEntry> list_tables(std::string_view database, bool include_system) override;
  domain::TableInfo get_table_info(std::string_view container, std::string_view table) override;
  std::optional<std::int64_t> get_estimated_row_count(std::string_view container, std::string_view table) override;
  void create_database(std::string_view name, const domain::CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void switch_database(std::string_view name) override;
  std::optional<std::string> current_database() override;
  std::optional<std::string> current_schema() override;
  domain::SchemaObjects get_schema_objects(std::string_view database) override;
  domain::DatabaseSchema get_database_schema(std::string_view database) override;
  std::vector<domain::ColumnInfo> get_columns(std::string_view container, std::string_view table) override;
  domain::PrimaryKeyLookup get_primary_key(std::string_view container, std::string_view table) override;
  domain::TableStructure get_table_structure(std::string_view container, std::string_view table) override;
  std::optional<domain::TableProperties> get_table_properties(std::string_view container,
                                                              std::string_view table) override;
  std::string get_table_ddl(std::string_view container, std::string_view table) override;
  std::string get_routine_ddl(const domain::RoutineRef& routine) override;
  domain::DatabaseInfoQueries database_info_queries() const override;
  domain::MetadataStatementLabels metadata_statement_labels(std::string_view container,
                                                            std::string_view table) const override;
  std::string table_schema_query(std::string_view container, std::string_view table) const override;
  std::vector<domain::ResultColumn> parse_table_schema(const domain::QueryResult& result) const override;

  // DatabaseProvider
  std::string engine_name() const override { return "Oracle"; }
  bool supports_schemas() const override { return true; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return false; }
  bool supports_use_statement() const override { return false; }
  bool is_sql_engine() const override { return true; }
  bool supports_open_table_streaming() const override { return true; }
  bool sink_needs_stream_handle() const override { return true; }
  bool tracks_script_statements() const override { return false; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  domain::RedisExt* as_redis_ext() override { return nullptr; }
  std::optional<domain::DriverRequirement> client_library_status() const override;
  std::unique_ptr<domain::DatabaseProvider> fork_session() override { return nullptr; }

 private:
  domain::QueryResult run_query(std::string_view sql, const domain::ParamList& params,
                                std::optional<StatementTicket> ticket);
  std::uint64_t run_execute(std::string_view sql, const domain::ParamList& params,
                            std::optional<StatementTicket> ticket);
  template <class Send>
  void end_transaction(Send&& send);

  // Catalogue helpers: every dictionary read goes through execute_read.
  domain::RowPage query_rows(const std::string& sql, domain::ParamList binds);
  std::optional<std::string> current_schema_name();
  /// CONN_008 "No current Oracle schema" when none is given and none is current.
  std::string resolve_owner(std::optional<std::string_view> schema);
  std::pair<std::string, std::string> split_owner_and_name(std::string_view name);
  std::optional<std::string> current_container();

  domain::ProviderSettings config_;
  std::optional<std::filesystem::path> client_lib_dir_;
  std::optional<std::filesystem::path> app_data_dir_;
  std::optional<std::uint32_t> client_major_;
  bool allow_legacy_auth_ = false;
  std::mutex conn_mutex_;
  std::unique_ptr<BlockingConn> conn_;
  std::mutex tx_mutex_;
  bool tx_active_ = false;
  std::shared_ptr<StatementRegistry> statements_;
  std::mutex cache_mutex_;
  std::optional<std::string> current_database_cache_;
};

}  // namespace quorvelin::providers::oracle
