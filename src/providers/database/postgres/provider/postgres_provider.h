// PostgresProvider: the engine provider for PostgreSQL and its CockroachDB and
// Redshift variants, over libpq. Statements run on connections of a ClientPool;
// an explicit transaction runs on a dedicated connection outside the pool, so
// closing or switching the pool never waits for it.
//
// Every libpq call runs on the runtime's blocking pool; the calling task waits.
// connect, connect_with_config, disconnect and switch_database need exclusive use
// of the provider (the pool registry's provider lock gives it); the detached
// canceller may be used from any thread at any time. A fork shares the pool,
// the tracked-backend registry and the idle-probe threshold.
//
// Errors are lib::AppError, thrown: CONN_008 "Not connected to database",
// CONN_001/CONN_012 (connect), QUERY_001 (reads), QUERY_004 (writes), QUERY_006
// (read-only time limit), CONN_011 (connection lost), TX_0xx (transactions),
// SCHEMA_0xx and RES_0xx for the catalogue reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "domain/database/read_bounds.h"
#include "domain/database/snapshot_text.h"
#include "domain/database/ports/database_provider.h"
#include "domain/database/table_structure.h"
#include "providers/database/postgres/provider/connect_options.h"
#include "providers/database/postgres/provider/param_codec.h"
#include "providers/database/postgres/provider/pg_connection.h"
#include "providers/database/utils/client_pool.h"
#include "runtime/runtime.h"

namespace quorvelin::providers::postgres {

enum class PostgresVariant : std::uint8_t { PostgreSQL = 0, CockroachDB = 1, Redshift = 2 };

using PgPool = ClientPool<PgConnection>;

namespace postgres_helpers {
/// pg_class.relkind of a relation and, for views, its definition; `found` is false
/// when no relation has that name.
struct RelationKind {
  bool found = false;
  std::string kind = "r";
  std::optional<std::string> view_definition;
};
}  // namespace postgres_helpers

/// Type names of OIDs the built-in table does not know, as the server prints
/// them; one cache per pool.
class TypeNameCache {
 public:
  std::optional<std::string> find(Oid oid) const;
  void store(Oid oid, std::string name);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Oid, std::string> names_;
};

/// The pool and what lives exactly as long as it.
struct PoolHandle {
  std::shared_ptr<PgPool> pool;
  std::shared_ptr<TypeNameCache> type_names;
  std::shared_ptr<void> key_file;  ///< the checked TLS files' memfds, while the pool may connect
};

/// Query id -> the backend that runs it and the handle that cancels it.
class BackendRegistry {
 public:
  struct Entry {
    std::int32_t pid = 0;
    std::shared_ptr<CancelHandle> cancel;
    /// Set once the run's statement has returned. A run that keeps one asks its
    /// cancel to be sent again until then: a cancel that lands between the
    /// statement's protocol messages is ignored by the server.
    std::shared_ptr<std::atomic<bool>> returned = nullptr;
  };
  void insert(const std::string& query_id, Entry entry);
  /// Takes the entry. One only reserved (no backend yet) is kept as stopped, so
  /// that its start refuses to run.
  std::optional<Entry> remove(const std::string& query_id);
  bool contains(const std::string& query_id) const;
  std::size_t size() const;
  /// Holds the id before the run has a session, so that a cancel arriving first
  /// is not lost.
  void reserve(const std::string& query_id);
  /// Puts the backend under a reserved id; false (the mark cleared) when a
  /// cancel took the reservation.
  bool start(const std::string& query_id, Entry entry);
  /// The run's own end: forgets the id, its entry and any stopped mark.
  void release(const std::string& query_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_set<std::string> stopped_;
};

/// The dedicated connection of an open transaction.
struct TransactionSlot {
  std::mutex mutex;
  std::unique_ptr<PgConnection> connection;
  std::shared_ptr<TypeNameCache> type_names = std::make_shared<TypeNameCache>();
};

class PostgresProvider final : public domain::DatabaseProvider, public domain::SnapshotTextSource {
 public:
  explicit PostgresProvider(domain::ProviderSettings settings, PostgresVariant variant = PostgresVariant::PostgreSQL,
                            runtime::Runtime& runtime = runtime::Runtime::global());
  ~PostgresProvider() override;

  // ConnectionPort (connection.cpp)
  void connect(std::string_view url) override;
  void connect_with_config(std::string_view url, domain::ProviderSettings settings) override;
  void disconnect() override;
  bool is_connected() override;
  void test_connection() override;
  bool ping() override;
  const domain::ProviderSettings& config() const override { return settings_; }

  // QueryPort: classification and capabilities (postgres_provider.cpp)
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override;
  std::optional<domain::SqlDialect> sql_dialect() const override { return domain::SqlDialect::Postgres; }
  bool has_row_limit(std::string_view sql) const override;
  bool supports_read_only_execution() const override { return true; }
  bool is_plain_select(std::string_view) const override { return false; }
  std::uint8_t auto_limit_verdict(std::string_view sql) const override;

