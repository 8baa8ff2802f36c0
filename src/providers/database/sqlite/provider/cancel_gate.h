// SqliteCancelGate: cancelling a statement that runs on the provider's one
// connection without taking that connection's lock.
//
// Each tracked run registers its query id (CancelTicket); the running one becomes
// the gate's current id (ActiveStatement) and installs a progress handler that
// checks the shared cancel flag after every virtual-machine instruction. A cancel
// of the current id raises the flag, interrupts the connection and waits up to the
// confirmation wait (5 s) for the run to publish how it ended; a cancel of a
// registered run that has not begun makes its begin fail with QUERY_002.
//
// Thread safety: every member may be called from any thread. Lock order: the
// gate-state lock, then the interrupt-slot lock; neither is ever held while
// waiting, and the connection lock is never taken here.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "domain/database/cancel_outcome.h"
#include "domain/database/ports/query_port.h"
#include "providers/database/sqlite/provider/sqlite_connection.h"
#include "runtime/watch.h"

namespace quorvelin::providers::sqlite {

enum class StatementOutcome { Cancelled, Completed, Failed };

struct StatementEnd {
  bool transaction_rolled_back = false;
  StatementOutcome outcome = StatementOutcome::Completed;
};

using CompletionCell = std::optional<StatementEnd>;

struct GateState {
  std::unordered_set<std::string> registered;
  std::unordered_set<std::string> cancelled_before_start;
  std::unordered_map<std::string, runtime::WatchSender<CompletionCell>> completions;
  std::optional<std::string> current;
};

/// The shared parts of one gate: held by the provider, its tickets and cancellers.
struct GateParts {
  std::mutex state_mutex;
  GateState state;
  std::atomic<bool> cancel_flag{false};
  std::mutex slot_mutex;
  std::optional<InterruptHandle> interrupt_slot;
  std::mutex wait_mutex;
  std::chrono::nanoseconds confirmation_wait = std::chrono::seconds(5);
};

class SqliteCancelGate;

/// A registered tracked run; released (unregistered) when destroyed.
class CancelTicket {
 public:
  CancelTicket(std::shared_ptr<GateParts> parts, std::string query_id)
      : parts_(std::move(parts)), query_id_(std::move(query_id)) {}
  ~CancelTicket();
  CancelTicket(const CancelTicket&) = delete;
  CancelTicket& operator=(const CancelTicket&) = delete;
  const std::string& query_id() const { return query_id_; }

 private:
  friend class SqliteCancelGate;
  friend class ActiveStatement;
  std::shared_ptr<GateParts> parts_;
  std::string query_id_;
};

/// The tracked statement that is running now, with its progress handler. Lives
/// while the connection lock is held; its destructor removes the handler and
/// clears the current id if it is still this run's.
class ActiveStatement {
 public:
  ~ActiveStatement();
  ActiveStatement(const ActiveStatement&) = delete;
  ActiveStatement& operator=(const ActiveStatement&) = delete;

  /// Marks the statement prepared; true when a cancel already arrived.
  bool arm();
  /// Publishes the end to waiting cancels (once).
  void finish(StatementOutcome outcome);
  bool transaction_rolled_back() const;

 private:
  friend class SqliteCancelGate;
  struct HandlerContext {
    std::atomic<bool>* cancel_flag;
    std::atomic<bool> armed{false};
    sqlite3* db;
  };
  ActiveStatement(const CancelTicket& ticket, sqlite3* db);

  const CancelTicket& ticket_;
  sqlite3* db_;
  std::unique_ptr<HandlerContext> context_;
  bool transaction_open_at_start_;
  bool finished_ = false;
};

class SqliteCancelGate {
 public:
  SqliteCancelGate() : parts_(std::make_shared<GateParts>()) {}
  explicit SqliteCancelGate(std::shared_ptr<GateParts> parts) : parts_(std::move(parts)) {}

  std::unique_ptr<CancelTicket> register_query(const domain::QueryId& query_id) const;
  /// With the connection lock held. Throws QUERY_002 "Query cancelled" when a cancel
  /// reached the id before it began.
  static std::unique_ptr<ActiveStatement> begin_statement(const CancelTicket& ticket, sqlite3* db);
  static void finish_statement(const CancelTicket& ticket, StatementEnd end);
  /// Blocking up to the confirmation wait. Throws SYS_005 only when the interrupt
  /// slot cannot be used.
  domain::CancelOutcome cancel(const domain::QueryId& query_id) const;

  /// Puts the open connection's interrupt handle into the slot (or empties it).
  void set_interrupt_handle(std::optional<InterruptHandle> handle) const;
  /// Forgets every registration, ends the waits of pending cancels ("unconfirmed")
  /// and lowers the cancel flag.
  void reset() const;

  const std::shared_ptr<GateParts>& parts() const { return parts_; }

 private:
  std::shared_ptr<GateParts> parts_;
};

/// Cancels through the gate's shared parts, without the provider.
class SqliteCanceller final : public domain::DetachedCanceller {
 public:
  explicit SqliteCanceller(std::shared_ptr<GateParts> parts) : gate_(std::move(parts)) {}
  domain::CancelOutcome cancel(const domain::QueryId& query_id) override { return gate_.cancel(query_id); }

 private:
  SqliteCancelGate gate_;
};

/// QUERY_002 "Query cancelled".
lib::AppError query_cancelled();
/// QUERY_002 for a run stopped after `applied` statements of its text had run:
/// "Query cancelled: statement {n} of the text was stopped; the {n-1} before it
/// were applied". With none applied, the plain text.
lib::AppError query_cancelled(std::size_t applied);

}  // namespace quorvelin::providers::sqlite
