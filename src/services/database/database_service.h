// DatabaseService: the engine-neutral road from a command to a connection's
// provider. Provider access with the connection-loss check, the transaction
// guards and their per-connection counters, statement execution (read-only mode,
// auto-limit, parameters, dispatch, paging, table-context enrichment), tracked
// and cancellable runs with their background settle, plans, open-table streaming,
// the read-only runner for statements outside agents wrote,
// and the execution-log and history reports of every run.
//
// One instance for the process, shared by reference; every member may be called
// from any task at once. Provider calls are blocking and run under the
// provider's lock (one call at a time per connection). Errors are lib::AppError,
// thrown; pool errors (CONN_002 ...) pass through unchanged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/database/ports/database_provider.h"
#include "domain/events/app_event.h"
#include "domain/queries/execute_options.h"
#include "base/error/app_error.h"
#include "base/store/storage.h"
#include "providers/database/redis/provider/redis_ext.h"
#include "providers/database/utils/column_registry.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/query_tracker.h"
#include "runtime/cancellation_token.h"
#include "runtime/runtime.h"
#include "services/database/row_statements.h"
#include "support/log/span.h"

namespace quorvelin::services {
class SettingsService;
}

namespace quorvelin::services::database {

namespace read_only {
class Guards;
}

/// One statement run: the options of the page plus the provider-tracking flag.
/// A run with a query id always uses the engine's tracked operations (so a cancel
/// reaches the engine); the flag is kept for callers that name it.
/// Whether a statement classified as a write answers rows of its own: a RETURNING
/// clause, or a PRAGMA that reads rather than sets.
bool write_answers_rows(std::string_view sql);

struct StatementRequest {
  std::string connection_id{};
  std::string statement{};
  domain::ExecuteOptions options{};
  bool provider_tracking = false;
  /// Set by tracked runs: a run cancelled before it reaches the engine never
  /// starts there.
  std::optional<runtime::CancellationToken> cancel{};
  /// Set by callers that must learn whether a cancelled write applied: after
  /// the cancel, a tracked run is still awaited until it ends or this fires.
  std::optional<runtime::CancellationToken> await_after_cancel{};
  /// Where an approved write must land, whatever other callers did to the
  /// pooled sessions since (an editor's USE or SET search_path).
  struct Target {
    std::optional<std::string> database;
    /// PostgreSQL only: the schema path, as SHOW search_path writes it.
    std::optional<std::string> search_path;
    /// Set once the run's own transaction was rolled back before its COMMIT
    /// was sent: whatever stopped the run, nothing of it applied.
    std::shared_ptr<std::atomic<bool>> rolled_back = std::make_shared<std::atomic<bool>>(false);
    /// Set: asked of the run's own session once the target is set, before the
    /// statement; it throws to run nothing (the session would read the
    /// statement otherwise than the user was shown).
    std::function<void(domain::DatabaseProvider&)> confirm{};
  };
  /// Set: the run takes a session of its own, outside the pool, and sets
  /// exactly this target inside a transaction of its own before the statement.
  std::optional<Target> own_session{};
  /// A write runs on the path that keeps what the engine answers (rows, its
  /// warnings) even without RETURNING: a row edit shows what was stored.
  bool keep_write_answer = false;
};

/// Where open-table streaming writes its messages; each throws lib::AppError when
/// the message could not be delivered.
class StreamEventSink {
 public:
  virtual ~StreamEventSink() = default;
  virtual void meta(const std::vector<domain::ResultColumn>& columns, std::optional<std::int64_t> estimated_count,
                    std::optional<std::uint64_t> auto_limit_applied) = 0;
  virtual void rows(const domain::RowPage& rows, const std::vector<std::string>& row_keys) = 0;
  /// The next page's `QueryResult::row_fields`, told just before its rows when it has them.
  virtual void row_fields(const domain::RowFields& /*fields*/) {}
  virtual void done(std::uint64_t total_streamed, std::uint64_t elapsed_ms) = 0;
};

/// Column descriptors and primary key of a browsed table; either may be absent.
struct TableMetadata {
  std::shared_ptr<const providers::DescriptorMap> descriptors;
  std::shared_ptr<const providers::PrimaryKeySet> primary_key;
};

struct DatabaseServiceDeps {
  std::shared_ptr<providers::ConnectionPool> pool;
  std::shared_ptr<providers::ColumnRegistry> columns;
  std::shared_ptr<lib::Storage> storage;
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<providers::QueryTracker> tracker;
  std::shared_ptr<domain::EventHandle> events;
};

class DatabaseService : public std::enable_shared_from_this<DatabaseService> {
 public:
  static constexpr std::uint64_t kDefaultAutoLimit = 500;
  static constexpr std::size_t kOpenTableChunkRows = 500;

