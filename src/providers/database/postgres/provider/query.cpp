// Statement execution of PostgresProvider: plain and tracked reads and writes,
// the cached-plan retry, cancellation and the detached canceller.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "providers/database/postgres/provider/copy_text.h"
#include "providers/database/postgres/provider/provider_run.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/table_names.h"
#include "support/log/span.h"

namespace quorvelin::providers::postgres {

using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;
using postgres_query::Arguments;

namespace {

constexpr std::string_view kTarget = "quorvelin::providers::postgres";
// Both prefixes end in a colon and a space because driver_error joins prefix and driver text with
// nothing between them.
constexpr std::string_view kReadFailed = "Query execution failed: ";
constexpr std::string_view kWriteFailed = "Update execution failed: ";

// 0A000 is the general "feature not supported" code, so the message and the source position must
// match as well. An error that carries a context came from inside something the statement called,
// such as a function body, and does not count. Missing source fields become empty strings and
// match neither pair.
bool cached_plan_error(const PgError& e) {
  if (e.failure().kind != DriverFailure::Kind::Server || e.failure().sqlstate != "0A000") return false;
  if (!e.primary || e.primary->find("cached plan must not change result type") == std::string::npos) return false;
  if (e.context) return false;
  const std::string file = e.source_file.value_or("");
  const std::string routine = e.source_function.value_or("");
  return (file == "plancache.c" && routine == "RevalidateCachedQuery") ||
         (file == "plan_opt.go" && routine == "runExecBuilder");
}

// A connection whose socket failed is closed instead of coming back.
void discard_if_broken(PgPool::Lease& lease) {
  // The lease is tested first because write_on gets here with an empty one when acquire itself
  // threw PgError.
  if (lease && lease->is_bad()) lease.mark_close_on_release();
}

// How long and how often a cancel is sent again while its statement runs on.
constexpr auto kResendFor = std::chrono::seconds(5);
// With five seconds at one send per 100 ms, a cancel repeats its signal about 50 times at most.
constexpr auto kResendEvery = std::chrono::milliseconds(100);

// A reserved run that had no backend yet: it will not start.
constexpr domain::CancelOutcome kStoppedBeforeStart{domain::CancelOutcomeKind::Confirmed, false, false};

// Cancels with the registry and the variant alone. Sharing ownership of the registry lets it go on
// working after the provider is gone, and it takes no pool connection.
class RegistryCanceller final : public domain::DetachedCanceller {
 public:
  RegistryCanceller(std::shared_ptr<BackendRegistry> registry, PostgresVariant variant)
      : registry_(std::move(registry)), variant_(variant) {}

  domain::CancelOutcome cancel(const domain::QueryId& query_id) override {
    // tracked_run registers runs for PostgreSQL alone, so for another variant there is no entry to
    // look up and nothing is sent.
    if (variant_ != PostgresVariant::PostgreSQL) return domain::CancelOutcome::requested();
    // Taking the entry out is also the message to the running side: when tracked_run or the copy
    // stream later finds its entry missing, it closes the connection instead of giving it back for
    // reuse.
    auto entry = registry_->remove(query_id);
    if (!entry) return domain::CancelOutcome::not_tracked();
    // Such an entry is the placeholder made by reserve. The remove above has already noted the id
    // as stopped, so the later start for it returns false.
    if (entry->pid == 0 && !entry->cancel) return kStoppedBeforeStart;
    // PQcancel reaches the backend without a pool connection, so a full pool
    // cannot hold the cancel back.
    if (!entry->cancel || !entry->cancel->send()) return domain::CancelOutcome::unconfirmed();
    // The server ignores a cancel that arrives while the backend is between statements, so one
    // signal can be lost. Where the entry has a flag that tells when the run came back, the signal
    // is repeated until the flag is set or the time is up, which blocks the calling thread for
    // about five seconds at most. An entry without the flag gets the single send above.
    if (entry->returned) {
      const auto end = std::chrono::steady_clock::now() + kResendFor;
      while (!entry->returned->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(kResendEvery);
        // The flag is read again after the pause so that a run which ended meanwhile gets no
        // further signal, which could hit the connection's next statement. The result of the
        // resend is ignored because the first send already went out.
        if (!entry->returned->load(std::memory_order_acquire)) entry->cancel->send();
      }
    }
    // Requested and not confirmed, because a successful PQcancel says that the signal was
    // dispatched, not that the statement stopped.
    return domain::CancelOutcome::requested();
  }