  // QueryPort: execution (query.cpp), streaming and read-only runs (stream.cpp)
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
  bool supports_copy_rows() const override { return variant_ == PostgresVariant::PostgreSQL; }
  std::optional<std::uint64_t> execute_copy_rows_tracked(const domain::QueryId& query_id, std::string_view table,
                                                         const std::vector<std::string>& columns,
                                                         const domain::ParamList& params,
                                                         const domain::ParamHints& hints) override;
  std::unique_ptr<CopyStream> open_copy_stream_tracked(const domain::QueryId& query_id, std::string_view table,
                                                       const std::vector<std::string>& columns) override;
  void execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                              const domain::StreamSink& sink,
                              const std::optional<domain::QueryId>& query_id) override;
  /// Kept within the calling thread's read bounds (domain::current_read_bounds).
  domain::QueryResult execute_read_only(std::string_view sql, std::uint64_t row_limit, Duration time_limit) override;
  domain::QueryResult execute_read_only_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                std::uint64_t row_limit, Duration time_limit) override;
  domain::ExplainResult explain_read_only(std::string_view sql, Duration time_limit) override;
  // What the statement would run, as the server resolves it (call_resolution.cpp)
  std::optional<domain::CallResolution> resolve_calls(std::string_view sql) override;
  std::optional<domain::CallResolution> resolve_calls(std::string_view sql, const domain::ParamList& params,
                                                      const domain::ParamHints& hints) override;
  domain::CancelOutcome cancel_query(const domain::QueryId& query_id) override;
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override;

  // QueryPort: plans (plan.cpp)
  domain::ExplainResult explain(std::string_view sql) override;
  domain::ExplainResult explain_analyze(std::string_view sql) override;

  // QueryPort: statement builders (postgres_provider.cpp)
  std::string build_browse_query(const domain::BrowseRequest& request) override;
  std::vector<std::string> build_truncate_statement(const domain::TableRef& table,
                                                    const domain::TruncateOptions& options) override;
  std::string build_insert_statement(const domain::InsertRequest& request) override;
  std::vector<std::string> build_drop_statement(const domain::DropRequest& request) override;  // drop.cpp
  std::string build_rename_table_statement(std::string_view container, std::string_view old_name,
                                           std::string_view new_name) const override;
  domain::BoundStatement build_update_cell_statement(const domain::UpdateCellRequest& request) const override;

