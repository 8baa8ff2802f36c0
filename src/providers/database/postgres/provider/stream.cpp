// Streamed reads (single-row mode, one batch held at a time) and read-only runs
// of PostgresProvider.
#include <fmt/format.h>

#include <variant>

#include "providers/database/postgres/provider/provider_run.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_text.h"
#include "runtime/mpsc.h"
#include "support/log/span.h"

namespace quorvelin::providers::postgres {

using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;
using postgres_query::Arguments;

namespace {

constexpr std::string_view kTarget = "quorvelin::providers::postgres";
constexpr std::string_view kStreamFailed = "Query streaming failed: ";

using StreamMessage = std::variant<QueryResult, AppError>;

/// The receiver went away (the sink failed): stop reading.
struct ReceiverGone {};

// Batches grow so that the first rows arrive early: a chunk of 1000 gives 25, then 100, then 1000
// rows. A chunk of 10 stays at 10 throughout.
std::size_t batch_target(std::size_t chunk, std::size_t delivered) {
  if (delivered == 0) return std::min<std::size_t>(chunk, 25);
  if (delivered == 1) return std::min<std::size_t>(chunk, 100);
  return chunk;
}

// Reads the sent statement's rows and hands them over in batches; throws PgError
// from libpq, ReceiverGone when the caller stopped listening.
void stream_rows(PgConnection& conn, const ResultShape& shape, std::size_t chunk,
                 const runtime::Sender<StreamMessage>& sender, std::size_t& delivered, std::size_t& buffered) {
  // Each page is sized for the batch it will hold, its text as the last page's
  // per row: filling it then never regrows (and copies) its buffers.
  auto sized = [&](std::size_t arena) {
    domain::RowPage page;
    // The bounds keep a chunk of 0 at one reserved row and stop a huge chunk from reserving more
    // than 100000 rows up front.
    page.reserve(std::min<std::size_t>(std::max<std::size_t>(batch_target(chunk, delivered), 1), 100000), shape.width(),
                 arena);
    return page;
  };
  domain::RowPage buffer = sized(0);
  while (ResultHandle result = conn.next_result()) {
    // In single-row mode each row is a result of its own, and the set ends with a result of
    // another status that carries no rows.
    if (PQresultStatus(result.get()) != PGRES_SINGLE_TUPLE) continue;
    shape.append_rows(result.get(), buffer);
    // The worker reads this count after an exception to learn whether the statement had already
    // produced rows.
    buffered = buffer.size();
    if (buffer.size() >= batch_target(chunk, delivered)) {
      // Measured before the page is moved away. With 25 rows and 5000 bytes this is 5000 / 25 + 1
      // = 201, so the next page, sized for 100 rows, reserves 20100 bytes. The reservation is
      // capped at 8 MiB.
      const std::size_t per_row = buffer.text_bytes() / buffer.size() + 1;
      if (!sender.send(shape.to_stream_page(std::move(buffer)))) throw ReceiverGone{};
      ++delivered;
      buffer = sized(std::min<std::size_t>(per_row * batch_target(chunk, delivered), std::size_t{8} << 20));
      buffered = 0;
    }
  }
  // Sent even when empty, so a statement without rows still gives the sink one page.
  if (!sender.send(shape.to_stream_page(std::move(buffer)))) throw ReceiverGone{};
}

}  // namespace

// A worker reads from a pool connection and passes pages through a channel, while the sink runs on
// the calling thread. The call returns or throws only after the worker has ended.
void PostgresProvider::execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                              const domain::StreamSink& sink,
                                              const std::optional<domain::QueryId>& query_id) {
  refuse_nul(sql, ErrorCode::QUERY_001, kStreamFailed);
  {
    std::unique_lock slot(transaction_->mutex);
    if (transaction_->connection) {
      // Unlocked first so that neither the read nor the sink runs under this lock. Inside a
      // transaction the whole result reaches the sink as one page, and chunk_size has no effect.
      slot.unlock();
      sink(execute_read(sql, std::move(params)));
      return;
    }
  }
  PoolHandle handle = pool_handle();
  // The returned value is dropped; anything thrown here leaves before a connection is leased. The
  // worker binds again for each run.
  postgres_query::bind_all_values(params);
  const bool track = query_id && variant_ == PostgresVariant::PostgreSQL;

  // Room for one message: a slow sink holds the worker back instead of letting pages pile up in
  // memory.
  auto [sender, receiver] = runtime::channel<StreamMessage>(1);
  // The worker owns the only sender, so its end is also what ends the receive loop below.
  auto worker = runtime_.spawn_blocking([this, handle, text = std::string(sql), params, chunk_size, query_id, track,
                                         sender = std::move(sender)]() mutable {
    PgPool::Lease lease;
    try {
      lease = handle.pool->acquire();
    } catch (const std::exception& e) {
      sender.send(AppError(ErrorCode::CONN_001, fmt::format("Failed to acquire connection for streaming: {}", e.what())));
      return;
    }
    // Registered before the statement is sent, so that a cancel can find the backend as soon as
    // there is something to stop.
    if (track) running_queries_->insert(*query_id, {lease->backend_pid(), lease->cancel_handle()});
    std::size_t delivered = 0;
    std::size_t buffered = 0;
    bool second_run = false;
    std::optional<AppError> failure;
    bool stopped_early = false;
    while (true) {
      try {
        Arguments args = postgres_query::bind_all_values(params);
        const PreparedStatement& statement = prepare_statement(*lease, text, args);
        ResultShape shape(*lease, *handle.type_names, statement);
        lease->send(statement, args);
        stream_rows(*lease, shape, chunk_size, sender, delivered, buffered);
        break;
      } catch (const ReceiverGone&) {
        stopped_early = true;
        break;
      } catch (const PgError& e) {
        // The statement runs a second time at most, and only if the first run gave no row at all.
        // After a delivered page, a rerun would hand the sink the same rows again.
        if (delivered == 0 && buffered == 0 && !second_run &&
            retry_cached_plan(e, *lease, text, track ? query_id : std::nullopt)) {
          second_run = true;
          continue;
        }
        failure = statement_error(ErrorCode::QUERY_001, kStreamFailed, e, true);
        break;
      } catch (const AppError& e) {
        failure = e;
        break;
      }
    }
    if (stopped_early) {
      // Never hand back a connection in the middle of a result: stop the
      // statement, then read what is left, or close the connection.
      lease->cancel_handle()->send();
      // Reads to the end of the result; the cancel before it keeps that remainder short.
      lease->drain();
    }
    // A false answer means a cancel has taken the entry and may still reach this backend, so the
    // session must not go on to another statement. The mark has to be set before release.
    if (track && !running_queries_->remove(*query_id)) lease.mark_close_on_release();
    if (lease->is_bad()) lease.mark_close_on_release();
    lease.release();
    // Sent last, so the connection has already been given up when the caller sees the error.
    if (failure) sender.send(std::move(*failure));
  });

  std::optional<AppError> sink_error;
  std::exception_ptr other;
  while (auto message = receiver.recv()) {
    if (auto* error = std::get_if<AppError>(&*message)) {
      sink_error = *error;
      break;
    }
    try {
      sink(std::get<QueryResult>(*message));
    } catch (...) {
      // Kept rather than thrown on, because the worker must be stopped and joined first.
      other = std::current_exception();
      break;
    }
  }
  // Makes the worker's next send return false, which ends its read through ReceiverGone. Without
  // it, a worker waiting on a full channel would keep the join below from finishing.
  receiver.close();
  try {
    worker.get();
  } catch (const std::exception& e) {
    // An error from the worker itself is raised only if nothing earlier explains the failure.
    if (!other && !sink_error) throw AppError(ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what()));
  }
  if (other) std::rethrow_exception(other);
  if (sink_error) throw *sink_error;
}