 private:
  std::shared_ptr<BackendRegistry> registry_;
  PostgresVariant variant_;
};

}  // namespace

// ---- Registry ----

void BackendRegistry::insert(const std::string& query_id, Entry entry) {
  // An entry already held under the same id is replaced. Unlike start, this does not look at the
  // stopped ids.
  std::scoped_lock lock(mutex_);
  entries_[query_id] = std::move(entry);
}

// Lookup and erase happen under one lock, so when a cancel and the end of a run race for an entry,
// exactly one of them receives it. Callers rely on that to learn whether a cancel came first.
std::optional<BackendRegistry::Entry> BackendRegistry::remove(const std::string& query_id) {
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(query_id);
  if (it == entries_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  entries_.erase(it);
  // A placeholder has no backend to signal, so the cancel is remembered here for start to find.
  // Entries with a pid or a cancel handle leave no such mark.
  if (entry.pid == 0 && !entry.cancel) stopped_.insert(query_id);
  return entry;
}

void BackendRegistry::reserve(const std::string& query_id) {
  std::scoped_lock lock(mutex_);
  // The empty entry makes the id cancellable before a backend is known: contains answers true, and
  // remove turns it into a stopped mark.
  entries_[query_id] = Entry{};
}

// Replaces the placeholder with the real backend unless a cancel came first. After reserve("q")
// and remove("q"), start("q") returns false and uses up the mark, so a second start("q") would
// succeed. One lock covers both steps, so a cancel lands either before, as a mark, or after, with
// a backend to signal.
bool BackendRegistry::start(const std::string& query_id, Entry entry) {
  std::scoped_lock lock(mutex_);
  if (stopped_.erase(query_id) > 0) return false;
  entries_[query_id] = std::move(entry);
  return true;
}

// Drops the stopped mark as well as the entry, since a mark left behind would refuse a later run
// that uses the same id. An unknown id is no error.
void BackendRegistry::release(const std::string& query_id) {
  std::scoped_lock lock(mutex_);
  entries_.erase(query_id);
  stopped_.erase(query_id);
}

// The answer holds for the moment of the call; a cancel may take the entry right after.
bool BackendRegistry::contains(const std::string& query_id) const {
  std::scoped_lock lock(mutex_);
  return entries_.contains(query_id);
}

std::size_t BackendRegistry::size() const {
  std::scoped_lock lock(mutex_);
  return entries_.size();
}

// ---- Cached-plan retry ----

bool PostgresProvider::retry_cached_plan(const PgError& error, PgConnection& conn, std::string_view sql,
                                         const std::optional<domain::QueryId>& query_id) const {
  // Decides whether the caller may run the statement a second time on the same connection. The
  // caller does the rerun itself, and a false answer means that the first error goes out.
  if (!cached_plan_error(error)) return false;
  try {
    // The cache is cleared before the read-only test, so a refused write still leaves the
    // connection without the stale plan and its next statement is prepared anew. References to
    // statements prepared earlier must not be used after this; the callers rerun through fetch_all
    // or fetch_each, which prepare again.
    conn.clear_statement_cache();
  } catch (const PgError&) {
    return false;
  }
  // Running a statement twice must not change data twice, so anything not recognised as read-only
  // is left to fail.
  if (!is_read_only_query(sql).read_only) return false;
  // A tracked id that has left the registry was taken by a cancel, and rerunning it would bring
  // back a statement the user stopped.
  return !query_id || running_queries_->contains(*query_id);
}

// ---- Plain reads and writes ----

namespace {

// A connection of the pool; a failure to get one is the caller's error.
PgPool::Lease lease_of(const PoolHandle& handle, ErrorCode code, std::string_view prefix, bool classify) {
  // Two kinds of failure can come out of acquire: the pool handing out nothing, such as a timeout,
  // and the driver failing on a connection. Both end under the caller's code and prefix, with the
  // failure kind kept for the classification.
  try {
    return handle.pool->acquire();
  } catch (const ClientPoolError& e) {
    throw driver_error(code, prefix, pool_failure(e), e.what(), classify);
  } catch (const PgError& e) {
    throw driver_error(code, prefix, e.failure(), e.what(), classify);
  }
}

}  // namespace

QueryResult PostgresProvider::read_on_pool(const PoolHandle& handle, std::string_view sql, const RebindFn& bind,
                                           ErrorCode code, std::string_view prefix, bool classify) {
  PgPool::Lease lease = lease_of(handle, code, prefix, classify);
  try {
    // The inner try decides on a single retry; the outer one maps whichever error is left, be it
    // the first or the retry's own. The arguments are bound again for the second attempt.
    try {
      return fetch_all(*lease, *handle.type_names, sql, bind());
    } catch (const PgError& e) {
      if (!retry_cached_plan(e, *lease, sql, std::nullopt)) throw;
      return fetch_all(*lease, *handle.type_names, sql, bind());
    }
  } catch (const PgError& e) {
    // The mark has to be set before the throw, because unwinding destroys the lease and gives the
    // connection back.
    discard_if_broken(lease);
    throw statement_error(code, prefix, e, classify);
  }
}

void PostgresProvider::stream_on_pool(const PoolHandle& handle, std::string_view sql, const Arguments& args,
                                      ErrorCode code, std::string_view prefix, bool classify,
                                      const std::function<void(const domain::RowView&)>& each) {
  PgPool::Lease lease = lease_of(handle, code, prefix, classify);
  bool handed_on = false;
  // The flag is set before the row is handed on, so a row counts as delivered even when the
  // receiver fails on it.
  const auto counted = [&](const domain::RowView& row) {
    handed_on = true;
    each(row);
  };
  try {
    try {
      fetch_each(*lease, *handle.type_names, sql, args, counted);
    } catch (const PgError& e) {
      // Once a row has gone out, a rerun would deliver it again, so a retry is possible only while
      // nothing has been handed on.
      if (handed_on || !retry_cached_plan(e, *lease, sql, std::nullopt)) throw;
      fetch_each(*lease, *handle.type_names, sql, args, counted);
    }
  } catch (const PgError& e) {
    discard_if_broken(lease);
    throw statement_error(code, prefix, e, classify);
  }
}

QueryResult PostgresProvider::plain_read(std::string_view sql, const RebindFn& bind, bool classify) {
  // The lambda captures by reference, which holds because blocking waits for the task's result
  // before it returns.
  return blocking([&]() -> QueryResult {
    {
      // The lock is held for the whole read when a transaction is open, so statements on its
      // connection run one after another. Without a transaction it is let go at the end of this
      // block, before the pool is used, and pooled reads do not wait for each other.
      std::scoped_lock slot(transaction_->mutex);
      if (transaction_->connection) {
        try {
          // There is no cached-plan retry here: after an error PostgreSQL refuses further
          // statements in the transaction until it is rolled back, so a second attempt would fail
          // too.
          return fetch_all(*transaction_->connection, *transaction_->type_names, sql, bind());
        } catch (const PgError& e) {
          throw statement_error(ErrorCode::QUERY_001, kReadFailed, e, classify);
        }
      }
    }
    return read_on_pool(pool_handle(), sql, bind, ErrorCode::QUERY_001, kReadFailed, classify);
  });
}

template <class Body>
auto PostgresProvider::write_on(Body&& body)
    -> decltype(body(std::declval<PgConnection&>(), std::declval<TypeNameCache&>())) {
  // Routes a write as plain_read routes a read: to the open transaction's connection if there is
  // one, otherwise to a pooled one. The body runs at most once, as a write that failed midway must
  // not be repeated blindly.
  return blocking([&] {
    {
      std::scoped_lock slot(transaction_->mutex);
      if (transaction_->connection) {
        try {
          return body(*transaction_->connection, *transaction_->type_names);
        } catch (const PgError& e) {
          throw statement_error(ErrorCode::QUERY_004, kWriteFailed, e, false);
        }
      }
    }
    PoolHandle handle = pool_handle();
    // Declared outside the try so that the handler below can still reach the connection and mark
    // it. It is empty there if acquire was what failed.
    PgPool::Lease lease;
    try {
      lease = handle.pool->acquire();
      return body(*lease, *handle.type_names);
    } catch (const ClientPoolError& e) {
      throw driver_error(ErrorCode::QUERY_004, kWriteFailed, pool_failure(e), e.what(), false);
    } catch (const PgError& e) {
      discard_if_broken(lease);
      throw statement_error(ErrorCode::QUERY_004, kWriteFailed, e, false);
    }
  });
}

std::uint64_t PostgresProvider::plain_write(std::string_view sql, const Arguments& args) {
  return write_on([&](PgConnection& conn, TypeNameCache&) { return execute_command(conn, sql, args); });
}

QueryResult PostgresProvider::execute_read(std::string_view sql, domain::ParamList params) {
  support::log::Span span("execute_read", kTarget,
                          {{"provider", "postgres"}, {"query_len", sql.size()}, {"params_count", params.size()}});
  refuse_nul(sql, ErrorCode::QUERY_001, kReadFailed);
  postgres_query::bind_all_values(params);  // a binding error is reported before anything runs
  // Passes classify as true, so a lost connection may come back under another code than QUERY_001.
  // The variant with hints passes false.
  QueryResult result = plain_read(sql, [&] { return postgres_query::bind_all_values(params); }, true);
  span.record("rows", result.rows.size());
  return result;
}

QueryResult PostgresProvider::execute_read_with_params(std::string_view sql, domain::ParamList params,
                                                       const domain::ParamHints& hints) {
  refuse_nul(sql, ErrorCode::QUERY_001, kReadFailed);
  // The bound values are thrown away: this call exists to report a binding error before a
  // connection is taken, and the lambda below binds again for each attempt.
  postgres_query::bind_all(params, hints);
  return plain_read(sql, [&] { return postgres_query::bind_all(params, hints); }, false);
}

QueryResult PostgresProvider::execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                           std::uint64_t limit, std::uint64_t offset) {
  support::log::Span span("execute_read_with_pagination", kTarget,
                          {{"provider", "postgres"}, {"query_len", sql.size()}, {"limit", limit}, {"offset", offset}});
  std::string wrapped = auto_limit_wrap::wrap_page(sql, limit, offset, domain::SqlDialect::Postgres);
  // The NUL check and the binding are left to execute_read, which applies them to the wrapped
  // text.
  QueryResult result = execute_read(wrapped, std::move(params));
  span.record("rows", result.rows.size());
  return result;
}

std::uint64_t PostgresProvider::execute_write(std::string_view sql, domain::ParamList params) {
  support::log::Span span("execute_write", kTarget,
                          {{"provider", "postgres"}, {"query_len", sql.size()}, {"params_count", params.size()}});
  refuse_nul(sql, ErrorCode::QUERY_004, kWriteFailed);
  // The arguments are evaluated before plain_write is entered, so a value that cannot be bound
  // fails without using a connection.
  std::uint64_t affected = plain_write(sql, postgres_query::bind_all_values(params));
  span.record("affected", affected);
  return affected;
}

std::uint64_t PostgresProvider::execute_write_with_params(std::string_view sql, domain::ParamList params,
                                                          const domain::ParamHints& hints) {
  refuse_nul(sql, ErrorCode::QUERY_004, kWriteFailed);
  return plain_write(sql, postgres_query::bind_all(params, hints));
}

QueryResult PostgresProvider::execute_write_returning(std::string_view sql, domain::ParamList params,
                                                      const domain::ParamHints& hints) {
  support::log::Span span("execute_write", kTarget,
                          {{"provider", "postgres"}, {"query_len", sql.size()}, {"params_count", params.size()}});
  refuse_nul(sql, ErrorCode::QUERY_004, kWriteFailed);
  Arguments args = postgres_query::bind_all(params, hints);
  // No cached-plan retry on this path: the statement may already have applied.
  QueryResult result =
      write_on([&](PgConnection& conn, TypeNameCache& names) { return execute_command_rows(conn, names, sql, args); });
  // total_rows comes from the server's command tag and not from the rows kept. An UPDATE of 3 rows
  // without RETURNING gives 0 rows and a total_rows of 3.
  span.record("affected", result.total_rows);
  return result;
}

// ---- Tracked runs ----

template <class Body>
auto PostgresProvider::tracked_run(const domain::QueryId& query_id, std::string_view acquire_message, Body&& body)
    -> decltype(body(std::declval<PgConnection&>(), std::declval<TypeNameCache&>(), true)) {
  // Runs the body on the transaction's connection or a pooled one and keeps the query id
  // registered while it runs, so that a cancel can find the backend. On other variants the body
  // runs just the same, without an entry.
  const bool track = variant_ == PostgresVariant::PostgreSQL;
  auto register_backend = [&](PgConnection& conn) {
    // The pid serves cancel_query, which asks the server over SQL; the cancel handle serves the
    // detached canceller, which uses PQcancel.
    if (track) running_queries_->insert(query_id, {conn.backend_pid(), conn.cancel_handle()});
  };
  return blocking([&] {
    {
      std::scoped_lock slot(transaction_->mutex);
      if (transaction_->connection) {
        register_backend(*transaction_->connection);
        // The destructor takes the entry out whether the body returns or throws. Being declared
        // after the lock, it runs before the mutex is released, so the entry is gone before
        // another statement can use this connection.
        struct Unregister {
          BackendRegistry& registry;
          const domain::QueryId& id;
          bool on;
          ~Unregister() {
            if (on) registry.remove(id);
          }
        } unregister{*running_queries_, query_id, track};
        // The false tells the body that it runs inside a transaction: the read then skips its
        // retry, and the COPY steps aside.
        return body(*transaction_->connection, *transaction_->type_names, false);
      }
    }
    PoolHandle handle = pool_handle();
    PgPool::Lease lease;
    try {
      // Acquiring has a try of its own so that CONN_001 covers just the failure to get a
      // connection; errors of the body keep their own codes.
      lease = handle.pool->acquire();
    } catch (const ClientPoolError& e) {
      throw sql_helpers::probe_if_broken(
          pool_failure(e), AppError(ErrorCode::CONN_001, fmt::vformat(acquire_message, fmt::make_format_args(e.what()))));
    } catch (const PgError& e) {
      throw sql_helpers::probe_if_broken(
          e.failure(), AppError(ErrorCode::CONN_001, fmt::vformat(acquire_message, fmt::make_format_args(e.what()))));
    }
    register_backend(*lease);
    // A run whose entry a cancel took closes its connection: the cancel signal
    // may still arrive and must not stop the next user's statement.
    auto finish = [&] {
      // The test of track matters: a variant that registers nothing would find no entry here, and
      // every pooled connection would be closed after one run.
      if (track && !running_queries_->remove(query_id)) lease.mark_close_on_release();
      discard_if_broken(lease);
    };
    try {
      // The result is held in a variable so that finish runs after the body but while the lease is
      // still owned, which is the last point at which a close can be marked.
      auto result = body(*lease, *handle.type_names, true);
      finish();
      return result;
    } catch (...) {
      finish();
      throw;
    }
  });
}

QueryResult PostgresProvider::execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                   domain::ParamList params) {
  refuse_nul(sql, ErrorCode::QUERY_001, kReadFailed);
  postgres_query::bind_all_values(params);
  const bool track = variant_ == PostgresVariant::PostgreSQL;
  return tracked_run(query_id, "Failed to acquire connection for tracked query: {}",
                     [&](PgConnection& conn, TypeNameCache& names, bool pooled) -> QueryResult {
                       try {
                         try {
                           return fetch_all(conn, names, sql, postgres_query::bind_all_values(params));
                         } catch (const PgError& e) {
                           // In a transaction the failed statement has already aborted it, so the
                           // error goes out at once.
                           if (!pooled) throw;
                           std::optional<domain::QueryId> id;
                           // The id is passed on only where runs are registered. Elsewhere the
                           // registry would not contain it, and retry_cached_plan would take that
                           // for a cancel and refuse the retry.
                           if (track) id = query_id;
                           if (!retry_cached_plan(e, conn, sql, id)) throw;
                           return fetch_all(conn, names, sql, postgres_query::bind_all_values(params));
                         }
                       } catch (const PgError& e) {
                         throw sql_helpers::probe_if_broken(e.failure(), statement_error(ErrorCode::QUERY_001, kReadFailed, e, false));
                       }
                     });
}