  explicit DatabaseService(DatabaseServiceDeps deps, runtime::Runtime& rt = runtime::Runtime::global());

  const std::shared_ptr<providers::ConnectionPool>& pool() const { return deps_.pool; }
  const std::shared_ptr<providers::QueryTracker>& tracker() const { return deps_.tracker; }
  const std::shared_ptr<providers::ColumnRegistry>& columns() const { return deps_.columns; }
  const std::shared_ptr<domain::EventHandle>& events() const { return deps_.events; }
  runtime::Runtime& runtime() const { return rt_; }
  /// The read-only leases and per-connection locks of agents' runs.
  const std::shared_ptr<read_only::Guards>& read_only_guards() const { return read_only_guards_; }

  // Guards.
  /// The failure after the liveness step: CONN_011 when a marked failure's
  /// server is unreachable, the marker removed otherwise; a CONN_011 marks the
  /// pool entry as lost.
  lib::AppError check_connection_loss(lib::AppError error, const std::string& connection_id) const;
  std::string engine_name(const std::string& connection_id) const;
  /// The log span every operation on a connection runs in.
  support::log::Span db_op_span(const std::string& connection_id) const;
  /// Runs `op(provider)` between two transaction probes and moves the
  /// connection's transaction epoch when the state changed, or when a
  /// transaction was open and the operation failed. The caller holds the lock.
  template <class Op>
  auto with_tx_tracking(domain::DatabaseProvider& provider, const std::string& connection_id, Op&& op)
      -> decltype(op(provider)) {
    const bool before = provider.is_in_transaction();
    try {
      if constexpr (std::is_void_v<decltype(op(provider))>) {
        op(provider);
        note_tx_probe(provider, connection_id, before, false);
      } else {
        auto out = op(provider);
        note_tx_probe(provider, connection_id, before, false);
        return out;
      }
    } catch (...) {
      note_tx_probe(provider, connection_id, before, true);
      throw;
    }
  }
  void end_transaction_tracked(domain::DatabaseProvider& provider, bool commit, const std::string& connection_id);
  /// The one gate in front of every change a command makes to a database or its
  /// files: QUERY_010 when the stored connection is in read-only mode, CONN_002
  /// when it has no stored row any more (a deleted connection never writes).
  void require_writable(const std::string& connection_id, domain::StatementKind kind) const;
  /// require_writable for a verdict that is not read-only; reads pass.
  void check_read_only_mode(const std::string& connection_id, const domain::ReadOnlyVerdict& verdict) const;
  /// On a connection in read-only mode, QUERY_010 for a text that calls a
  /// function not known to be free of side effects or that cannot be read in the
  /// engine's grammar: its read-only transaction would not stop such a function.
  /// Writable connections and engines without SQL pass. Every command that runs
  /// the user's (or the assistant's) text asks before the text is sent.
  void check_read_only_text(const std::string& connection_id, const std::string& statement) const;
  /// The same on a provider whose lock the caller holds. Besides the text, the
  /// engine is asked what the statement would run (views, rules, operators,
  /// casts and domains included) where it can say: every function must be an
  /// allowed built-in.
  void check_read_only_text(const std::string& connection_id, const std::string& statement,
                            domain::DatabaseProvider& provider) const;
  /// The same with the parameters the run binds (their types choose overloads).
  void check_read_only_text(const std::string& connection_id, const std::string& statement,
                            domain::DatabaseProvider& provider, const domain::ParamList& params,
                            const domain::ParamHints& hints) const;
  /// On any connection: the sentence naming the object and the function when the
  /// engine resolves the statement to a call that is not an allowed built-in
  /// (outside agents' reads that would write ask for approval); nothing when all
  /// are allowed or the engine cannot say. The second form runs on a provider
  /// whose lock the caller holds.
  std::optional<std::string> refused_server_call(const std::string& connection_id, const std::string& statement);
  static std::optional<std::string> refused_server_call(const std::string& statement,
                                                        domain::DatabaseProvider& provider);
  /// Creates, drops or renames a database: `op` under with_tx_tracking, then
  /// every cached column description of the connection is dropped, whether `op`
  /// succeeded or not. The caller holds the lock; `op`'s error is rethrown.
  void run_schema_change(domain::DatabaseProvider& provider, const std::string& connection_id,
                         const std::function<void(domain::DatabaseProvider&)>& op);

