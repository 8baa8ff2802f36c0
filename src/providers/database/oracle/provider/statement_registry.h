// The statement registry of one Oracle provider: the query ids of tracked
// statements, the slot describing the statement running on the connection's
// worker thread, the frame every statement runs in, and cancellation.
//
// Two locks: the tables lock (ids, waiters, the current id) and the slot lock
// (the running statement). No code holds both at once. The slot keeps only a weak
// reference to the connection, so a break never keeps a closed connection alive.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "domain/database/cancel_outcome.h"

namespace quorvelin::providers::oracle {

enum class StatementEnd : std::uint8_t { NotStarted, Interrupted, Completed, Unsettled, Failed, ConsumerGone };

/// What the registry may do with a live connection from another thread.
class ConnectionHandle {
 public:
  virtual ~ConnectionHandle() = default;
  /// Any thread. Throws the client's error.
  virtual void break_execution() = 0;
  /// The owning thread only: "SELECT 1 FROM DUAL" and one fetch. Throws the
  /// client's error.
  virtual void probe() = 0;
};

class StatementRegistry;

/// A registered query id; dropping it forgets the id everywhere.
class StatementTicket {
 public:
  StatementTicket(std::shared_ptr<StatementRegistry> registry, std::string id);
  StatementTicket(StatementTicket&&) noexcept = default;
  StatementTicket& operator=(StatementTicket&&) noexcept = default;
  ~StatementTicket();
  const std::string& query_id() const { return id_; }

 private:
  std::shared_ptr<StatementRegistry> registry_;
  std::string id_;
};

class StatementRegistry : public std::enable_shared_from_this<StatementRegistry> {
 public:
  using Executor = std::function<void(std::function<void()>)>;

  /// `blocking` runs a break off the caller's thread (the runtime's blocking pool
  /// by default).
  static std::shared_ptr<StatementRegistry> create(Executor blocking = {});

  StatementTicket register_query(const std::string& query_id);
  domain::CancelOutcome cancel(const std::string& query_id);

  // The statement frame, on the worker thread.
  bool begin_statement(const std::shared_ptr<ConnectionHandle>& conn, const StatementTicket* ticket,
                       std::uint64_t number);
  /// Clears the slot; gives whether a break was sent during the statement.
  bool end_statement();
  void report_end(const std::string& query_id, StatementEnd end);

  /// Breaks whatever runs, sent break or not (the handle is being closed).
  void break_running();
  /// Breaks the statement with this number if it runs and no break was sent yet.
  void break_by_number(std::uint64_t number);

  std::uint64_t next_statement_number() { return counter_.fetch_add(1) + 1; }
  std::chrono::milliseconds cancel_wait() const;
  void set_cancel_wait(std::chrono::milliseconds wait);
  void run_blocking(std::function<void()> fn) const { blocking_(std::move(fn)); }

  /// Test view: is the id still known anywhere.
  bool knows(const std::string& query_id) const;

 private:
  friend class StatementTicket;
  explicit StatementRegistry(Executor blocking);
  void forget(const std::string& query_id);

  struct Waiter {
    std::size_t interested = 0;
    std::optional<StatementEnd> end;
    std::uint64_t version = 0;
    bool closed = false;
  };

  Executor blocking_;
  mutable std::mutex wait_mutex_;
  std::chrono::milliseconds cancel_wait_{10000};

  mutable std::mutex tables_;
  std::condition_variable reported_;
  std::set<std::string> pending_;
  std::set<std::string> cancelled_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
  std::optional<std::string> current_;

  std::mutex slot_;
  bool running_ = false;
  std::uint64_t number_ = 0;
  std::weak_ptr<ConnectionHandle> conn_;
  std::optional<std::string> slot_query_;
  bool break_sent_ = false;

  std::atomic<std::uint64_t> counter_{0};
};

/// After a statement: probes away a break that did not interrupt it. Gives
/// whether the connection is clean.
bool clear_pending_break(ConnectionHandle& conn, bool break_sent, StatementEnd end);

}  // namespace quorvelin::providers::oracle
