// Reads, streamed reads and read-only runs of SqliteProvider.
#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <variant>

#include "providers/database/sqlite/provider/big_cells.h"
#include "providers/database/sqlite/provider/bind.h"
#include "providers/database/sqlite/provider/cells.h"
#include "providers/database/sqlite/provider/columns.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"
#include "providers/database/sqlite/provider/statement.h"
#include "providers/database/sqlite/provider/statement_run.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "runtime/clock.h"
#include "runtime/mpsc.h"
#include "support/log/span.h"

namespace quorvelin::providers::sqlite {

using domain::QueryResult;
using domain::ResultColumn;
using domain::RowPage;
using lib::AppError;
using lib::ErrorCode;
namespace helpers = sqlite_helpers;

namespace {

constexpr std::string_view kTarget = "quorvelin::providers::sqlite";
constexpr std::string_view kPrepare = "Failed to prepare query";
constexpr std::string_view kExecute = "Failed to execute query";
constexpr std::string_view kFetch = "Failed to fetch row";

// A streamed page carries no row keys: the stream's reader builds them once for
// the rows it shows.
QueryResult stream_page(std::vector<ResultColumn> columns, RowPage rows) {
  QueryResult result;
  result.columns = std::move(columns);
  result.total_rows = rows.size();
  result.page_size = rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  result.rows = std::move(rows);
  return result;
}

QueryResult page_of(std::vector<ResultColumn> columns, RowPage rows) {
  QueryResult result = stream_page(std::move(columns), std::move(rows));
  result.row_keys = domain::row_keys::build_row_keys(result.rows, result.columns, 0);
  return result;
}

helpers::StatementPtr prepare_stage(sqlite3* db, std::string_view sql) {
  try {
    return helpers::prepare(db, sql);
  } catch (const helpers::SqliteFailure& f) {
    throw StageFailure{kPrepare, f};
  }
}

void bind_stage(sqlite3* db, sqlite3_stmt* stmt, const std::vector<helpers::BindValue>& values) {
  try {
    helpers::bind_all(db, stmt, values);
  } catch (const helpers::SqliteFailure& f) {
    throw StageFailure{kExecute, f};
  }
}

/// Steps once: true for a row. Throws StageFailure with the fetch context.
bool step_stage(sqlite3* db, sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StageFailure{kFetch, helpers::failure_of(db, rc)};
}

void row_stage(sqlite3_stmt* stmt, int count, RowPage& rows, const std::vector<helpers::CellForm>& forms,
               bool native_integers = false) {
  try {
    helpers::read_row(stmt, count, rows, forms, native_integers);
  } catch (const helpers::SqliteFailure& f) {
    throw StageFailure{kFetch, f};
  }
}

std::vector<ResultColumn> columns_stage(sqlite3* db, sqlite3_stmt* stmt) {
  try {
    return helpers::build_columns(db, stmt);
  } catch (const helpers::SqliteFailure& f) {
    throw StageFailure{kFetch, f};
  }
}

// SQLite hands out each value in its own memory: a long text or blob is cut on
// its copy into the page, so it is never held twice.
void bounded_row(sqlite3_stmt* stmt, int count, RowPage& rows, std::size_t cell_chars,
                 const std::vector<helpers::CellForm>& forms) {
  for (int c = 0; c < count; ++c) {
    const int type = sqlite3_column_type(stmt, c);
    if (type == SQLITE_TEXT && sqlite3_column_bytes(stmt, c) > static_cast<int>(cell_chars)) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      const auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      if (!helpers::valid_utf8(reinterpret_cast<const unsigned char*>(text), static_cast<std::int32_t>(length))) {
        // Cut by bytes: what is kept is shown with its bad bytes marked.
        helpers::append_invalid_text(rows, std::string_view(text, cell_chars));
      } else {
        domain::append_cut_text(rows, std::string_view(text, length), cell_chars);
      }
    } else if (type == SQLITE_BLOB) {
      // A cut value is for reading only: its bytes as Base64, whatever the column.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
      const auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      domain::append_cut_bytes(rows, std::span<const std::uint8_t>(data, length), cell_chars);
    } else {
      try {
        helpers::value_to_json(stmt, c, rows, forms[static_cast<std::size_t>(c)], false);
      } catch (const helpers::SqliteFailure& f) {
        throw StageFailure{kFetch, f};
      }
    }
  }
  rows.end_row();
}

// The whole result of the first statement of the text; a text with no statement
// gives an empty result.
QueryResult collect_all(const RunScope& scope, std::string_view sql, const std::vector<helpers::BindValue>& values,
                        const domain::ReadBounds& bounds = {}) {
  helpers::StatementPtr stmt = prepare_stage(scope.db, sql);
  scope.arm();
  if (!stmt) {
    if (!values.empty()) bind_stage(scope.db, nullptr, values);
    return page_of({}, {});
  }
  bind_stage(scope.db, stmt.get(), values);
  int count = sqlite3_column_count(stmt.get());
  const auto forms = helpers::cell_forms(stmt.get());
  RowPage rows;
  while (step_stage(scope.db, stmt.get())) {
    if (!bounds.any()) {
      row_stage(stmt.get(), count, rows, forms);
      continue;
    }
    bounded_row(stmt.get(), count, rows, bounds.cell_chars, forms);
    if (bounds.full(rows)) break;
  }
  return page_of(columns_stage(scope.db, stmt.get()), std::move(rows));
}

using StreamMessage = std::variant<QueryResult, AppError>;

std::size_t batch_limit(std::size_t page_index, std::size_t chunk_size) {
  std::size_t limit = chunk_size;
  if (page_index == 0) limit = std::min<std::size_t>(chunk_size, 25);
  if (page_index == 1) limit = std::min<std::size_t>(chunk_size, 100);
  return std::max<std::size_t>(limit, 1);
}

// Steps the statement and sends pages as they fill; the final page (possibly empty)
// follows the last row. A receiver that went away stops the run.
void stream_pages(const RunScope& scope, std::string_view sql, const std::vector<helpers::BindValue>& values,
                  std::size_t chunk_size, const runtime::Sender<StreamMessage>& sender, bool native_integers) {
  helpers::StatementPtr stmt = prepare_stage(scope.db, sql);
  scope.arm();
  std::vector<ResultColumn> columns = stmt ? columns_stage(scope.db, stmt.get()) : std::vector<ResultColumn>{};
  if (stmt) bind_stage(scope.db, stmt.get(), values);
  int count = stmt ? sqlite3_column_count(stmt.get()) : 0;
  const auto forms = stmt ? helpers::cell_forms(stmt.get()) : std::vector<helpers::CellForm>{};
  std::size_t page_index = 0;
  RowPage batch;
  while (stmt && step_stage(scope.db, stmt.get())) {
    row_stage(stmt.get(), count, batch, forms, native_integers);
    if (batch.size() >= batch_limit(page_index, chunk_size)) {
      if (!sender.send(stream_page(columns, std::move(batch)))) throw RunCancelled{};
      batch = RowPage{};
      ++page_index;
      batch.reserve(batch_limit(page_index, chunk_size), static_cast<std::size_t>(count));
    }
  }
  sender.send(stream_page(std::move(columns), std::move(batch)));
}

}  // namespace