std::uint64_t PostgresProvider::execute_write_with_params_tracked(const domain::QueryId& query_id,
                                                                  std::string_view sql, domain::ParamList params,
                                                                  const domain::ParamHints& hints) {
  refuse_nul(sql, ErrorCode::QUERY_004, kWriteFailed);
  // Bound once, ahead of the run, because this path has no retry that would need the values again.
  Arguments args = postgres_query::bind_all(params, hints);
  return tracked_run(query_id, "Failed to acquire connection for tracked update: {}",
                     [&](PgConnection& conn, TypeNameCache&, bool) -> std::uint64_t {
                       try {
                         return execute_command(conn, sql, args);
                       } catch (const PgError& e) {
                         throw sql_helpers::probe_if_broken(e.failure(), statement_error(ErrorCode::QUERY_004, kWriteFailed, e, false));
                       }
                     });
}

QueryResult PostgresProvider::execute_write_returning_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                              domain::ParamList params,
                                                              const domain::ParamHints& hints) {
  refuse_nul(sql, ErrorCode::QUERY_004, kWriteFailed);
  Arguments args = postgres_query::bind_all(params, hints);
  return tracked_run(query_id, "Failed to acquire connection for tracked update: {}",
                     [&](PgConnection& conn, TypeNameCache& names, bool) -> QueryResult {
                       try {
                         return execute_command_rows(conn, names, sql, args);
                       } catch (const PgError& e) {
                         throw statement_error(ErrorCode::QUERY_004, kWriteFailed, e, false);
                       }
                     });
}

