// ClickHouseProvider: the engine provider for ClickHouse over its HTTP interface.
// Each statement is one POST; nothing is kept on the server between statements, so
// forks share the HTTP client (and its connection cache), the refusal flag of the
// stream settings and the set of running query ids, and run side by side.
//
// connect, connect_with_config and disconnect need exclusive use of the provider
// (the pool's lock gives it); the rest reads the connection under a short lock and
// may run from any thread. The detached canceller reaches the running ids and the
// HTTP client without the provider, so a cancel never waits for the statement it
// stops. Errors are lib::AppError: CONN_001 (connect), CONN_008 "Not connected to
// ClickHouse", QUERY_001 (transport and server), QUERY_006 (read-only time limit),
// RES_003 (transactions, single-cell updates), VALID_001 (placeholders, drops).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/database/ports/database_provider.h"
#include "providers/database/clickhouse/provider/http.h"

namespace quorvelin::providers::clickhouse {

/// Ids of the running tracked and streamed statements, shared by a provider, its
/// forks and its detached canceller. Each id has the abort flag of its transfer.
class RunningQueries {
 public:
  /// Registers the id; removed again when the returned guard goes.
  class Entry {
   public:
    Entry(std::shared_ptr<RunningQueries> owner, std::optional<std::string> id);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    const AbortFlag& abort() const { return abort_; }

   private:
    std::shared_ptr<RunningQueries> owner_;
    std::optional<std::string> id_;
    AbortFlag abort_;
  };

  /// Removes the id; its abort flag, or none when the id was not running.
  std::optional<AbortFlag> take(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, AbortFlag> ids_;
};

struct ParsedConnectionString {
  std::string base_url;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> database;
};
/// Throws CONN_001 for a scheme other than http/https or an empty host part.
ParsedConnectionString parse_connection_string(std::string_view text);
/// The connection string on another database, the name percent-encoded.
std::string with_database(std::string_view connection_string, std::string_view database);

/// KILL QUERY by id and the reading of its answer; the shared body of cancel_query
/// and of the detached canceller.
domain::CancelOutcome cancel_running(RunningQueries& running, const std::shared_ptr<const HttpConnection>& connection,
                                     const std::string& query_id);
/// The outcome that the answer of KILL QUERY ... SYNC in JSONEachRow reports.
domain::CancelOutcome kill_answer_outcome(std::string_view answer);
std::string kill_query(const HttpConnection& connection, std::string_view query_id);

class ClickHouseProvider final : public domain::DatabaseProvider {
 public:
  explicit ClickHouseProvider(domain::ProviderSettings settings);

  // ConnectionPort (connection.cpp)
  void connect(std::string_view url) override;
  void connect_with_config(std::string_view url, domain::ProviderSettings settings) override;
  void disconnect() override;
  bool is_connected() override;
  /// Throws CONN_001 when the server does not answer "SELECT 1".
  void test_connection() override;
  bool ping() override;
  const domain::ProviderSettings& config() const override { return settings_; }