  /// VALID_001 naming the first of `named` that `table` has no column for (see
  /// require_known_columns), read from the engine before any statement is built
  /// from the names. Nothing is refused when the engine lists no columns for
  /// the table or the listing fails: the statement then meets the engine's own
  /// error.
  void require_table_columns(const std::string& connection_id, const std::string& database,
                             const std::string& table, const std::vector<std::string>& named);
  /// The select list that reads `table`'s rows as stored (see
  /// stored_select_list in row_statements.h), read from the engine on the
  /// session the statement runs on; "" ("*") when the listing fails.
  StoredSelect stored_select_list(const std::string& connection_id, const std::string& database,
                                  const std::string& table);

  // Redis key browser pages (redis_pages.cpp): pool::get, the provider's lock,
  // one RedisExt page, the connection-loss check. A page whose `dropped` token
  // was cancelled while it waited for the lock sends nothing (QUERY_002).
  domain::RedisPage scan_keys_paged(const std::string& connection_id, const std::string& database,
                                    const std::string& pattern, std::optional<std::uint64_t> cursor,
                                    std::uint64_t count, const std::optional<runtime::CancellationToken>& dropped = {});
  /// The same page as records, for the key browser's answer written as text.
  domain::RedisKeyList scan_key_list(const std::string& connection_id, const std::string& database,
                                     const std::string& pattern, std::optional<std::uint64_t> cursor,
                                     std::uint64_t count, const std::optional<runtime::CancellationToken>& dropped = {});
  /// One key read whole: its TYPE reply and its value by type.
  domain::RedisKeyValue read_key(const std::string& connection_id, const std::string& database, const std::string& key,
                                 const std::optional<runtime::CancellationToken>& dropped = {});
  domain::RedisPage hscan_paged(const std::string& connection_id, const std::string& database, const std::string& key,
                                std::optional<std::uint64_t> cursor, std::uint64_t count,
                                const std::optional<runtime::CancellationToken>& dropped = {});
  domain::RedisPage lrange_paged(const std::string& connection_id, const std::string& database, const std::string& key,
                                 std::uint64_t offset, std::uint64_t count,
                                 const std::optional<runtime::CancellationToken>& dropped = {});
  domain::RedisPage sscan_paged(const std::string& connection_id, const std::string& database, const std::string& key,
                                std::optional<std::uint64_t> cursor, std::uint64_t count,
                                const std::optional<runtime::CancellationToken>& dropped = {});
  domain::RedisPage zrange_paged(const std::string& connection_id, const std::string& database, const std::string& key,
                                 std::uint64_t offset, std::uint64_t count,
                                 const std::optional<runtime::CancellationToken>& dropped = {});
  domain::RedisPage xrevrange_paged(const std::string& connection_id, const std::string& database,
                                    const std::string& key, const std::optional<std::string>& cursor,
                                    std::uint64_t count, const std::optional<runtime::CancellationToken>& dropped = {});

