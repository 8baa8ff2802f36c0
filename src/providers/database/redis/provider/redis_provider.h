// RedisProvider: the engine provider for a Redis server, over exactly one
// blocking client connection (our own RESP client, plain or TLS).
//
// Three plain locks, never two held at once: the connection lock serialises every
// exchange with the server (an operation holds it from its SELECT to its last
// reply), the transaction lock guards the client-side transaction flag and the
// commands lock its queue. A lock becomes unusable when an unexpected failure
// escapes while it is held (SYS_005 afterwards).
//
// connect, connect_with_config and disconnect need exclusive use of the provider
// (the pool's provider lock gives it); every other member may be called from any
// thread. Errors are lib::AppError, thrown: CONN_008 "Not connected to Redis",
// CONN_011 for a lost connection, QUERY_001/QUERY_004 for failed commands.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/ports/database_provider.h"
#include "providers/database/redis/provider/blocked_runs.h"
#include "providers/database/redis/provider/guarded.h"
#include "providers/database/redis/provider/redis_ext.h"
#include "resp/connection.h"

namespace quorvelin::providers::redis {

/// One queued console write: its text and, when the run named one, its database.
struct QueuedCommand {
  std::optional<std::string> database;
  std::string text;
};

using ConnectionSlot = Guarded<std::unique_ptr<resp::Connection>>;

class RedisProvider final : public domain::DatabaseProvider, public domain::RedisExt {
 public:
  explicit RedisProvider(domain::ProviderSettings settings);
  ~RedisProvider() override;

  // ConnectionPort (connection.cpp)
  void connect(std::string_view url) override;
  /// CONN_001 for a refused URL, TLS set-up, time-out or refused connection,
  /// VALID_007 for half a client identity, SYS_001 for an unreadable TLS file,
  /// CONN_012 when the server asks for a password.
  void connect_with_config(std::string_view url, domain::ProviderSettings settings) override;
  void disconnect() override;
  bool is_connected() override;
  /// Throws CONN_001 "Connection test failed" when PING fails.
  void test_connection() override;
  bool ping() override;
  const domain::ProviderSettings& config() const override { return settings_; }
  /// The settings of the installed connection (copied by subscriptions).
  std::optional<resp::ConnectionInfo> connection_info() const;

