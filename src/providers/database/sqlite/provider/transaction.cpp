// Writes and transactions of SqliteProvider.
//
// A write text may hold several statements: they run in order, each prepared
// after the previous one ran (so a CREATE TABLE is visible to the next INSERT),
// and the first failure ends the run with an error that says which statement
// failed and that the ones before it were applied; a cancellation says the same. Parameters bind to a text of
// one statement only. The changed-row count is the sum of what each statement
// itself changed: a statement that changes no rows (DDL, a PRAGMA) adds 0, not the
// count SQLite keeps from an earlier INSERT, UPDATE or DELETE.
#include <fmt/format.h>

#include "providers/database/sqlite/provider/bind.h"
#include "providers/database/sqlite/provider/cells.h"
#include "providers/database/sqlite/provider/columns.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"
#include "providers/database/sqlite/provider/statement.h"
#include "providers/database/sqlite/provider/statement_run.h"
#include "support/log/span.h"

namespace quorvelin::providers::sqlite {

using lib::AppError;
using lib::ErrorCode;
namespace helpers = sqlite_helpers;

namespace {

constexpr std::string_view kTarget = "quorvelin::providers::sqlite";
constexpr std::string_view kUpdate = "Failed to execute update";

// True when `rest` holds more than blanks, ";" and comments.
bool has_more_sql(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    if (c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      std::size_t end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      std::size_t end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return true;
    }
  }
  return false;
}

std::string ordinal_note(std::size_t index, std::string_view text) {
  if (index == 0) return std::string(text);
  return fmt::format("statement {} of the text failed; the {} before it {} applied: {}", index + 1, index,
                     index == 1 ? "was" : "were", text);
}

// The rows a write answers of its own (RETURNING, a reading PRAGMA): those of
// the last statement of the text that answered any.
struct AnsweredRows {
  std::vector<domain::ResultColumn> columns;
  domain::RowPage rows;
};

// Runs one prepared statement to its end; the rows it changed itself. Rows it
// answers go to `answered`, or are refused when there is none to take them.
std::uint64_t run_one(sqlite3* db, sqlite3_stmt* stmt, std::size_t index, AnsweredRows* answered) {
  sqlite3_int64 before = sqlite3_total_changes64(db);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW && answered == nullptr) {
    sqlite3_reset(stmt);
    throw StageFailure{kUpdate, helpers::SqliteFailure(
                                    SQLITE_MISUSE, ordinal_note(index, "Execute returned results - did you mean to call query?"))};
  }
  if (rc == SQLITE_ROW) {
    const int count = sqlite3_column_count(stmt);
    AnsweredRows kept;
    try {
      kept.columns = helpers::build_columns(db, stmt);
      const auto forms = helpers::cell_forms(stmt);
      do {
        helpers::read_row(stmt, count, kept.rows, forms);
      } while ((rc = sqlite3_step(stmt)) == SQLITE_ROW);
    } catch (const helpers::SqliteFailure& f) {
      sqlite3_reset(stmt);
      throw StageFailure{kUpdate, helpers::SqliteFailure(f.code(), ordinal_note(index, f.text()))};
    }
    if (rc == SQLITE_DONE) *answered = std::move(kept);
  }
  if (rc != SQLITE_DONE) {
    auto failure = helpers::failure_of(db, rc);
    throw StageFailure{kUpdate, helpers::SqliteFailure(rc, ordinal_note(index, failure.text()))};
  }
  sqlite3_reset(stmt);
  return sqlite3_total_changes64(db) != before ? static_cast<std::uint64_t>(sqlite3_changes64(db)) : 0;
}

std::uint64_t run_write(const RunScope& scope, std::string_view sql, const std::vector<helpers::BindValue>& values,
                        AnsweredRows* answered = nullptr) {
  std::uint64_t changed = 0;
  std::size_t offset = 0;
  for (std::size_t index = 0;; ++index) {
    std::string_view rest = sql.substr(offset);
    std::size_t tail = 0;
    helpers::StatementPtr stmt;
    try {
      stmt = helpers::prepare(scope.db, rest, &tail);
    } catch (const helpers::SqliteFailure& f) {
      throw StageFailure{kUpdate, helpers::SqliteFailure(f.code(), ordinal_note(index, f.text()))};
    }
    if (!stmt) break;
    scope.arm();
    if (index == 0) {
      if (!values.empty() && has_more_sql(rest.substr(tail))) {
        throw StageFailure{kUpdate, helpers::SqliteFailure(
                                        SQLITE_MISUSE, "Parameters can only be bound to a text of one statement")};
      }
      try {
        helpers::bind_all(scope.db, stmt.get(), values);
      } catch (const helpers::SqliteFailure& f) {
        throw StageFailure{kUpdate, f};
      }
    }
    changed += run_one(scope.db, stmt.get(), index, answered);
    if (scope.applied != nullptr) ++*scope.applied;
    offset += tail;
  }
  return changed;
}

