// Statement execution of MySqlProvider: plain, paged and parameterised reads and
// writes, tracked runs and streamed reads.
#include "base/error/app_error.h"
#include "providers/database/mysql/provider/bind.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/mysql/provider/provider_blocking.h"
#include "providers/database/mysql/provider/result_page.h"
#include "providers/database/mysql/provider/row_source.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"

namespace quorvelin::providers::mysql {

using lib::AppError;
using lib::ErrorCode;

namespace {

// A null pointer means the caller has no hints at all. A list that is present but empty still goes
// to bind_params.
void bind(BoundParams& bound, const domain::ParamList& params, const domain::ParamHints* hints) {
  if (hints != nullptr) {
    query::bind_params(bound, params, *hints);
  } else {
    query::bind_all_values(bound, params);
  }
}

// Decides, inside a transaction, whether the statement may go as plain text. Hints alone are
// enough to refuse it: no parameters but one hint still gives false.
bool plain_text(const domain::ParamList& params, const domain::ParamHints* hints) {
  return params.empty() && (hints == nullptr || hints->empty());
}

}  // namespace

// Runs on the transaction's connection when one is held, otherwise on a leased one, where the
// statement is always prepared. Only MysqlException is translated here; any other exception
// reaches the caller as it was thrown.
domain::QueryResult MySqlProvider::read(std::string_view sql, const domain::ParamList& params,
                                        const domain::ParamHints* hints, bool classify) {
  FetchedRows rows = blocking([&] {
    try {
      // Inside a transaction this lock lasts until the rows are fetched, so two statements cannot
      // use the one connection at the same time.
      std::unique_lock lock(transaction_->mutex);
      if (MysqlClient* held = transaction_->held()) {
        MysqlClient& client = *held;
        if (plain_text(params, hints)) {
          // MySQL prepares one statement at a time, so the prepared paths do without this check;
          // the text path has to make it itself.
          query::reject_multi_statement_in_transaction(sql);
          return fetch_marked_text(client, sql);
        }
        BoundParams bound;
        bind(bound, params, hints);
        return fetch_marked(client, sql, bound);
      }
      // Released before a connection is leased, so that waiting for one, or a long read on it,
      // does not hold up other statements that need the mutex.
      lock.unlock();
      std::shared_ptr<ClientSource> source = require_source();
      BoundParams bound;
      // Parameters are bound before the lease, so a failure here does not occupy a connection.
      bind(bound, params, hints);
      Lease lease = source->acquire();
      return fetch_marked(lease.client(), sql, bound);
    } catch (const MysqlException& e) {
      // Both branches keep the same code and prefix; the flag only selects the helper that builds
      // the error. Reads without hints ask for classified(), reads with hints for with_text().
      if (classify) throw classified(ErrorCode::QUERY_001, "Query execution failed: ", e.error());
      throw with_text(ErrorCode::QUERY_001, "Query execution failed: ", e.error());
    }
  });
  // The lease ended with the lambda, so the connection is not held while the rows are turned into
  // JSON on the calling thread.
  return helpers::row_to_json(rows.columns, std::move(rows.rows));
}

// Chooses connection and protocol exactly as read() does, but returns the affected count and
// reports driver failures as QUERY_004.
std::uint64_t MySqlProvider::write(std::string_view sql, const domain::ParamList& params,
                                   const domain::ParamHints* hints) {
  return blocking([&]() -> std::uint64_t {
    try {
      std::unique_lock lock(transaction_->mutex);
      if (MysqlClient* held = transaction_->held()) {
        MysqlClient& client = *held;
        if (plain_text(params, hints)) {
          query::reject_multi_statement_in_transaction(sql);
          return execute_text(client, sql);
        }
        BoundParams bound;
        bind(bound, params, hints);
        return execute_prepared(client, sql, bound);
      }
      lock.unlock();
      std::shared_ptr<ClientSource> source = require_source();
      BoundParams bound;
      bind(bound, params, hints);
      Lease lease = source->acquire();
      return execute_prepared(lease.client(), sql, bound);
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::QUERY_004, "Update execution failed: ", e.error());
    }
  });
}

domain::QueryResult MySqlProvider::execute_read(std::string_view sql, domain::ParamList params) {
  return read(sql, params, nullptr, true);
}

domain::QueryResult MySqlProvider::execute_read_with_params(std::string_view sql, domain::ParamList params,
                                                            const domain::ParamHints& hints) {
  return read(sql, params, &hints, false);
}

