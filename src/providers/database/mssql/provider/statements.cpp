// Reads and writes: untracked on the transaction client or a pooled one, tracked
// under a query id with cancellation, and streamed in pages.
#include <fmt/format.h>

#include <thread>

#include <sqlparse/parser.h>

#include "providers/database/mssql/provider/mssql_provider.h"
#include "providers/database/mssql/provider/plan_tree.h"
#include "providers/database/mssql/provider/query.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "support/log/span.h"

namespace quorvelin::providers::mssql {

using lib::AppError;
using lib::ErrorCode;
using lifecycle::AttemptOutcome;
using lifecycle::TrackedRequest;

namespace {

// Shared text for CONN_011, used by fail_request and run_with_session_override, so a lost
// connection reads the same from either path.
const char* kLost = "Connection lost - the database server is unreachable";

/// Thrown inside a tracked run when a cancel is armed: the run gives up.
struct CancelArmed {
  // True when the armed cancel was seen before the statement was handed to the client.
  // Registration::give_up then skips the attention, because the server has nothing to stop.
  bool nothing_sent = false;
};

// A lost connection overrides the caller's code: CONN_011 with fixed text replaces, for example,
// QUERY_001 with the server's message. Since this never returns, a value-returning caller can end
// its catch block with it.
[[noreturn]] void fail_request(pool::PooledClient& c, const tds::TdsError& e, ErrorCode code, std::string_view what) {
  if (pool::is_connection_lost(c, e)) throw AppError(ErrorCode::CONN_011, kLost);
  throw AppError(code, fmt::format("{}: {}", what, e.text()));
}

// Text that does not parse, or that holds several statements, counts as not atomic: "UPDATE a ...;
// UPDATE b ..." parses to two and gives false. A single statement must still classify as Read or
// Write.
bool is_atomic_statement(const std::string& sql) {
  auto parsed = sqlparse::parse(sql, sql_classifier::grammar_for(domain::SqlDialect::SqlServer));
  if (!parsed || parsed.value().size() != 1) return false;
  auto kind = sql_classifier::is_read_only(sql, domain::SqlDialect::SqlServer).kind;
  return kind == domain::StatementKind::Read || kind == domain::StatementKind::Write;
}

// Reads a response item by item. With a request, every step first checks the
// request's cancel; a wake by its signal ends the read with CancelArmed.
void read_items(pool::PooledClient& c, TrackedRequest* request, const std::string& sql,
                const std::vector<tds::ColumnData>& params, const std::function<void(tds::QueryItem&)>& on_item) {
  const runtime::CancellationToken none;
  // An untracked read passes a local token that nobody cancels, so both kinds of read share the
  // loop below.
  const auto& token = request ? request->cancel_signal() : none;
  try {
    // Checked ahead of start_query, which is what makes nothing_sent true here and in no later
    // throw of this function.
    if (request && request->cancel_armed()) throw CancelArmed{true};
    auto stream = pool::start_query(c, sql, params, token);
    while (true) {
      // Repeated before each item so that a cancel also ends a read whose rows keep arriving
      // without a wait. The throw destroys the stream during unwinding, before the caller's
      // handler can send the attention on the same client.
      if (request && request->cancel_armed()) throw CancelArmed{};
      auto item = stream.next();
      if (!item) break;
      on_item(*item);
    }
  } catch (const tds::TdsCancelled&) {
    // The wake may come from start_query or from next(), so the statement is treated as sent and
    // nothing_sent stays false. No outcome is recorded for a cancel.
    throw CancelArmed{};
  } catch (const tds::TdsException& e) {
    // The outcome is recorded on the client first; the rethrown exception is then turned into an
    // AppError by the caller through fail_request.
    pool::record_outcome(c, &e.error());
    throw;
  }
  pool::record_outcome(c, nullptr);
}

// After the statement's thread let go of its stream: the attention, bounded by the
// acknowledgment time-out. The client is never reused afterwards.
AttemptOutcome drain(pool::PooledClient& c, std::chrono::nanoseconds ack_timeout) {
  // Two tokens work against each other: attention is cancelled by the timer when ack_timeout runs
  // out, and done is cancelled by this thread once the answer is in.
  runtime::CancellationToken attention;
  runtime::CancellationToken done;
  // The thread captures both tokens by reference, so it has to be joined before they go out of
  // scope. The catch-all below makes sure that a throwing send_attention still reaches the join.
  std::thread timer([&] {
    if (!done.wait_for(ack_timeout)) attention.cancel();
  });
  AttemptOutcome outcome;
  try {
    // A true result means the statement had already finished, hence TooLate; false means the
    // cancel took effect, hence Confirmed.
    outcome = c.client.send_attention(attention) ? AttemptOutcome::TooLate : AttemptOutcome::Confirmed;
  } catch (...) {
    // Not acknowledged in time, or the attention failed: the client is in doubt.
    outcome = AttemptOutcome::Unconfirmed;
  }
  // Wakes the timer early. Without this, the join would wait out the whole ack_timeout even after
  // a prompt acknowledgment.
  done.cancel();
  timer.join();
  // Applies to all three outcomes, Confirmed included.
  pool::mark_in_doubt(c, 1);
  return outcome;
}

// Confirmed takes the default branch and ends as Finished; only the late and the unacknowledged
// cancel get a kind of their own.
lifecycle::TombstoneKind tombstone_for(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::TooLate: return lifecycle::TombstoneKind::TooLate;
    case AttemptOutcome::Unconfirmed: return lifecycle::TombstoneKind::Unconfirmed;
    default: return lifecycle::TombstoneKind::Finished;
  }
}

// Registration held for one tracked run; retires the entry on every exit.
class Registration {
 public:
  // The request may be null. The object then tests false and its destructor does nothing, which
  // lets callers fall back to an untracked run.
  Registration(std::shared_ptr<lifecycle::RequestRegistry> registry, std::string id,
               std::shared_ptr<TrackedRequest> request)
      : registry_(std::move(registry)), id_(std::move(id)), request_(std::move(request)) {}
  // Runs on normal return and during unwinding alike, and reads kind_ at that moment, so the kind
  // must be set before the scope ends. Callers declare the registration before their lease; locals
  // are destroyed in reverse, so the client is released first and the entry retired after it.
  ~Registration() {
    if (!request_) return;
    request_->settle();
    registry_->retire(id_, request_, kind_);
  }
  // A copy would settle and retire the same entry a second time.
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  TrackedRequest* get() const { return request_.get(); }
  explicit operator bool() const { return request_ != nullptr; }
  void set_kind(lifecycle::TombstoneKind kind) { kind_ = kind; }

