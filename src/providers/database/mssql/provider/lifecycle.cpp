/*
 * Tracks running requests by id so that another thread can cancel them and learn how the cancel
 * ended. The executing side registers a request, asks start_sending for permission, records an
 * outcome or settles, and then retires the id. cancel_query looks the id up, arms the cancel and
 * waits for that outcome. Retired ids, and ids cancelled before they were registered, stay for a
 * while as tombstones limited by age and number. The registry and each request have their own
 * mutex, and the wait for an outcome does not hold the registry's.
 */
#include "providers/database/mssql/provider/lifecycle.h"

namespace quorvelin::providers::mssql::lifecycle {

// The cancel check and the sent mark share one lock, so a racing cancel either stops the send here
// or sees sent_ as true in arm_cancel. On false the caller must not send.
bool TrackedRequest::start_sending(bool atomic_statement) {
  std::scoped_lock lock(mutex_);
  if (cancel_armed_) return false;
  sent_ = true;
  atomic_ = atomic_statement;
  return true;
}

bool TrackedRequest::cancel_armed() const {
  std::scoped_lock lock(mutex_);
  return cancel_armed_;
}

bool TrackedRequest::atomic_statement() const {
  std::scoped_lock lock(mutex_);
  return atomic_;
}

bool TrackedRequest::arm_cancel() {
  bool sent;
  {
    std::scoped_lock lock(mutex_);
    cancel_armed_ = true;
    sent = sent_;
  }
  // Fired after the lock is released, so code woken by the signal can take the mutex at once. The
  // flag is already set by then.
  signal_.cancel();
  return sent;
}

void TrackedRequest::record(AttemptOutcome outcome) {
  {
    std::scoped_lock lock(mutex_);
    // The first outcome stands; later calls change nothing and wake nobody.
    if (outcome_) return;
    outcome_ = outcome;
  }
  changed_.notify_all();
}

std::optional<AttemptOutcome> TrackedRequest::wait_for_outcome(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and an outcome recorded before the wait began. After a
  // timeout the returned optional is empty.
  changed_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
  return outcome_;
}

std::optional<AttemptOutcome> TrackedRequest::outcome() const {
  std::scoped_lock lock(mutex_);
  return outcome_;
}

// Gives an armed cancel its answer when nothing else has recorded one: TooLate if the request was
// sent, NothingInFlight if it never was. Without an armed cancel it leaves the outcome empty.
void TrackedRequest::settle() {
  {
    std::scoped_lock lock(mutex_);
    if (!cancel_armed_ || outcome_) return;
    outcome_ = sent_ ? AttemptOutcome::TooLate : AttemptOutcome::NothingInFlight;
  }
  changed_.notify_all();
}

RequestRegistry::RequestRegistry(RegistryLimits limits, runtime::Clock& clock) : limits_(limits), clock_(clock) {}

std::shared_ptr<TrackedRequest> RequestRegistry::register_request(const std::string& id) {
  std::scoped_lock lock(mutex_);
  prune_locked();
  auto it = entries_.find(id);
  bool born_cancelled = false;
  if (it != entries_.end()) {
    // An id that is still live cannot be registered twice; the caller gets nullptr and must check
    // for it.
    if (std::holds_alternative<std::shared_ptr<TrackedRequest>>(it->second)) return nullptr;
    born_cancelled = std::get<Tombstone>(it->second).kind == TombstoneKind::CancelledBeforeRegistration;
    --tombstones_;  // its age-queue element stays; pruning skips it
  }
  auto request = std::make_shared<TrackedRequest>(born_cancelled);
  entries_[id] = request;
  return request;
}

// The caller must hold mutex_, and id must not already be a tombstone, or tombstones_ would count
// it twice. The generation ties the queue element to this one tombstone, even if the id is reused
// later.
void RequestRegistry::add_tombstone_locked(const std::string& id, TombstoneKind kind) {
  auto now = clock_.steady_now();
  std::uint64_t generation = next_generation_++;
  entries_[id] = Tombstone{now, generation, kind};
  ++tombstones_;
  age_queue_.push_back(AgeEntry{now, id, generation});
}

void RequestRegistry::retire(const std::string& id, const std::shared_ptr<TrackedRequest>& request,
                             TombstoneKind kind) {
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    auto* live = std::get_if<std::shared_ptr<TrackedRequest>>(&it->second);
    // Comparing the pointer keeps a late retire from burying a newer request that has taken over
    // the same id.
    if (live && *live == request) add_tombstone_locked(id, kind);
  }
  prune_locked();
}