domain::QueryResult MySqlProvider::execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                                std::uint64_t limit, std::uint64_t offset) {
  // Going through execute_read gives a page the same transaction handling and error classification
  // as an unpaged read.
  return execute_read(auto_limit_wrap::wrap_page(sql, limit, offset, domain::SqlDialect::MySql), std::move(params));
}

std::uint64_t MySqlProvider::execute_write(std::string_view sql, domain::ParamList params) {
  return write(sql, params, nullptr);
}

std::uint64_t MySqlProvider::execute_write_with_params(std::string_view sql, domain::ParamList params,
                                                       const domain::ParamHints& hints) {
  return write(sql, params, &hints);
}

namespace {

domain::QueryResult written_result(WrittenRows written) {
  domain::QueryResult result = helpers::row_to_json(written.fetched.columns, std::move(written.fetched.rows));
  // For a write, total_rows holds the affected count and not the number of rows returned: a
  // statement that changes 5 rows and returns none reports 5.
  result.total_rows = written.affected;
  result.warnings = std::move(written.warnings);
  return result;
}

}  // namespace

domain::QueryResult MySqlProvider::execute_write_returning(std::string_view sql, domain::ParamList params,
                                                           const domain::ParamHints& hints) {
  WrittenRows written = blocking([&] {
    try {
      std::unique_lock lock(transaction_->mutex);
      if (MysqlClient* held = transaction_->held()) {
        if (plain_text(params, &hints)) {
          query::reject_multi_statement_in_transaction(sql);
          // The null pointer selects the text form; the other two calls pass their bound
          // parameters, even when there are none.
          return execute_with_rows(*held, sql, nullptr);
        }
        BoundParams bound;
        (bind)(bound, params, &hints);  // not std::bind by ADL
        return execute_with_rows(*held, sql, &bound);
      }
      lock.unlock();
      std::shared_ptr<ClientSource> source = require_source();
      BoundParams bound;
      (bind)(bound, params, &hints);  // not std::bind by ADL
      Lease lease = source->acquire();
      return execute_with_rows(lease.client(), sql, &bound);
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::QUERY_004, "Update execution failed: ", e.error());
    }
  });
  return written_result(std::move(written));
}

// Runs one statement that can be cancelled by its id. The order is fixed: register, take a
// connection, capture its connection id, run, mark the statement as returned, deregister. `run`
// receives the client and whether it belongs to a transaction. This blocks, so it has to be called
// from within blocking(), as its callers here do.
template <typename Result, typename Run>
Result MySqlProvider::run_tracked(const domain::QueryId& query_id, std::string_view acquire_failure,
                                  ErrorCode failure, std::string_view failure_text, Run&& run) {
  // Registered before any wait for a connection, so a cancel that arrives meanwhile finds an entry
  // to act on.
  TrackedRegistration registration(tracked_, query_id);
  // The driver's own words stay; a failure of the connection itself lets the service
  // find a server that is gone and mark the connection lost at once.
  const auto marked = [](lib::AppError error, const MysqlError& cause) {
    return sql_helpers::probe_if_broken(driver_failure(cause), std::move(error));
  };
  const auto capture = [&](MysqlClient& client) -> std::uint64_t {
    try {
      return registration.capture(client);
    } catch (const MysqlException& e) {
      throw marked(with_text(ErrorCode::QUERY_001, "Failed to capture CONNECTION_ID: ", e.error()), e.error());
    }
  };
  // Held through the whole run in a transaction, including the deregistration, and released early
  // only when there is no transaction.
  std::unique_lock lock(transaction_->mutex);
  if (transaction_->connection) {
    MysqlClient& client = *transaction_->connection;
    const std::uint64_t id = capture(client);
    try {
      Result out = run(client, true);
      registration.statement_returned();
      tracked_->deregister(query_id, id);
      return out;
    } catch (const MysqlException& e) {
      registration.statement_returned();
      tracked_->deregister(query_id, id);
      throw marked(with_text(failure, failure_text, e.error()), e.error());
    }
  }
  lock.unlock();
  std::shared_ptr<ClientSource> source = require_source();
  Lease lease;
  try {
    lease = source->acquire();
  } catch (const MysqlException& e) {
    // No connection id has been captured yet, so the entry is dropped by query id alone.
    tracked_->forget(query_id);
    throw marked(with_text(ErrorCode::CONN_001, acquire_failure, e.error()), e.error());
  }
  // Closed unless the release below finds the entry still ours.
  lease.close_on_release();
  // If the capture throws, the lease still carries the close mark set above and the connection is
  // not reused.
  const std::uint64_t id = capture(lease.client());
  try {
    Result out = run(lease.client(), false);
    registration.statement_returned();
    // A false result means that a cancel took the entry, and its kill may still be on the way.
    // Handed back to the pool, this connection could have that kill hit the next, unrelated
    // statement.
    if (tracked_->deregister(query_id, id)) lease.keep_on_release();
    return out;
  } catch (const MysqlException& e) {
    // The close mark stays in place here, so a leased connection is given up after a driver error
    // even if nobody cancelled.
    registration.statement_returned();
    tracked_->deregister(query_id, id);
    throw marked(with_text(failure, failure_text, e.error()), e.error());
  }
}

