// StatementEngine: a scripted SQL engine provider for the database service's
// tests. It classifies statements with the real shared classifier (SQLite
// grammar), keeps a log of every provider call with its statement, parameters and
// paging, applies writes to a list of "applied" statements that a rollback
// discards, and answers reads from a per-test handler. Reads can be held at a
// gate and released by cancel_query, as an engine interrupt would.
//
// Thread safety: the script may be read and changed from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/ports/database_provider.h"
#include "base/error/app_error.h"

namespace quorvelin::testing {

struct EngineCall {
  std::string op{};
  std::string sql{};
  domain::ParamList params{};
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> query_id{};
};

class EngineScript {
 public:
  /// Answers reads; the default answers one column "n" with `rows_per_read` rows.
  std::function<domain::QueryResult(const EngineCall&)> on_read;
  /// Throws to fail a write; returns the affected count.
  std::function<std::uint64_t(const EngineCall&)> on_write;
  /// Rows for streamed reads, sent in chunks of the asked size.
  std::uint64_t stream_rows = 0;
  std::optional<std::uint64_t> estimate;
  bool transactions = true;
  bool can_fork = false;
  bool open_table_streaming = true;
  /// When false, a cancel is answered but the held read keeps running.
  bool cancel_interrupts = true;
  /// What supports_pinned_cancel answers.
  bool pinned_cancel = false;

  /// While set, reads wait until released (by release_reads or cancel_query).
  void hold_reads();
  void release_reads();
  /// Blocks until a read is waiting at the hold.
  bool await_held_read(std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// Throws QUERY_002 "interrupted" when the hold was released by cancel.
  void wait_if_held();
  void interrupt();

  void record(EngineCall call);
  std::vector<EngineCall> calls() const;
  std::vector<std::string> ops() const;
  /// Writes that stand: committed, or made outside a transaction.
  std::vector<std::string> applied() const;
  void apply(const std::string& sql);
  bool in_transaction() const;
  void begin();
  void commit();
  void rollback();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<EngineCall> calls_;
  std::vector<std::string> applied_;
  std::vector<std::string> pending_;
  bool in_tx_ = false;
  bool held_ = false;
  bool interrupted_ = false;
  int waiting_ = 0;
};

class StatementEngine final : public domain::DatabaseProvider {
 public:
  explicit StatementEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}

  // ConnectionPort
  void connect(std::string_view) override {}
  void connect_with_config(std::string_view, domain::ProviderSettings settings) override { settings_ = settings; }
  void disconnect() override {}
  bool is_connected() override { return true; }
  void test_connection() override {}
  bool ping() override { return true; }
  const domain::ProviderSettings& config() const override { return settings_; }
  bool supports_pinned_cancel() const override { return script_->pinned_cancel; }

  // QueryPort
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override;
  std::optional<domain::SqlDialect> sql_dialect() const override { return domain::SqlDialect::Sqlite; }
  bool has_row_limit(std::string_view sql) const override;
  domain::QueryResult execute_read(std::string_view sql, domain::ParamList params) override;
  bool supports_read_only_execution() const override { return false; }
  std::uint64_t execute_write(std::string_view sql, domain::ParamList params) override;
  bool is_plain_select(std::string_view sql) const override;
  domain::QueryResult execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                   std::uint64_t limit, std::uint64_t offset) override;
  std::uint8_t auto_limit_verdict(std::string_view sql) const override;
  std::optional<std::uint64_t> estimate_read_row_count(std::string_view) override { return script_->estimate; }
  domain::QueryResult execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                           domain::ParamList params) override;
  void execute_table_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                    const domain::StreamSink& sink,
                                    const std::optional<domain::QueryId>& query_id) override;
  domain::ExplainResult explain(std::string_view sql) override;
  domain::CancelOutcome cancel_query(const domain::QueryId& query_id) override;
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override;
  std::string build_browse_query(const domain::BrowseRequest&) override { throw unsupported(); }
  std::vector<std::string> build_truncate_statement(const domain::TableRef&, const domain::TruncateOptions&) override {
    throw unsupported();
  }
  std::string build_insert_statement(const domain::InsertRequest&) override { throw unsupported(); }
  std::vector<std::string> build_drop_statement(const domain::DropRequest&) override { throw unsupported(); }
  std::string build_rename_table_statement(std::string_view, std::string_view, std::string_view) const override {
    throw unsupported();
  }
  domain::BoundStatement build_update_cell_statement(const domain::UpdateCellRequest&) const override {
    throw unsupported();
  }

  // SchemaPort
  std::vector<std::string> list_databases() override { return {"main"}; }
  domain::DatabaseInfo get_database_info(std::string_view) override { return {}; }
  std::vector<domain::TableEntry> list_tables(std::string_view, bool) override { return {}; }
  domain::TableInfo get_table_info(std::string_view, std::string_view) override { return {}; }
  void create_database(std::string_view, const domain::CreateDatabaseOptions&) override { throw unsupported(); }
  void drop_database(std::string_view) override { throw unsupported(); }
  void switch_database(std::string_view) override {}
  std::optional<std::string> current_database() override { return "main"; }
  domain::SchemaObjects get_schema_objects(std::string_view) override { return {}; }
  domain::DatabaseSchema get_database_schema(std::string_view) override { return {}; }
  std::vector<domain::ColumnInfo> get_columns(std::string_view, std::string_view) override;
  domain::TableStructure get_table_structure(std::string_view, std::string_view) override { return {}; }
  std::string get_table_ddl(std::string_view, std::string_view) override { throw unsupported(); }
  std::string get_routine_ddl(const domain::RoutineRef&) override { throw unsupported(); }
  domain::DatabaseInfoQueries database_info_queries() const override { return {}; }
  domain::MetadataStatementLabels metadata_statement_labels(std::string_view, std::string_view) const override {
    return {};
  }
  std::string table_schema_query(std::string_view, std::string_view) const override { return {}; }
  std::vector<domain::ResultColumn> parse_table_schema(const domain::QueryResult&) const override { return {}; }

  // TransactionPort
  void begin_transaction() override { script_->begin(); }
  void commit_transaction() override { script_->commit(); }
  void rollback_transaction() override { script_->rollback(); }
  bool is_in_transaction() override { return script_->in_transaction(); }

  // Own operations
  std::string engine_name() const override { return "SQLite"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return script_->transactions; }
  bool supports_transactional_ddl() const override { return true; }
  bool supports_use_statement() const override { return false; }
  bool is_sql_engine() const override { return true; }
  bool supports_open_table_streaming() const override { return script_->open_table_streaming; }
  bool sink_needs_stream_handle() const override { return true; }
  bool tracks_script_statements() const override { return false; }
  bool is_key_value_store() const override { return false; }
  bool is_postgres_family() const override { return false; }
  domain::RedisExt* as_redis_ext() override { return nullptr; }
  std::optional<domain::DriverRequirement> client_library_status() const override { return std::nullopt; }
  std::unique_ptr<domain::DatabaseProvider> fork_session() override;

 private:
  static lib::AppError unsupported() { return lib::AppError::from_code(lib::ErrorCode::RES_003); }
  domain::QueryResult read(EngineCall call);

  std::shared_ptr<EngineScript> script_;
  domain::ProviderSettings settings_;
};

}  // namespace quorvelin::testing
