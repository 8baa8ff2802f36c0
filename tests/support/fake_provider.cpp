/*
 * A database provider whose behaviour comes from a shared FakeScript. Its operations count
 * themselves in the script, then look there for an error to throw, a gate to wait at or a result
 * to return. Fields the test may change meanwhile are read under the script's mutex, and gates are
 * waited on outside it, so a held call does not block the test or other providers. Since the state
 * lives in the script, counts cover all providers that share it, forks included.
 */
#include "support/fake_provider.h"

namespace quorvelin::testing {

using lib::AppError;

void Gate::open() {
  {
    std::scoped_lock lock(mutex_);
    open_ = true;
  }
  // An opened gate stays open: present waiters wake, and later ones pass without blocking.
  cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  // Wakes await_waiters(), which shares this condition variable and watches waiters_. The wait
  // below releases the mutex, so that thread can go on.
  cv_.notify_all();
  const bool ok = cv_.wait_for(lock, limit, [&] { return open_; });
  --waiters_;
  return ok;
}

// Lets a test know that calls are really held before it acts: with n = 2 it returns true once two
// threads are inside wait() together.
bool Gate::await_waiters(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return waiters_ >= n; });
}

int FakeScript::calls(const std::string& op) const {
  std::scoped_lock lock(mutex);
  auto it = calls_.find(op);
  // An operation that was never called counts as 0, and find() adds no entry for it.
  return it == calls_.end() ? 0 : it->second;
}
void FakeScript::count(const std::string& op) {
  std::scoped_lock lock(mutex);
  ++calls_[op];
}
std::vector<std::string> FakeScript::connected_urls() const {
  std::scoped_lock lock(mutex);
  return urls_;
}
void FakeScript::record_url(std::string url) {
  std::scoped_lock lock(mutex);
  urls_.push_back(std::move(url));
}
PingStep FakeScript::next_ping() {
  std::scoped_lock lock(mutex);
  // Scripted pings are used up front to back, one per call, then default_ping repeats. With one
  // False queued, the first ping gets False and the second the default.
  if (pings.empty()) return default_ping;
  PingStep step = pings.front();
  pings.pop_front();
  return step;
}

namespace {

class FakeCanceller final : public domain::DetachedCanceller {
 public:
  explicit FakeCanceller(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}
  domain::CancelOutcome cancel(const domain::QueryId&) override {
    // count() locks the script's mutex itself, so it comes before the lock taken here.
    script_->count("detached_cancel");
    std::optional<AppError> error;
    std::optional<domain::CancelOutcome> outcome;
    {
      std::scoped_lock lock(script_->mutex);
      error = script_->detached_error;
      outcome = script_->detached_outcome;
    }
    // An error wins over an outcome; with neither set, the cancel counts as confirmed.
    if (error) throw *error;
    return outcome.value_or(domain::CancelOutcome{domain::CancelOutcomeKind::Confirmed, false, false});
  }

 private:
  std::shared_ptr<FakeScript> script_;
};

}  // namespace

// Instances are numbered in the order they are built, and alive goes down again in the destructor,
// so a test can see whether providers were released.
FakeProvider::FakeProvider(std::shared_ptr<FakeScript> script, domain::ProviderSettings settings)
    : script_(std::move(script)), settings_(std::move(settings)), instance_(++script_->next_instance) {
  ++script_->alive;
}

FakeProvider::~FakeProvider() { --script_->alive; }

void FakeProvider::connect(std::string_view url) { connect_with_config(url, settings_); }

void FakeProvider::connect_with_config(std::string_view url, domain::ProviderSettings settings) {
  script_->count("connect_with_config");
  // Recorded before the error check, so connected_urls() lists failed attempts too.
  script_->record_url(std::string(url));
  std::optional<AppError> error;
  {
    std::scoped_lock lock(script_->mutex);
    error = script_->connect_error;
  }
  if (error) throw *error;
  // Reached only on success: a failed connect keeps the old settings and connection state.
  settings_ = std::move(settings);
  connected_ = true;
}

void FakeProvider::disconnect() {
  script_->count("disconnect");
  std::optional<AppError> error;
  {
    std::scoped_lock lock(script_->mutex);
    error = script_->disconnect_error;
  }
  // A scripted failure leaves connected_ as it was, so the provider still reports itself
  // connected.
  if (error) throw *error;
  connected_ = false;
}

bool FakeProvider::is_connected() {
  script_->count("is_connected");
  return connected_;
}

void FakeProvider::test_connection() {
  // Only a false ping becomes this code; an error thrown by ping() passes through unchanged.
  if (!ping()) throw AppError::from_code(lib::ErrorCode::CONN_004);
}

