/*
 * Lets one thread stop a statement that another thread is running and learn how it ended. A run
 * goes through register_query, begin_statement, arm and finish, and the state lock decides on
 * which side of each step a cancel falls. A cancel of the current run subscribes to a completion
 * channel under that lock, then waits without it so that the run can publish its end. The cancel
 * flag is atomic because the progress handler reads it without a lock.
 */
#include "providers/database/sqlite/provider/cancel_gate.h"

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "runtime/clock.h"

namespace quorvelin::providers::sqlite {

using domain::CancelOutcome;
using domain::CancelOutcomeKind;

lib::AppError query_cancelled() { return lib::AppError(lib::ErrorCode::QUERY_002, "Query cancelled"); }

lib::AppError query_cancelled(std::size_t applied) {
  if (applied == 0) return query_cancelled();
  // With two statements applied the text says that statement 3 was stopped and the 2 before it
  // were applied; with one, that statement 2 was stopped and the 1 before it was applied.
  return lib::AppError(lib::ErrorCode::QUERY_002,
                       fmt::format("Query cancelled: statement {} of the text was stopped; the {} before it {} applied",
                                   applied + 1, applied, applied == 1 ? "was" : "were"));
}

namespace {

CancelOutcome outcome_of(const CompletionCell& cell) {
  // An empty cell is the channel's starting value: no end has been published.
  if (!cell) return CancelOutcome::unconfirmed();
  switch (cell->outcome) {
    case StatementOutcome::Cancelled:
      return {CancelOutcomeKind::Confirmed, false, cell->transaction_rolled_back};
    case StatementOutcome::Completed:
      return {CancelOutcomeKind::TooLate, true, false};
    case StatementOutcome::Failed:
      // A failed statement is no longer running, so the cancel counts as confirmed; the flags
      // depend on whether its open transaction was lost with it.
      return cell->transaction_rolled_back ? CancelOutcome{CancelOutcomeKind::Confirmed, false, true}
                                           : CancelOutcome{CancelOutcomeKind::Confirmed, true, false};
  }
  return CancelOutcome::unconfirmed();
}

}  // namespace

// Entries are keyed by id alone, so tickets alive at the same time need different ids: the first
// one destroyed would unregister both.
CancelTicket::~CancelTicket() {
  std::scoped_lock lock(parts_->state_mutex);
  parts_->state.registered.erase(query_id_);
  parts_->state.cancelled_before_start.erase(query_id_);
  parts_->state.completions.erase(query_id_);
}

// The ticket is held by reference and must outlive this object. The context lives on the heap
// because SQLite keeps its raw address. Autocommit is off inside an explicit transaction, and it
// is read now, before the statement can change it.
ActiveStatement::ActiveStatement(const CancelTicket& ticket, sqlite3* db)
    : ticket_(ticket),
      db_(db),
      context_(std::make_unique<HandlerContext>()),
      transaction_open_at_start_(sqlite3_get_autocommit(db) == 0) {
  context_->cancel_flag = &ticket.parts_->cancel_flag;
  context_->db = db;
  // Runs on the worker's thread inside SQLite after every instruction: two loads.
  // Before arming SQLite is told to abort; once armed the interrupt stops the
  // statement at its next check, the same way a cancel from outside does.
  sqlite3_progress_handler(
      db, 1,
      [](void* raw) -> int {
        auto* c = static_cast<HandlerContext*>(raw);
        if (!c->cancel_flag->load(std::memory_order_acquire)) return 0;
        if (!c->armed.load(std::memory_order_acquire)) return 1;
        sqlite3_interrupt(c->db);
        return 0;
      },
      context_.get());
}

ActiveStatement::~ActiveStatement() {
  // The handler goes first, as its context is freed once this body ends. The current id is then
  // compared because after finish() another run may own the gate, and lowering the flag would lose
  // a cancel meant for that run.
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  auto& parts = *ticket_.parts_;
  std::scoped_lock lock(parts.state_mutex);
  if (parts.state.current == ticket_.query_id_) {
    parts.state.current.reset();
    parts.state.registered.erase(ticket_.query_id_);
    parts.cancel_flag.store(false, std::memory_order_release);
  }
}

bool ActiveStatement::arm() {
  // Armed is set before the flag is read, so a cancel that arrives after the read is still caught
  // by the progress handler while the statement runs.
  context_->armed.store(true, std::memory_order_release);
  return ticket_.parts_->cancel_flag.load(std::memory_order_acquire);
}

bool ActiveStatement::transaction_rolled_back() const {
  return transaction_open_at_start_ && sqlite3_get_autocommit(db_) != 0;
}

// Call it when the statement has ended and before the connection does anything else, since the
// rollback is judged from the autocommit state at this moment. A second call is ignored, so the
// first outcome stands.
void ActiveStatement::finish(StatementOutcome outcome) {
  if (finished_) return;
  finished_ = true;
  SqliteCancelGate::finish_statement(ticket_, StatementEnd{transaction_rolled_back(), outcome});
}

std::unique_ptr<CancelTicket> SqliteCancelGate::register_query(const domain::QueryId& query_id) const {
  {
    std::scoped_lock lock(parts_->state_mutex);
    parts_->state.registered.insert(query_id);
  }
  return std::make_unique<CancelTicket>(parts_, query_id);
}

std::unique_ptr<ActiveStatement> SqliteCancelGate::begin_statement(const CancelTicket& ticket, sqlite3* db) {
  auto& parts = *ticket.parts_;
  {
    std::scoped_lock lock(parts.state_mutex);
    // Checking for an early cancel and becoming current happen under one lock, so a cancel either
    // makes this throw or finds the run current. The flag is lowered here for the new run; a
    // cancel arriving after the unlock raises it again, and the constructor leaves it alone.
    if (parts.state.cancelled_before_start.contains(ticket.query_id_)) throw query_cancelled();
    parts.state.current = ticket.query_id_;
    parts.cancel_flag.store(false, std::memory_order_release);
  }
  return std::unique_ptr<ActiveStatement>(new ActiveStatement(ticket, db));
}

void SqliteCancelGate::finish_statement(const CancelTicket& ticket, StatementEnd end) {
  auto& parts = *ticket.parts_;
  std::scoped_lock lock(parts.state_mutex);
  // A channel exists here if a cancel has subscribed to this run. The end is sent under the same
  // lock that cancel subscribes under, so it cannot slip past a cancel that found the run current.
  if (auto it = parts.state.completions.find(ticket.query_id_); it != parts.state.completions.end()) {
    it->second.send(end);
  }
  if (parts.state.current == ticket.query_id_) {
    parts.state.current.reset();
    parts.cancel_flag.store(false, std::memory_order_release);
  }
  parts.state.registered.erase(ticket.query_id_);
}

CancelOutcome SqliteCancelGate::cancel(const domain::QueryId& query_id) const {
  std::optional<runtime::WatchReceiver<CompletionCell>> receiver;
  {
    std::unique_lock state_lock(parts_->state_mutex);
    auto& state = parts_->state;
    if (state.current != query_id) {
      if (!state.registered.contains(query_id)) return CancelOutcome::not_tracked();
      state.cancelled_before_start.insert(query_id);
      return {CancelOutcomeKind::Confirmed, false, false};
    }
    // Raised while the state lock proves that the run is still current; raised later, the flag
    // could stop the next run instead.
    parts_->cancel_flag.store(true, std::memory_order_release);
    {
      std::scoped_lock slot_lock(parts_->slot_mutex);
      if (parts_->interrupt_slot) parts_->interrupt_slot->interrupt();
    }
    auto it = state.completions.find(query_id);
    if (it == state.completions.end()) {
      it = state.completions.emplace(query_id, runtime::WatchSender<CompletionCell>(std::nullopt)).first;
    }
    receiver.emplace(it->second.subscribe());
  }
  std::chrono::nanoseconds wait;
  {
    std::scoped_lock lock(parts_->wait_mutex);
    wait = parts_->confirmation_wait;
  }
  auto received = receiver->changed(runtime::CancellationToken{}, wait);
  // No value means that the wait ran out or the channel was closed, so nothing is known about the
  // statement's end.
  CancelOutcome outcome = received.has_value() ? outcome_of(*received) : CancelOutcome::unconfirmed();
  {
    // Let go of our own receiver first: with two cancels waiting on one run, each
    // would otherwise count the other and neither would clear the entry.
    std::scoped_lock lock(parts_->state_mutex);
    receiver.reset();
    auto it = parts_->state.completions.find(query_id);
    if (it != parts_->state.completions.end() && it->second.receiver_count() == 0) {
      parts_->state.completions.erase(it);
    }
  }
  return outcome;
}

void SqliteCancelGate::set_interrupt_handle(std::optional<InterruptHandle> handle) const {
  // Cancel holds this lock while it uses the handle, so once this returns no cancel is still
  // interrupting through the old one.
  std::scoped_lock lock(parts_->slot_mutex);
  parts_->interrupt_slot = std::move(handle);
}

void SqliteCancelGate::reset() const {
  // Declared outside the locked block so that the old channels are destroyed after the unlock; the
  // cancels they wake need the state lock to clean up.
  GateState old;
  {
    std::scoped_lock lock(parts_->state_mutex);
    std::swap(old, parts_->state);
  }
  parts_->cancel_flag.store(false, std::memory_order_release);
}

}  // namespace quorvelin::providers::sqlite
