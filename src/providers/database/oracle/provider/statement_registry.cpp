/*
 * Tracks queries from registration to their end and lets another thread cancel them. A ticket
 * makes its id pending, begin_statement makes it current, and report_end passes the result to
 * waiting cancel calls. State is split in two: slot_ guards the running statement and its
 * connection, tables_ guards the ids and waiters. No method below holds both locks at once.
 */
#include "providers/database/oracle/provider/statement_registry.h"

#include <exception>
#include <string_view>
#include <utility>

#include "runtime/runtime.h"

namespace quorvelin::providers::oracle {

using domain::CancelOutcome;
using domain::CancelOutcomeKind;

StatementTicket::StatementTicket(std::shared_ptr<StatementRegistry> registry, std::string id)
    : registry_(std::move(registry)), id_(std::move(id)) {}

// Ending the ticket ends tracking of its id, whatever state it is in; an empty registry pointer
// makes this a no-op.
StatementTicket::~StatementTicket() {
  if (registry_) registry_->forget(id_);
}

StatementRegistry::StatementRegistry(Executor blocking) : blocking_(std::move(blocking)) {
  if (!blocking_) {
    blocking_ = [](std::function<void()> fn) { runtime::Runtime::global().spawn_blocking(std::move(fn)).detach(); };
  }
}

// The object must be owned by a shared_ptr, since register_query and cancel call shared_from_this.
std::shared_ptr<StatementRegistry> StatementRegistry::create(Executor blocking) {
  return std::shared_ptr<StatementRegistry>(new StatementRegistry(std::move(blocking)));
}

StatementTicket StatementRegistry::register_query(const std::string& query_id) {
  {
    std::scoped_lock lock(tables_);
    pending_.insert(query_id);
  }
  return StatementTicket(shared_from_this(), query_id);
}

void StatementRegistry::forget(const std::string& id) {
  std::scoped_lock lock(tables_);
  pending_.erase(id);
  cancelled_.erase(id);
  // Wakes cancel calls still waiting on this id. They hold the waiter themselves, so erasing it
  // here is harmless; with no end reported, they return unconfirmed.
  if (auto it = waiters_.find(id); it != waiters_.end()) {
    it->second->closed = true;
    waiters_.erase(it);
    reported_.notify_all();
  }
  if (current_ == id) current_.reset();
}

bool StatementRegistry::knows(const std::string& id) const {
  std::scoped_lock lock(tables_);
  return pending_.count(id) || cancelled_.count(id) || waiters_.count(id) || current_ == id;
}

std::chrono::milliseconds StatementRegistry::cancel_wait() const {
  std::scoped_lock lock(wait_mutex_);
  return cancel_wait_;
}

// Affects later cancel calls only, as a waiting one has already fixed its deadline.
void StatementRegistry::set_cancel_wait(std::chrono::milliseconds wait) {
  std::scoped_lock lock(wait_mutex_);
  cancel_wait_ = wait;
}

bool StatementRegistry::begin_statement(const std::shared_ptr<ConnectionHandle>& conn, const StatementTicket* ticket,
                                        std::uint64_t number) {
  {
    // The slot is filled before current_ is set, so a cancel that finds the id current also finds
    // its connection. In the reverse order its break could be skipped.
    std::scoped_lock lock(slot_);
    running_ = true;
    number_ = number;
    conn_ = conn;
    slot_query_ = ticket ? std::optional<std::string>(ticket->query_id()) : std::nullopt;
    break_sent_ = false;
  }
  if (!ticket) return true;
  std::scoped_lock lock(tables_);
  // Cancelled while still pending: false tells the caller not to execute. The slot remains marked
  // as running until end_statement.
  if (cancelled_.count(ticket->query_id())) return false;
  current_ = ticket->query_id();
  return true;
}

bool StatementRegistry::end_statement() {
  std::scoped_lock lock(slot_);
  bool sent = break_sent_;
  running_ = false;
  conn_.reset();
  slot_query_.reset();
  break_sent_ = false;
  return sent;
}

void StatementRegistry::report_end(const std::string& id, StatementEnd end) {
  std::scoped_lock lock(tables_);
  if (auto it = waiters_.find(id); it != waiters_.end()) {
    it->second->end = end;
    // The version tells a waiter that a new end has arrived, even if the value equals the previous
    // one.
    ++it->second->version;
    reported_.notify_all();
  }
  if (current_ == id) current_.reset();
  pending_.erase(id);
}

void StatementRegistry::break_running() {
  std::scoped_lock lock(slot_);
  if (auto conn = conn_.lock(); conn && running_) {
    break_sent_ = true;
    try {
      conn->break_execution();
    } catch (const std::exception&) {
      // The handle is closing; the statement's own end says what happened.
    }
  }
}

void StatementRegistry::break_by_number(std::uint64_t number) {
  // Holding slot_ during the break keeps end_statement out, so the break cannot reach a following
  // statement. A late call for number 7 does nothing once 8 is running.
  std::scoped_lock lock(slot_);
  if (!running_ || number_ != number || break_sent_) return;
  auto conn = conn_.lock();
  if (!conn) return;
  break_sent_ = true;
  try {
    conn->break_execution();
  } catch (const std::exception&) {
    // Not reported: the statement's end tells whether the break took.
  }
}

CancelOutcome StatementRegistry::cancel(const std::string& id) {
  std::shared_ptr<Waiter> waiter;
  std::uint64_t noted = 0;
  {
    std::scoped_lock lock(tables_);
    if (current_ == id) {
      auto& slot = waiters_[id];
      if (!slot) slot = std::make_shared<Waiter>();
      waiter = slot;
      ++waiter->interested;
      // Noted under the same lock that found the id current, so an end reported before the wait
      // starts is still seen.
      noted = waiter->version;
    } else if (pending_.count(id)) {
      cancelled_.insert(id);
      return CancelOutcome{CancelOutcomeKind::Confirmed, false, false};
    } else {
      return CancelOutcome::not_tracked();
    }
  }
  auto deadline = std::chrono::steady_clock::now() + cancel_wait();
  auto self = shared_from_this();
  blocking_([self, id] {
    std::scoped_lock lock(self->slot_);
    // The task may run late, when the statement has ended or another cancel has already sent the
    // break.
    if (self->slot_query_ != id || self->break_sent_) return;
    auto conn = self->conn_.lock();
    if (!conn) return;
    self->break_sent_ = true;
    try {
      conn->break_execution();
    } catch (const std::exception&) {
      // Not reported; the statement's end decides the outcome.
    }
  });
  std::optional<StatementEnd> end;
  {
    std::unique_lock lock(tables_);
    reported_.wait_until(lock, deadline, [&] { return waiter->version != noted || waiter->closed; });
    if (waiter->version != noted) end = waiter->end;
    // Cancel calls for one id share a waiter, and the last to leave removes it. The identity check
    // spares a newer waiter under the same id.
    if (--waiter->interested == 0 && !waiter->closed) {
      if (auto it = waiters_.find(id); it != waiters_.end() && it->second == waiter) waiters_.erase(it);
    }
  }
  if (!end) return CancelOutcome::unconfirmed();
  switch (*end) {
    case StatementEnd::NotStarted: return CancelOutcome{CancelOutcomeKind::Confirmed, false, false};
    case StatementEnd::Completed: return CancelOutcome{CancelOutcomeKind::TooLate, true, false};
    case StatementEnd::Unsettled: return CancelOutcome::unconfirmed();
    case StatementEnd::Interrupted:
    case StatementEnd::Failed:
    case StatementEnd::ConsumerGone: return CancelOutcome{CancelOutcomeKind::Confirmed, true, false};
  }
  return CancelOutcome::unconfirmed();
}

// Returns whether the connection can be used again. A break that did not interrupt its statement
// may hit the next call, so the first probe is allowed to absorb an ORA-01013 and the second must
// succeed. Any other error on the first gives false at once.
bool clear_pending_break(ConnectionHandle& conn, bool break_sent, StatementEnd end) {
  if (!break_sent || end == StatementEnd::Interrupted) return true;
  try {
    conn.probe();
    return true;
  } catch (const std::exception& first) {
    if (std::string_view(first.what()).find("ORA-01013") == std::string_view::npos) return false;
  }
  try {
    conn.probe();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quorvelin::providers::oracle