domain::QueryResult MySqlProvider::execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                        domain::ParamList params) {
  FetchedRows rows = blocking([&] {
    return run_tracked<FetchedRows>(
        query_id, "Failed to acquire connection for tracked query: ", ErrorCode::QUERY_001,
        "Query execution failed: ", [&](MysqlClient& client, bool in_transaction) {
          // Text is used only in a transaction and without parameters; on a leased connection the
          // statement is prepared even when `params` is empty.
          if (in_transaction && params.empty()) {
            query::reject_multi_statement_in_transaction(sql);
            return fetch_marked_text(client, sql);
          }
          BoundParams bound;
          query::bind_all_values(bound, params);
          return fetch_marked(client, sql, bound);
        });
  });
  return helpers::row_to_json(rows.columns, std::move(rows.rows));
}

std::uint64_t MySqlProvider::execute_write_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                   domain::ParamList params) {
  // The hints are sized to the parameters. With no parameters the list is empty too, which keeps
  // the text path inside a transaction reachable.
  domain::ParamHints hints(params.size());
  return execute_write_with_params_tracked(query_id, sql, std::move(params), hints);
}

std::uint64_t MySqlProvider::execute_write_with_params_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                               domain::ParamList params,
                                                               const domain::ParamHints& hints) {
  return blocking([&] {
    return run_tracked<std::uint64_t>(
        query_id, "Failed to acquire connection for tracked update: ", ErrorCode::QUERY_004,
        "Update execution failed: ", [&](MysqlClient& client, bool in_transaction) -> std::uint64_t {
          if (in_transaction && params.empty() && hints.empty()) {
            query::reject_multi_statement_in_transaction(sql);
            return execute_text(client, sql);
          }
          BoundParams bound;
          query::bind_params(bound, params, hints);
          return execute_prepared(client, sql, bound);
        });
  });
}

domain::QueryResult MySqlProvider::execute_write_returning_tracked(const domain::QueryId& query_id,
                                                                   std::string_view sql, domain::ParamList params,
                                                                   const domain::ParamHints& hints) {
  WrittenRows written = blocking([&] {
    return run_tracked<WrittenRows>(
        query_id, "Failed to acquire connection for tracked update: ", ErrorCode::QUERY_004,
        "Update execution failed: ", [&](MysqlClient& client, bool in_transaction) {
          if (in_transaction && params.empty() && hints.empty()) {
            query::reject_multi_statement_in_transaction(sql);
            return execute_with_rows(client, sql, nullptr);
          }
          BoundParams bound;
          query::bind_params(bound, params, hints);
          return execute_with_rows(client, sql, &bound);
        });
  });
  return written_result(std::move(written));
}