  // SchemaPort: databases, listing, counts, columns and the snapshot (schema.cpp);
  // switch_database (connection.cpp); structure, DDL and properties (structure.cpp).
  std::vector<std::string> list_databases() override;
  domain::DatabaseInfo get_database_info(std::string_view database) override;
  std::vector<domain::TableEntry> list_tables(std::string_view database, bool include_system) override;
  std::vector<domain::TableEntry> list_tables_tracked(const domain::QueryId& query_id, std::string_view database,
                                                      bool include_system) override;
  domain::TableInfo get_table_info(std::string_view container, std::string_view table) override;
  std::optional<std::int64_t> get_estimated_row_count(std::string_view container, std::string_view table) override;
  std::optional<std::uint64_t> estimate_read_row_count(std::string_view sql) override;
  void create_database(std::string_view name, const domain::CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void rename_database(std::string_view old_name, std::string_view new_name) override;
  void switch_database(std::string_view name) override;
  std::optional<std::string> current_database() override;
  std::optional<std::string> current_schema() override;
  domain::SchemaObjects get_schema_objects(std::string_view database) override;
  void append_schema_objects_text(std::string_view database, std::string& out) override;
  domain::DatabaseSchema get_database_schema(std::string_view database) override;
  std::vector<domain::ColumnInfo> get_columns(std::string_view container, std::string_view table) override;
  // Column descriptors and primary keys (schema_loader.cpp)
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
  std::string engine_name() const override;
  bool supports_schemas() const override { return true; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return true; }
  bool supports_use_statement() const override { return false; }
  bool is_sql_engine() const override { return true; }
  bool supports_open_table_streaming() const override { return true; }
  bool sink_needs_stream_handle() const override { return false; }
  bool tracks_script_statements() const override { return variant_ == PostgresVariant::PostgreSQL; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return true; }
  domain::RedisExt* as_redis_ext() override { return nullptr; }
  std::optional<domain::DriverRequirement> client_library_status() const override { return std::nullopt; }
  std::unique_ptr<domain::DatabaseProvider> fork_session() override;
  bool supports_pinned_cancel() const override { return variant_ == PostgresVariant::PostgreSQL; }

  PostgresVariant variant() const noexcept { return variant_; }
  /// The connection string the provider last connected with (absent in a fork).
  std::optional<std::string> connection_string() const;
  /// Query ids of the tracked statements running now.
  std::size_t tracked_count() const { return running_queries_->size(); }

 private:
  using RebindFn = std::function<postgres_query::Arguments()>;

  /// The pool, or CONN_008 "Not connected to database".
  PoolHandle pool_handle() const;
  PoolHandle create_pool(const std::string& url) const;
  /// What every session of this provider connects with, pooled or held by a
  /// transaction: read-only at the server for a read-only connection.
  PreparedConnect session_connect(const std::string& url) const;

  template <class F>
  auto blocking(F&& fn) -> decltype(fn());

  bool retry_cached_plan(const PgError& error, PgConnection& conn, std::string_view sql,
                         const std::optional<domain::QueryId>& query_id) const;
  domain::QueryResult read_on_pool(const PoolHandle& handle, std::string_view sql, const RebindFn& bind,
                                   lib::ErrorCode code, std::string_view prefix, bool classify);
  domain::QueryResult plain_read(std::string_view sql, const RebindFn& bind, bool classify);
  /// One catalogue read or command on a pool connection, never the transaction's.
  domain::QueryResult pool_read(std::string_view sql, const postgres_query::Arguments& args, lib::ErrorCode code,
                                std::string_view prefix, bool classify);
  void pool_command(std::string_view sql, lib::ErrorCode code, std::string_view prefix);
  /// The first `count` catalogue statements of a snapshot, read at once, each
  /// answer or what its read threw (schema.cpp).
  std::vector<std::variant<domain::QueryResult, std::exception_ptr>> read_snapshot(std::string_view database,
                                                                                   std::size_t count);
  /// Statements of the snapshot (by their positions) and where each one's rows go.
  using SnapshotSink = std::pair<std::size_t, std::function<void(const domain::RowView&)>>;
  /// Streams each statement's rows to its sink, as many at once as the pool lends;
  /// what each stream threw (AppError), by the sinks' positions. Sinks run on the
  /// reading threads, each sink on one thread.
  std::vector<std::exception_ptr> stream_snapshot(std::string_view database, const std::vector<SnapshotSink>& sinks);
  /// read_on_pool handing the rows to `each` as they arrive (fetch_each), a stale
  /// cached plan retried while no row was handed on.
  void stream_on_pool(const PoolHandle& handle, std::string_view sql, const postgres_query::Arguments& args,
                      lib::ErrorCode code, std::string_view prefix, bool classify,
                      const std::function<void(const domain::RowView&)>& each);
  /// A read on the connection source (the transaction's connection while one is
  /// open, else the pool), with the driver's failure kept as it came.
  struct SourceFailure {
    DriverFailure failure;
    std::string text;
  };
  using SourceAnswer = std::variant<domain::QueryResult, SourceFailure>;
  SourceAnswer source_read(std::string_view sql, const postgres_query::Arguments& args);
  /// The rows of a descriptor or key statement ($1 database, $2 table, $3 schema);
  /// absent when the catalogue read was refused (42501); RES_001 for no rows.
  /// The structure read's pieces: the relational structure, the relation kind and
  /// the split name.
  struct StructureRead {
    domain::RelationalStructure structure;
    postgres_helpers::RelationKind kind;
    std::string schema;
    std::string name;
  };
  StructureRead read_structure(std::string_view table);
  // The catalogue statements match schema and table only, so a three-part name of
  // another database would read this one's table of the same name.
  void refuse_other_database(std::string_view table);
  postgres_helpers::RelationKind relation_kind_on(PgConnection& conn, TypeNameCache& names, const std::string& schema,
                                                  const std::string& name);
  std::optional<domain::QueryResult> catalogue_lookup(std::string_view sql, std::string_view label,
                                                      std::string_view database, std::string_view table);
  std::uint64_t plain_write(std::string_view sql, const postgres_query::Arguments& args);
  /// `body(connection, type names)` on the transaction's connection, else a
  /// pooled one, with the write path's errors.
  template <class Body>
  auto write_on(Body&& body) -> decltype(body(std::declval<PgConnection&>(), std::declval<TypeNameCache&>()));
  template <class Body>
  auto tracked_run(const domain::QueryId& query_id, std::string_view acquire_message, Body&& body)
      -> decltype(body(std::declval<PgConnection&>(), std::declval<TypeNameCache&>(), true));
  domain::QueryResult execute_read_only_tracked_or_not(std::string_view sql, std::uint64_t row_limit,
                                                       Duration time_limit,
                                                       const std::optional<domain::QueryId>& query_id);
  domain::QueryResult run_read_only(std::string_view sql, Duration time_limit, const domain::ReadBounds& bounds = {},
                                    const std::optional<domain::QueryId>& query_id = std::nullopt);
  void end_transaction(const char* statement, lib::ErrorCode code, std::string_view message);

  runtime::Runtime& runtime_;
  domain::ProviderSettings settings_;
  const PostgresVariant variant_;
  std::shared_ptr<TransactionSlot> transaction_ = std::make_shared<TransactionSlot>();
  std::shared_ptr<BackendRegistry> running_queries_ = std::make_shared<BackendRegistry>();
  std::shared_ptr<std::atomic<std::uint64_t>> idle_probe_threshold_ms_;

  mutable std::mutex state_mutex_;  // guards the two fields below
  std::optional<std::string> connection_string_;
  std::optional<PoolHandle> pool_;
};

}  // namespace quorvelin::providers::postgres