QueryResult SqliteProvider::run_blocking_read(std::string_view sql, domain::ParamList params,
                                              std::unique_ptr<CancelTicket> ticket) {
  auto connection = require_connection();
  auto values = helpers::bind_values(params);
  std::shared_ptr<CancelTicket> shared_ticket = std::move(ticket);
  return on_blocking_pool(runtime_, [connection, text = std::string(sql), values = std::move(values),
                                     shared_ticket] {
    return run_statement(*connection, shared_ticket.get(), ErrorCode::QUERY_001,
                         [&](const RunScope& scope) { return collect_all(scope, text, values); });
  });
}

QueryResult SqliteProvider::execute_read(std::string_view sql, domain::ParamList params) {
  support::log::Span span("execute_read", kTarget,
                          {{"provider", "sqlite"}, {"query_len", sql.size()}, {"params_count", params.size()}});
  QueryResult result = run_blocking_read(sql, std::move(params), nullptr);
  span.record("rows", result.rows.size());
  return result;
}

QueryResult SqliteProvider::execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                 domain::ParamList params) {
  require_connection();
  return run_blocking_read(sql, std::move(params), gate_.register_query(query_id));
}

QueryResult SqliteProvider::execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                         std::uint64_t limit, std::uint64_t offset) {
  support::log::Span span("execute_read_with_pagination", kTarget,
                          {{"provider", "sqlite"}, {"query_len", sql.size()}, {"limit", limit}, {"offset", offset}});
  std::string wrapped = auto_limit_wrap::wrap_page(sql, limit, offset, domain::SqlDialect::Sqlite);
  QueryResult result = execute_read(wrapped, std::move(params));
  span.record("rows", result.rows.size());
  return result;
}