  // Statements.
  /// The transaction-ownership guard, then execute_query.
  domain::QueryResult execute_statement(const StatementRequest& request);
  domain::QueryResult execute_query(const StatementRequest& request);
  /// execute_query on a provider the caller keeps locked across several
  /// statements, so that all of them reach the same session with no other
  /// caller's statement in between. Same checks, dispatch and reports; the pool
  /// is not asked again. SYS_009 for a request with a table context.
  /// The provider a request runs on: the one in the database its options name.
  providers::ProviderHandle handle_in_database(const StatementRequest& request) const;
  domain::QueryResult execute_query_pinned(const StatementRequest& request, providers::ProviderHandle::Guard& held);
  /// With a query id: registered with the tracker and raced against its
  /// cancellation (QUERY_002, then a background settle).
  domain::QueryResult execute_tracked(const StatementRequest& request);
  /// A request with `own_session`: on a forked session inside a transaction of
  /// its own that first sets the target (USE, then set_config('search_path',
  /// ..., true)), committed after the statement and rolled back on any failure.
  /// Engines other than MySQL, MariaDB and the PostgreSQL family run it as
  /// execute_statement.
  domain::QueryResult execute_on_own_session(const StatementRequest& request);
  /// A list of statements as one unit: inside a transaction of its own when the
  /// engine has transactions and none is open, rolled back at the first failure.
  /// The provider is held for the whole batch; other calls on the connection
  /// wait for it.
  struct BatchOutcome {
    std::vector<domain::QueryResult> results;
    std::optional<lib::AppError> error;
  };
  BatchOutcome execute_batch(const std::string& connection_id, const std::vector<std::string>& statements,
                             const domain::ExecuteOptions& options);
  /// The provider's plan, unchanged; QUERY_010 for a statement that is not
  /// read-only on a read-only connection.
  /// Both wait out, then refuse with TX_001, a transaction of a session other
  /// than `session` (none: every open session transaction is another's).
  domain::ExplainResult explain(const std::string& connection_id, const std::string& statement,
                                const domain::SharedText& session = nullptr);
  /// RES_003 for a statement that is not read-only.
  domain::ExplainResult explain_analyze(const std::string& connection_id, const std::string& statement,
                                        const domain::SharedText& session = nullptr);
  domain::ReadOnlyVerdict classify(const std::string& connection_id, const std::string& statement);

  // Read-only runner: statements an outside agent wrote and a statement check
  // classed as reads. The pool's error (CONN_002 ...) and the provider's errors
  // pass unchanged.
  static constexpr std::chrono::seconds kReadCancelGrace{10};
  bool supports_read_only_execution(const std::string& connection_id);
  /// Under the provider's lock for the whole run, in the engine's read-only mode.
  /// A `dropped` token that fires cancels the statement on the session it runs
  /// on (QUERY_002), and only there.
  domain::QueryResult execute_read_only(const std::string& connection_id, const std::string& statement,
                                        std::uint64_t row_limit, std::chrono::nanoseconds timeout,
                                        const std::optional<runtime::CancellationToken>& dropped = {});
  /// A tracked read of at most `row_limit` rows for engines without a read-only
  /// mode; keeps no writes out itself. Past the deadline the engine-side
  /// statement is cancelled (given at most the cancel grace) and the run fails
  /// with QUERY_006; a timeout whose deadline overflows means none. A `dropped`
  /// token that fires first cancels it the same way, failing with QUERY_002.
  domain::QueryResult execute_read_with_deadline(const std::string& connection_id, const std::string& statement,
                                                 std::uint64_t row_limit, std::chrono::nanoseconds timeout,
                                                 const std::optional<runtime::CancellationToken>& dropped = {});
  void set_read_cancel_grace(std::chrono::milliseconds grace) { read_cancel_grace_ms_ = grace.count(); }