  /// A cancel that found the statement done: it came too late.
  void settle_success() {
    // Covers a cancel armed after the last check inside the run. The caller still returns its
    // result; only the recorded outcome and the tombstone say TooLate.
    if (request_ && request_->cancel_armed()) {
      request_->record(AttemptOutcome::TooLate);
      kind_ = lifecycle::TombstoneKind::TooLate;
    }
  }
  // Must be called after the stream is gone, because drain uses the client itself. With
  // nothing_sent the client is left unmarked and the kind stays Finished. Otherwise the outcome of
  // drain decides the recorded attempt, the tombstone and the error code, and all three are fixed
  // before the throw triggers the destructor.
  [[noreturn]] void give_up(pool::PooledClient& c, bool nothing_sent = false) {
    if (nothing_sent) {
      request_->record(AttemptOutcome::NothingInFlight);
      throw lifecycle::cancel_outcome_error(0, true);
    }
    AttemptOutcome outcome = drain(c, registry_->limits().ack_timeout);
    request_->record(outcome);
    kind_ = tombstone_for(outcome);
    throw lifecycle::cancel_outcome_error(lifecycle::cancel_code(outcome), request_->atomic_statement());
  }
  // Has to run before the statement goes out. When start_sending refuses, the throw leaves the
  // lease with no statement in flight, so no attention is needed.
  void before_send(const std::string& sql) {
    if (!request_->start_sending(is_atomic_statement(sql))) {
      request_->record(AttemptOutcome::NothingInFlight);
      throw lifecycle::cancel_outcome_error(0, true);
    }
  }

