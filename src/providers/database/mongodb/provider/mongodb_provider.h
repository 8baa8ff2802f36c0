// MongodbProvider: the engine provider of a MongoDB connection, on libmongoc.
// Statements are shell command texts (show dbs, db.users.find({...})), parsed by
// the shell command library and sent as database command documents.
//
// One libmongoc client pool per provider, shared with its forks and its detached
// cursor-closing tasks; every operation leases a client of its own, and a session
// keeps the client it started on. The open transaction's session sits in a slot
// whose mutex every command inside the transaction holds across its driver call.
//
// connect, connect_with_config, disconnect and switch_database need exclusive use
// of the provider (the pool's provider lock gives it); the other members may be
// called from any thread.
// Errors: lib::AppError, thrown (CONN_008 not connected or no database, CONN_011 a
// lost server, QUERY_001 command and reply failures, RES_003 refusals).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/ports/database_provider.h"
#include "providers/database/mongodb/provider/command_runner.h"
#include "runtime/runtime.h"

namespace quorvelin::providers::mongodb {

class MongodbProvider final : public domain::DatabaseProvider {
 public:
  explicit MongodbProvider(domain::ProviderSettings settings, runtime::Runtime& runtime = runtime::Runtime::global());
  ~MongodbProvider() override;

  // ConnectionPort (connection.cpp)
  void connect(std::string_view url) override;
  void connect_with_config(std::string_view url, domain::ProviderSettings settings) override;
  void disconnect() override;
  bool is_connected() override { return pool_ != nullptr; }
  void test_connection() override;
  bool ping() override;
  const domain::ProviderSettings& config() const override { return settings_; }

  // QueryPort (query.cpp, filter.cpp)
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override;
  std::optional<domain::SqlDialect> sql_dialect() const override { return std::nullopt; }
  bool has_row_limit(std::string_view sql) const override;
  domain::QueryResult execute_read(std::string_view sql, domain::ParamList params) override;
  bool supports_read_only_execution() const override { return false; }
  void execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                              const domain::StreamSink& sink, const std::optional<domain::QueryId>& query_id) override;
  /// A JSON file's rows: each value in a form our import reads back as its own BSON type.
  void execute_typed_export_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                      const domain::StreamSink& sink,
                                      const std::optional<domain::QueryId>& query_id) override;
  void execute_table_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                    const domain::StreamSink& sink,
                                    const std::optional<domain::QueryId>& query_id) override;
  std::uint64_t execute_write(std::string_view sql, domain::ParamList params) override;
  domain::ExplainResult explain(std::string_view sql) override;
  domain::ExplainResult explain_analyze(std::string_view sql) override;
  bool is_plain_select(std::string_view) const override { return false; }
  domain::QueryResult execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                   std::uint64_t limit, std::uint64_t offset) override;
  std::uint8_t auto_limit_verdict(std::string_view sql) const override;
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override { return nullptr; }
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
  domain::TableInfo get_table_info(std::string_view container, std::string_view table) override;
  std::optional<std::int64_t> get_estimated_row_count(std::string_view container, std::string_view table) override;
  void create_database(std::string_view name, const domain::CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void rename_database(std::string_view old_name, std::string_view new_name) override;
  void switch_database(std::string_view name) override;
  std::optional<std::string> current_database() override { return current_database_; }
  domain::SchemaObjects get_schema_objects(std::string_view database) override;
  domain::DatabaseSchema get_database_schema(std::string_view database) override;
  std::vector<domain::ColumnInfo> get_columns(std::string_view, std::string_view) override { return {}; }
  domain::PrimaryKeyLookup get_primary_key(std::string_view, std::string_view) override {
    return domain::PrimaryKeyLookup::not_provided();
  }
  domain::TableStructure get_table_structure(std::string_view container, std::string_view table) override;
  std::string get_table_ddl(std::string_view container, std::string_view table) override;
  std::string get_routine_ddl(const domain::RoutineRef& routine) override;
  domain::DatabaseInfoQueries database_info_queries() const override;
  domain::MetadataStatementLabels metadata_statement_labels(std::string_view container,
                                                            std::string_view table) const override;
  std::string table_schema_query(std::string_view, std::string_view) const override { return {}; }
  std::vector<domain::ResultColumn> parse_table_schema(const domain::QueryResult&) const override { return {}; }

  // TransactionPort (transaction.cpp)
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool is_in_transaction() override;

  // DatabaseProvider
  std::string engine_name() const override { return "MongoDB"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return supports_transactions_; }
  bool supports_transactional_ddl() const override { return false; }
  bool supports_use_statement() const override { return false; }
  bool is_sql_engine() const override { return false; }
  bool supports_open_table_streaming() const override { return true; }
  bool sink_needs_stream_handle() const override { return false; }
  bool tracks_script_statements() const override { return false; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  domain::RedisExt* as_redis_ext() override { return nullptr; }
  std::optional<domain::DriverRequirement> client_library_status() const override { return std::nullopt; }
  std::unique_ptr<domain::DatabaseProvider> fork_session() override;

  /// The target of commands on the selected database; CONN_008 "No database selected"
  /// without one.
  CommandTarget selected_target() const;
  CommandTarget target_for(std::string database) const;

 private:
  /// The streamed read shared by the two streaming entries.
  void stream_command(std::string_view sql, std::size_t chunk_size, bool table_read, bool relaxed,
                      const domain::StreamSink& sink);
  domain::ExplainResult explain_with(std::string_view sql, const char* verbosity);
  domain::QueryResult read(std::string_view sql, std::optional<std::pair<std::uint64_t, std::uint64_t>> window);
  /// The read session, or none inside a transaction.
  std::unique_ptr<Session> acquire_read_session() const;

  domain::ProviderSettings settings_;
  runtime::Runtime& runtime_;
  std::optional<std::string> current_database_;
  /// The connection's address named its database (or the user switched to one),
  /// rather than the driver's "test" standing in.
  bool database_named_ = false;
  std::shared_ptr<TransactionSlot> transaction_;
  std::shared_ptr<ClientPool> pool_;
  bool supports_transactions_ = false;
};

}  // namespace quorvelin::providers::mongodb
