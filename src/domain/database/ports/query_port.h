// QueryPort: classification, execution, plans, cancellation and statement
// builders of an engine provider.
//
// Blocking operations run under the provider's lock and throw lib::AppError;
// non-blocking ones must not block and may be called while the lock is held.
// Operations an engine lacks fall back to the shared defaults documented here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/cancel_outcome.h"
#include "domain/database/explain_result.h"
#include "domain/database/param_value.h"
#include "domain/database/query_result.h"
#include "domain/database/schema_types.h"
#include "domain/database/sql_dialect.h"

namespace quorvelin::domain {

using QueryId = std::string;
/// One optional column descriptor per parameter; only engines that bind by
/// column type read them.
using ParamHints = std::vector<std::optional<ColumnDescriptor>>;
/// Receives one page of a streamed read; throwing ends the stream with that error.
using StreamSink = std::function<void(const QueryResult&)>;

/// Cancels a running query by id without the provider or its lock; handed out by a
/// connected provider and kept by the pool beside it. Safe to call from any thread.
class DetachedCanceller {
 public:
  virtual ~DetachedCanceller() = default;
  /// Blocking; throws lib::AppError when the engine could not be asked.
  virtual CancelOutcome cancel(const QueryId& query_id) = 0;
};

/// Answer of `is_read_only_query`.
struct ReadOnlyVerdict {
  bool read_only = false;
  StatementKind kind = StatementKind::Unknown;
  bool operator==(const ReadOnlyVerdict&) const = default;
};

/// A function a statement can run, as the engine itself resolved the statement
/// (views, rules, policies, operators, casts and domain checks included).
struct ResolvedCall {
  std::uint32_t id = 0;   ///< the engine's object id
  std::string signature;  ///< as the engine prints it: name and argument types
  std::string name;       ///< the bare name
  bool builtin = false;   ///< shipped with the engine, not created in this database
  /// A built-in the engine picked itself for an operator, a cast or a type of
  /// its own: no name in any text chose it.
  bool engine_chosen = false;
  /// The object whose definition runs it ("the view public.v"); empty when the
  /// statement calls it itself.
  std::string via;
};

/// What resolving a statement found: every function it can run that is not an
/// engine-chosen built-in, or why it could not be resolved.
struct CallResolution {
  std::vector<ResolvedCall> calls;
  /// The engine's own reason when it could not resolve the statement.
  std::optional<std::string> unresolved = std::nullopt;
  /// A utility statement (SHOW, SET, COPY ...): the engine resolves what it
  /// holds only as it runs.
  bool utility = false;
};

class QueryPort {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~QueryPort() = default;