void SqliteProvider::execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                            const domain::StreamSink& sink,
                                            const std::optional<domain::QueryId>& query_id) {
  stream(sql, std::move(params), chunk_size, sink, query_id, false);
}

void SqliteProvider::execute_export_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                              const domain::StreamSink& sink,
                                              const std::optional<domain::QueryId>& query_id) {
  stream(sql, std::move(params), chunk_size, sink, query_id, true);
}

void SqliteProvider::stream(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                            const domain::StreamSink& sink, const std::optional<domain::QueryId>& query_id,
                            bool native_integers) {
  auto connection = require_connection();
  auto values = helpers::bind_values(params);
  std::shared_ptr<CancelTicket> ticket;
  if (query_id) ticket = gate_.register_query(*query_id);
  auto [sender, receiver] = runtime::channel<StreamMessage>(2);
  auto worker = runtime_.spawn_blocking([connection, text = std::string(sql), values = std::move(values), ticket,
                                         chunk_size, native_integers, sender = std::move(sender)]() mutable {
    try {
      run_statement(*connection, ticket.get(), ErrorCode::QUERY_001, [&](const RunScope& scope) {
        stream_pages(scope, text, values, chunk_size, sender, native_integers);
        return true;
      });
    } catch (const AppError& error) {
      sender.send(error);
    }
  });
  while (auto message = receiver.recv()) {
    if (auto* error = std::get_if<AppError>(&*message)) throw *error;
    sink(std::get<QueryResult>(*message));
  }
  try {
    worker.get();
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what()));
  }
}

// ---- Read-only runs ----

namespace {

constexpr std::size_t kBoundedValueBytes = 16 * 1024 * 1024;

struct DeadlineContext {
  runtime::SteadyTime deadline;
  std::atomic<bool> timed_out{false};
  // The cancel gate's flag while a tracked read is the gate's current run.
  const std::atomic<bool>* cancel_flag = nullptr;
};

int deadline_progress_handler(void* raw) {
  auto* context = static_cast<DeadlineContext*>(raw);
  if (context->cancel_flag != nullptr && context->cancel_flag->load(std::memory_order_acquire)) return 1;
  if (std::chrono::steady_clock::now() < context->deadline) return 0;
  context->timed_out.store(true, std::memory_order_relaxed);
  return 1;
}

/// "PRAGMA query_only = 1" or "= 0"; SQLite's error text on failure.
std::optional<std::string> set_query_only(sqlite3* db, bool on) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, on ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0", nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return std::nullopt;
  std::string text = error != nullptr ? error : sqlite3_errstr(rc);
  sqlite3_free(error);
  return text;
}

// SQLite's printf (and its other name, format) answers NULL with no error when
// its text would pass the length limit, so a bounded read would show a wrong
// NULL. They are replaced on the connection by a call of the same built-in on a
// private in-memory database under the connection's current limit: a NULL
// answer to a non-NULL format is the overflow, refused with the engine's own
// too-big error. SQLite cannot bring a replaced built-in back, so the
// replacement stays for the connection's later reads, with the same answers.
class FormatGuard {
 public:
  static void install(sqlite3* db) {
    for (const char* name : kNames) {
      // SQLite owns each replacement's state and frees it when it is replaced
      // or the connection closes.
      auto* state = new Helper();
      if (!state->ok()) {
        delete state;
        continue;
      }
      sqlite3_create_function_v2(db, name, -1, kFlags, state, &FormatGuard::call, nullptr, nullptr,
                                 [](void* p) { delete static_cast<Helper*>(p); });
    }
  }

 private:
  static constexpr const char* kNames[] = {"printf", "format"};
  static constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