namespace {

// The column targets of a row's hints; absent where COPY text cannot stand in for the INSERT.
std::optional<std::vector<copy_text::CopyColumn>> copy_targets(const domain::ParamHints& hints, std::size_t columns) {
  // The first row's hints stand for the columns: with 2 columns and 6 hints, for three rows, hints
  // 0 and 1 are read. An empty batch has fewer hints than columns and gives no targets.
  if (columns == 0 || hints.size() < columns) return std::nullopt;
  std::vector<copy_text::CopyColumn> targets;
  targets.reserve(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    const auto& hint = hints[i];
    // A single column without a hint or a known structure rules out COPY for the whole batch, as
    // its text form cannot be chosen.
    if (!hint || !hint->type_structure) return std::nullopt;
    copy_text::CopyColumn target;
    switch (*hint->type_structure) {
      case domain::TypeStructure::Base: target.type = hint->type_oid; break;
      // A domain is written as the type it is based on; its own OID is used when the base type was
      // not given.
      case domain::TypeStructure::Domain: target.type = hint->base_type_oid.value_or(hint->type_oid); break;
      case domain::TypeStructure::Enum:
        target.type = hint->type_oid;
        target.enumeration = true;
        break;
      default: return std::nullopt;
    }
    targets.push_back(target);
  }
  return targets;
}

// "COPY table (columns) FROM STDIN", the names quoted.
std::string copy_statement(std::string_view table, const std::vector<std::string>& columns) {
  std::string sql = "COPY " + sql_helpers::qualified_table_name(SqlFlavor::Postgresql, std::nullopt, table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += sql_quoting::quote_identifier(SqlFlavor::Postgresql, columns[i]);
  }
  sql += ") FROM STDIN";
  // Checked on the finished text so that the table and column names are covered too.
  refuse_nul(sql, ErrorCode::QUERY_004, kWriteFailed);
  return sql;
}

}  // namespace