bool FakeProvider::ping() {
  script_->count("ping");
  PingStep step = script_->next_ping();
  switch (step.kind) {
    case PingStep::Kind::True: return true;
    case PingStep::Kind::False: return false;
    // A Throw step must carry an error, just as a Hang step must carry a gate, because both are
    // dereferenced.
    case PingStep::Kind::Throw: throw *step.error;
    case PingStep::Kind::Hang: step.gate->wait(); return true;
  }
  return false;
}

domain::ReadOnlyVerdict FakeProvider::is_read_only_query(std::string_view sql) const {
  // A plain, case-sensitive prefix test: "SELECT 1" is a read, while "select 1" or a leading space
  // gives Unknown.
  const bool read = sql.starts_with("SELECT");
  return {read, read ? domain::StatementKind::Read : domain::StatementKind::Unknown};
}

domain::QueryResult FakeProvider::execute_read(std::string_view sql, domain::ParamList) {
  script_->count("execute_read");
  std::shared_ptr<Gate> gate;
  {
    std::scoped_lock lock(script_->mutex);
    // Only the pointer is copied under the lock; waiting with the mutex held would stall every
    // other call that uses the script.
    gate = script_->read_gate;
  }
  if (gate) gate->wait();
  domain::QueryResult result;
  // The result is one row with one text column that echoes the statement, so a test can tell which
  // query it belongs to.
  result.columns.emplace_back();
  result.columns.back().name = "sql";
  result.rows.append_text(sql);
  result.rows.end_row();
  result.total_rows = result.rows_in_page = 1;
  return result;
}

std::uint64_t FakeProvider::execute_write(std::string_view, domain::ParamList) {
  script_->count("execute_write");
  return 1;
}

domain::QueryResult FakeProvider::execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                               std::uint64_t, std::uint64_t) {
  // The two paging numbers are ignored, and the call is counted as "execute_read".
  return execute_read(sql, std::move(params));
}

domain::CancelOutcome FakeProvider::cancel_query(const domain::QueryId& query_id) {
  script_->count("cancel_query");
  std::optional<AppError> error;
  std::optional<domain::CancelOutcome> outcome;
  {
    std::scoped_lock lock(script_->mutex);
    error = script_->cancel_error;
    outcome = script_->cancel_outcome;
  }
  if (error) throw *error;
  // Without a scripted outcome the base class decides, so its default behaviour can be tested too.
  if (!outcome) return domain::DatabaseProvider::cancel_query(query_id);
  return *outcome;
}

std::shared_ptr<domain::DetachedCanceller> FakeProvider::detached_canceller() const {
  if (!script_->has_detached_canceller) return nullptr;
  // The canceller holds the script and not the provider, so it stays usable after the provider is
  // gone.
  return std::make_shared<FakeCanceller>(script_);
}

void FakeProvider::switch_database(std::string_view name) {
  script_->count("switch_database");
  std::scoped_lock lock(script_->mutex);
  // Thrown before the assignment, so a failed switch leaves the current database unchanged.
  if (script_->switch_error) throw *script_->switch_error;
  script_->current_database = std::string(name);
}

std::optional<std::string> FakeProvider::current_database() {
  std::scoped_lock lock(script_->mutex);
  return script_->current_database;
}

std::vector<domain::ColumnInfo> FakeProvider::get_columns(std::string_view, std::string_view table) {
  script_->count("get_columns");
  std::scoped_lock lock(script_->mutex);
  if (script_->metadata_error) throw *script_->metadata_error;
  auto it = script_->columns.find(std::string(table));
  // A table without scripted columns gives an empty list, not an error.
  return it == script_->columns.end() ? std::vector<domain::ColumnInfo>{} : it->second;
}

domain::ColumnMetadataLookup FakeProvider::get_column_metadata(std::string_view container, std::string_view table) {
  script_->count("get_column_metadata");
  std::shared_ptr<Gate> gate;
  {
    std::scoped_lock lock(script_->mutex);
    gate = script_->metadata_gate;
  }
  // The error and the metadata are read after the gate, so a test can still change them while the
  // call is held.
  if (gate) gate->wait();
  std::scoped_lock lock(script_->mutex);
  if (script_->metadata_error) throw *script_->metadata_error;
  auto it = script_->column_metadata.find(std::string(table));
  if (it == script_->column_metadata.end()) return DatabaseProvider::get_column_metadata(container, table);
  return it->second;
}

bool FakeProvider::is_in_transaction() {
  script_->count("is_in_transaction");
  return script_->in_transaction.load();
}

std::unique_ptr<domain::DatabaseProvider> FakeProvider::fork_session() {
  script_->count("fork_session");
  if (!script_->can_fork) return nullptr;
  // The fork shares the script but gets its own instance number and adds to alive. It starts
  // connected without a connect being counted or a URL recorded.
  auto fork = std::make_unique<FakeProvider>(script_, settings_);
  fork->forked_ = true;
  fork->connected_ = true;
  return fork;
}

}  // namespace quorvelin::testing