// ---- Read-only runs ----

namespace {

// The server refuses statement_timeout above the largest 32-bit value.
constexpr std::int64_t kMaxStatementTimeoutMs = 2147483647;

// PostgreSQL takes 0 as no limit, so zero, negative and sub-millisecond limits become 1. Otherwise
// fractions are cut: 2500000 ns gives 2. Thirty days, 2592000000 ms, is lowered to the maximum.
std::int64_t timeout_ms(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return 1;
  std::int64_t ms = limit.count() / 1000000;
  if (ms == 0) return 1;
  return std::min(ms, kMaxStatementTimeoutMs);
}

// SQLSTATE 57014 covers both an expired statement_timeout and a cancel. This maps it to QUERY_006;
// run_read_only replaces that with QUERY_002 when it knows a cancel took place.
AppError read_only_error(const DriverFailure& failure, std::string_view text) {
  if (failure.kind == DriverFailure::Kind::Server && failure.sqlstate == "57014") {
    return AppError::from_code(ErrorCode::QUERY_006);
  }
  return driver_error(ErrorCode::QUERY_001, "Query execution failed: ", failure, text, true);
}

}  // namespace

// Runs on a pool connection, not the pinned one, so changes of an open transaction are not seen. A
// tracked query passes through reserve, start and remove in the registry, in that order.
QueryResult PostgresProvider::run_read_only(std::string_view sql, Duration time_limit,
                                            const domain::ReadBounds& bounds,
                                            const std::optional<domain::QueryId>& query_id) {
  refuse_nul(sql, ErrorCode::QUERY_001, "Query execution failed: ");
  PoolHandle handle = pool_handle();
  const bool track = query_id && variant_ == PostgresVariant::PostgreSQL;
  // Reserved before waiting for a connection, so the id is already known during that wait.
  if (track) running_queries_->reserve(*query_id);
  // Clears the reservation on every way out, including a throw before start. It holds references
  // to the caller's id and the registry, so it must not outlive this call.
  struct Release {
    BackendRegistry& registry;
    const std::optional<domain::QueryId>& id;
    bool on;
    ~Release() {
      if (on) registry.release(*id);
    }
  } release{*running_queries_, query_id, track};
  return blocking([&]() -> QueryResult {
    PgPool::Lease lease;
    try {
      lease = handle.pool->acquire();
    } catch (const ClientPoolError& e) {
      throw read_only_error(pool_failure(e), e.what());
    } catch (const PgError& e) {
      throw read_only_error(e.failure(), e.what());
    }
    // Shared ownership keeps the flag alive for the registry's entry and this function, whichever
    // lets go last.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    if (track && !running_queries_->start(*query_id, {lease->backend_pid(), lease->cancel_handle(), returned})) {
      throw AppError::from_code(ErrorCode::QUERY_002);
    }
    try {
      // The server itself refuses writes in this mode. A failure here leaves no transaction to
      // roll back, so it is handled apart from the read.
      lease->exec_simple("BEGIN TRANSACTION READ ONLY");
    } catch (const PgError& e) {
      if (lease->is_bad()) lease.mark_close_on_release();
      throw read_only_error(e.failure(), e.what());
    }
    std::optional<QueryResult> rows;
    std::optional<AppError> failure;
    try {
      // LOCAL ties the timeout to this transaction: the ROLLBACK below removes it, and the next
      // user of the connection does not inherit it.
      lease->exec_simple(fmt::format("SET LOCAL statement_timeout = {}", timeout_ms(time_limit)).c_str());
      rows = !bounds.any() ? fetch_all(*lease, *handle.type_names, sql, {})
                 : fetch_bounded(*lease, *handle.type_names, sql, {}, bounds);
    } catch (const PgError& e) {
      failure = read_only_error(e.failure(), e.what());
    } catch (const PgRowTooLarge&) {
      failure.emplace(ErrorCode::QUERY_001,
                      fmt::format("Query execution failed: a row of the answer reaches {} MiB, more than this "
                                  "read may hold (the rows of SHOW and EXPLAIN are not cut); read long values cut, "
                                  "with left() or substring() in a SELECT",
                                  domain::kBoundedRowBytes / (1024 * 1024)));
    }
    returned->store(true, std::memory_order_release);
    // A cancel that took the entry may still reach the backend after this read:
    // the session is closed rather than handed to the next statement.
    const bool cancelled = track && !running_queries_->remove(*query_id);
    if (cancelled) lease.mark_close_on_release();
    try {
      // Needed after failures too, since a failed transaction accepts no further queries.
      // Session-level advisory locks taken by a SELECT survive ROLLBACK and are therefore released
      // separately.
      lease->exec_simple("ROLLBACK");
      if (variant_ == PostgresVariant::PostgreSQL) lease->exec_simple("SELECT pg_advisory_unlock_all()");
    } catch (const PgError&) {
      lease.mark_close_on_release();
    }
    // libpq's input buffer keeps the size of the largest row it took.
    if (lease->largest_row() > domain::kKeptBufferBytes || lease->input_limited()) lease.mark_close_on_release();
    // A cancel changes only the error: if the read had already finished when the cancel came, its
    // rows are still returned.
    if (failure && cancelled) throw AppError::from_code(ErrorCode::QUERY_002);
    if (failure) throw *failure;
    return std::move(*rows);
  });
}