std::optional<std::uint64_t> PostgresProvider::execute_copy_rows_tracked(const domain::QueryId& query_id,
                                                                        std::string_view table,
                                                                        const std::vector<std::string>& columns,
                                                                        const domain::ParamList& params,
                                                                        const domain::ParamHints& hints) {
  // Three outcomes are possible: a count when the copy went through, no value when nothing was
  // sent and the INSERT should be used, and an exception when the copy itself failed. Each value
  // needs its own hint, so unequal sizes mean no copy.
  if (columns.empty() || hints.size() != params.size()) return std::nullopt;
  auto targets = copy_targets(hints, columns.size());
  if (!targets) return std::nullopt;
  // The values are bound as the INSERT binds them, so a value the INSERT would
  // refuse is left to the INSERT to refuse with its own words.
  std::optional<std::string> data;
  try {
    // The whole COPY text is built before a connection is taken, so a batch without a faithful
    // text costs the pool nothing.
    data = copy_text::bound_rows_text(params, hints, *targets);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!data) return std::nullopt;
  const std::string sql = copy_statement(table, columns);
  return tracked_run(query_id, "Failed to acquire connection for tracked update: {}",
                     [&](PgConnection& conn, TypeNameCache&, bool pooled) -> std::optional<std::uint64_t> {
                       // A failed copy would abort the open transaction the INSERT must still run in.
                       if (!pooled) return std::nullopt;
                       try {
                         return conn.copy_in(sql, *data);
                       } catch (const PgError& e) {
                         auto error = sql_helpers::probe_if_broken(
                             e.failure(), statement_error(ErrorCode::QUERY_004, kWriteFailed, e, false));
                         // Only the server's own refusal says that nothing of the copy stayed.
                         if (e.failure().kind == DriverFailure::Kind::Server) error.with_context(kCopyRefused, "true");
                         throw error;
                       }
                     });
}