// Runs a transaction-control text; false when SQLite refused it.
bool control(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Takes back what the rows of a failed run wrote: the savepoint inside a
// transaction that was already open, our own transaction otherwise. A
// cancel flag still raised must not stop the undo, so the progress handler
// goes first. SQLite may already have rolled back by itself (an interrupt
// inside a transaction does).
void undo_rows(sqlite3* db, bool nested, bool began) {
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (nested) {
    if (sqlite3_get_autocommit(db) == 0 && control(db, "ROLLBACK TO quorvelin_rows")) {
      control(db, "RELEASE quorvelin_rows");
    }
    return;
  }
  if (began && sqlite3_get_autocommit(db) == 0) control(db, "ROLLBACK");
}

// The rows of one INSERT through one prepared one-row statement, all or none:
// a transaction of their own in autocommit, a savepoint inside the caller's
// transaction, so the run behaves as the one multi-row statement it stands for.
std::uint64_t run_rows(const RunScope& scope, std::string_view sql, const std::vector<helpers::BindValue>& values,
                       std::size_t per_row) {
  auto misuse = [](std::string text) { return StageFailure{kUpdate, helpers::SqliteFailure(SQLITE_MISUSE, std::move(text))}; };
  if (per_row == 0 || values.size() % per_row != 0) {
    throw misuse(fmt::format("{} values do not make rows of {}", values.size(), per_row));
  }
  std::size_t tail = 0;
  helpers::StatementPtr stmt;
  try {
    stmt = helpers::prepare(scope.db, sql, &tail);
  } catch (const helpers::SqliteFailure& f) {
    throw StageFailure{kUpdate, f};
  }
  if (!stmt || has_more_sql(sql.substr(tail))) throw misuse("Rows can only be inserted by a text of one statement");
  if (sqlite3_stmt_readonly(stmt.get()) != 0) throw misuse("Rows can only be inserted by a statement that writes");
  scope.arm();
  const bool nested = sqlite3_get_autocommit(scope.db) == 0;
  if (!control(scope.db, nested ? "SAVEPOINT quorvelin_rows" : "BEGIN")) {
    throw StageFailure{kUpdate, helpers::failure_of(scope.db, sqlite3_errcode(scope.db))};
  }
  std::uint64_t changed = 0;
  try {
    for (std::size_t at = 0; at < values.size(); at += per_row) {
      try {
        helpers::bind_range(scope.db, stmt.get(), values.data() + at, per_row);
      } catch (const helpers::SqliteFailure& f) {
        throw StageFailure{kUpdate, f};
      }
      const int rc = sqlite3_step(stmt.get());
      if (rc != SQLITE_DONE) throw StageFailure{kUpdate, helpers::failure_of(scope.db, rc)};
      changed += static_cast<std::uint64_t>(sqlite3_changes64(scope.db));
      sqlite3_reset(stmt.get());
    }
    if (!control(scope.db, nested ? "RELEASE quorvelin_rows" : "COMMIT")) {
      throw StageFailure{kUpdate, helpers::failure_of(scope.db, sqlite3_errcode(scope.db))};
    }
  } catch (const StageFailure&) {
    sqlite3_reset(stmt.get());
    undo_rows(scope.db, nested, true);
    throw;
  }
  if (scope.applied != nullptr) ++*scope.applied;
  return changed;
}

// An import's rows through one prepared row statement on a connection of its own,
// in one transaction committed at finish(): the provider's connection stays free
// for the window meanwhile, and only that COMMIT makes any row stay, so every
// failure (and a stream dropped unfinished) leaves none. Rows handed over are
// stepped on the blocking pool while the caller prepares the next ones.
// Drops a load's statement and takes back its transaction if still open.
void drop_and_roll_back(runtime::Runtime& runtime, SqliteConnection& connection,
                        helpers::StatementPtr& stmt) noexcept {
  try {
    on_blocking_pool(runtime, [&] {
      auto guard = connection.lock();
      stmt.reset();
      if (sqlite3_get_autocommit(guard->db()) == 0) control(guard->db(), "ROLLBACK");
    });
  } catch (...) {
    // The connection closes after this, which takes the transaction back as well.
  }
}

class SqliteInsertStream final : public domain::QueryPort::CopyStream {
 public:
  /// Over a connection whose transaction has begun.
  SqliteInsertStream(runtime::Runtime& runtime, std::shared_ptr<SqliteConnection> connection,
                     helpers::StatementPtr stmt, std::size_t per_row)
      : runtime_(runtime), connection_(std::move(connection)), stmt_(std::move(stmt)), per_row_(per_row) {}

  ~SqliteInsertStream() override {
    try {
      settle();
    } catch (...) {
      // Its transaction is taken back below either way.
    }
    drop_and_roll_back(runtime_, *connection_, stmt_);
  }

  bool write(const domain::ParamList& params, const domain::ParamHints& hints) override {
    return write_rows(domain::ParamList(params), hints);
  }

  bool write_rows(domain::ParamList&& params, const domain::ParamHints&) override {
    settle();
    if (!open_ || params.size() % per_row_ != 0) return false;
    in_flight_ = std::move(params);
    pending_.emplace(runtime_.spawn_blocking([this] { step_rows(); }));
    return true;
  }

  std::uint64_t finish() override {
    settle();
    return on_blocking_pool(runtime_, [&] {
      auto guard = connection_->lock();
      sqlite3* db = guard->db();
      if (!open_) throw AppError(ErrorCode::QUERY_004, "Failed to execute update: the load is not open");
      if (!control(db, "COMMIT")) throw refuse(db, helpers::failure_of(db, sqlite3_errcode(db)));
      open_ = false;
      return changed_;
    });
  }

 private:
  // The outcome of the rows handed over last.
  void settle() {
    if (!pending_) return;
    auto pending = std::move(*pending_);
    pending_.reset();
    try {
      pending.get();
    } catch (const AppError&) {
      throw;
    } catch (const std::exception& e) {
      open_ = false;
      throw AppError(ErrorCode::QUERY_004, fmt::format("{}: {}", kUpdate, e.what()))
          .with_context(domain::QueryPort::kCopyRefused, "true");
    }
  }

  void step_rows() {
    auto guard = connection_->lock();
    sqlite3* db = guard->db();
    sqlite3_stmt* stmt = stmt_.get();
    const auto& params = in_flight_;
    for (std::size_t at = 0; at < params.size(); at += per_row_) {
      int rc = SQLITE_OK;
      try {
        helpers::bind_params(db, stmt, params.data() + at, per_row_);
        rc = sqlite3_step(stmt);
      } catch (const helpers::SqliteFailure& f) {
        throw refuse(db, f);
      } catch (const AppError& e) {
        throw refuse(db, helpers::SqliteFailure(SQLITE_MISUSE, e.message()));
      }
      if (rc != SQLITE_DONE) throw refuse(db, helpers::failure_of(db, rc));
      changed_ += static_cast<std::uint64_t>(sqlite3_changes64(db));
      sqlite3_reset(stmt);
    }
    // Texts were bound from these parameters: unbound before they go.
    sqlite3_clear_bindings(stmt);
  }

  // Takes the transaction back and says so: nothing of the load stayed.
  AppError refuse(sqlite3* db, const helpers::SqliteFailure& failure) {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    if (sqlite3_get_autocommit(db) == 0) control(db, "ROLLBACK");
    open_ = false;
    return AppError(ErrorCode::QUERY_004, fmt::format("{}: {}", kUpdate, failure.text()))
        .with_context(domain::QueryPort::kCopyRefused, "true");
  }

  runtime::Runtime& runtime_;
  std::shared_ptr<SqliteConnection> connection_;
  helpers::StatementPtr stmt_;
  std::size_t per_row_;
  bool open_ = true;
  std::uint64_t changed_ = 0;
  domain::ParamList in_flight_;
  std::optional<runtime::JoinHandle<void>> pending_;
};

// A connection of its own to the file of the provider's connection, for an
// import's rows while that connection stays free; null where it would not reach
// what the provider's connection reaches (a memory or temporary database, TEMP
// tables or triggers in the session), or where that connection holds a tab's
// transaction (which keeps its writes in it) or is read-only. Called on the
// blocking pool.
std::shared_ptr<SqliteConnection> own_import_connection(SqliteConnection& shared) {
  std::string file;
  {
    auto guard = shared.lock();
    sqlite3* db = guard->db();
    if (sqlite3_get_autocommit(db) == 0 || sqlite3_db_readonly(db, "main") != 0) return nullptr;
    const char* name = sqlite3_db_filename(db, "main");
    if (name == nullptr || *name == '\0') return nullptr;
    try {
      auto temp = helpers::prepare(db, "SELECT 1 FROM temp.sqlite_master LIMIT 1");
      if (sqlite3_step(temp.get()) != SQLITE_DONE) return nullptr;
    } catch (const helpers::SqliteFailure&) {
      return nullptr;
    }
    file = name;
  }
  try {
    return SqliteConnection::open(file);
  } catch (const AppError&) {
    return nullptr;
  }
}

// An import's batches on a connection of its own, in one transaction that only
// commit() makes stay: a refused batch leaves nothing of the file once the
// import gives up, as on the engines whose imports hold a session of their own.
// Each batch runs synchronously, all or none of it (a savepoint), and a refusal
// names the row of the batch it stopped at.
class SqliteInsertBatches final : public domain::QueryPort::RowBatches {
 public:
  /// Over a connection whose transaction has begun.
  SqliteInsertBatches(runtime::Runtime& runtime, std::shared_ptr<SqliteConnection> connection)
      : runtime_(runtime), connection_(std::move(connection)) {}

  ~SqliteInsertBatches() override {
    drop_and_roll_back(runtime_, *connection_, stmt_);
  }

  std::uint64_t insert_rows(std::string_view row_sql, domain::ParamList&& params, std::size_t per_row) override {
    return on_blocking_pool(runtime_, [&] {
      auto guard = connection_->lock();
      sqlite3* db = guard->db();
      if (sqlite3_get_autocommit(db) != 0) {
        throw AppError(ErrorCode::QUERY_004, fmt::format("{}: the import's transaction is not open", kUpdate));
      }
      prepare(db, row_sql, per_row);
      if (params.size() % per_row != 0) {
        throw AppError(ErrorCode::QUERY_004,
                       fmt::format("{}: {} values do not make rows of {}", kUpdate, params.size(), per_row));
      }
      if (!control(db, "SAVEPOINT quorvelin_rows")) throw refused(helpers::failure_of(db, sqlite3_errcode(db)));
      std::uint64_t changed = 0;
      for (std::size_t at = 0; at < params.size(); at += per_row) {
        int rc = SQLITE_OK;
        try {
          helpers::bind_params(db, stmt_.get(), params.data() + at, per_row);
          rc = sqlite3_step(stmt_.get());
        } catch (const helpers::SqliteFailure& f) {
          throw undo(db, f, at / per_row);
        } catch (const AppError& e) {
          throw undo(db, helpers::SqliteFailure(SQLITE_MISUSE, e.message()), at / per_row);
        }
        if (rc != SQLITE_DONE) throw undo(db, helpers::failure_of(db, rc), at / per_row);
        changed += static_cast<std::uint64_t>(sqlite3_changes64(db));
        sqlite3_reset(stmt_.get());
      }
      // Texts were bound from these parameters: unbound before they go.
      sqlite3_clear_bindings(stmt_.get());
      if (!control(db, "RELEASE quorvelin_rows")) throw refused(helpers::failure_of(db, sqlite3_errcode(db)));
      return changed;
    });
  }

  void commit() override {
    on_blocking_pool(runtime_, [&] {
      auto guard = connection_->lock();
      sqlite3* db = guard->db();
      stmt_.reset();
      if (sqlite3_get_autocommit(db) != 0) {
        throw AppError(ErrorCode::QUERY_004, fmt::format("{}: the import's transaction is not open", kUpdate));
      }
      if (!control(db, "COMMIT")) throw refused(helpers::failure_of(db, sqlite3_errcode(db)));
    });
  }

 private:
  // Batches of one import mostly share their statement: it is prepared again
  // only when the text changes (a JSON batch of other members).
  void prepare(sqlite3* db, std::string_view row_sql, std::size_t per_row) {
    if (stmt_ && sql_ == row_sql) return;
    stmt_.reset();
    sql_.clear();
    std::size_t tail = 0;
    helpers::StatementPtr stmt;
    try {
      stmt = helpers::prepare(db, row_sql, &tail);
    } catch (const helpers::SqliteFailure& f) {
      throw refused(f);
    }
    if (!stmt || has_more_sql(row_sql.substr(tail)) || sqlite3_stmt_readonly(stmt.get()) != 0 ||
        per_row == 0 || sqlite3_bind_parameter_count(stmt.get()) != static_cast<int>(per_row)) {
      throw refused(helpers::SqliteFailure(SQLITE_MISUSE, "Rows can only be inserted by one statement that writes "
                                                              "and binds every value of a row"));
    }
    stmt_ = std::move(stmt);
    sql_ = std::string(row_sql);
  }

  // Takes back the batch's rows (the transaction stays open) and says which row was refused.
  AppError undo(sqlite3* db, const helpers::SqliteFailure& failure, std::size_t row) {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    if (sqlite3_get_autocommit(db) == 0 && control(db, "ROLLBACK TO quorvelin_rows")) {
      control(db, "RELEASE quorvelin_rows");
    }
    return refused(failure).with_context(domain::QueryPort::kRefusedRow, std::to_string(row));
  }

  static AppError refused(const helpers::SqliteFailure& failure) {
    return AppError(ErrorCode::QUERY_004, fmt::format("{}: {}", kUpdate, failure.text()));
  }

  runtime::Runtime& runtime_;
  std::shared_ptr<SqliteConnection> connection_;
  helpers::StatementPtr stmt_;
  std::string sql_;
};

}  // namespace