 private:
  std::shared_ptr<lifecycle::RequestRegistry> registry_;
  std::string id_;
  std::shared_ptr<TrackedRequest> request_;
  // Stays Finished for a plain success, a server error and a cancel with nothing sent.
  lifecycle::TombstoneKind kind_ = lifecycle::TombstoneKind::Finished;
};

// Only the first result set is returned; rows of later sets are dropped, and no set at all gives
// an empty result. Parameter conversion sits outside the try, so its errors pass through without
// the "Query execution failed" prefix.
domain::QueryResult query_on_client(pool::PooledClient& c, const std::string& sql, const domain::ParamList& params) {
  auto tds_params = query::to_tds_params(params);
  try {
    auto sets = pool::query_with_params(c, sql, tds_params);
    if (sets.empty()) return query::rows_to_query_result({});
    return query::rows_to_query_result(sets.front().rows);
  } catch (const tds::TdsException& e) {
    fail_request(c, e.error(), ErrorCode::QUERY_001, "Query execution failed");
  }
}

// Same shape as query_on_client, but returns the affected count and reports server errors as
// QUERY_004.
std::uint64_t execute_update(pool::PooledClient& c, const std::string& sql, const domain::ParamList& params) {
  auto tds_params = query::to_tds_params(params);
  try {
    return pool::execute_with_params(c, sql, tds_params);
  } catch (const tds::TdsException& e) {
    fail_request(c, e.error(), ErrorCode::QUERY_004, "Update execution failed");
  }
}

// Pages of 25, then 100, then chunk_size rows; a new result set closes the pending
// page so that no page mixes two sets' rows under one column list.
class StreamBatcher {
 public:
  // The sink is held by reference and must outlive the batcher. The first limit is the smaller of
  // 25 and chunk_size, so a chunk_size of 10 starts with pages of 10.
  StreamBatcher(const domain::StreamSink& sink, std::size_t chunk_size)
      : sink_(sink), chunk_(chunk_size), limit_(cap(25)) {}

  void metadata(const tds::ColumnList& columns) {
    // Must come before the column lists are replaced, since send() labels the page with
    // result_columns_. Seven rows pending from one set go out as a page of seven under their own
    // columns.
    if (page_.size() > 0) send();
    columns_ = columns;
    result_columns_ = query::result_columns(*columns_);
  }
  void row(const tds::TdsRow& row) {
    // A row that arrives before any metadata supplies the column list itself.
    if (!columns_) metadata(row.columns());
    query::append_row(page_, *columns_, row);
    if (page_.size() >= limit_) send();
  }
  void flush() {
    // A statement without rows still delivers one empty page, so the sink is called at least once
    // on success. When pages have gone out and none is pending, no empty page is added.
    if (page_.size() > 0 || pages_ == 0) {
      send();
    }
  }

 private:
  // The lower bound of 1 turns a chunk_size of 0 into one-row pages.
  std::size_t cap(std::size_t n) const { return std::max<std::size_t>(1, std::min(chunk_, n)); }
  void send() {
    // The column list is copied, not moved, because later pages of the same set need it again.
    auto columns = page_.size() > 0 || columns_ ? result_columns_ : std::vector<domain::ResultColumn>{};
    sink_(query::stream_page(std::move(columns), std::move(page_)));
    // Gives the moved-from page a defined empty state before more rows are appended.
    page_ = domain::RowPage();
    ++pages_;
    // With chunk_size 1000, 1130 rows go out as 25, 100 and 1000, and flush() sends the last 5.
    // The page count runs across result sets, so a second set does not start again at 25.
    limit_ = pages_ == 1 ? cap(100) : cap(chunk_);
  }

  const domain::StreamSink& sink_;
  std::size_t chunk_;
  std::size_t limit_;
  std::size_t pages_ = 0;
  tds::ColumnList columns_;
  std::vector<domain::ResultColumn> result_columns_;
  domain::RowPage page_;
};

}  // namespace

domain::QueryResult MssqlProvider::execute_read(std::string_view sql, domain::ParamList params) {
  // The span gets the length of the SQL and the number of parameters, not their contents.
  support::log::Span span("execute_read", "quorvelin::providers::mssql::query",
                          {{"provider", "mssql"}, {"query_len", sql.size()}, {"params_count", params.size()}});
  std::string text(sql);
  auto result = on_client([&](pool::PooledClient& c) { return query_on_client(c, text, params); });
  span.record("rows", result.rows.size());
  return result;
}

std::uint64_t MssqlProvider::execute_write(std::string_view sql, domain::ParamList params) {
  support::log::Span span("execute_write", "quorvelin::providers::mssql::query",
                          {{"provider", "mssql"}, {"query_len", sql.size()}, {"params_count", params.size()}});
  std::string text(sql);
  auto affected = on_client([&](pool::PooledClient& c) { return execute_update(c, text, params); });
  span.record("affected", affected);
  return affected;
}

domain::QueryResult MssqlProvider::execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                                std::uint64_t limit, std::uint64_t offset) {
  // Limit and offset are worked into the SQL text first; the parameters pass through unchanged.
  return execute_read(query::paginate_sql(sql, limit, offset), std::move(params));
}

domain::QueryResult MssqlProvider::execute_read_with_pagination_tracked(const domain::QueryId& query_id,
                                                                        std::string_view sql,
                                                                        domain::ParamList params,
                                                                        std::uint64_t limit, std::uint64_t offset) {
  return tracked_read(query_id, query::paginate_sql(sql, limit, offset), params);
}

