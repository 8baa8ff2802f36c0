// SessionService: the in-memory registry of editor sessions, their binding to a
// connection, the transaction each may hold open on it, statements run in a
// session, and the idle sweep.
//
// One instance for the process, shared by reference; every member may be called
// from any task at once. Lock order: session lock -> connection lock -> provider
// lock -> registry lock; the registry lock is held only for in-memory steps,
// never across a pool, provider or tracker call. Statement runs take neither the
// session nor the connection lock. Provider calls block the calling task.
//
// Errors are lib::AppError, thrown: SESSION_001/002/003, TX_001/005/006, and the
// pool's, provider's and database service's own errors unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/queries/execute_options.h"
#include "domain/sessions/session.h"
#include "runtime/clock.h"
#include "runtime/mutex.h"
#include "runtime/runtime.h"

namespace quorvelin::providers {
class ConnectionPool;
class QueryTracker;
struct CurrentOperationSlot;
}  // namespace quorvelin::providers

namespace quorvelin::services::database {
class DatabaseService;
}

namespace quorvelin::services::sessions {

/// TX_006 while an outside agent reads the connection (holds its agent gate).
void ensure_no_agent_read(providers::ConnectionPool& pool, const std::string& connection_id);

/// Progress of a script run as the import reports it.
struct ImportProgress {
  std::uint64_t rows_imported = 0;
  std::uint64_t rows_failed = 0;
  std::uint64_t total_rows = 0;
  std::uint64_t statements_executed = 0;
};

/// Cells the caller owns and reads after the run; only the run writes
/// rows_imported and statements_done while it runs.
struct ScriptProgressCells {
  std::atomic<std::uint64_t> rows_imported{0};
  std::atomic<std::uint64_t> rows_failed{0};
  std::atomic<std::uint64_t> statements_done{0};
  std::atomic<std::uint64_t> total{0};
};

/// One atomic script run on a connection.
struct ScriptRun {
  std::string connection_id;
  std::vector<std::string> setup;       ///< run first, no progress (e.g. USE for MySQL)
  std::vector<std::string> statements;  ///< already split and preflighted
  std::shared_ptr<const std::atomic<bool>> cancel;  ///< read before each statement; may be null
  std::shared_ptr<ScriptProgressCells> progress;    ///< may be null
  std::function<void(const ImportProgress&)> on_progress;
  /// The caller's current-operation slot, through which its cancel command reaches
  /// a running statement; may be null (no mid-statement cancel then).
  providers::CurrentOperationSlot* slot = nullptr;
  /// False for an engine without transactions: each statement stays once it ran.
  bool transaction = true;
};

class SessionService : public std::enable_shared_from_this<SessionService> {
 public:
  SessionService(std::shared_ptr<providers::ConnectionPool> pool,
                 std::shared_ptr<database::DatabaseService> database,
                 std::shared_ptr<providers::QueryTracker> tracker, runtime::Clock& clock = runtime::Clock::system(),
                 runtime::Runtime& rt = runtime::Runtime::global());

  // Registry.
  domain::Session create(const std::string& session_id);
  void set_connection(const std::string& session_id, const std::string& connection_id);
  /// Cancels the session's tracked statements and rolls back the transaction it
  /// owns (a failed rollback drops the connection from the pool instead).
  void close(const std::string& session_id);
  void touch(const std::string& session_id);
  /// Removes every session idle for longer than the threshold; never fails.
  std::uint32_t cleanup_inactive(std::int64_t threshold_seconds);

  // Reads (never fail).
  std::optional<domain::Session> get(const std::string& session_id) const;
  std::vector<domain::Session> list() const;
  std::optional<std::string> get_connection(const std::string& session_id) const;
  /// The recorded state, not the engine's.
  bool is_in_transaction(const std::string& session_id) const;

  // Transactions.
  void begin_transaction(const std::string& session_id);
  void commit_transaction(const std::string& session_id);
  void rollback_transaction(const std::string& session_id);

  // Statements: on the session's connection, inside its transaction when it owns
  // the open one; TX_001 when another session owns it.
  domain::QueryResult execute_query(const std::string& session_id, const std::string& statement,
                                    std::vector<domain::QueryParamInput> params, bool save_to_history,
                                    std::optional<std::string> tab_id);
  domain::QueryResult execute_query_transactional(const std::string& session_id, const std::string& statement,
                                                  std::vector<domain::QueryParamInput> params,
                                                  bool save_to_history, std::optional<std::string> tab_id);

  // Scripts.
  /// Runs the statements in one transaction of a private session "import-<uuid>"
  /// (none where `transaction` is false): commits when all succeed, otherwise rolls
  /// back; the session is closed on every
  /// path that created it. Throws the first failure: a setup statement's error
  /// carries import_phase=setup; a cancel gives QUERY_002.
  void run_script(const ScriptRun& run);

  const std::shared_ptr<providers::ConnectionPool>& pool() const { return pool_; }
  const std::shared_ptr<database::DatabaseService>& database() const { return database_; }
  const std::shared_ptr<providers::QueryTracker>& tracker() const { return tracker_; }

 private:
  struct Found {
    std::optional<std::string> connection_id;
    domain::TransactionState state = domain::TransactionState::Idle;
  };
  std::optional<Found> find(const std::string& session_id) const;
  Found require(const std::string& session_id) const;
  /// Sets the state and moves last_activity; SESSION_002 when missing.
  void mark(const std::string& session_id, domain::TransactionState state);
  void end_transaction(const std::string& session_id, bool commit);
  /// Steps after the session lock of close and of the sweep; false when the
  /// session was already gone at removal.
  bool close_locked(const std::string& session_id, const std::optional<std::string>& connection_id);
  domain::QueryResult run_statement(const std::string& session_id, const std::string& statement,
                                    std::vector<domain::QueryParamInput> params, bool save_to_history,
                                    std::optional<std::string> tab_id, domain::SharedText query_id = nullptr);

  std::shared_ptr<providers::ConnectionPool> pool_;
  std::shared_ptr<database::DatabaseService> database_;
  std::shared_ptr<providers::QueryTracker> tracker_;
  void run_script_statement(const ScriptRun& run, const std::string& session_id, const std::string& statement,
                            bool cancellable, std::uint64_t index);

  runtime::Clock& clock_;
  runtime::Runtime& rt_;
  mutable runtime::RwLock registry_lock_;
  std::unordered_map<std::string, domain::Session> sessions_;
};

}  // namespace quorvelin::services::sessions
