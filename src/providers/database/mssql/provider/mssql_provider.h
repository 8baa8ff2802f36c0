// MssqlProvider: the engine provider for SQL Server, over our TDS client. One
// object stands for one live connection of the catalogue; it opens its pool of
// logged-in clients from a "sqlserver://" string.
//
// Port calls block the calling thread. An open transaction pins one client, kept
// out of the pool in the transaction slot; statements honour the slot's fair lock
// and run one at a time on that client. Cancels (cancel_query and the detached
// canceller) never take the provider's lock: they go through the shared request
// registry, and the statement's own thread sends the attention.
//
// Errors are lib::AppError, thrown: CONN_008 without a pool, CONN_001 for connect
// and check-out failures, CONN_011 for a lost connection, QUERY_001/QUERY_004 for
// failed reads/writes, QUERY_002 for cancelled statements, TX_002..TX_005.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/database/ports/database_provider.h"
#include "domain/database/schema_snapshot.h"
#include "providers/database/mssql/provider/lifecycle.h"
#include "providers/database/mssql/provider/pool.h"

namespace quorvelin::providers::mssql {

/// A fair (first come, first served) lock around the transaction's client.
class TransactionSlot {
 public:
  class Guard {
   public:
    explicit Guard(TransactionSlot& slot);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    pool::ClientLease& client() { return slot_.client_; }

   private:
    TransactionSlot& slot_;
  };

 private:
  friend class Guard;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  pool::ClientLease client_;
};

class MssqlProvider final : public domain::DatabaseProvider {
 public:
  explicit MssqlProvider(domain::ProviderSettings settings, lifecycle::RegistryLimits limits = {});
  ~MssqlProvider() override;

  // ConnectionPort
  void connect(std::string_view url) override;
  void connect_with_config(std::string_view url, domain::ProviderSettings settings) override;
  void disconnect() override;
  bool is_connected() override;
  void test_connection() override;
  bool ping() override;
  const domain::ProviderSettings& config() const override { return settings_; }

  // QueryPort
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override;
  std::optional<domain::SqlDialect> sql_dialect() const override { return domain::SqlDialect::SqlServer; }
  bool has_row_limit(std::string_view sql) const override;
  bool supports_read_only_execution() const override { return false; }
  bool is_plain_select(std::string_view sql) const override;
  std::uint8_t auto_limit_verdict(std::string_view sql) const override;
  domain::QueryResult execute_read(std::string_view sql, domain::ParamList params) override;
  std::uint64_t execute_write(std::string_view sql, domain::ParamList params) override;
  domain::QueryResult execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                   std::uint64_t limit, std::uint64_t offset) override;
  domain::QueryResult execute_read_with_pagination_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                           domain::ParamList params, std::uint64_t limit,
                                                           std::uint64_t offset) override;
  domain::QueryResult execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                           domain::ParamList params) override;
  std::uint64_t execute_write_tracked(const domain::QueryId& query_id, std::string_view sql,
                                      domain::ParamList params) override;
  void execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                              const domain::StreamSink& sink,
                              const std::optional<domain::QueryId>& query_id) override;
  domain::CancelOutcome cancel_query(const domain::QueryId& query_id) override;
  domain::ExplainResult explain(std::string_view sql) override;
  domain::ExplainResult explain_analyze(std::string_view sql) override;
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override;
  std::string build_browse_query(const domain::BrowseRequest& request) override;
  std::vector<std::string> build_truncate_statement(const domain::TableRef& table,
                                                    const domain::TruncateOptions& options) override;
  std::string build_insert_statement(const domain::InsertRequest& request) override;
  std::vector<std::string> build_drop_statement(const domain::DropRequest& request) override;
  std::string build_rename_table_statement(std::string_view container, std::string_view old_name,
                                           std::string_view new_name) const override;
  domain::BoundStatement build_update_cell_statement(const domain::UpdateCellRequest& request) const override;

  // SchemaPort (catalog.cpp)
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
  std::string get_table_ddl(std::string_view container, std::string_view table) override;
  std::string get_routine_ddl(const domain::RoutineRef& routine) override;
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

  std::string engine_name() const override { return "MSSQL"; }
  bool supports_schemas() const override { return true; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return true; }
  bool supports_use_statement() const override { return false; }
  bool is_sql_engine() const override { return true; }
  bool supports_open_table_streaming() const override { return true; }
  bool sink_needs_stream_handle() const override { return false; }
  bool tracks_script_statements() const override { return false; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  domain::RedisExt* as_redis_ext() override { return nullptr; }
  std::optional<domain::DriverRequirement> client_library_status() const override { return std::nullopt; }
  std::unique_ptr<domain::DatabaseProvider> fork_session() override;

  /// The connection-death generation (tests).
  std::uint64_t generation() const { return generation_->load(); }
  const std::shared_ptr<lifecycle::RequestRegistry>& registry() const { return registry_; }

 private:
  struct PoolSlot {
    std::mutex mutex;
    std::shared_ptr<pool::MssqlPool> pool;
  };
  std::shared_ptr<pool::MssqlPool> current_pool() const;
  /// Runs `body` on the transaction client (slot locked) or on a pooled client.
  template <typename F>
  auto on_client(F&& body) -> decltype(body(std::declval<pool::PooledClient&>()));
  domain::QueryResult tracked_read(const domain::QueryId& id, const std::string& sql, const domain::ParamList& params);
  void stream(const std::string& sql, const domain::ParamList& params, std::size_t chunk_size,
              const domain::StreamSink& sink, const std::shared_ptr<lifecycle::TrackedRequest>& request);
  /// A catalog read on the transaction client, or on a pooled one with one retry on a
  /// lost client. A lost client gives CONN_011; other TDS failures are rethrown.
  template <typename Read>
  auto catalog_read(Read&& read) -> decltype(read(std::declval<pool::PooledClient&>()));
  struct CatalogFailure {
    tds::TdsError error;
  };
  std::vector<domain::SnapshotColumn> fetch_columns(const std::string& schema, const std::string& object);
  /// Catalog batch with one retry on a lost client; failures worded with `what`.
  std::vector<pool::ResultSet> catalog(const std::string& sql, lib::ErrorCode code, std::string_view what);

  domain::ProviderSettings settings_;
  std::optional<std::string> url_;
  std::shared_ptr<PoolSlot> pool_;
  std::shared_ptr<TransactionSlot> transaction_;
  std::shared_ptr<lifecycle::RequestRegistry> registry_;
  pool::Generation generation_;
};

template <typename F>
auto MssqlProvider::on_client(F&& body) -> decltype(body(std::declval<pool::PooledClient&>())) {
  {
    TransactionSlot::Guard guard(*transaction_);
    if (guard.client()) return body(*guard.client());
  }
  pool::ClientLease lease = pool::checkout(current_pool());
  return body(*lease);
}

}  // namespace quorvelin::providers::mssql