QueryResult PostgresProvider::execute_read_only(std::string_view sql, std::uint64_t row_limit, Duration time_limit) {
  return execute_read_only_tracked_or_not(sql, row_limit, time_limit, std::nullopt);
}

QueryResult PostgresProvider::execute_read_only_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                        std::uint64_t row_limit, Duration time_limit) {
  return execute_read_only_tracked_or_not(sql, row_limit, time_limit, query_id);
}

QueryResult PostgresProvider::execute_read_only_tracked_or_not(std::string_view sql, std::uint64_t row_limit,
                                                               Duration time_limit,
                                                               const std::optional<domain::QueryId>& query_id) {
  // Taken on the calling thread, before run_read_only hands the work to blocking.
  const domain::ReadBounds bounds = domain::current_read_bounds();
  support::log::Span span("execute_read_only", kTarget,
                          {{"limit", row_limit},
                           {"timeout", time_limit.count()},
                           {"provider", "postgres"},
                           {"query_len", sql.size()}});
  std::string wrapped = auto_limit_wrap::wrap_if_select(sql, row_limit, domain::SqlDialect::Postgres, domain::SqlDialect::Postgres);
  // The limit is applied again to the answer, because a statement that was not wrapped can return
  // more than row_limit rows.
  return QueryResult::truncate_rows(run_read_only(wrapped, time_limit, bounds, query_id),
                                    static_cast<std::size_t>(row_limit));
}

}  // namespace quorvelin::providers::postgres