namespace {

// Shared by the begin, put and end steps of the stream. When the connection is lost instead, the
// server may or may not have finished the copy, so the error stays unmarked.
AppError copy_error(const PgError& e) {
  auto error = sql_helpers::probe_if_broken(e.failure(), statement_error(ErrorCode::QUERY_004, kWriteFailed, e, false));
  // Only the server's own refusal says that nothing of the copy stayed.
  if (e.failure().kind == DriverFailure::Kind::Server) error.with_context(domain::QueryPort::kCopyRefused, "true");
  return error;
}

// One COPY ... FROM STDIN on a pooled connection of its own, registered for cancel
// while it is open. Each handed batch is turned into COPY text and sent on the
// blocking pool while the caller makes the next; its outcome is known at the
// next call (or at finish), and a batch without a faithful text refuses the load.
class PgCopyStream final : public domain::QueryPort::CopyStream {
 public:
  using Run = std::function<void(const std::function<void()>&)>;
  using Spawn = std::function<runtime::JoinHandle<void>(std::function<void()>)>;
  // Takes over a lease whose backend is already registered under the id; from here on the
  // destructor removes the entry. The column count must not be zero, because write_rows divides by
  // it.
  PgCopyStream(Run run, Spawn spawn, PoolHandle handle, PgPool::Lease lease, std::shared_ptr<BackendRegistry> registry,
               domain::QueryId id, std::size_t columns)
      : run_(std::move(run)),
        spawn_(std::move(spawn)),
        handle_(std::move(handle)),
        lease_(std::move(lease)),
        registry_(std::move(registry)),
        id_(std::move(id)),
        columns_(columns) {}

  ~PgCopyStream() override {
    try {
      // The worker uses this object and its connection, so it has to be finished before the copy
      // is ended or any member is destroyed.
      settle();
    } catch (...) {
      // The copy is abandoned below either way.
    }
    // Still open means that begin succeeded and finish did not get as far as ending the copy.
    // Passing a message to copy_end makes the server fail the COPY, where a null would complete
    // it.
    if (open_) {
      try {
        run_([&] {
          try {
            lease_->copy_end("the import stopped before its end");
          } catch (const PgError&) {
            // Refused as asked: nothing of the copy stays.
          }
        });
      } catch (...) {
      }
    }
    release();
  }

  void begin(const std::string& sql) {
    run_([&] {
      try {
        lease_->copy_begin(sql);
      } catch (const PgError& e) {
        throw copy_error(e);
      }
    });
    // Set only after the server accepted the COPY. If begin throws, the destructor skips ending a
    // copy that never started but still releases the connection.
    open_ = true;
  }

