// SchemaEngine: a scripted SQL provider for the catalogue and table operations of
// the database service. It classifies statements with the real shared classifier
// (MySQL grammar), builds truncate, drop and rename lists with the real shared
// builders of the flavour the script names (MySQL by default, so a truncate with
// foreign-key checks off is the three-statement list), answers listings, facts
// and information queries from the script, and logs every call in order with
// the provider instance (session) that served it. Any operation can be failed by
// name or held at a gate.
//
// Thread safety: the script may be read and changed from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/ports/database_provider.h"
#include "base/error/app_error.h"
#include "providers/database/utils/sql/sql_flavor.h"
#include "support/fake_provider.h"

namespace quorvelin::testing {

struct SchemaCall {
  std::string op;
  std::string detail;  ///< the statement, or the operation's arguments joined by "|"
  int instance = 0;    ///< which provider object (session) served it
};

class SchemaScript {
 public:
  providers::SqlFlavor flavor = providers::SqlFlavor::Mysql;
  std::vector<std::string> databases{"shop"};
  std::vector<domain::TableEntry> tables;
  domain::DatabaseInfo database_info;
  domain::TableInfo table_info;
  std::optional<std::int64_t> estimate;
  domain::DatabaseInfoQueries info_queries;
  /// Empty: the engine has no column query.
  std::string column_query;
  bool can_fork = false;
  std::atomic<bool> in_transaction{false};
  /// Answers of reads by statement text (default: no columns, no rows).
  std::map<std::string, domain::QueryResult> answers;
  /// Failures by operation name ("list_databases", ...) or statement text.
  std::map<std::string, lib::AppError> failures;
  /// Operations (or statements) held at a gate until it opens.
  std::map<std::string, std::shared_ptr<Gate>> gates;
  /// Runs inside every statement execution, while the provider is locked.
  std::function<void(const std::string& sql)> on_statement;

  void record(SchemaCall call);
  std::vector<SchemaCall> calls() const;
  /// "op" or "op:detail" of every call, in order.
  std::vector<std::string> trace() const;
  /// Statements that reached the engine (reads and writes), in order.
  std::vector<std::string> statements() const;
  /// Holds `key` at its gate when one is set; throws its failure when one is set.
  void enter(const std::string& key) const;

  std::atomic<int> next_instance{0};
  mutable std::mutex mutex;

 private:
  std::vector<SchemaCall> calls_;
};

class SchemaEngine final : public domain::DatabaseProvider {
 public:
  explicit SchemaEngine(std::shared_ptr<SchemaScript> script)
      : script_(std::move(script)), instance_(script_->next_instance++) {}

  int instance() const { return instance_; }

  // ConnectionPort
  void connect(std::string_view) override {}
  void connect_with_config(std::string_view, domain::ProviderSettings settings) override { settings_ = settings; }
  void disconnect() override {}
  bool is_connected() override { return true; }
  void test_connection() override {}
  bool ping() override { return true; }
  const domain::ProviderSettings& config() const override { return settings_; }

  // QueryPort
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override;
  std::optional<domain::SqlDialect> sql_dialect() const override { return domain::SqlDialect::MySql; }
  bool has_row_limit(std::string_view) const override { return false; }
  domain::QueryResult execute_read(std::string_view sql, domain::ParamList params) override;
  bool supports_read_only_execution() const override { return false; }
  std::uint64_t execute_write(std::string_view sql, domain::ParamList params) override;
  bool is_plain_select(std::string_view) const override { return false; }
  domain::QueryResult execute_read_with_pagination(std::string_view sql, domain::ParamList params, std::uint64_t,
                                                   std::uint64_t) override {
    return execute_read(sql, std::move(params));
  }
  std::uint8_t auto_limit_verdict(std::string_view) const override { return 1; }
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override { return nullptr; }
  std::string build_browse_query(const domain::BrowseRequest&) override { throw unsupported(); }
  std::vector<std::string> build_truncate_statement(const domain::TableRef& table,
                                                    const domain::TruncateOptions& options) override;
  std::string build_insert_statement(const domain::InsertRequest&) override { throw unsupported(); }
  std::vector<std::string> build_drop_statement(const domain::DropRequest& request) override;
  std::string build_rename_table_statement(std::string_view container, std::string_view old_name,
                                           std::string_view new_name) const override;
  domain::BoundStatement build_update_cell_statement(const domain::UpdateCellRequest&) const override {
    throw unsupported();
  }

  // SchemaPort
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
  void switch_database(std::string_view) override {}
  std::optional<std::string> current_database() override { return "shop"; }
  domain::SchemaObjects get_schema_objects(std::string_view) override { return {}; }
  domain::DatabaseSchema get_database_schema(std::string_view) override { return {}; }
  std::vector<domain::ColumnInfo> get_columns(std::string_view, std::string_view) override { return {}; }
  domain::TableStructure get_table_structure(std::string_view, std::string_view) override { return {}; }
  std::string get_table_ddl(std::string_view, std::string_view) override { throw unsupported(); }
  std::string get_routine_ddl(const domain::RoutineRef&) override { throw unsupported(); }
  domain::DatabaseInfoQueries database_info_queries() const override { return script_->info_queries; }
  /// {"-- STRUCTURE OF {container}.{table}", "-- FACTS OF {container}.{table}"}.
  domain::MetadataStatementLabels metadata_statement_labels(std::string_view container,
                                                            std::string_view table) const override;
  std::string table_schema_query(std::string_view, std::string_view) const override { return script_->column_query; }
  /// One column per row of the result, named by the row's first cell.
  std::vector<domain::ResultColumn> parse_table_schema(const domain::QueryResult& result) const override;

  // TransactionPort
  void begin_transaction() override { script_->in_transaction = true; }
  void commit_transaction() override { script_->in_transaction = false; }
  void rollback_transaction() override { script_->in_transaction = false; }
  bool is_in_transaction() override { return script_->in_transaction; }

  // Own operations
  std::string engine_name() const override { return "MySQL"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return false; }
  bool supports_use_statement() const override { return true; }
  bool is_sql_engine() const override { return true; }
  bool supports_open_table_streaming() const override { return false; }
  bool sink_needs_stream_handle() const override { return false; }
  bool tracks_script_statements() const override { return false; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  domain::RedisExt* as_redis_ext() override { return nullptr; }
  std::optional<domain::DriverRequirement> client_library_status() const override { return std::nullopt; }
  std::unique_ptr<domain::DatabaseProvider> fork_session() override;

 private:
  static lib::AppError unsupported() { return lib::AppError::from_code(lib::ErrorCode::RES_003); }
  void call(const std::string& op, std::string detail = {});

  std::shared_ptr<SchemaScript> script_;
  domain::ProviderSettings settings_;
  int instance_ = 0;
};

}  // namespace quorvelin::testing
