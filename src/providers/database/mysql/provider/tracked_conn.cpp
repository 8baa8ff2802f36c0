/*
 * Tracks which server connection runs each query id, so that another thread can stop the query
 * with KILL QUERY. A TrackedRegistration enters the id first, capture then stores the connection
 * id, and cancel_tracked takes the entry out and kills by it. A cancel that comes before the
 * connection id is known is parked in pending_, and capture turns it into an exception. The
 * registry guards its containers with one mutex, while each statement has its own done flag and
 * lock.
 */
#include "providers/database/mysql/provider/tracked_conn.h"

#include <chrono>
#include <thread>

#include "base/error/app_error.h"
#include "providers/database/mysql/provider/mysql_error.h"
#include "providers/database/mysql/provider/statement.h"

namespace quorvelin::providers::mysql {

// Connection id 0 means "not known yet". Registering an id again replaces its earlier entry.
std::shared_ptr<StatementDone> TrackedRegistry::register_query(const std::string& query_id) {
  auto done = std::make_shared<StatementDone>();
  std::scoped_lock lock(mutex_);
  entries_[query_id] = Entry{0, done};
  return done;
}

// Returns true when a cancel was already waiting; entry and mark are then both gone and the
// statement must not be run.
bool TrackedRegistry::store_and_check_pending(const std::string& query_id, std::uint64_t connection_id) {
  std::scoped_lock lock(mutex_);
  if (pending_.erase(query_id) > 0) {
    entries_.erase(query_id);
    return true;
  }
  auto it = entries_.find(query_id);
  if (it != entries_.end()) it->second.connection_id = connection_id;
  return false;
}

// The connection id must match too, so an entry replaced under the same query id stays. False also
// means that a cancel took the entry first.
bool TrackedRegistry::deregister(const std::string& query_id, std::uint64_t connection_id) {
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(query_id);
  if (it == entries_.end() || it->second.connection_id != connection_id) return false;
  entries_.erase(it);
  return true;
}

// Removes only an entry still without a connection. Clearing the pending mark keeps a later use of
// the same id from being cancelled at once.
void TrackedRegistry::end_registration(const std::string& query_id) {
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(query_id);
  if (it != entries_.end() && it->second.connection_id == 0) entries_.erase(it);
  pending_.erase(query_id);
}

void TrackedRegistry::forget(const std::string& query_id) {
  std::scoped_lock lock(mutex_);
  entries_.erase(query_id);
  pending_.erase(query_id);
}

// Looking up and removing under one lock means that only one caller can get the entry.
TrackedRegistry::Take TrackedRegistry::take_for_cancel(const std::string& query_id, Entry& taken) {
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(query_id);
  if (it == entries_.end()) return Take::Absent;
  if (it->second.connection_id == 0) {
    pending_.insert(query_id);
    return Take::Pending;
  }
  taken = it->second;
  entries_.erase(it);
  return Take::Taken;
}

TrackedRegistration::TrackedRegistration(std::shared_ptr<TrackedRegistry> registry, std::string query_id)
    : registry_(std::move(registry)), query_id_(std::move(query_id)) {
  done_ = registry_->register_query(query_id_);
}

TrackedRegistration::~TrackedRegistration() {
  // Set before the registry is touched, so a cancel that already took the entry sees the statement
  // as returned and sends no further kill.
  done_->set();
  registry_->end_registration(query_id_);
}

// Must run on the client that will run the statement, since the id belongs to that connection.
std::uint64_t TrackedRegistration::capture(MysqlClient& client) {
  std::uint64_t id = 0;
  try {
    BoundParams none;
    FetchedRows rows = fetch_all(client, "SELECT CONNECTION_ID()", none);
    if (rows.rows.empty() || rows.rows[0].empty()) {
      throw_error(client_error(MysqlError::Kind::Other, "CONNECTION_ID() returned no row"));
    }
    const auto& cell = rows.rows[0][0];
    id = cell.form == helpers::RawCell::Form::UInt ? cell.u : static_cast<std::uint64_t>(cell.i);
  } catch (...) {
    registry_->forget(query_id_);
    throw;
  }
  if (registry_->store_and_check_pending(query_id_, id)) {
    throw lib::AppError(lib::ErrorCode::QUERY_002, "Query cancelled before execution");
  }
  return id;
}

namespace {

enum class Listed { Yes, No, Failed, Returned };

Listed kill_and_check(ClientSource& source, std::uint64_t id, StatementDone& done) {
  {
    // Held across the kill, so code that needs this mutex to mark the statement done waits until
    // the KILL has been sent. The block ends before the process list is read.
    std::scoped_lock lock(done.mutex);
    if (done.done) return Listed::Returned;
    try {
      Lease lease = source.acquire();
      BoundParams kill;
      execute_prepared(lease.client(), "KILL QUERY " + std::to_string(id), kill);
    } catch (const std::exception&) {
      // A failed kill is retried on the next pass; the process list decides.
    }
  }
  try {
    Lease lease = source.acquire();
    BoundParams param;
    param.add_int(static_cast<std::int64_t>(id), MYSQL_TYPE_LONGLONG, true);
    // An idle connection is listed as Sleep, so a row here means a statement is still running.
    FetchedRows rows = fetch_all(lease.client(),
                                 "SELECT 1 FROM information_schema.processlist WHERE id = ? AND command <> 'Sleep' "
                                 "AND info IS NOT NULL LIMIT 1",
                                 param);
    return rows.rows.empty() ? Listed::No : Listed::Yes;
  } catch (const std::exception&) {
    return Listed::Failed;
  }
}

}  // namespace

domain::CancelOutcome cancel_tracked(TrackedRegistry& registry, const std::shared_ptr<ClientSource>& source,
                                     const std::string& query_id) {
  using domain::CancelOutcome;
  using domain::CancelOutcomeKind;
  TrackedRegistry::Entry entry;
  switch (registry.take_for_cancel(query_id, entry)) {
    case TrackedRegistry::Take::Absent:
    case TrackedRegistry::Take::Lost: return CancelOutcome::not_tracked();
    // Confirmed because the statement has not started: capture will find the mark and throw.
    case TrackedRegistry::Take::Pending: return CancelOutcome{CancelOutcomeKind::Confirmed, false, false};
    case TrackedRegistry::Take::Taken: break;
  }
  if (!source || source->closed()) return CancelOutcome::unconfirmed();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    switch (kill_and_check(*source, entry.connection_id, *entry.statement_done)) {
      case Listed::Failed: return CancelOutcome::unconfirmed();
      case Listed::No:
      case Listed::Returned: return CancelOutcome::requested();
      case Listed::Yes: break;
    }
    // Checked after a pass, so at least one kill is tried; later passes follow at 150 ms pauses
    // until 5 seconds are over.
    if (std::chrono::steady_clock::now() >= deadline) return CancelOutcome::unconfirmed();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

}  // namespace quorvelin::providers::mysql
