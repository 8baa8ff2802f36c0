// The tracked-connection registry: which server connection runs the statement of
// each cancellable operation, keyed by query id, shared by a provider and its
// forks; the per-operation registration and tracked connection; and the cancel
// that kills a statement over another connection.
//
// Thread safety: the registry may be used from any thread. One lock guards both
// maps, so a cancel either sees the captured id or leaves a pending mark that the
// operation sees right after storing its id.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "domain/database/cancel_outcome.h"
#include "providers/database/mysql/provider/client_source.h"

namespace quorvelin::providers::mysql {

/// Set once the tracked statement has returned. A cancel sends its kill while
/// holding the lock, so a statement that follows on the same connection can never
/// be hit by a kill meant for its predecessor.
struct StatementDone {
  std::mutex mutex;
  bool done = false;
  void set() {
    std::scoped_lock lock(mutex);
    done = true;
  }
};

class TrackedRegistry {
 public:
  struct Entry {
    std::uint64_t connection_id = 0;  ///< 0 until captured
    std::shared_ptr<StatementDone> statement_done;
  };

  /// Inserts (id -> 0), replacing any entry of that id.
  std::shared_ptr<StatementDone> register_query(const std::string& query_id);
  /// Stores the captured id; true when a cancel arrived before it (the entry and
  /// the mark are then removed).
  bool store_and_check_pending(const std::string& query_id, std::uint64_t connection_id);
  /// Removes the entry only while it holds `connection_id`.
  bool deregister(const std::string& query_id, std::uint64_t connection_id);
  /// Entry removed if still 0; pending mark removed.
  void end_registration(const std::string& query_id);
  void forget(const std::string& query_id);

  enum class Take { Absent, Pending, Taken, Lost };
  /// The cancel's look-up: Pending (mark set), Taken (entry removed, id and done
  /// flag returned), Lost (released in between), Absent.
  Take take_for_cancel(const std::string& query_id, Entry& taken);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_set<std::string> pending_;
};

/// The guard of one tracked operation.
class TrackedRegistration {
 public:
  TrackedRegistration(std::shared_ptr<TrackedRegistry> registry, std::string query_id);
  ~TrackedRegistration();
  TrackedRegistration(const TrackedRegistration&) = delete;
  TrackedRegistration& operator=(const TrackedRegistration&) = delete;

  const std::string& query_id() const { return query_id_; }
  /// Runs SELECT CONNECTION_ID() on the client and stores it. Throws the client's
  /// error (entry and mark removed), or QUERY_002 when a cancel came first.
  std::uint64_t capture(MysqlClient& client);
  /// The statement has returned: a cancel stops resending its kill.
  void statement_returned() { done_->set(); }
  std::shared_ptr<TrackedRegistry> registry() const { return registry_; }

 private:
  std::shared_ptr<TrackedRegistry> registry_;
  std::string query_id_;
  std::shared_ptr<StatementDone> done_;
};

/// Runs the cancel on the source: KILL QUERY and the process-list check, resent
/// every 150 ms for at most 5 s while the cancelled statement has not returned.
domain::CancelOutcome cancel_tracked(TrackedRegistry& registry, const std::shared_ptr<ClientSource>& source,
                                     const std::string& query_id);

}  // namespace quorvelin::providers::mysql
