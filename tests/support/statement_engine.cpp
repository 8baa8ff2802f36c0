/*
 * Answers provider calls from a shared, mutex-guarded script; statement text is stored and never
 * executed. Reads and writes are logged first, may then block at the hold gate, and take their
 * result from a handler or a fixed default. The first word of a read can open or close the
 * scripted transaction, which decides whether a write's text lands in the pending or the applied
 * list. To test a cancel, call hold_reads, start the read on another thread, wait in
 * await_held_read, then cancel or release.
 */
#include "support/statement_engine.h"

#include <algorithm>
#include <cctype>

#include "providers/database/utils/sql/sql_classifier.h"

namespace quorvelin::testing {

using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;
namespace classifier = providers::sql_classifier;

void EngineScript::hold_reads() {
  std::scoped_lock lock(mutex_);
  held_ = true;
  // Clears the mark of an earlier cancel; otherwise a plain release of this new hold would make
  // its waiters throw.
  interrupted_ = false;
}
void EngineScript::release_reads() {
  std::scoped_lock lock(mutex_);
  held_ = false;
  cv_.notify_all();
}
void EngineScript::interrupt() {
  std::scoped_lock lock(mutex_);
  // With cancel_interrupts off the hold stays in place, so a held read goes on waiting until
  // release_reads.
  if (!cancel_interrupts) return;
  // Only a cancel that meets a hold marks an interruption. The flag is set before held_ drops,
  // under the same lock, so a woken waiter sees both changes together.
  if (held_) interrupted_ = true;
  held_ = false;
  cv_.notify_all();
}
bool EngineScript::await_held_read(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns false if no call reached the gate within the limit. The predicate also covers a call
  // that was already waiting before this one started.
  return cv_.wait_for(lock, limit, [&] { return waiting_ > 0; });
}
void EngineScript::wait_if_held() {
  std::unique_lock lock(mutex_);
  if (!held_) return;
  ++waiting_;
  // Wakes await_held_read, which shares this condition variable with the waiters at the gate; both
  // sides use predicates, so a wake-up meant for the other is harmless.
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_; });
  // The count drops before the throw, so an interrupted call is no longer reported as waiting.
  --waiting_;
  if (interrupted_) throw AppError(ErrorCode::QUERY_001, "interrupted");
}
void EngineScript::record(EngineCall call) {
  std::scoped_lock lock(mutex_);
  calls_.push_back(std::move(call));
}
std::vector<EngineCall> EngineScript::calls() const {
  std::scoped_lock lock(mutex_);
  return calls_;
}
std::vector<std::string> EngineScript::ops() const {
  std::vector<std::string> out;
  // Takes its snapshot through calls(), which does the locking; holding mutex_ here as well would
  // deadlock, since std::mutex is not recursive.
  for (const auto& c : calls()) out.push_back(c.op);
  return out;
}
std::vector<std::string> EngineScript::applied() const {
  std::scoped_lock lock(mutex_);
  return applied_;
}
void EngineScript::apply(const std::string& sql) {
  std::scoped_lock lock(mutex_);
  (in_tx_ ? pending_ : applied_).push_back(sql);
}
bool EngineScript::in_transaction() const {
  std::scoped_lock lock(mutex_);
  return in_tx_;
}
void EngineScript::begin() {
  std::scoped_lock lock(mutex_);
  // Nested transactions are refused, and the one already open keeps its pending writes.
  if (in_tx_) throw AppError(ErrorCode::TX_001, "cannot start a transaction within a transaction");
  in_tx_ = true;
}
void EngineScript::commit() {
  std::scoped_lock lock(mutex_);
  // Pending writes go behind the applied ones in the order they were made: with A applied and B, C
  // pending, the result is A, B, C, while a rollback would leave just A. Outside a transaction
  // pending_ is empty, so the applied list is unchanged.
  applied_.insert(applied_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  in_tx_ = false;
}
void EngineScript::rollback() {
  std::scoped_lock lock(mutex_);
  pending_.clear();
  in_tx_ = false;
}

namespace {
// Returns the leading run of letters in upper case, so "  begin;" gives "BEGIN". Text that starts
// with anything else after the spaces, such as a comment, gives an empty string. The casts to
// unsigned char are needed because the cctype functions are undefined for negative values.
std::string first_word(std::string_view sql) {
  std::string w;
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    w.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
  }
  return w;
}
}  // namespace

domain::ReadOnlyVerdict StatementEngine::is_read_only_query(std::string_view sql) const {
  const auto v = classifier::is_read_only(sql, domain::SqlDialect::Sqlite);
  return {v.read_only, v.kind};
}

bool StatementEngine::has_row_limit(std::string_view sql) const {
  return classifier::classify_select_shape(sql, domain::SqlDialect::Sqlite).has_row_limit;
}

bool StatementEngine::is_plain_select(std::string_view sql) const {
  return classifier::classify_select_shape(sql, domain::SqlDialect::Sqlite).single_read_query;
}

std::uint8_t StatementEngine::auto_limit_verdict(std::string_view sql) const {
  const auto shape = classifier::classify_select_shape(sql, domain::SqlDialect::Sqlite);
  // An existing row limit wins over the other flag, so a single read query that has one gives 2.
  // Without a limit, a single read query gives 0 and everything else gives 1.
  if (shape.has_row_limit) return 2;
  return shape.single_read_query ? 0 : 1;
}

