// Open-table streaming: the rows of a browse statement reach the page batch by
// batch. The provider calls the batch callback synchronously, so at most one
// batch is held at a time whatever the size of the result.
//
// A statement without its own row limit normally goes through statement
// execution, which cuts it at the auto-limit. When no auto-limit applies that
// run would hold the whole result (and its one `rows` message) in memory, so
// such a read streams too.
#include <utility>

#include "services/database/database_service.h"
#include "services/database/execution_log.h"
#include "services/settings/settings_service.h"
#include "support/log/span.h"

namespace quorvelin::services::database {

using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;
using Clock = std::chrono::steady_clock;

namespace {

bool streaming_enabled(const std::shared_ptr<SettingsService>& settings) {
  if (!settings) return true;
  try {
    auto row = settings->get("open_table.streaming_enabled");
    return !(row && row->value == "false");
  } catch (const std::exception&) {
    return true;
  }
}

// The row limit statement execution would add to this run; 0 for none.
std::uint64_t auto_limit_of(const domain::ExecuteOptions& options, const DatabaseService& service) {
  using Mode = domain::AutoLimitPolicy::Mode;
  if (options.auto_limit.mode == Mode::Disabled) return 0;
  if (options.auto_limit.mode == Mode::Explicit) return options.auto_limit.value;
  if (options.limit) return *options.limit;
  const auto settings = service.auto_limit_settings();
  return settings.enabled ? settings.limit : 0;
}

}  // namespace

void DatabaseService::open_table_stream(const std::string& connection_id, const std::string& statement,
                                        const domain::ExecuteOptions& options, StreamEventSink& sink) {
  check_read_only_text(connection_id, statement);
  auto handle = handle_in_database(StatementRequest{connection_id, statement, options, false});
  bool has_limit = false;
  bool supports = false;
  bool wants_query_id = false;
  {
    auto guard = handle.lock();
    if (!guard->is_read_only_query(statement).read_only) {
      throw AppError(ErrorCode::RES_003, "Open-table streaming is only allowed for read-only statements");
    }
    has_limit = guard->has_row_limit(statement);
    supports = guard->supports_open_table_streaming();
    wants_query_id = guard->sink_needs_stream_handle();
  }
  // A session's run keeps the fallback: statement execution checks which
  // session owns the connection's transaction.
  const bool unbounded = !has_limit && !options.session_id && auto_limit_of(options, *this) == 0;
  if (!supports || !streaming_enabled(deps_.settings) || (!has_limit && !unbounded)) {
    return fallback_stream(connection_id, statement, options, sink);
  }

  auto span = db_op_span(connection_id);
  const auto started = Clock::now();
  std::uint64_t total = 0;
  std::optional<AppError> failure;
  try {
    stream_rows(connection_id, statement, options, wants_query_id, sink, total);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError(ErrorCode::QUERY_001, e.what());
  }
  const auto elapsed = Clock::now() - started;
  if (failure) {
    log_execution(connection_id, statement, elapsed, std::nullopt, failure->to_string(), options.save_to_history,
                  options.tab_id, false, options.database);
    throw check_connection_loss(std::move(*failure), connection_id);
  }
  log_execution(connection_id, statement, elapsed, total, std::nullopt, options.save_to_history, options.tab_id,
                false, options.database);
  sink.done(total, execution_log::whole_millis(elapsed));
}

void DatabaseService::stream_rows(const std::string& connection_id, const std::string& statement,
                                  const domain::ExecuteOptions& options, bool wants_query_id, StreamEventSink& sink,
                                  std::uint64_t& total) {
  StatementRequest request{connection_id, statement, options, false};
  domain::ParamHints hints;
  auto params = convert_params(request, hints);
  auto handle = handle_in_database(request);

  bool meta_sent = false;
  std::vector<domain::ResultColumn> columns;
  std::optional<domain::SqlDialect> dialect;
  {
    auto guard = handle.lock();
    dialect = guard->sql_dialect();
  }
  // Looked up before the read starts: the read may hold the provider's lock,
  // which the lookup needs.
  const auto metadata = fetch_table_metadata(request);
  const auto query_id = wants_query_id && options.query_id ? std::optional<std::string>(*options.query_id)
                                                           : std::nullopt;
  domain::StreamSink on_batch = [&](const QueryResult& batch) {
    if (!meta_sent) {
      QueryResult described;
      described.columns = batch.columns;
      // A table's rows are keyed by its catalogue's key; a statement's by the
      // engine's marks, where it reads one table.
      if (request.options.table_context) {
        apply_table_metadata(described, metadata, 0, dialect);
      } else {
        keep_keys_of_one_table(described.columns);
      }
      columns = std::move(described.columns);
      sink.meta(columns, batch.estimated_count, std::nullopt);
      meta_sent = true;
    }
    auto keys = domain::row_keys::build_row_keys(batch.rows, columns, total);
    if (!batch.row_fields.empty()) sink.row_fields(batch.row_fields);
    sink.rows(batch.rows, keys);
    total += batch.rows.size();
  };

  // Only the session that opened the transaction reads inside it. Anyone else
  // reads on a session of its own where the engine can fork one (outside that
  // transaction, so a failing read cannot abort it), and otherwise waits for it.
  std::unique_ptr<domain::DatabaseProvider> fork;
  bool foreign = false;
  {
    auto guard = handle.lock();
    foreign = foreign_transaction_open(*guard, connection_id, options.session_id);
    if (!guard->is_in_transaction() || foreign) fork = guard->fork_session();
  }
  if (!fork && foreign) {
    wait_out_foreign_transaction_on(handle, connection_id, options.session_id);
    auto guard = handle.lock();
    refuse_foreign_transaction(*guard, connection_id, options.session_id);
    if (!guard->is_in_transaction()) fork = guard->fork_session();
  }
  if (fork) {
    fork->execute_table_read_streaming(statement, params, kOpenTableChunkRows, on_batch, query_id);
  } else {
    auto guard = handle.lock();
    refuse_foreign_transaction(*guard, connection_id, options.session_id);
    guard->execute_table_read_streaming(statement, params, kOpenTableChunkRows, on_batch, query_id);
  }
  if (!meta_sent) sink.meta({}, std::nullopt, std::nullopt);
}

void DatabaseService::fallback_stream(const std::string& connection_id, const std::string& statement,
                                      const domain::ExecuteOptions& options, StreamEventSink& sink) {
  const auto started = Clock::now();
  auto result = execute_statement(StatementRequest{connection_id, statement, options, false});
  if (result.row_keys.size() != result.rows.size()) {
    result.row_keys = domain::row_keys::build_row_keys(result.rows, result.columns, options.offset.value_or(0));
  }
  sink.meta(result.columns, result.estimated_count, result.auto_limit_applied);
  if (!result.row_fields.empty()) sink.row_fields(result.row_fields);
  sink.rows(result.rows, result.row_keys);
  sink.done(result.rows.size(), execution_log::whole_millis(Clock::now() - started));
}

}  // namespace quorvelin::services::database