  bool write(const domain::ParamList& params, const domain::ParamHints& hints) override {
    // Copies the values, because the batch is converted after this call has returned; write_rows
    // takes them over without a copy.
    return write_rows(domain::ParamList(params), hints);
  }

  bool write_rows(domain::ParamList&& params, const domain::ParamHints& hints) override {
    // Comes first for two reasons: it reports how the previous batch ended, and it waits for the
    // worker, which reads the hints, targets and values without a lock. Changing them earlier
    // would be a data race.
    settle();
    // False means that this batch was not taken; batches sent before it stay part of the open
    // copy. With 3 columns, 7 values do not make whole rows and are turned down.
    if (!open_ || hints.size() != params.size() || params.size() % columns_ != 0) return false;
    auto targets = copy_targets(hints, columns_);
    if (!targets) return false;
    keep_hints(hints);
    targets_ = std::move(*targets);
    // Moved only after all checks have passed, so after a false return the caller still has its
    // values for the INSERT.
    in_flight_ = std::move(params);
    // A true return means handed over, not stored. The task holds a plain pointer to this object,
    // which stays valid because the destructor settles first.
    pending_.emplace(spawn_([this] { send(); }));
    return true;
  }

  std::uint64_t finish() override {
    // If the last batch failed, this throws while the copy is still open, and the destructor then
    // ends it with an error.
    settle();
    if (!open_) throw AppError(ErrorCode::QUERY_004, "Update execution failed: the copy is not open");
    // Cleared before the copy is ended, so that a failure in copy_end does not make the destructor
    // end it a second time.
    open_ = false;
    std::uint64_t copied = 0;
    run_([&] {
      try {
        copied = lease_->copy_end(nullptr);
      } catch (const PgError& e) {
        throw copy_error(e);
      }
    });
    return copied;
  }

 private:
  // The values are bound as the INSERT binds them, so a value the INSERT would
  // refuse is left to the INSERT to refuse with its own words.
  void send() {
    // Runs on the blocking pool while the caller prepares the next batch.
    std::optional<std::string> data;
    try {
      data = copy_text::bound_rows_text(in_flight_, hints_, targets_);
    } catch (const AppError&) {
      data.reset();
    }
    // The values are dropped before the text goes out, so they are not held alongside it during
    // the network write.
    in_flight_.clear();
    if (!data) {
      // Only noted here, with nothing of this batch sent; settle raises the error on the caller's
      // side.
      refused_ = true;
      return;
    }
    try {
      lease_->copy_put(*data);
    } catch (const PgError& e) {
      throw copy_error(e);
    }
  }

  // The outcome of the batch handed over last.
  void settle() {
    if (!pending_) return;
    // The handle is taken out before waiting, so when get throws no batch is left pending and the
    // destructor's own settle returns at once.
    auto pending = std::move(*pending_);
    pending_.reset();
    try {
      // Waiting here also makes the worker's writes visible, so refused_ can be read below without
      // a lock.
      pending.get();
    } catch (const AppError&) {
      throw;
    } catch (const std::exception& e) {
      // The batch was spawned directly and not through blocking, so other exceptions are given the
      // same wording here.
      throw AppError(ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what()));
    }
    if (refused_) {
      throw AppError(ErrorCode::QUERY_004, "Update execution failed: a value has no text the copy would store as given")
          .with_context(domain::QueryPort::kCopyRefused, "true");
    }
  }

  // Batches of one load bind the same columns: their hints are copied again only
  // when they change (the last, shorter batch).
  void keep_hints(const domain::ParamHints& hints) {
    bool same = hints.size() == hints_.size();
    for (std::size_t i = 0; same && i < hints.size(); ++i) {
      const auto& a = hints[i];
      const auto& b = hints_[i];
      // Compares just the fields copy_targets reads. For 4 columns, batches of 500 rows have 2000
      // hints each and keep the stored copy; a last batch of 120 rows has 480, so the sizes differ
      // and the hints are copied.
      same = a.has_value() == b.has_value() &&
             (!a || (a->type_oid == b->type_oid && a->type_structure == b->type_structure &&
                     a->base_type_oid == b->base_type_oid));
    }
    if (!same) hints_ = hints;
  }

  // Called as the destructor's last step, while lease_ still exists, since the mark must be set
  // before the lease is given back.
  void release() {
    // A run whose entry a cancel took closes its connection: the cancel signal
    // may still arrive and must not stop the next user's statement.
    if (!registry_->remove(id_)) lease_.mark_close_on_release();
    discard_if_broken(lease_);
  }

  // run_ waits until its function is done, whereas spawn_ returns at once with a handle to wait on
  // later.
  Run run_;
  Spawn spawn_;
  // Declared before lease_ and therefore destroyed after it, so the handle still exists when the
  // connection goes back to the pool.
  PoolHandle handle_;
  PgPool::Lease lease_;
  std::shared_ptr<BackendRegistry> registry_;
  domain::QueryId id_;
  std::size_t columns_;
  bool open_ = false;
  domain::ParamHints hints_;
  std::vector<copy_text::CopyColumn> targets_;
  domain::ParamList in_flight_;
  bool refused_ = false;
  // At most one batch is under way, as write_rows settles the old one before it sets a new one.
  std::optional<runtime::JoinHandle<void>> pending_;
};

}  // namespace