std::uint64_t SqliteProvider::execute_insert_rows_tracked(const domain::QueryId& query_id, std::string_view row_sql,
                                                          domain::ParamList params, std::size_t per_row) {
  auto connection = require_connection();
  auto values = helpers::bind_values(std::move(params));
  std::shared_ptr<CancelTicket> ticket = gate_.register_query(query_id);
  return on_blocking_pool(runtime_, [connection, text = std::string(row_sql), values = std::move(values), ticket,
                                     per_row] {
    return run_statement(*connection, ticket.get(), ErrorCode::QUERY_004,
                         [&](const RunScope& scope) { return run_rows(scope, text, values, per_row); });
  });
}

std::unique_ptr<domain::QueryPort::CopyStream> SqliteProvider::open_insert_stream_tracked(
    const domain::QueryId&, std::string_view row_sql, std::size_t per_row) {
  auto connection = require_connection();
  if (per_row == 0 || settings_.read_only) return nullptr;
  return on_blocking_pool(runtime_, [&]() -> std::unique_ptr<CopyStream> {
    auto own = own_import_connection(*connection);
    if (!own) return nullptr;
    auto guard = own->lock();
    sqlite3* db = guard->db();
    std::size_t tail = 0;
    helpers::StatementPtr stmt;
    try {
      stmt = helpers::prepare(db, row_sql, &tail);
    } catch (const helpers::SqliteFailure&) {
      // A table this connection does not see (TEMP, an attached database): the batches reach it.
      return nullptr;
    }
    if (!stmt || has_more_sql(row_sql.substr(tail)) || sqlite3_stmt_readonly(stmt.get()) != 0 ||
        sqlite3_bind_parameter_count(stmt.get()) != static_cast<int>(per_row)) {
      return nullptr;
    }
    // The write lock is taken now, so a file another writer holds is found before any row.
    if (!control(db, "BEGIN IMMEDIATE")) return nullptr;
    return std::make_unique<SqliteInsertStream>(runtime_, own, std::move(stmt), per_row);
  });
}

