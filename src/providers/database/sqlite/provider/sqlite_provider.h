// SqliteProvider: the engine provider for SQLite files, over exactly one SQLite
// connection to one database file (or ":memory:", or a "file:" URI).
//
// Every SQLite call runs on the runtime's blocking pool; the calling thread waits
// for it. All work on the connection is serialised by the connection's own lock
// (see SqliteConnection), so statements, transactions and catalogue reads never
// overlap; cancelling a tracked statement (cancel_query, the detached canceller)
// never takes that lock (see SqliteCancelGate).
//
// connect, connect_with_config and disconnect need exclusive use of the provider
// (the pool's provider lock gives it); every other member may be called from any
// thread. is_in_transaction answers without waiting for a running statement.
// Errors are lib::AppError, thrown: CONN_008 "Not connected to database" for work
// that needs the connection, QUERY_001 (reads), QUERY_004 (writes), QUERY_002
// "Query cancelled", QUERY_006 (read-only time limit), TX_002..TX_004, SCHEMA_0xx.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/database/ports/database_provider.h"
#include "domain/database/read_bounds.h"
#include "domain/database/snapshot_text.h"
#include "providers/database/sqlite/provider/cancel_gate.h"
#include "providers/database/sqlite/provider/sqlite_connection.h"
#include "runtime/runtime.h"

namespace quorvelin::providers::sqlite {

class SqliteProvider final : public domain::DatabaseProvider, public domain::SnapshotTextSource {
 public:
  explicit SqliteProvider(domain::ProviderSettings settings,
                          runtime::Runtime& runtime = runtime::Runtime::global());
  ~SqliteProvider() override;

  // ConnectionPort (connection.cpp)
  void connect(std::string_view url) override;
  void connect_with_config(std::string_view url, domain::ProviderSettings settings) override;
  void disconnect() override;
  bool is_connected() override;
  /// Throws CONN_008 when not connected, CONN_001 "Connection test failed: {}"
  /// when "SELECT 1" fails.
  void test_connection() override;
  bool ping() override;
  const domain::ProviderSettings& config() const override { return settings_; }
  /// The opened path (the URL without "sqlite://"); absent while not connected.
  std::optional<std::string> db_path() const;

  // QueryPort: classification and capabilities (sqlite_provider.cpp)
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override;
  std::optional<domain::SqlDialect> sql_dialect() const override { return domain::SqlDialect::Sqlite; }
  bool has_row_limit(std::string_view sql) const override;
  bool supports_read_only_execution() const override { return true; }
  bool is_plain_select(std::string_view) const override { return false; }
  std::uint8_t auto_limit_verdict(std::string_view sql) const override;