  struct Helper {
    Helper() {
      if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
      }
    }
    ~Helper() {
      for (auto& [_, stmt] : prepared) sqlite3_finalize(stmt);
      sqlite3_close(db);
    }
    bool ok() const { return db != nullptr; }
    sqlite3_stmt* statement_for(int argc) {
      if (auto it = prepared.find(argc); it != prepared.end()) return it->second;
      std::string sql = "SELECT printf(";
      for (int i = 1; i <= argc; ++i) sql += fmt::format("{}?{}", i > 1 ? ", " : "", i);
      sql += ")";
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
      return prepared.emplace(argc, stmt).first->second;
    }
    sqlite3* db = nullptr;
    std::map<int, sqlite3_stmt*> prepared;
  };

  static void call(sqlite3_context* context, int argc, sqlite3_value** argv) {
    auto* helper = static_cast<Helper*>(sqlite3_user_data(context));
    sqlite3_limit(helper->db, SQLITE_LIMIT_LENGTH,
                  sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1));
    sqlite3_stmt* stmt = helper->statement_for(argc);
    if (stmt == nullptr) return sqlite3_result_error(context, sqlite3_errmsg(helper->db), -1);
    for (int i = 0; i < argc; ++i) sqlite3_bind_value(stmt, i + 1, argv[i]);
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
      if ((sqlite3_extended_errcode(helper->db) & 0xff) == SQLITE_TOOBIG) {
        sqlite3_result_error_toobig(context);
      } else {
        sqlite3_result_error(context, sqlite3_errmsg(helper->db), -1);
      }
    } else if (sqlite3_column_type(stmt, 0) == SQLITE_NULL && argc > 0 &&
               sqlite3_value_type(argv[0]) != SQLITE_NULL) {
      sqlite3_result_error_toobig(context);
    } else {
      sqlite3_result_value(context, sqlite3_column_value(stmt, 0));
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

namespace {

// What a read-only run changes on the connection for its own statement, put back
// on every way out of the run: a connection left in query_only (or with the run's
// length limit or its progress handler, which points into the run's frame) would
// fail or break whatever the next caller sends. The tracked statement's end is
// published before query_only is turned off, so that no late cancel can interrupt
// the restore. A restore that fails calls `stuck` with SQLite's text: that
// connection must not serve another call.
class ReadOnlySession {
 public:
  using Seam = std::function<void(SqliteProvider::ReadOnlySeamPoint)>;

  /// Throws QUERY_002 when a cancel of the run stopped the switch, QUERY_001 for
  /// any other failure of it.
  ReadOnlySession(sqlite3* db, ActiveStatement* active, const std::atomic<bool>* cancel_flag, Seam test_seam,
                  std::function<void(const std::string&)> stuck)
      : db_(db), active_(active), seam_(std::move(test_seam)), stuck_(std::move(stuck)),
        length_limit_(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1)) {
    seam(SqliteProvider::ReadOnlySeamPoint::Entering);
    if (auto error = set_query_only(db, true)) {
      // An interrupt seen after the pragma took effect fails it all the same: put
      // it back as after any run (the cancel is told first, so it cannot strike twice).
      const bool cancelled = cancel_flag != nullptr && cancel_flag->load(std::memory_order_acquire);
      leave(cancelled ? StatementOutcome::Cancelled : StatementOutcome::Failed);
      if (cancelled) throw query_cancelled();
      throw AppError(ErrorCode::QUERY_001, fmt::format("Could not enter read-only mode: {}", *error));
    }
  }
  ~ReadOnlySession() { leave(StatementOutcome::Failed); }
  ReadOnlySession(const ReadOnlySession&) = delete;
  ReadOnlySession& operator=(const ReadOnlySession&) = delete;

  void seam(SqliteProvider::ReadOnlySeamPoint point) const {
    if (seam_) seam_(point);
  }

  /// Restores the connection once; SQLite's text when query_only stayed on.
  std::optional<std::string> leave(StatementOutcome outcome) noexcept {
    if (left_) return failure_;
    left_ = true;
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, length_limit_);
    try {
      if (active_ != nullptr) active_->finish(outcome);
    } catch (...) {
      // Waiting cancels then hear "unconfirmed"; the restore below still runs.
    }
    try {
      seam(SqliteProvider::ReadOnlySeamPoint::Leaving);
      failure_ = set_query_only(db_, false);
    } catch (const std::exception& e) {
      failure_ = e.what();
    } catch (...) {
      failure_ = "unknown failure";
    }
    if (failure_) {
      try {
        stuck_(*failure_);
      } catch (...) {
      }
    }
    return failure_;
  }

 private:
  sqlite3* db_;
  ActiveStatement* active_;
  Seam seam_;
  std::function<void(const std::string&)> stuck_;
  int length_limit_;
  bool left_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

QueryResult SqliteProvider::run_read_only(std::string_view sql, Duration time_limit, const domain::ReadBounds& bounds,
                                          std::optional<std::uint64_t> page_limit,
                                          std::shared_ptr<CancelTicket> ticket) {
  auto connection = require_connection();
  ReadOnlySession::Seam seam;
  {
    std::scoped_lock lock(state_mutex_);
    seam = read_only_seam_;
  }
  auto deadline = runtime::deadline_after(std::chrono::steady_clock::now(), time_limit);
  const std::atomic<bool>* cancel_flag = ticket ? &gate_.parts()->cancel_flag : nullptr;
  return on_blocking_pool(runtime_, [this, connection, sql = std::string(sql), deadline, bounds, page_limit, ticket,
                                     cancel_flag, seam = std::move(seam)]() -> QueryResult {
    auto guard = connection->lock();
    sqlite3* db = guard->db();
    // Begun before anything runs: a cancel that came first refuses the read here.
    std::unique_ptr<ActiveStatement> active;
    if (ticket) active = SqliteCancelGate::begin_statement(*ticket, db);
    // Outlives the session, which removes the handler that points at it.
    DeadlineContext context{deadline};
    context.cancel_flag = cancel_flag;
    ReadOnlySession session(db, active.get(), cancel_flag, seam, [this, connection](const std::string& why) {
      discard_connection(connection,
                         fmt::format("the connection was closed after it could not leave read-only mode ({})", why));
    });
    // Replaces the gate's own handler: this one hears both the deadline and the cancel.
    sqlite3_progress_handler(db, 1000, &deadline_progress_handler, &context);
    // A bounded read shows a few thousand characters of a cell, yet SQLite builds
    // or loads each value whole in this process: the engine itself refuses values
    // past the bound instead of holding hundreds of megabytes.
    if (bounds.any()) sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kBoundedValueBytes));
    if (bounds.any()) FormatGuard::install(db);
    // substr and length of a stored cell past the limit read it in pieces.
    if (bounds.any()) big_cells::install(db, kBoundedValueBytes);
    const std::string text =
        !page_limit ? sql
                    : auto_limit_wrap::wrap_if_select(bounds.any() ? big_cells::rewrite(db, sql) : sql, *page_limit,
                                                      domain::SqlDialect::Sqlite, domain::SqlDialect::Sqlite);
    std::optional<QueryResult> result;
    std::optional<AppError> statement_error;
    bool cancelled = false;
    try {
      session.seam(ReadOnlySeamPoint::Running);
      result = collect_all(RunScope{db, active.get()}, text, {}, bounds);
    } catch (const RunCancelled&) {
      cancelled = true;
    } catch (const StageFailure& stage) {
      cancelled = cancel_flag != nullptr && cancel_flag->load(std::memory_order_acquire);
      if (bounds.any() && (stage.failure.code() & 0xff) == SQLITE_TOOBIG) {
        statement_error.emplace(ErrorCode::QUERY_001,
                                fmt::format("{}: a value is larger than {} MiB, more than this read may hold; read part "
                                            "of it with substr, or its length, in the select list, WHERE or ORDER BY "
                                            "of a SELECT from one table without joins, views, subqueries or grouping",
                                            stage.context, kBoundedValueBytes / (1024 * 1024)));
      } else {
        statement_error.emplace(ErrorCode::QUERY_001, fmt::format("{}: {}", stage.context, stage.failure.text()));
      }
    }
    auto leave_error = session.leave(cancelled ? StatementOutcome::Cancelled
                                     : statement_error ? StatementOutcome::Failed
                                                       : StatementOutcome::Completed);
    active.reset();
    if (cancelled) throw query_cancelled();
    if (context.timed_out.load(std::memory_order_relaxed)) throw AppError::from_code(ErrorCode::QUERY_006);
    if (statement_error) throw *statement_error;
    if (leave_error) {
      throw AppError(ErrorCode::QUERY_001,
                     fmt::format("Could not leave read-only mode: {}; the connection was closed", *leave_error));
    }
    return std::move(*result);
  });
}

QueryResult SqliteProvider::execute_read_only(std::string_view sql, std::uint64_t row_limit, Duration time_limit) {
  const domain::ReadBounds bounds = domain::current_read_bounds();
  support::log::Span span("execute_read_only", kTarget,
                          {{"limit", row_limit},
                           {"timeout", std::chrono::duration_cast<std::chrono::milliseconds>(time_limit).count()},
                           {"provider", "sqlite"},
                           {"query_len", sql.size()}});
  return QueryResult::truncate_rows(run_read_only(sql, time_limit, bounds, row_limit), row_limit);
}

QueryResult SqliteProvider::execute_read_only_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                      std::uint64_t row_limit, Duration time_limit) {
  const domain::ReadBounds bounds = domain::current_read_bounds();
  require_connection();
  std::shared_ptr<CancelTicket> ticket = gate_.register_query(query_id);
  return QueryResult::truncate_rows(run_read_only(sql, time_limit, bounds, row_limit, std::move(ticket)), row_limit);
}

}  // namespace quorvelin::providers::sqlite
