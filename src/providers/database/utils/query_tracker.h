// QueryTracker: the process-wide registry of running operations that can be
// cancelled by query id (editor statements, streamed reads, key scans, exports,
// imports, script statements, approved agent writes).
//
// A caller registers under its query id before it starts, races its work
// against the returned token, and unregisters when the work ends. A cancel marks
// the entry and cancels its `requested` token at once, asks the engine to stop
// (through the pool's detached canceller, else the provider's cancel_query),
// then cancels the `abort` token. The registry lock is held only for map work,
// never across the engine step or a token's cancellation.
//
// Thread safety: every member may be called from any task. No operation fails.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/database/cancel_outcome.h"
#include "domain/events/timestamp.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/mutex.h"
#include "runtime/runtime.h"

namespace quorvelin::providers {

class ConnectionPool;

struct TrackedQuery {
  std::string query_id;
  std::string connection_id;
  std::optional<std::string> session_id;
  domain::UtcTime started_at{};
  bool cancel_requested = false;
  runtime::CancellationToken requested_token;
  runtime::CancellationToken abort_token;
};

/// The one operation a service runs exclusively (imports, exports, approved writes).
struct CurrentOperationSlot {
  runtime::Mutex mutex;
  std::optional<std::string> query_id;
};

/// An entry newly marked by cancel_many.
struct CancelTarget {
  std::string query_id;
  std::string connection_id;
  runtime::CancellationToken abort_token;
};

/// What the engine step of a cancel produced.
struct ProviderCancelAnswer {
  enum class Kind { NoPool, Answered, Failed };
  Kind kind = Kind::NoPool;
  domain::CancelOutcome outcome;
};

class QueryTracker : public std::enable_shared_from_this<QueryTracker> {
 public:
  explicit QueryTracker(runtime::Runtime& rt = runtime::Runtime::global(),
                        runtime::Clock& clock = runtime::Clock::system());

  /// Links the pool once; later calls are ignored.
  void set_pool(std::shared_ptr<ConnectionPool> pool);

  /// The entry's requested token; a live entry under the same id is joined.
  /// `statement` (the statement or a display text of the operation) only goes
  /// to the trace record's length field; it is never logged.
  runtime::CancellationToken register_query(const std::string& query_id, const std::string& connection_id,
                                            std::optional<std::string> session_id = std::nullopt,
                                            std::string_view statement = {});
  std::optional<runtime::CancellationToken> cancel_handle(const std::string& query_id) const;
  void unregister(const std::string& query_id);
  /// unregister as a background task, for callers that cannot wait; the task
  /// holds the tracker until it ends (the tracker must be owned by a shared_ptr).
  void spawn_unregister(const std::string& query_id);

  domain::CancelOutcome cancel(const std::string& query_id);
  std::size_t cancel_session(const std::string& session_id);
  std::vector<CancelTarget> cancel_many(const std::vector<std::pair<std::string, std::string>>& items);
  ProviderCancelAnswer cancel_on_provider(const std::string& query_id, const std::string& connection_id);
  /// (query id, connection id) of entries started strictly before now - max_age
  /// and not yet cancel-requested.
  std::vector<std::pair<std::string, std::string>> expired(std::chrono::nanoseconds max_age) const;
  std::vector<std::string> active_ids() const;

  void set_current_operation(CurrentOperationSlot& slot, const std::string& query_id);
  void clear_current_operation(CurrentOperationSlot& slot, const std::string& query_id);
  /// Absent when the slot is empty.
  std::optional<domain::CancelOutcome> cancel_current(CurrentOperationSlot& slot);

  std::optional<TrackedQuery> entry(const std::string& query_id) const;

 private:
  std::shared_ptr<ConnectionPool> pool() const;
  std::string target_of(const std::string& connection_id) const;

  runtime::Runtime& rt_;
  runtime::Clock& clock_;
  mutable runtime::RwLock registry_lock_;
  std::unordered_map<std::string, TrackedQuery> registry_;
  mutable std::mutex pool_mutex_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace quorvelin::providers