std::unique_ptr<domain::QueryPort::RowBatches> SqliteProvider::open_insert_batches() {
  auto connection = require_connection();
  if (settings_.read_only) return nullptr;
  return on_blocking_pool(runtime_, [&]() -> std::unique_ptr<RowBatches> {
    auto own = own_import_connection(*connection);
    if (!own) return nullptr;
    {
      auto guard = own->lock();
      if (!control(guard->db(), "BEGIN IMMEDIATE")) return nullptr;
    }
    return std::make_unique<SqliteInsertBatches>(runtime_, std::move(own));
  });
}

std::uint64_t SqliteProvider::sqlite_write_statement(std::string_view sql, domain::ParamList params,
                                                     std::unique_ptr<CancelTicket> ticket) {
  return sqlite_write_rows(sql, std::move(params), std::move(ticket), false).total_rows;
}

domain::QueryResult SqliteProvider::sqlite_write_rows(std::string_view sql, domain::ParamList params,
                                                     std::unique_ptr<CancelTicket> ticket, bool keep_rows) {
  auto connection = require_connection();
  auto values = helpers::bind_values(std::move(params));
  std::shared_ptr<CancelTicket> shared_ticket = std::move(ticket);
  return on_blocking_pool(runtime_, [connection, text = std::string(sql), values = std::move(values),
                                     shared_ticket, keep_rows] {
    return run_statement(*connection, shared_ticket.get(), ErrorCode::QUERY_004, [&](const RunScope& scope) {
      AnsweredRows answered;
      const std::uint64_t changed = run_write(scope, text, values, keep_rows ? &answered : nullptr);
      domain::QueryResult result;
      result.row_keys = domain::row_keys::build_row_keys(answered.rows, answered.columns, 0);
      result.columns = std::move(answered.columns);
      result.page_size = answered.rows.size();
      result.rows = std::move(answered.rows);
      // A reading PRAGMA changes nothing; its rows are what it answered.
      result.total_rows = result.rows.empty() ? changed : std::max<std::uint64_t>(changed, result.rows.size());
      return result;
    });
  });
}