// Delivers the rows to `sink` in growing batches. The sink runs on a pool thread while the
// connection is leased, except in a transaction, where it is called once on the calling thread
// with the whole result.
void MySqlProvider::execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                           const domain::StreamSink& sink,
                                           const std::optional<domain::QueryId>& query_id) {
  {
    std::unique_lock lock(transaction_->mutex);
    if (transaction_->connection) {
      // read() takes the same mutex on a pool thread while this thread waits for it, so keeping
      // the lock here would deadlock.
      lock.unlock();
      sink(execute_read(sql, std::move(params)));
      return;
    }
  }
  std::shared_ptr<ClientSource> source = require_source();
  blocking([&] {
    std::optional<TrackedRegistration> registration;
    if (query_id) registration.emplace(tracked_, *query_id);
    Lease lease;
    try {
      lease = source->acquire();
    } catch (const MysqlException& e) {
      if (query_id) tracked_->forget(*query_id);
      throw with_text(ErrorCode::CONN_001, "Failed to acquire connection for streaming: ", e.error());
    }
    std::uint64_t id = 0;
    if (registration) {
      // Only a tracked run starts out marked for closing, as only its connection can be the target
      // of a cancel.
      lease.close_on_release();
      try {
        id = registration->capture(lease.client());
      } catch (const MysqlException& e) {
        throw classified(ErrorCode::QUERY_001, "Failed to capture CONNECTION_ID: ", e.error());
      }
    }
    BoundParams bound;
    query::bind_all_values(bound, params);
    std::vector<helpers::ColumnMeta> columns;
    domain::RowPage batch;
    std::size_t batch_number = 1;
    try {
      PreparedStatement stmt(lease.client(), sql);
      // Looked up before the run: once it runs, its rows hold the connection.
      const RowSource found = find_row_source(lease.client(), sql, bound, stmt.prepared_columns());
      stmt.execute(bound);
      columns = stmt.columns();
      found.apply(columns);
      std::vector<helpers::CellRead> reads;
      reads.reserve(columns.size());
      // Built after apply(), since the way a cell is read is derived from the final column data.
      for (const helpers::ColumnMeta& c : columns) reads.push_back(helpers::cell_read(c));
      // Each row is decoded from the fetch buffers straight into the page.
      while (stmt.append_row(batch, reads)) {
        // A full batch goes out before the next row is fetched, so a slow sink slows the reading
        // instead of letting rows pile up. With a chunk of 1000 the batches hold 25, 100, and then
        // 1000 rows each.
        if (batch.size() >= query::batch_size(batch_number, chunk_size)) {
          // A sink that throws ends the run; the statement is then abandoned, not
          // drained, and its connection discarded.
          const std::size_t rows = batch.size(), bytes = batch.text_bytes();
          sink(helpers::page_result(columns, std::move(batch)));
          ++batch_number;
          // A batch as long as the last is filled without regrowing its buffers.
          batch = domain::RowPage();
          // With a chunk of 1000 the first reservation follows batch 3, as batch 4 has the same
          // size; after batch 1 the sizes differ, 25 against 100. The text gets an eighth on top,
          // so 8000 bytes reserve 9000.
          if (query::batch_size(batch_number, chunk_size) == rows) batch.reserve(rows, columns.size(), bytes + bytes / 8);
        }
      }
    } catch (const MysqlException& e) {
      // The entry is removed but the lease is not switched back to being kept, so a tracked
      // connection is closed after a driver error.
      if (registration) {
        registration->statement_returned();
        tracked_->deregister(*query_id, id);
      }
      throw classified(ErrorCode::QUERY_001, "Query streaming failed: ", e.error());
    }
    if (registration) {
      registration->statement_returned();
      // As in run_tracked, the connection is kept only if no cancel has taken the entry.
      if (tracked_->deregister(*query_id, id)) lease.keep_on_release();
    }
    // Sent even when empty, so the sink always gets a closing batch on success, and a result
    // without rows still delivers its columns. The query is already deregistered, so a cancel
    // during this last call no longer finds it.
    sink(helpers::page_result(columns, std::move(batch)));
  });
}

// This method does not take the transaction mutex, which a tracked statement in a transaction
// holds for its whole run; waiting for it would delay the cancel until there was nothing left to
// stop.
domain::CancelOutcome MySqlProvider::cancel_query(const domain::QueryId& query_id) {
  std::shared_ptr<ClientSource> source = source_->get();
  return blocking([&] { return cancel_tracked(*tracked_, source, query_id); });
}

namespace {

// Shares ownership of the registry and the slot, so it stays usable after the provider itself is
// gone.
class MysqlDetachedCanceller final : public domain::DetachedCanceller {
 public:
  MysqlDetachedCanceller(std::shared_ptr<TrackedRegistry> tracked, std::shared_ptr<SourceSlot> source)
      : tracked_(std::move(tracked)), source_(std::move(source)) {}
  domain::CancelOutcome cancel(const domain::QueryId& query_id) override {
    // The slot is read at each cancel, so the source used is the one present at that moment and
    // not the one from construction. Unlike cancel_query, this runs on the calling thread and
    // needs no runtime.
    return cancel_tracked(*tracked_, source_->get(), query_id);
  }

 private:
  std::shared_ptr<TrackedRegistry> tracked_;
  std::shared_ptr<SourceSlot> source_;
};

}  // namespace

std::shared_ptr<domain::DetachedCanceller> MySqlProvider::detached_canceller() const {
  return std::make_shared<MysqlDetachedCanceller>(tracked_, source_);
}

}  // namespace quorvelin::providers::mysql