  // Streaming.
  /// meta, rows per batch, done; RES_003 for a statement that is not read-only.
  void open_table_stream(const std::string& connection_id, const std::string& statement,
                         const domain::ExecuteOptions& options, StreamEventSink& sink);

  // Export readers (export_rows.cpp).
  /// Runs `statement` once through the provider's streamed read in chunks of
  /// the setting "export.chunk_size", holding the provider for the whole
  /// stream; the sink's first error, else the read's, is thrown. No log entry,
  /// no rewrite of the statement. A named `database` runs it on a session in that
  /// database (see ConnectionPool::get).
  /// `typed`: for a file whose format says each value's type (see
  /// execute_typed_export_streaming).
  void export_query_rows(const std::string& connection_id, const std::string& statement,
                         const domain::StreamSink& sink, const std::string& query_id,
                         const std::optional<std::string>& database = std::nullopt, bool typed = false);
  /// The chunk size of an export read, from the stored setting.
  std::size_t export_chunk_size() const;
  /// The SELECT of a table export: the provider's browse statement over the
  /// filters (an array of {column, operator, value}) and the selected columns,
  /// with the table's column types when they can be read.
  std::string table_export_query(const std::string& connection_id, const std::string& database,
                                 const std::string& table, const std::optional<domain::JsonValue>& filters,
                                 const std::optional<std::vector<std::string>>& selected_columns);

  // Reports.
  void log_execution(const std::string& connection_id, const std::string& statement,
                     std::chrono::nanoseconds elapsed, std::optional<std::uint64_t> rows,
                     std::optional<std::string> error_text, bool save_to_history,
                     std::optional<std::string> tab_id, bool rows_are_affected = false,
                     const std::optional<std::string>& database = std::nullopt) const;

  /// Starts the background task that settles a connection after a cancelled run.
  void spawn_cancel_settle(const std::string& connection_id, const std::string& statement,
                           std::optional<runtime::CancellationToken> handle, std::string query_id = {});
  void set_settle_limit(std::chrono::milliseconds limit) { settle_limit_ms_ = limit.count(); }
  /// The connection's transaction epoch and metadata generation as bumped here.
  std::uint64_t transaction_epoch(const std::string& connection_id) const;
  std::uint64_t metadata_generation(const std::string& connection_id) const;
  /// Settle tasks started and not yet finished.
  int settling() const;
  /// Waits until no settle task runs; false when `limit` passed first.
  bool wait_settled(std::chrono::milliseconds limit) const;

  struct AutoLimitSettings {
    bool enabled = true;
    std::uint64_t limit = kDefaultAutoLimit;
  };
  AutoLimitSettings auto_limit_settings() const;
  bool last_settings_read_failed() const { return settings_read_failed_.load(); }

 private:
  struct Prepared;
  /// The provider lock of one step of a run: taken from `handle` for the step,
  /// or the caller's `held` lock when the caller pins the provider.
  class StepLock {
   public:
    struct Source {
      const providers::ProviderHandle* handle = nullptr;
      providers::ProviderHandle::Guard* held = nullptr;
    };
    explicit StepLock(Source source);
    domain::DatabaseProvider* operator->() const { return provider_; }

   private:
    std::optional<providers::ProviderHandle::Guard> own_;
    domain::DatabaseProvider* provider_ = nullptr;
  };
  domain::QueryResult run_query(const StatementRequest& request, std::chrono::steady_clock::time_point started,
                                StepLock::Source source);
  /// The stored name of a connection in read-only mode; nothing for a writable
  /// or unsaved one.
  std::optional<std::string> read_only_connection_name(const std::string& connection_id) const;
  /// QUERY_010 naming the connection when the text or what the engine resolves
  /// it to calls anything not known harmless.
  void refuse_on_read_only(const std::string& name, const std::string& statement, domain::DatabaseProvider& provider,
                           const domain::ParamList* params = nullptr, const domain::ParamHints* hints = nullptr) const;
  void note_tx_probe(domain::DatabaseProvider& provider, const std::string& connection_id, bool before,
                     bool failed);
  /// True while a session other than `session` holds an open transaction on
  /// the connection. The caller holds the provider's lock.
  bool foreign_transaction_open(domain::DatabaseProvider& provider, const std::string& connection_id,
                                const domain::SharedText& session) const;