  // QueryPort: reads, streamed reads, read-only runs and plans (query.cpp, plan.cpp)
  domain::QueryResult execute_read(std::string_view sql, domain::ParamList params) override;
  domain::QueryResult execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                           domain::ParamList params) override;
  domain::QueryResult execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                   std::uint64_t limit, std::uint64_t offset) override;
  void execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                              const domain::StreamSink& sink,
                              const std::optional<domain::QueryId>& query_id) override;
  void execute_export_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                const domain::StreamSink& sink,
                                const std::optional<domain::QueryId>& query_id) override;
  /// Kept within the calling thread's read bounds (domain::current_read_bounds).
  domain::QueryResult execute_read_only(std::string_view sql, std::uint64_t row_limit, Duration time_limit) override;
  domain::QueryResult execute_read_only_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                std::uint64_t row_limit, Duration time_limit) override;
  domain::ExplainResult explain(std::string_view sql) override;
  domain::ExplainResult explain_read_only(std::string_view sql, Duration time_limit) override;

  // QueryPort: writes, cancellation and statement builders (transaction.cpp)
  std::uint64_t execute_write(std::string_view sql, domain::ParamList params) override;
  std::uint64_t execute_write_tracked(const domain::QueryId& query_id, std::string_view sql,
                                      domain::ParamList params) override;
  domain::QueryResult execute_write_returning(std::string_view sql, domain::ParamList params,
                                              const domain::ParamHints& hints) override;
  domain::QueryResult execute_write_returning_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                      domain::ParamList params,
                                                      const domain::ParamHints& hints) override;
  bool supports_insert_rows() const override { return true; }
  std::uint64_t execute_insert_rows_tracked(const domain::QueryId& query_id, std::string_view row_sql,
                                            domain::ParamList params, std::size_t per_row) override;
  /// On a connection of its own to the same file, so the provider's connection stays
  /// free meanwhile; null for a database without a file, a read-only one, or while a
  /// transaction is open.
  std::unique_ptr<CopyStream> open_insert_stream_tracked(const domain::QueryId& query_id, std::string_view row_sql,
                                                         std::size_t per_row) override;
  /// On a connection of its own to the same file where open_insert_stream_tracked
  /// would open one; null otherwise.
  std::unique_ptr<RowBatches> open_insert_batches() override;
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

  // SchemaPort: catalogue (schema.cpp)
  std::vector<std::string> list_databases() override { return {"main"}; }
  domain::DatabaseInfo get_database_info(std::string_view database) override;
  std::vector<domain::TableEntry> list_tables(std::string_view database, bool include_system) override;
  domain::TableInfo get_table_info(std::string_view container, std::string_view table) override;
  std::optional<std::int64_t> get_estimated_row_count(std::string_view container, std::string_view table) override;
  void create_database(std::string_view name, const domain::CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void switch_database(std::string_view name) override;
  /// The opened path, or the empty text while not connected.
  std::optional<std::string> current_database() override;
  domain::SchemaObjects get_schema_objects(std::string_view database) override;
  void append_schema_objects_text(std::string_view database, std::string& out) override;
  domain::DatabaseSchema get_database_schema(std::string_view database) override;
  std::vector<domain::ColumnInfo> get_columns(std::string_view container, std::string_view table) override;
  /// A cell marked with its storage class goes back as that class, and the Base64
  /// text of a column declared BLOB as its bytes.
  void stored_edit_values(std::string_view container, std::string_view table, std::vector<EditCell>& cells) override;
  domain::DatabaseInfoQueries database_info_queries() const override;
  domain::MetadataStatementLabels metadata_statement_labels(std::string_view container,
                                                            std::string_view table) const override;
  std::string table_schema_query(std::string_view container, std::string_view table) const override;
  std::vector<domain::ResultColumn> parse_table_schema(const domain::QueryResult& result) const override;

  // SchemaPort: structure and DDL (structure.cpp)
  domain::TableStructure get_table_structure(std::string_view container, std::string_view table) override;
  std::string get_table_ddl(std::string_view container, std::string_view table) override;
  std::string get_routine_ddl(const domain::RoutineRef& routine) override;

  // TransactionPort (transaction.cpp)
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool is_in_transaction() override;

  // Own operations
  std::string engine_name() const override { return "SQLite"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return true; }
  bool supports_use_statement() const override { return false; }
  bool is_sql_engine() const override { return true; }
  bool supports_open_table_streaming() const override { return true; }
  bool sink_needs_stream_handle() const override { return true; }
  bool tracks_script_statements() const override { return true; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  domain::RedisExt* as_redis_ext() override { return nullptr; }
  std::optional<domain::DriverRequirement> client_library_status() const override { return std::nullopt; }
  std::unique_ptr<domain::DatabaseProvider> fork_session() override { return nullptr; }
  /// A statement of a session's connection can be cancelled without losing it.
  bool supports_pinned_cancel() const override { return true; }

  const SqliteCancelGate& cancel_gate() const { return gate_; }

  /// Where a read-only run calls the test seam: just before query_only is turned
  /// on (Entering), with it on just before the statement (Running), and in place
  /// of turning it off (Leaving).
  enum class ReadOnlySeamPoint { Entering, Running, Leaving };
  /// Test seam: what it throws is the run's failure at that point.
  void set_read_only_seam_for_tests(std::function<void(ReadOnlySeamPoint)> seam);

 private:
  /// The snapshot's tables read one statement per table, where the one pass
  /// cannot read them all (reports what failed).
  domain::JsonValue tables_one_by_one(std::string_view database);
  void stream(std::string_view sql, domain::ParamList params, std::size_t chunk_size, const domain::StreamSink& sink,
              const std::optional<domain::QueryId>& query_id, bool native_integers);
  /// The open connection; CONN_008 when there is none.
  std::shared_ptr<SqliteConnection> require_connection() const;
  domain::QueryResult run_blocking_read(std::string_view sql, domain::ParamList params,
                                        std::unique_ptr<CancelTicket> ticket);
  std::uint64_t sqlite_write_statement(std::string_view sql, domain::ParamList params,
                                       std::unique_ptr<CancelTicket> ticket);
  /// A write text run once; with `keep_rows` the rows it answers are kept,
  /// without them answering rows is refused. The count is in `total_rows`.
  domain::QueryResult sqlite_write_rows(std::string_view sql, domain::ParamList params,
                                        std::unique_ptr<CancelTicket> ticket, bool keep_rows);
  /// `page_limit` set: `sql` is the caller's own statement, paged to that many
  /// rows here, after its calls on big cells are rewritten (bounded reads).
  /// With a ticket, the gate's cancel of its id stops the read (QUERY_002).
  domain::QueryResult run_read_only(std::string_view sql, Duration time_limit, const domain::ReadBounds& bounds = {},
                                    std::optional<std::uint64_t> page_limit = std::nullopt,
                                    std::shared_ptr<CancelTicket> ticket = nullptr);
  void run_transaction_statement(const char* sql, lib::ErrorCode code, std::string_view message);
  /// Closes `stuck` for good when it is still the open connection: a read-only
  /// run could not put its session back, and no later call may inherit it.
  void discard_connection(const std::shared_ptr<SqliteConnection>& stuck, std::string reason);

  runtime::Runtime& runtime_;
  domain::ProviderSettings settings_;
  SqliteCancelGate gate_;
  mutable std::mutex state_mutex_;  // guards the fields below
  std::shared_ptr<SqliteConnection> connection_;
  std::optional<std::string> db_path_;
  // Why the last connection was discarded, for the calls that find none.
  std::optional<std::string> discarded_because_;
  std::function<void(ReadOnlySeamPoint)> read_only_seam_;
};

/// The plan of `sql` from the rows of its EXPLAIN QUERY PLAN: the detail texts
/// joined by new lines, and a tree under "QUERY PLAN" when the rows have id,
/// parent and detail columns. Never fails.
domain::ExplainResult plan_result(std::string_view sql, const domain::QueryResult& result);

}  // namespace quorvelin::providers::sqlite