  // QueryPort (query.cpp)
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override;
  std::optional<domain::SqlDialect> sql_dialect() const override { return std::nullopt; }
  bool has_row_limit(std::string_view) const override { return true; }
  domain::QueryResult execute_read(std::string_view sql, domain::ParamList params) override;
  bool supports_read_only_execution() const override { return false; }
  std::uint64_t execute_write(std::string_view sql, domain::ParamList params) override;
  bool is_plain_select(std::string_view) const override { return false; }
  domain::QueryResult execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                   std::uint64_t limit, std::uint64_t offset) override;
  std::uint8_t auto_limit_verdict(std::string_view sql) const override;
  /// Cuts a command waiting on the server; see blocking_call.
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override {
    return std::make_shared<BlockedCanceller>(blocked_);
  }
  domain::QueryResult execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                           domain::ParamList params) override;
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
  void create_database(std::string_view name, const domain::CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void switch_database(std::string_view name) override;
  /// The selected database as decimal text; empty when none was recorded.
  std::optional<std::string> current_database() override;
  domain::SchemaObjects get_schema_objects(std::string_view database) override;
  domain::DatabaseSchema get_database_schema(std::string_view) override;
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

  // RedisExt: paged reads (pages.cpp)
  domain::RedisKeyList scan_key_list(std::string_view database, std::string_view pattern, std::uint64_t cursor,
                                     std::uint64_t count) override;
  domain::RedisPage scan_keys_paged(std::string_view database, std::string_view pattern, std::uint64_t cursor,
                                    std::uint64_t count) override;
  domain::RedisPage hscan_paged(std::string_view database, std::string_view key, std::uint64_t cursor,
                                std::uint64_t count) override;
  domain::RedisPage lrange_paged(std::string_view database, std::string_view key, std::uint64_t offset,
                                 std::uint64_t count) override;
  domain::RedisPage sscan_paged(std::string_view database, std::string_view key, std::uint64_t cursor,
                                std::uint64_t count) override;
  domain::RedisPage zrange_paged(std::string_view database, std::string_view key, std::uint64_t offset,
                                 std::uint64_t count) override;
  domain::RedisPage xrevrange_paged(std::string_view database, std::string_view key,
                                    const std::optional<std::string>& cursor, std::uint64_t count) override;

  // RedisExt: publish and subscribe (pubsub.cpp)
  std::unique_ptr<providers::SubscriptionWorker> subscribe(const std::string& connection_id,
                                                           std::vector<std::string> channels,
                                                           std::vector<std::string> patterns) override;
  std::int64_t publish(std::string_view channel, std::string_view message) override;

  // RedisExt (ext.cpp)
  domain::QueryResult run_command_in_db(std::string_view database, std::string_view line,
                                        const domain::ParamList& params,
                                        std::optional<std::pair<std::uint64_t, std::uint64_t>> page) override;
  BlockingCall blocking_call(std::string_view database, std::string_view line, const domain::ParamList& params,
                             const std::optional<std::string>& query_id) override;
  void create_key(std::string_view database, std::string_view key, std::optional<std::uint64_t> ttl_seconds,
                  const domain::CreateRedisKeyPayload& payload) override;
  void set_ttl(std::string_view database, std::string_view key, std::optional<std::uint64_t> ttl_seconds) override;
  void rename_key(std::string_view database, std::string_view key, std::string_view new_key) override;
  void delete_key(std::string_view database, std::string_view key) override;
  void flush_database(std::string_view database) override;
  domain::RedisKeyValue get_key_value(std::string_view database, std::string_view key) override;
  void hset_field(std::string_view database, std::string_view key, std::string_view field,
                  std::string_view value) override;
  void hdel_field(std::string_view database, std::string_view key, std::string_view field) override;
  void sadd(std::string_view database, std::string_view key, std::string_view member) override;
  void srem(std::string_view database, std::string_view key, std::string_view member) override;
  void zadd(std::string_view database, std::string_view key, double score, std::string_view member) override;
  void zrem(std::string_view database, std::string_view key, std::string_view member) override;
  void lset_at(std::string_view database, std::string_view key, std::int64_t index, std::string_view value) override;
  void lpush(std::string_view database, std::string_view key, std::string_view value) override;
  void rpush(std::string_view database, std::string_view key, std::string_view value) override;
  void lpop(std::string_view database, std::string_view key) override;
  void rpop(std::string_view database, std::string_view key) override;
  void set_string(std::string_view database, std::string_view key, std::string_view value) override;
  std::string xadd(std::string_view database, std::string_view key,
                   const std::vector<domain::RedisFieldPair>& fields) override;
  void xdel(std::string_view database, std::string_view key, std::string_view id) override;

  // Own operations
  std::string engine_name() const override { return "Redis"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return false; }
  bool supports_use_statement() const override { return false; }
  bool is_sql_engine() const override { return false; }
  bool supports_open_table_streaming() const override { return false; }
  bool sink_needs_stream_handle() const override { return false; }
  bool tracks_script_statements() const override { return false; }
  bool is_key_value_store() const override { return true; }
  bool is_postgres_family() const override { return false; }
  domain::RedisExt* as_redis_ext() override { return this; }
  std::optional<domain::DriverRequirement> client_library_status() const override { return std::nullopt; }
  std::unique_ptr<domain::DatabaseProvider> fork_session() override { return nullptr; }

 private:
  domain::JsonValue value_by_type(resp::Connection& c, const std::string& type, std::string_view key);
  /// Runs f(connection) under the connection lock; CONN_008 when not connected.
  template <typename F>
  decltype(auto) with_connection(F&& f);
  std::shared_ptr<ConnectionSlot> slot() const;
  bool liveness_check();
  /// The frame of the key operations: select the database, then f(connection).
  template <typename F>
  decltype(auto) in_database(std::string_view database, F&& f);
  domain::QueryResult run_console_line(resp::Connection& c, std::string_view line, const domain::ParamList& params,
                                       bool in_db);
  /// Ends a frame that selected another database: the connection's own database
  /// is selected again however the frame ends, so that a later command without
  /// a database runs there. `moved_to` is the database the frame selected
  /// (nothing: unknown); when it is the own one nothing is sent. A connection
  /// that cannot go back is marked broken and runs nothing more.
  class BackHome {
   public:
    BackHome(RedisProvider& provider, resp::Connection& c, std::optional<std::uint64_t> moved_to)
        : provider_(provider), c_(c), moved_to_(moved_to) {}
    ~BackHome() { provider_.go_back_home(c_, moved_to_); }
    BackHome(const BackHome&) = delete;
    BackHome& operator=(const BackHome&) = delete;

   private:
    RedisProvider& provider_;
    resp::Connection& c_;
    std::optional<std::uint64_t> moved_to_;
  };
  void go_back_home(resp::Connection& c, std::optional<std::uint64_t> moved_to) noexcept;
  /// The connection's own database: the configured one or the one switched to.
  std::optional<std::uint64_t> own_database();
  bool transaction_open();

  domain::ProviderSettings settings_;
  mutable std::mutex state_mutex_;  // guards the three fields below
  std::optional<resp::ConnectionInfo> info_;
  std::shared_ptr<ConnectionSlot> connection_;
  std::optional<std::uint8_t> selected_database_;
  std::shared_ptr<Guarded<bool>> in_transaction_;
  std::shared_ptr<Guarded<std::vector<QueuedCommand>>> queued_commands_;
  std::shared_ptr<BlockedRuns> blocked_ = std::make_shared<BlockedRuns>();
};

template <typename F>
decltype(auto) RedisProvider::with_connection(F&& f) {
  auto s = slot();
  if (!s) throw lib::AppError(lib::ErrorCode::CONN_008, "Not connected to Redis");
  return s->with([&](std::unique_ptr<resp::Connection>& c) -> decltype(auto) { return f(*c); });
}

namespace redis_ext {
void select_database(resp::Connection& connection, std::string_view database);
std::optional<std::uint64_t> database_number(std::string_view database);
}  // namespace redis_ext

template <typename F>
decltype(auto) RedisProvider::in_database(std::string_view database, F&& f) {
  return with_connection([&](resp::Connection& c) -> decltype(auto) {
    redis_ext::select_database(c, database);
    BackHome back(*this, c, redis_ext::database_number(database));
    return f(c);
  });
}

namespace redis_ext {
/// SELECT of "db3" / "3" on the connection. QUERY_001 "Invalid Redis database
/// name: {}" before anything is sent; a refused SELECT carries context op.
void select_database(resp::Connection& connection, std::string_view database);
/// The number of "db3" / "3"; nothing for another name.
std::optional<std::uint64_t> database_number(std::string_view database);
/// CONN_011 for a dropped, broken or unauthenticated connection; otherwise
/// QUERY_001 with the client's text alone.
lib::AppError classify_connection_loss(const resp::Error& error);
}  // namespace redis_ext

namespace redis_helpers {
/// The key listing of the console's pseudo-commands on the current database.
domain::QueryResult scan_keys_with_metadata(resp::Connection& connection, std::string_view pattern,
                                            std::uint64_t limit);
}  // namespace redis_helpers

}  // namespace quorvelin::providers::redis