  // QueryPort (query.cpp)
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override;
  std::optional<domain::SqlDialect> sql_dialect() const override { return domain::SqlDialect::ClickHouse; }
  bool has_row_limit(std::string_view sql) const override;
  domain::QueryResult execute_read(std::string_view sql, domain::ParamList params) override;
  bool supports_read_only_execution() const override { return true; }
  domain::QueryResult execute_read_only(std::string_view sql, std::uint64_t row_limit, Duration time_limit) override;
  domain::ExplainResult explain_read_only(std::string_view sql, Duration time_limit) override;
  void execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                              const domain::StreamSink& sink,
                              const std::optional<domain::QueryId>& query_id) override;
  std::uint64_t execute_write(std::string_view sql, domain::ParamList params) override;
  domain::ExplainResult explain(std::string_view sql) override;
  domain::ExplainResult explain_analyze(std::string_view sql) override;
  bool is_plain_select(std::string_view sql) const override;
  domain::QueryResult execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                   std::uint64_t limit, std::uint64_t offset) override;
  std::uint8_t auto_limit_verdict(std::string_view sql) const override;
  domain::QueryResult execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                           domain::ParamList params) override;
  /// Carries the id, unlike the shared default, so that a cancel reaches the server.
  domain::QueryResult execute_read_with_pagination_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                           domain::ParamList params, std::uint64_t limit,
                                                           std::uint64_t offset) override;
  std::uint64_t execute_write_tracked(const domain::QueryId& query_id, std::string_view sql,
                                      domain::ParamList params) override;
  domain::CancelOutcome cancel_query(const domain::QueryId& query_id) override;
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override;

  // Statement builders and transactions (mutations.cpp, transaction.cpp)
  std::string build_browse_query(const domain::BrowseRequest& request) override;
  std::vector<std::string> build_truncate_statement(const domain::TableRef& table,
                                                    const domain::TruncateOptions& options) override;
  std::string build_insert_statement(const domain::InsertRequest& request) override;
  std::vector<std::string> build_drop_statement(const domain::DropRequest& request) override;
  std::string build_rename_table_statement(std::string_view container, std::string_view old_name,
                                           std::string_view new_name) const override;
  domain::BoundStatement build_update_cell_statement(const domain::UpdateCellRequest& request) const override;
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool is_in_transaction() override { return false; }

  // SchemaPort (schema.cpp)
  std::vector<std::string> list_databases() override;
  domain::DatabaseInfo get_database_info(std::string_view database) override;
  std::vector<domain::TableEntry> list_tables(std::string_view database, bool include_system) override;
  domain::TableInfo get_table_info(std::string_view container, std::string_view table) override;
  std::optional<std::int64_t> get_estimated_row_count(std::string_view container, std::string_view table) override;
  void create_database(std::string_view name, const domain::CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void switch_database(std::string_view name) override;
  std::optional<std::string> current_database() override;
  domain::SchemaObjects get_schema_objects(std::string_view database) override;
  domain::DatabaseSchema get_database_schema(std::string_view database) override;
  std::vector<domain::ColumnInfo> get_columns(std::string_view container, std::string_view table) override;
  /// A String that is not UTF-8 is shown marked with its bytes ({"$text", "$bytes"}):
  /// as a key or a value it stands for those bytes.
  void stored_edit_values(std::string_view container, std::string_view table, std::vector<EditCell>& cells) override;
  /// ALTER TABLE … UPDATE/DELETE by the sorting key.
  bool edits_are_mutations() const override { return true; }
  /// The sorting key's columns: the closest a MergeTree table has to a row key. It
  /// does not make rows unique; every edit by it checks that one row matches.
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

  // Own operations
  std::string engine_name() const override { return "clickhouse"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return false; }
  bool supports_transactional_ddl() const override { return false; }
  bool supports_use_statement() const override { return false; }
  bool is_sql_engine() const override { return true; }
  bool supports_open_table_streaming() const override { return true; }
  bool sink_needs_stream_handle() const override { return true; }
  bool tracks_script_statements() const override { return false; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  domain::RedisExt* as_redis_ext() override { return nullptr; }
  std::optional<domain::DriverRequirement> client_library_status() const override { return std::nullopt; }
  std::unique_ptr<domain::DatabaseProvider> fork_session() override;

  /// The connection of the running statements; CONN_008 while not connected.
  std::shared_ptr<const HttpConnection> require_connection() const;
  std::optional<std::string> stored_current_database() const;
  /// The database of a schema statement: the argument, the current one, "default".
  std::string database_or_default(std::string_view database) const;
  /// Database and table of a reference (a qualifier in it wins).
  std::pair<std::string, std::string> resolve_table_ref(std::string_view database, std::string_view reference) const;
  const std::shared_ptr<RunningQueries>& running_queries() const { return running_; }

 private:
  domain::QueryResult run_read(std::string_view sql, domain::ParamList params,
                               const std::optional<domain::QueryId>& query_id);
  std::uint64_t run_write(std::string_view sql, domain::ParamList params, const std::optional<domain::QueryId>& query_id);
  std::string run_read_only(Duration time_limit, const HttpConnection& connection, std::string_view sql,
                            std::string_view format);
  domain::ExplainResult plan(std::string_view sql, std::string_view prefix);

  domain::ProviderSettings settings_;
  std::shared_ptr<RunningQueries> running_;
  mutable std::mutex state_mutex_;  // guards the four fields below
  std::shared_ptr<const HttpConnection> connection_;
  std::shared_ptr<const HttpConnection> handshake_;
  std::optional<std::string> connection_string_;
  std::optional<std::string> current_database_;
};

}  // namespace quorvelin::providers::clickhouse