RequestRegistry::Lookup RequestRegistry::lookup_for_cancel(const std::string& id) {
  std::scoped_lock lock(mutex_);
  prune_locked();
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    // Remembers a cancel that overtook its registration, so that register_request can create the
    // request as already cancelled.
    add_tombstone_locked(id, TombstoneKind::CancelledBeforeRegistration);
    return std::monostate{};
  }
  if (auto* live = std::get_if<std::shared_ptr<TrackedRequest>>(&it->second)) return *live;
  return std::get<Tombstone>(it->second).kind;
}

void RequestRegistry::prune() {
  std::scoped_lock lock(mutex_);
  prune_locked();
}

// Removes from the oldest end until the front is younger than the TTL and the count is within its
// limit. With a limit of 2 and three fresh tombstones, the oldest goes despite its age. The caller
// must hold mutex_.
void RequestRegistry::prune_locked() {
  auto now = clock_.steady_now();
  while (!age_queue_.empty()) {
    const AgeEntry& front = age_queue_.front();
    auto age = now > front.retired_at ? now - front.retired_at : runtime::SteadyTime::duration::zero();
    if (age < limits_.tombstone_ttl && tombstones_ <= limits_.max_tombstones) break;
    auto it = entries_.find(front.id);
    if (it != entries_.end()) {
      auto* t = std::get_if<Tombstone>(&it->second);
      // A queue element may outlive its tombstone when the id was registered again. The generation
      // check then drops only the element and leaves the newer entry and the count alone.
      if (t && t->generation == front.generation) {
        entries_.erase(it);
        --tombstones_;
      }
    }
    age_queue_.pop_front();
  }
}

std::size_t RequestRegistry::tombstone_count() const {
  std::scoped_lock lock(mutex_);
  return tombstones_;
}

bool RequestRegistry::has_entry(const std::string& id) const {
  std::scoped_lock lock(mutex_);
  return entries_.count(id) != 0;
}

int cancel_code(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::NothingInFlight: return 0;
    case AttemptOutcome::Confirmed: return 1;
    case AttemptOutcome::TooLate: return 2;
    case AttemptOutcome::Unconfirmed: return 3;
  }
  return 3;
}

// Takes the numbers from cancel_code. For code 1, atomic decides whether partial work is possible:
// a single atomic statement has none to report, while a batch gets the partial_execution_possible
// mark.
lib::AppError cancel_outcome_error(int code, bool atomic) {
  using lib::AppError;
  using lib::ErrorCode;
  constexpr const char* kPartial =
      "Query cancelled; work that completed before the cancel (an earlier statement in this batch, or a procedure it "
      "called) may already be committed";
  switch (code) {
    case 0: return AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
    case 1:
      if (atomic) return AppError(ErrorCode::QUERY_002, "Query cancelled");
      return AppError(ErrorCode::QUERY_002, kPartial).with_context("partial_execution_possible", "1");
    case 2:
      if (atomic)
        return AppError(ErrorCode::QUERY_002,
                        "The statement completed before the cancel reached the server; its effects may be committed")
            .with_context("partial_execution_possible", "1");
      return AppError(ErrorCode::QUERY_002, kPartial).with_context("partial_execution_possible", "1");
    default:
      return AppError(ErrorCode::QUERY_002, "Query cancelled; the cancel was not confirmed")
          .with_context("partial_execution_possible", "1");
  }
}

domain::CancelOutcome cancel_query(RequestRegistry& registry, const std::string& id) {
  using K = domain::CancelOutcomeKind;
  auto found = registry.lookup_for_cancel(id);
  if (std::holds_alternative<std::monostate>(found)) return domain::CancelOutcome::not_tracked();
  if (auto* kind = std::get_if<TombstoneKind>(&found)) {
    switch (*kind) {
      case TombstoneKind::Unconfirmed: return {K::Unconfirmed, true, false};
      case TombstoneKind::TooLate: return {K::TooLate, true, false};
      default: return domain::CancelOutcome::not_tracked();
    }
  }
  auto request = std::get<std::shared_ptr<TrackedRequest>>(found);
  // Armed before the wait, because settle answers only an armed cancel. An outcome that is already
  // recorded ends the wait at once.
  request->arm_cancel();
  // The acknowledgment bound of the executing side, and a little slack for it to record.
  auto outcome = request->wait_for_outcome(registry.limits().ack_timeout + std::chrono::seconds(1));
  if (!outcome) return {K::Unconfirmed, true, false};
  switch (*outcome) {
    // Nothing had been sent, so the cancel counts as confirmed with no partial work.
    case AttemptOutcome::NothingInFlight: return {K::Confirmed, false, false};
    case AttemptOutcome::Confirmed: return {K::Confirmed, !request->atomic_statement(), false};
    case AttemptOutcome::TooLate: return {K::TooLate, true, false};
    case AttemptOutcome::Unconfirmed: return {K::Unconfirmed, true, false};
  }
  return {K::Unconfirmed, true, false};
}

}  // namespace quorvelin::providers::mssql::lifecycle