domain::QueryResult SqliteProvider::execute_write_returning(std::string_view sql, domain::ParamList params,
                                                            const domain::ParamHints&) {
  support::log::Span span("execute_write", kTarget,
                          {{"provider", "sqlite"}, {"query_len", sql.size()}, {"params_count", params.size()}});
  domain::QueryResult result = sqlite_write_rows(sql, std::move(params), nullptr, true);
  span.record("affected", result.total_rows);
  return result;
}

domain::QueryResult SqliteProvider::execute_write_returning_tracked(const domain::QueryId& query_id,
                                                                    std::string_view sql, domain::ParamList params,
                                                                    const domain::ParamHints&) {
  require_connection();
  return sqlite_write_rows(sql, std::move(params), gate_.register_query(query_id), true);
}

std::uint64_t SqliteProvider::execute_write(std::string_view sql, domain::ParamList params) {
  support::log::Span span("execute_write", kTarget,
                          {{"provider", "sqlite"}, {"query_len", sql.size()}, {"params_count", params.size()}});
  std::uint64_t affected = sqlite_write_statement(sql, std::move(params), nullptr);
  span.record("affected", affected);
  return affected;
}

std::uint64_t SqliteProvider::execute_write_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                    domain::ParamList params) {
  require_connection();
  return sqlite_write_statement(sql, std::move(params), gate_.register_query(query_id));
}