QueryResult StatementEngine::read(EngineCall call) {
  // Logged before anything can throw or block, so a refused BEGIN or an interrupted read still
  // appears in calls(). The script gets a copy because the call is used again below.
  script_->record(call);
  const auto word = first_word(call.sql);
  if (word == "BEGIN") script_->begin();
  if (word == "COMMIT" || word == "END") script_->commit();
  if (word == "ROLLBACK") script_->rollback();
  // The transaction change above has already happened when the call waits here, so interrupting a
  // held COMMIT does not undo it.
  script_->wait_if_held();
  // The handler runs without the script's mutex held, so it may itself use the script's locking
  // methods.
  if (script_->on_read) return script_->on_read(call);
  QueryResult r;
  r.columns.push_back(domain::ResultColumn{.name = "n", .type = "INTEGER"});
  return r;
}

QueryResult StatementEngine::execute_read(std::string_view sql, domain::ParamList params) {
  return read({"execute_read", std::string(sql), std::move(params)});
}

QueryResult StatementEngine::execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                          std::uint64_t limit, std::uint64_t offset) {
  return read({"execute_read_with_pagination", std::string(sql), std::move(params), limit, offset});
}

QueryResult StatementEngine::execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                  domain::ParamList params) {
  return read({"execute_read_tracked", std::string(sql), std::move(params), 0, 0, query_id});
}

std::uint64_t StatementEngine::execute_write(std::string_view sql, domain::ParamList params) {
  EngineCall call{"execute_write", std::string(sql), std::move(params)};
  script_->record(call);
  script_->wait_if_held();
  // A handler that throws skips the apply below: the write stays in the call log but reaches
  // neither the pending nor the applied list. Without a handler the affected count is 1.
  const std::uint64_t n = script_->on_write ? script_->on_write(call) : 1;
  script_->apply(call.sql);
  return n;
}

// Sends stream_rows numbered rows in batches. With 5 rows and a chunk size of 2, the sink gets
// rows 0-1, 2-3 and 4. With 0 rows the sink is not called at all. The chunk size is logged in the
// call's limit field.
void StatementEngine::execute_table_read_streaming(std::string_view sql, domain::ParamList params,
                                                   std::size_t chunk_size, const domain::StreamSink& sink,
                                                   const std::optional<domain::QueryId>& query_id) {
  script_->record({"execute_table_read_streaming", std::string(sql), std::move(params), chunk_size, 0, query_id});
  std::uint64_t sent = 0;
  bool first = true;
  while (sent < script_->stream_rows) {
    // The gate is checked before each batch, so a hold set from inside the sink stops the stream
    // at the next batch, and a cancel there ends it with earlier batches already delivered.
    script_->wait_if_held();
    QueryResult batch;
    // Column metadata travels with the first batch only; later batches carry rows alone.
    if (first) batch.columns.push_back(domain::ResultColumn{.name = "n", .type = "INTEGER"});
    const auto n = std::min<std::uint64_t>(chunk_size, script_->stream_rows - sent);
    for (std::uint64_t i = 0; i < n; ++i) {
      batch.rows.append_text(std::to_string(sent + i));
      batch.rows.end_row();
    }
    sent += n;
    first = false;
    sink(batch);
  }
}

domain::ExplainResult StatementEngine::explain(std::string_view sql) {
  script_->record({"explain", std::string(sql)});
  domain::ExplainResult r;
  r.query = std::string(sql);
  r.raw = "SCAN t";
  return r;
}

domain::CancelOutcome StatementEngine::cancel_query(const domain::QueryId& query_id) {
  script_->record({"cancel_query", "", {}, 0, 0, query_id});
  script_->interrupt();
  return {domain::CancelOutcomeKind::Confirmed, false, false};
}

namespace {
// Cancels through the script instead of the engine. Shared ownership keeps the script alive even
// if the engine that handed out the canceller is gone, and the separate op name lets a test tell
// which route a cancel took.
class ScriptCanceller final : public domain::DetachedCanceller {
 public:
  explicit ScriptCanceller(std::shared_ptr<EngineScript> s) : script_(std::move(s)) {}
  domain::CancelOutcome cancel(const domain::QueryId& query_id) override {
    script_->record({"detached_cancel", "", {}, 0, 0, query_id});
    script_->interrupt();
    return {domain::CancelOutcomeKind::Confirmed, false, false};
  }

 private:
  std::shared_ptr<EngineScript> script_;
};
}  // namespace

std::shared_ptr<domain::DetachedCanceller> StatementEngine::detached_canceller() const {
  return std::make_shared<ScriptCanceller>(script_);
}

std::vector<domain::ColumnInfo> StatementEngine::get_columns(std::string_view, std::string_view) {
  domain::ColumnInfo id;
  id.name = "id";
  id.data_type = "INTEGER";
  id.is_primary_key = true;
  return {id};
}

std::unique_ptr<domain::DatabaseProvider> StatementEngine::fork_session() {
  // A refused fork returns null and leaves no entry in the call log.
  if (!script_->can_fork) return nullptr;
  script_->record({"fork_session", ""});
  // The fork shares the script, and with it the log, the hold and the transaction state, but
  // starts with default settings instead of this engine's.
  return std::make_unique<StatementEngine>(script_);
}

}  // namespace quorvelin::testing
