// Tracked statements: the registry of running requests by query id, their
// tombstones, and the outcome of a cancel.
//
// A running request is cancelled in two steps: the cancel arms an attempt and
// wakes the executing thread (its blocked read returns); that thread lets go of
// the result stream, then sends the attention on its own client and reads to the
// acknowledgment within `ack_timeout`. The attempt's outcome is what every waiting
// cancel answers. A client whose attention went unacknowledged is discarded.
//
// When a request ends its entry becomes a tombstone that remembers how it ended,
// so a late cancel still gets a meaningful answer; a cancel for an id not yet
// registered leaves a tombstone that makes a later registration born cancelled.
// Tombstones live `tombstone_ttl`, and at most `max_tombstones` of them.
//
// Thread safety: every member may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/error/app_error.h"
#include "domain/database/cancel_outcome.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"

namespace quorvelin::providers::mssql::lifecycle {

enum class TombstoneKind : std::uint8_t { Finished, CancelledBeforeRegistration, Unconfirmed, TooLate };

/// How a cancel attempt ended.
enum class AttemptOutcome : std::uint8_t {
  Confirmed,        ///< the server acknowledged the attention
  NothingInFlight,  ///< stopped before anything reached the server
  TooLate,          ///< the statement completed before the cancel
  Unconfirmed,      ///< no acknowledgment in time, or the attention failed
};

class TrackedRequest {
 public:
  explicit TrackedRequest(bool born_cancelled) : cancel_armed_(born_cancelled) {}

  /// The executing thread, before sending: false when a cancel is already armed
  /// (the statement must not be sent; the attempt ends NothingInFlight).
  bool start_sending(bool atomic_statement);
  bool cancel_armed() const;
  bool atomic_statement() const;
  /// The token of the statement's waits: cancelled when a cancel arrives while it runs.
  const runtime::CancellationToken& cancel_signal() const { return signal_; }

  /// The cancel side: arms the attempt and wakes the statement. Returns whether the
  /// statement had been sent.
  bool arm_cancel();
  /// Records the attempt's outcome (the first one wins) and wakes the waiters.
  void record(AttemptOutcome outcome);
  /// Waits at most `timeout` for the outcome.
  std::optional<AttemptOutcome> wait_for_outcome(std::chrono::nanoseconds timeout);
  std::optional<AttemptOutcome> outcome() const;
  /// At the end of a run: a cancel still waiting gets an answer (nothing had been
  /// sent, or the statement ended before the cancel could act).
  void settle();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool cancel_armed_ = false;
  bool sent_ = false;
  bool atomic_ = false;
  std::optional<AttemptOutcome> outcome_;
  runtime::CancellationToken signal_;
};

struct RegistryLimits {
  std::chrono::nanoseconds ack_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tombstone_ttl = std::chrono::seconds(600);
  std::size_t max_tombstones = 4096;
};

class RequestRegistry {
 public:
  explicit RequestRegistry(RegistryLimits limits = {}, runtime::Clock& clock = runtime::Clock::system());

  /// A new request under `id`; none when a live request holds the id (the caller
  /// then runs untracked). A cancel tombstone makes the request born cancelled.
  std::shared_ptr<TrackedRequest> register_request(const std::string& id);
  /// Replaces the id's entry by a tombstone, if it still holds this request.
  void retire(const std::string& id, const std::shared_ptr<TrackedRequest>& request, TombstoneKind kind);

  using Lookup = std::variant<std::monostate, TombstoneKind, std::shared_ptr<TrackedRequest>>;
  /// For a cancel: the live request, or its tombstone's kind; an unknown id gets a
  /// CancelledBeforeRegistration tombstone and answers monostate.
  Lookup lookup_for_cancel(const std::string& id);

  void prune();
  std::size_t tombstone_count() const;
  bool has_entry(const std::string& id) const;
  const RegistryLimits& limits() const { return limits_; }

 private:
  struct Tombstone {
    runtime::SteadyTime retired_at;
    std::uint64_t generation;
    TombstoneKind kind;
  };
  using Entry = std::variant<std::shared_ptr<TrackedRequest>, Tombstone>;
  struct AgeEntry {
    runtime::SteadyTime retired_at;
    std::string id;
    std::uint64_t generation;
  };
  void add_tombstone_locked(const std::string& id, TombstoneKind kind);
  void prune_locked();

  RegistryLimits limits_;
  runtime::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<AgeEntry> age_queue_;
  std::size_t tombstones_ = 0;
  std::uint64_t next_generation_ = 0;
};

/// The reply of a cancel, by the outcome of the attempt it waited for.
domain::CancelOutcome cancel_query(RequestRegistry& registry, const std::string& id);

/// QUERY_002 for a statement stopped by a cancel: code 0 before execution, 1 cancelled,
/// 2 completed first, 3 not confirmed.
lib::AppError cancel_outcome_error(int code, bool atomic);
int cancel_code(AttemptOutcome outcome);

}  // namespace quorvelin::providers::mssql::lifecycle