 public:
  static constexpr std::chrono::seconds kForeignTransactionWait{5};
  /// Waits, without the provider's lock, until no other session's transaction
  /// is open on the connection; TX_001 when one still is after the wait.
  void wait_out_foreign_transaction(const std::string& connection_id, const domain::SharedText& session) const;

 private:
  /// The same for the provider behind `handle` (a run in another database has a
  /// provider of its own); waits for the lock only while another session's
  /// transaction is recorded.
  void wait_out_foreign_transaction_on(const providers::ProviderHandle& handle, const std::string& connection_id,
                                       const domain::SharedText& session) const;
  /// Under the provider's lock: TX_001 while another session's transaction is open on it.
  void refuse_foreign_transaction(domain::DatabaseProvider& provider, const std::string& connection_id,
                                  const domain::SharedText& session) const;

 private:
  void bump_epoch(const std::string& connection_id);
  void forget_connection(const std::string& connection_id);
  void forget_after(const domain::ReadOnlyVerdict& verdict, const std::string& connection_id);
  domain::ParamList convert_params(const StatementRequest& request, domain::ParamHints& hints) const;
  /// Looks up the request's table context; takes the provider's lock itself, so
  /// never call it while holding a provider guard.
  TableMetadata fetch_table_metadata(const StatementRequest& request) const;
  /// `dialect`: the engine's, for what its key columns accept.
  static void apply_table_metadata(domain::QueryResult& result, const TableMetadata& metadata,
                                   std::uint64_t first_row, std::optional<domain::SqlDialect> dialect = std::nullopt);
  void enrich_table_context(domain::QueryResult& result, const StatementRequest& request,
                            std::optional<domain::SqlDialect> dialect) const;
  /// A statement's result without a table context keeps the key marks its engine
  /// gave only where the engine also named each plain column's stored column, having
  /// found the rows to be one table's (one table, its whole key, one read of it): a
  /// key column of a join names a row of one table among rows that mix several.
  /// True when a mark was taken away.
  static bool keep_keys_of_one_table(std::vector<domain::ResultColumn>& columns);
  void settle(const std::string& connection_id, const std::string& statement, const std::string& query_id,
              std::optional<runtime::CancellationToken> handle, std::optional<providers::ProviderHandle> snapshot,
              runtime::SteadyTime deadline);
  void stream_rows(const std::string& connection_id, const std::string& statement,
                   const domain::ExecuteOptions& options, bool wants_query_id, StreamEventSink& sink,
                   std::uint64_t& total);
  void fallback_stream(const std::string& connection_id, const std::string& statement,
                       const domain::ExecuteOptions& options, StreamEventSink& sink);

  DatabaseServiceDeps deps_;
  runtime::Runtime& rt_;
  std::shared_ptr<read_only::Guards> read_only_guards_;
  std::atomic<std::int64_t> settle_limit_ms_{30000};
  std::atomic<std::int64_t> read_cancel_grace_ms_{std::chrono::milliseconds(kReadCancelGrace).count()};
  mutable std::mutex settle_mutex_;
  mutable std::condition_variable settle_cv_;
  int settling_ = 0;
  mutable std::atomic<bool> settings_read_failed_{false};
};

/// "export.chunk_size" as stored: unsigned decimal digits with one optional
/// leading "+", else 1000; then kept between 100 and 50000.
std::size_t clamp_export_chunk_size(const std::optional<std::string>& stored);

/// JSON values of QueryParamInput as the providers bind them.
domain::ParamValue param_value_of(const domain::JsonValue& value);

}  // namespace quorvelin::services::database