domain::QueryResult MssqlProvider::execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                        domain::ParamList params) {
  return tracked_read(query_id, std::string(sql), params);
}

domain::QueryResult MssqlProvider::tracked_read(const domain::QueryId& id, const std::string& sql,
                                                const domain::ParamList& params) {
  {
    // Inside a transaction statements run on its client and are not registered.
    TransactionSlot::Guard guard(*transaction_);
    // The return happens while the guard is alive, so the slot is held until the statement has
    // finished. Outside a transaction the block ends here and the rest runs without the slot.
    if (guard.client()) return query_on_client(*guard.client(), sql, params);
  }
  // Registered ahead of the checkout, so the id is already known while this call waits for a
  // client; before_send then catches a cancel that came in meanwhile.
  Registration reg(registry_, id, registry_->register_request(id));
  pool::ClientLease lease = pool::checkout(current_pool());
  // Without a request from the registry the read still runs, but cannot be cancelled by its id.
  if (!reg) return query_on_client(*lease, sql, params);
  auto tds_params = query::to_tds_params(params);
  reg.before_send(sql);
  std::vector<pool::ResultSet> sets;
  try {
    read_items(*lease, reg.get(), sql, tds_params, [&](tds::QueryItem& item) {
      if (auto* meta = std::get_if<tds::ResultMetadata>(&item)) {
        sets.push_back(pool::ResultSet{meta->columns, {}});
      } else {
        auto& row = std::get<tds::TdsRow>(item);
        // Rows without preceding metadata open a set from their own column list, so back() below
        // never meets an empty vector.
        if (sets.empty()) sets.push_back(pool::ResultSet{row.columns(), {}});
        sets.back().rows.push_back(std::move(row));
      }
    });
  } catch (const CancelArmed& c) {
    // Does not return, like fail_request below, so the code after the handlers is reached only
    // when the read succeeded.
    reg.give_up(*lease, c.nothing_sent);
  } catch (const tds::TdsException& e) {
    fail_request(*lease, e.error(), ErrorCode::QUERY_001, "Query execution failed");
  }
  reg.settle_success();
  // Every set has been read to the end by now, but as in query_on_client only the first is
  // returned.
  if (sets.empty()) return query::rows_to_query_result({});
  return query::rows_to_query_result(sets.front().rows);
}

std::uint64_t MssqlProvider::execute_write_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                   domain::ParamList params) {
  std::string text(sql);
  {
    TransactionSlot::Guard guard(*transaction_);
    if (guard.client()) return execute_update(*guard.client(), text, params);
  }
  Registration reg(registry_, query_id, registry_->register_request(query_id));
  pool::ClientLease lease = pool::checkout(current_pool());
  if (!reg) return execute_update(*lease, text, params);
  auto tds_params = query::to_tds_params(params);
  reg.before_send(text);
  std::uint64_t affected = 0;
  try {
    // The sole source of CancelArmed in this method, so its handler below always takes the
    // nothing-sent path. A cancel during the call surfaces as TdsCancelled instead and goes
    // through drain.
    if (reg.get()->cancel_armed()) throw CancelArmed{true};
    affected = pool::execute_with_params(*lease, text, tds_params, reg.get()->cancel_signal());
  } catch (const CancelArmed& c) {
    reg.give_up(*lease, c.nothing_sent);
  } catch (const tds::TdsCancelled&) {
    reg.give_up(*lease);
  } catch (const tds::TdsException& e) {
    fail_request(*lease, e.error(), ErrorCode::QUERY_004, "Update execution failed");
  }
  reg.settle_success();
  return affected;
}

void MssqlProvider::execute_read_streaming(std::string_view sql, domain::ParamList params, std::size_t chunk_size,
                                           const domain::StreamSink& sink,
                                           const std::optional<domain::QueryId>& query_id) {
  std::string text(sql);
  {
    TransactionSlot::Guard guard(*transaction_);
    if (guard.client()) {
      // Inside a transaction the result is read whole and handed over in one call, whatever
      // chunk_size says. The sink runs while the slot guard is still held.
      auto result = query_on_client(*guard.client(), text, params);
      sink(result);
      return;
    }
  }
  std::shared_ptr<TrackedRequest> request;
  if (query_id) request = registry_->register_request(*query_id);
  // Without a query id the request is null: the registration is inert, the id goes unused, and
  // read_items runs without cancel checks.
  Registration reg(registry_, query_id.value_or(""), request);
  pool::ClientLease lease = pool::checkout(current_pool());
  auto tds_params = query::to_tds_params(params);
  if (reg) reg.before_send(text);
  StreamBatcher batcher(sink, chunk_size);
  try {
    read_items(*lease, reg.get(), text, tds_params, [&](tds::QueryItem& item) {
      if (auto* meta = std::get_if<tds::ResultMetadata>(&item)) {
        batcher.metadata(meta->columns);
      } else {
        // May call the sink on this thread between two reads, so a slow sink also delays the next
        // item and the next cancel check.
        batcher.row(std::get<tds::TdsRow>(item));
      }
    });
  } catch (const CancelArmed& c) {
    reg.give_up(*lease, c.nothing_sent);
  } catch (const tds::TdsException& e) {
    fail_request(*lease, e.error(), ErrorCode::QUERY_001, "Query streaming failed");
  }
  reg.settle_success();
  // Reached only on success: after a cancel or an error, rows still pending in the batcher are not
  // delivered. The cancel state was settled just before, so a cancel armed while this last page
  // goes out no longer changes the tombstone.
  batcher.flush();
}

}  // namespace quorvelin::providers::mssql