std::unique_ptr<domain::QueryPort::CopyStream> PostgresProvider::open_copy_stream_tracked(
    const domain::QueryId& query_id, std::string_view table, const std::vector<std::string>& columns) {
  // A null stream means that the load has to go another way; no connection has been taken and
  // nothing is registered at that point.
  if (variant_ != PostgresVariant::PostgreSQL || columns.empty()) return nullptr;
  {
    // A refused copy would abort the open transaction.
    std::scoped_lock slot(transaction_->mutex);
    // The lock covers just this check, since the stream works on a pooled connection of its own.
    if (transaction_->connection) return nullptr;
  }
  const std::string sql = copy_statement(table, columns);
  PoolHandle handle = pool_handle();
  PgPool::Lease lease = blocking([&] {
    try {
      return handle.pool->acquire();
    } catch (const ClientPoolError& e) {
      throw sql_helpers::probe_if_broken(
          pool_failure(e), AppError(ErrorCode::CONN_001, fmt::format("Failed to acquire connection for tracked update: {}", e.what())));
    } catch (const PgError& e) {
      throw sql_helpers::probe_if_broken(
          e.failure(), AppError(ErrorCode::CONN_001, fmt::format("Failed to acquire connection for tracked update: {}", e.what())));
    }
  });
  // Registered before the COPY starts, so a cancel can reach the backend while the server is still
  // opening it.
  running_queries_->insert(query_id, {lease->backend_pid(), lease->cancel_handle()});
  // Both functions keep a pointer to the provider and use its runtime, so the provider must
  // outlive the stream.
  auto run = [this](const std::function<void()>& fn) {
    blocking([&] {
      fn();
      return 0;
    });
  };
  auto spawn = [this](std::function<void()> fn) { return runtime_.spawn_blocking(std::move(fn)); };
  auto stream = std::make_unique<PgCopyStream>(run, spawn, std::move(handle), std::move(lease), running_queries_,
                                               query_id, columns.size());
  // If the server refuses the COPY, the exception destroys the stream, which takes the entry out
  // of the registry and gives the connection back.
  stream->begin(sql);
  return stream;
}

std::uint64_t PostgresProvider::execute_write_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                      domain::ParamList params) {
  // One empty hint per value, counted before params is moved from in the next line.
  domain::ParamHints none(params.size());
  return execute_write_with_params_tracked(query_id, sql, std::move(params), none);
}

// ---- Cancellation ----

domain::CancelOutcome PostgresProvider::cancel_query(const domain::QueryId& query_id) {
  if (variant_ != PostgresVariant::PostgreSQL) return domain::CancelOutcome::requested();
  // As in the detached canceller, taking the entry makes the tracked run close its connection
  // afterwards, even if the signal below cannot be sent.
  auto entry = running_queries_->remove(query_id);
  if (!entry) return domain::CancelOutcome::not_tracked();
  if (entry->pid == 0 && !entry->cancel) return kStoppedBeforeStart;
  std::optional<PoolHandle> handle;
  {
    std::scoped_lock lock(state_mutex_);
    // The handle is copied so that the lock is not held while waiting for a connection or for the
    // server.
    handle = pool_;
  }
  if (!handle) return domain::CancelOutcome::unconfirmed();
  return blocking([&] {
    try {
      // The request needs a second connection from the pool, because the one to be cancelled is
      // busy. If none can be had, the handler below answers unconfirmed.
      auto lease = handle->pool->acquire();
      Arguments args;
      postgres_query::bind_param(args, domain::ParamValue(entry->pid));
      QueryResult answer = fetch_all(*lease, *handle->type_names, "SELECT pg_cancel_backend($1)", args);
      // pg_cancel_backend answers true when the signal was sent. No row, no column or a cell that
      // is not a boolean counts as not sent.
      const bool sent = !answer.rows.empty() && !answer.rows[0].empty() &&
                        answer.rows[0][0].type() == domain::CellType::Bool && answer.rows[0][0].as_bool();
      return sent ? domain::CancelOutcome::requested() : domain::CancelOutcome::unconfirmed();
    } catch (const std::exception&) {
      return domain::CancelOutcome::unconfirmed();
    }
  });
}

std::shared_ptr<domain::DetachedCanceller> PostgresProvider::detached_canceller() const {
  // Shares the registry itself, so runs registered after this call can be cancelled through it
  // too.
  return std::make_shared<RegistryCanceller>(running_queries_, variant_);
}

}  // namespace quorvelin::providers::postgres