  virtual ReadOnlyVerdict is_read_only_query(std::string_view sql) const = 0;
  virtual std::optional<SqlDialect> sql_dialect() const = 0;
  virtual bool has_row_limit(std::string_view sql) const = 0;
  virtual QueryResult execute_read(std::string_view sql, ParamList params) = 0;
  virtual bool supports_read_only_execution() const = 0;
  /// Default: RES_002 "This database has no read-only execution mode".
  virtual QueryResult execute_read_only(std::string_view sql, std::uint64_t row_limit, Duration time_limit);
  /// execute_read_only that cancel_query and the detached canceller reach under
  /// `query_id`, from before the run takes its session: a cancel that comes first
  /// makes the run fail with QUERY_002 without starting. Default:
  /// execute_read_only; the id is not used.
  virtual QueryResult execute_read_only_tracked(const QueryId& query_id, std::string_view sql,
                                                std::uint64_t row_limit, Duration time_limit);
  /// Default: RES_002 "This database has no read-only execution mode".
  virtual ExplainResult explain_read_only(std::string_view sql, Duration time_limit);
  /// Asks the engine what the statement would run, without running it.
  /// Default: nothing, the engine cannot say.
  virtual std::optional<CallResolution> resolve_calls(std::string_view sql);
  /// The same with the parameters the run will bind, whose types can choose an
  /// overload. Default: resolve_calls(sql).
  virtual std::optional<CallResolution> resolve_calls(std::string_view sql, const ParamList& params,
                                                      const ParamHints& hints);
  /// Default: runs execute_read and hands the whole result to the sink once.
  virtual void execute_read_streaming(std::string_view sql, ParamList params, std::size_t chunk_size,
                                      const StreamSink& sink, const std::optional<QueryId>& query_id);
  /// Rows for a file export, each cell in the kind the engine stored where the
  /// page's form differs (a SQLite integer is a number, not its digits).
  /// Default: execute_read_streaming with the same arguments.
  virtual void execute_export_streaming(std::string_view sql, ParamList params, std::size_t chunk_size,
                                        const StreamSink& sink, const std::optional<QueryId>& query_id);
  /// Rows for a file whose format says each value's type (JSON): every value in
  /// a form the same engine's import reads back as its own type.
  /// Default: execute_export_streaming with the same arguments.
  virtual void execute_typed_export_streaming(std::string_view sql, ParamList params, std::size_t chunk_size,
                                              const StreamSink& sink, const std::optional<QueryId>& query_id);
  /// Default: execute_read_streaming with the same arguments.
  virtual void execute_table_read_streaming(std::string_view sql, ParamList params, std::size_t chunk_size,
                                            const StreamSink& sink, const std::optional<QueryId>& query_id);
  virtual std::uint64_t execute_write(std::string_view sql, ParamList params) = 0;
  /// Default: RES_003 "Operation not supported".
  virtual ExplainResult explain(std::string_view sql);
  /// Default: RES_003 "Operation not supported".
  virtual ExplainResult explain_analyze(std::string_view sql);
  /// Default: execute_read; the hints are not used.
  virtual QueryResult execute_read_with_params(std::string_view sql, ParamList params, const ParamHints& hints);
  /// Default: execute_write; the hints are not used.
  virtual std::uint64_t execute_write_with_params(std::string_view sql, ParamList params, const ParamHints& hints);
  virtual bool is_plain_select(std::string_view sql) const = 0;
  virtual QueryResult execute_read_with_pagination(std::string_view sql, ParamList params, std::uint64_t limit,
                                                   std::uint64_t offset) = 0;
  /// 0 one plain read without its own limit, 1 anything else, 2 carries its own limit.
  virtual std::uint8_t auto_limit_verdict(std::string_view sql) const = 0;
  /// Default: no estimate.
  virtual std::optional<std::uint64_t> estimate_read_row_count(std::string_view sql);
  /// Default: execute_read; the id is not used.
  virtual QueryResult execute_read_tracked(const QueryId& query_id, std::string_view sql, ParamList params);
  /// Default: execute_read_with_pagination; the id is not used.
  virtual QueryResult execute_read_with_pagination_tracked(const QueryId& query_id, std::string_view sql,
                                                           ParamList params, std::uint64_t limit,
                                                           std::uint64_t offset);
  /// Default: execute_write; the id is not used.
  virtual std::uint64_t execute_write_tracked(const QueryId& query_id, std::string_view sql, ParamList params);
  /// Default: execute_write_tracked (the hints are dropped, the id kept).
  virtual std::uint64_t execute_write_with_params_tracked(const QueryId& query_id, std::string_view sql,
                                                          ParamList params, const ParamHints& hints);
  /// A write run once on the write path, keeping the rows it answers of its own
  /// (RETURNING; on SQLite also a PRAGMA that reads): its rows, with the
  /// engine's count of changed rows in `total_rows`. Default, for engines whose
  /// writes answer no rows: execute_write_with_params, no columns, the count.
  virtual QueryResult execute_write_returning(std::string_view sql, ParamList params, const ParamHints& hints);
  /// Default: execute_write_with_params_tracked, likewise.
  virtual QueryResult execute_write_returning_tracked(const QueryId& query_id, std::string_view sql,
                                                      ParamList params, const ParamHints& hints);
  /// Whether execute_insert_rows_tracked is offered. Default: false.
  virtual bool supports_insert_rows() const { return false; }
  /// One INSERT of many rows run as one prepared one-row statement `row_sql`,
  /// stepped once per row of `params` (`per_row` values each, NULL as a null
  /// value): every row is written or none. The rows written. Default: RES_003.
  virtual std::uint64_t execute_insert_rows_tracked(const QueryId& query_id, std::string_view row_sql,
                                                    ParamList params, std::size_t per_row);
  /// The context key of a bulk load the server refused as a whole.
  static constexpr std::string_view kCopyRefused = "copy_refused";
  /// Whether execute_copy_rows_tracked is offered. Default: false.
  virtual bool supports_copy_rows() const { return false; }
  /// The rows of one INSERT into `table`'s `columns` (`params` a row of
  /// `columns.size()` values after another, NULL as a null value, each bound as
  /// `hints` says) written by the engine's bulk load as one statement: every row
  /// or none. Absent, with nothing sent, where the bulk load would not store
  /// exactly what the INSERT stores (the caller then runs the INSERT), or would
  /// join an open transaction. A failure the server answered, after which nothing
  /// of the rows stayed, carries the context entry kCopyRefused. Default: absent.
  virtual std::optional<std::uint64_t> execute_copy_rows_tracked(const QueryId& query_id, std::string_view table,
                                                                 const std::vector<std::string>& columns,
                                                                 const ParamList& params, const ParamHints& hints);
  /// One bulk load kept open over many writes, each under execute_copy_rows_tracked's
  /// rules; it commits at finish(). Destroyed unfinished, it ends the load and the
  /// server keeps none of its rows.
  class CopyStream {
   public:
    virtual ~CopyStream() = default;
    /// Sends the rows (`params` and `hints` as execute_copy_rows_tracked's). False,
    /// with nothing of them sent, where the load would not store exactly what the
    /// INSERT stores. A failed send is thrown.
    virtual bool write(const ParamList& params, const ParamHints& hints) = 0;
    /// The same for rows handed over: the stream may return before they are sent,
    /// and a failure of theirs is then thrown by its next call. Default: write.
    virtual bool write_rows(ParamList&& params, const ParamHints& hints) { return write(params, hints); }
    /// Ends the load: the rows stored. A refusal the server answered carries kCopyRefused.
    virtual std::uint64_t finish() = 0;
  };
  /// A bulk load into `table`'s `columns` outside any open transaction, tracked as
  /// `query_id` until it ends; null where it is not offered or a transaction is open.
  virtual std::unique_ptr<CopyStream> open_copy_stream_tracked(const QueryId& query_id, std::string_view table,
                                                               const std::vector<std::string>& columns) {
    (void)query_id, (void)table, (void)columns;
    return nullptr;
  }
  /// The rows of many writes stepped through one prepared one-row INSERT `row_sql`
  /// (execute_insert_rows_tracked's, `per_row` values a row) in one transaction of
  /// its own, committed at finish(), outside any open transaction; null where it is
  /// not offered, a transaction is open or the statement cannot run there. Any
  /// failure leaves none of its rows and carries kCopyRefused.
  virtual std::unique_ptr<CopyStream> open_insert_stream_tracked(const QueryId& query_id, std::string_view row_sql,
                                                                 std::size_t per_row) {
    (void)query_id, (void)row_sql, (void)per_row;
    return nullptr;
  }
  /// An import's batches of rows, each stepped through its prepared one-row INSERT
  /// `row_sql` (execute_insert_rows_tracked's, `per_row` values a row) all or none,
  /// in one transaction on a connection of the engine's own, committed at commit();
  /// destroyed uncommitted, none of its batches stays.
  class RowBatches {
   public:
    virtual ~RowBatches() = default;
    /// The rows written. A refused row throws the engine's error with the context
    /// entry kRefusedRow (its place among the rows, from 0); the rows of this call
    /// are taken back, those of earlier calls stay in the transaction.
    virtual std::uint64_t insert_rows(std::string_view row_sql, ParamList&& params, std::size_t per_row) = 0;
    virtual void commit() = 0;
  };
  /// The context key naming the row a write refused, by its place among the rows given.
  static constexpr std::string_view kRefusedRow = "refused_row";
  /// Row batches where open_insert_stream_tracked would open its load (a transaction
  /// of their own, outside any open one); null where not offered.
  virtual std::unique_ptr<RowBatches> open_insert_batches() { return nullptr; }
  /// Default: "requested", partial execution possible, nothing rolled back.
  virtual CancelOutcome cancel_query(const QueryId& query_id);
  virtual std::shared_ptr<DetachedCanceller> detached_canceller() const = 0;
  virtual std::string build_browse_query(const BrowseRequest& request) = 0;
  /// The statements that empty the table, in the order to run them.
  virtual std::vector<std::string> build_truncate_statement(const TableRef& table,
                                                            const TruncateOptions& options) = 0;
  virtual std::string build_insert_statement(const InsertRequest& request) = 0;
  /// The statements that drop the object; throws for a kind the engine cannot drop.
  virtual std::vector<std::string> build_drop_statement(const DropRequest& request) = 0;
  virtual std::string build_rename_table_statement(std::string_view container, std::string_view old_name,
                                                   std::string_view new_name) const = 0;
  virtual BoundStatement build_update_cell_statement(const UpdateCellRequest& request) const = 0;
};

}  // namespace quorvelin::domain