namespace quorvelin::providers::mssql {

namespace {

// Switch-on, the statement, switch-off, all on one client. Switch-off runs also
// after a failed statement; only its success clears the override flag, and a client
// whose flag stays set is discarded at release.
std::string run_with_session_override(pool::PooledClient& c, const std::string& on, const std::string& off,
                                      const std::string& statement) {
  // Builds the error instead of throwing it, because a failure of the statement has to be held
  // back until switch-off has run.
  auto lost_or = [&](const tds::TdsError& e, std::string message) {
    if (pool::is_connection_lost(c, e)) return AppError(ErrorCode::CONN_011, kLost);
    return AppError(ErrorCode::QUERY_001, std::move(message));
  };
  // Set before the batch is sent, so a failed switch-on, which leaves without trying switch-off,
  // also gets the client discarded.
  c.session_override_active = true;
  try {
    pool::run_batch(c, on);
  } catch (const tds::TdsException& e) {
    throw lost_or(e.error(), fmt::format("{}: {}", on, e.error().text()));
  }
  std::string plan;
  std::optional<AppError> failure;
  try {
    for (const auto& set : pool::run_batch(c, statement)) {
      for (const auto& row : set.rows) {
        if (row.data().empty()) continue;
        if (auto* text = std::get_if<std::string>(&row.data()[0].payload())) plan += *text;
        else if (auto* xml = std::get_if<tds::XmlData>(&row.data()[0].payload())) plan += xml->data;
      }
    }
  } catch (const tds::TdsException& e) {
    failure = lost_or(e.error(), fmt::format("Explain failed: {}", e.error().text()));
  }
  try {
    pool::run_batch(c, off);
    c.session_override_active = false;
  } catch (const tds::TdsException& e) {
    // The first failure wins: an error from switch-off is reported only when the statement itself
    // succeeded, and then the plan is not returned either.
    if (!failure) failure = lost_or(e.error(), fmt::format("{}: {}", off, e.error().text()));
  }
  if (failure) throw *failure;
  return plan;
}

}  // namespace

domain::ExplainResult MssqlProvider::explain(std::string_view sql) {
  // The stripped statement is what the server gets; result.query keeps the caller's text.
  std::string statement = sql_classifier::strip_explain(sql, domain::SqlDialect::SqlServer);
  pool::ClientLease lease = pool::checkout(current_pool());
  domain::ExplainResult result;
  result.query = std::string(sql);
  result.format = domain::PlanFormat::Text;
  // With SHOWPLAN_XML on, SQL Server returns the plan without executing the statement, so a pooled
  // client will do even while a transaction is open. The SET must be alone in its batch, which is
  // why the helper sends three batches.
  result.raw = run_with_session_override(*lease, "SET SHOWPLAN_XML ON", "SET SHOWPLAN_XML OFF", statement);
  result.tree = plan_tree::parse_showplan(result.raw);
  return result;
}

domain::ExplainResult MssqlProvider::explain_analyze(std::string_view sql) {
  std::string statement = sql_classifier::strip_explain(sql, domain::SqlDialect::SqlServer);
  domain::ExplainResult result;
  result.query = std::string(sql);
  result.format = domain::PlanFormat::Text;
  // The statement really runs: inside a transaction it must run in that session, or
  // its changes would commit outside it (and could wait on its locks for ever).
  result.raw = on_client([&](pool::PooledClient& c) {
    return run_with_session_override(c, "SET STATISTICS XML ON", "SET STATISTICS XML OFF", statement);
  });
  result.tree = plan_tree::parse_showplan(result.raw);
  return result;
}

}  // namespace quorvelin::providers::mssql
