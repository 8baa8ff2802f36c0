// FakeProvider: a scripted engine provider for the framework's tests. A test
// builds a FakeScript, scripts pings, delays, failures, forks, the transaction
// flag and cancel outcomes on it, and hands providers built from it to the pool
// (through a ProviderFactory constructor) or uses them directly. Every provider
// built from one script, forks included, shares it and counts its calls there.
//
// Thread safety: the script may be changed and read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/ports/database_provider.h"
#include "base/error/app_error.h"

namespace quorvelin::testing {

/// A gate a scripted call waits at until the test opens it.
class Gate {
 public:
  void open();
  /// Waits until opened; true when opened, false on timeout.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// Blocks until `n` callers are waiting at the gate.
  bool await_waiters(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiters_ = 0;
};

struct PingStep {
  enum class Kind { True, False, Throw, Hang };
  Kind kind = Kind::True;
  /// For Hang: the gate that ends the hang (then the ping answers true).
  std::shared_ptr<Gate> gate;
  std::optional<lib::AppError> error;

  static PingStep yes() { return {Kind::True, nullptr, std::nullopt}; }
  static PingStep no() { return {Kind::False, nullptr, std::nullopt}; }
  static PingStep fail(lib::AppError e) { return {Kind::Throw, nullptr, std::move(e)}; }
  static PingStep hang(std::shared_ptr<Gate> g) { return {Kind::Hang, std::move(g), std::nullopt}; }
};

class FakeScript {
 public:
  // Connecting.
  std::optional<lib::AppError> connect_error;
  std::optional<lib::AppError> disconnect_error;
  std::optional<lib::AppError> switch_error;
  // Pings: consumed front to back; `default_ping` once empty.
  std::deque<PingStep> pings;
  PingStep default_ping = PingStep::yes();
  // Transactions and sessions.
  std::atomic<bool> in_transaction{false};
  bool can_fork = false;
  // Cancellation.
  std::optional<domain::CancelOutcome> cancel_outcome;  ///< absent: the shared default
  std::optional<lib::AppError> cancel_error;
  bool has_detached_canceller = false;
  std::optional<domain::CancelOutcome> detached_outcome;
  std::optional<lib::AppError> detached_error;
  // Metadata reads: answers by table name; `metadata_gate` holds them back.
  std::map<std::string, domain::ColumnMetadataLookup> column_metadata;
  std::map<std::string, std::vector<domain::ColumnInfo>> columns;
  std::optional<lib::AppError> metadata_error;
  std::shared_ptr<Gate> metadata_gate;
  /// Holds back execute_read until opened.
  std::shared_ptr<Gate> read_gate;

  std::optional<std::string> current_database = "main";

  /// Calls per operation name ("ping", "connect_with_config", "get_column_metadata", ...).
  int calls(const std::string& op) const;
  void count(const std::string& op);
  /// URLs given to connect_with_config, in order.
  std::vector<std::string> connected_urls() const;
  void record_url(std::string url);
  /// Next ping step (thread-safe pop).
  PingStep next_ping();
  /// Number of FakeProvider objects alive.
  std::atomic<int> alive{0};
  std::atomic<int> next_instance{0};

  mutable std::mutex mutex;

 private:
  std::map<std::string, int> calls_;
  std::vector<std::string> urls_;
};

class FakeProvider : public domain::DatabaseProvider {
 public:
  explicit FakeProvider(std::shared_ptr<FakeScript> script, domain::ProviderSettings settings = {});
  ~FakeProvider() override;

  int instance() const { return instance_; }
  bool forked() const { return forked_; }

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
  std::optional<domain::SqlDialect> sql_dialect() const override { return domain::SqlDialect::Sqlite; }
  bool has_row_limit(std::string_view) const override { return false; }
  domain::QueryResult execute_read(std::string_view sql, domain::ParamList params) override;
  bool supports_read_only_execution() const override { return false; }
  std::uint64_t execute_write(std::string_view sql, domain::ParamList params) override;
  bool is_plain_select(std::string_view) const override { return false; }
  domain::QueryResult execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                   std::uint64_t limit, std::uint64_t offset) override;
  std::uint8_t auto_limit_verdict(std::string_view) const override { return 1; }
  domain::CancelOutcome cancel_query(const domain::QueryId& query_id) override;
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override;
  std::string build_browse_query(const domain::BrowseRequest&) override { throw unsupported(); }
  std::vector<std::string> build_truncate_statement(const domain::TableRef&,
                                                    const domain::TruncateOptions&) override {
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
  std::vector<std::string> list_databases() override { return {script_->current_database.value_or("main")}; }
  domain::DatabaseInfo get_database_info(std::string_view name) override {
    domain::DatabaseInfo info;
    info.name = std::string(name);
    return info;
  }
  std::vector<domain::TableEntry> list_tables(std::string_view, bool) override { return {}; }
  domain::TableInfo get_table_info(std::string_view, std::string_view) override { return {}; }
  void create_database(std::string_view, const domain::CreateDatabaseOptions&) override { throw unsupported(); }
  void drop_database(std::string_view) override { throw unsupported(); }
  void switch_database(std::string_view name) override;
  std::optional<std::string> current_database() override;
  domain::SchemaObjects get_schema_objects(std::string_view) override { return {}; }
  domain::DatabaseSchema get_database_schema(std::string_view) override { return {}; }
  std::vector<domain::ColumnInfo> get_columns(std::string_view container, std::string_view table) override;
  domain::ColumnMetadataLookup get_column_metadata(std::string_view container, std::string_view table) override;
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
  void begin_transaction() override { script_->in_transaction = true; }
  void commit_transaction() override { script_->in_transaction = false; }
  void rollback_transaction() override { script_->in_transaction = false; }
  bool is_in_transaction() override;

  // Own operations
  std::string engine_name() const override { return "Fake"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return false; }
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

 private:
  static lib::AppError unsupported() { return lib::AppError::from_code(lib::ErrorCode::RES_003); }

  std::shared_ptr<FakeScript> script_;
  domain::ProviderSettings settings_;
  bool connected_ = false;
  bool forked_ = false;
  int instance_ = 0;
};

}  // namespace quorvelin::testing