domain::CancelOutcome SqliteProvider::cancel_query(const domain::QueryId& query_id) { return gate_.cancel(query_id); }

std::shared_ptr<domain::DetachedCanceller> SqliteProvider::detached_canceller() const {
  return std::make_shared<SqliteCanceller>(gate_.parts());
}

void SqliteProvider::run_transaction_statement(const char* sql, ErrorCode code, std::string_view message) {
  auto connection = require_connection();
  on_blocking_pool(runtime_, [connection, sql, code, message] {
    auto guard = connection->lock();
    char* error = nullptr;
    if (sqlite3_exec(guard->db(), sql, nullptr, nullptr, &error) == SQLITE_OK) return;
    std::string text = error != nullptr ? error : sqlite_error_text(guard->db());
    sqlite3_free(error);
    throw AppError(code, fmt::format("{}: {}", message, text));
  });
}

void SqliteProvider::begin_transaction() {
  support::log::Span span("begin_transaction", kTarget, {{"provider", "sqlite"}});
  run_transaction_statement("BEGIN TRANSACTION", ErrorCode::TX_002, "Failed to begin transaction");
}

void SqliteProvider::commit_transaction() {
  support::log::Span span("commit_transaction", kTarget, {{"provider", "sqlite"}});
  run_transaction_statement("COMMIT", ErrorCode::TX_003, "Failed to commit transaction");
}

void SqliteProvider::rollback_transaction() {
  support::log::Span span("rollback_transaction", kTarget, {{"provider", "sqlite"}});
  run_transaction_statement("ROLLBACK", ErrorCode::TX_004, "Failed to rollback transaction");
}

bool SqliteProvider::is_in_transaction() {
  std::scoped_lock lock(state_mutex_);
  return connection_ && connection_->transaction_flag()->load(std::memory_order_acquire);
}

}  // namespace quorvelin::providers::sqlite
