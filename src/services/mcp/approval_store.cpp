/*
 * Keeps the writes agents ask for until the user answers, and leads each through its states:
 * pending, then approved, denied, expired or revoked, and from approved through running to its
 * end. Entries live in a pooled map under `mu_`; deadlines have no timer here but are applied by
 * prune, which many calls run first. Changes pass through set_state, which wakes waiting calls.
 * Withdrawn requests collect in `withdrawn_` until notify, called without `mu_`, tells the
 * listeners. await_approval turns a state into the agent's answer and starts approved writes.
 */
#include "services/mcp/approval_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "domain/connections/uuid.h"
#include "runtime/first_of.h"
#include "services/mcp/statement_marks.h"

namespace quorvelin::services::mcp {

using runtime::SteadyTime;
using Json = nlohmann::ordered_json;

// Absent optional fields are written as null, so the keys are the same for every record. The
// provider identity and the reading stay out of the JSON.
Json PendingApproval::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["connectionId"] = connection_id;
  out["connectionName"] = connection_name;
  out["engine"] = engine;
  out["database"] = database ? Json(*database) : Json(nullptr);
  out["searchPath"] = search_path ? Json(*search_path) : Json(nullptr);
  out["statement"] = statement;
  out["marks"] = marks_json(statement, marks);
  out["reason"] = reason ? Json(*reason) : Json(nullptr);
  out["client"] = client;
  out["requestedAt"] = requested_at;
  out["expiresAt"] = expires_at;
  return out;
}

Json to_json(const std::vector<PendingApproval>& list) {
  Json out = Json::array();
  for (const auto& record : list) out.push_back(record.to_json());
  return out;
}

Json Withdrawal::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["reason"] = reason;
  out["approved"] = approved;
  out["connectionName"] = connection_name;
  out["statement"] = statement;
  return out;
}

Json to_json(const std::vector<Withdrawal>& list) {
  Json out = Json::array();
  for (const auto& gone : list) out.push_back(gone.to_json());
  return out;
}

// The enum's number is the index, so the names must stand in the enum's order and a new kind needs
// its name at the same place. A number past the end makes at() throw.
std::string_view state_name(ApprovalState::Kind kind) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Pending", "Approved", "Denied", "Expired", "Revoked", "Running", "Done", "TimedOut", "Abandoned"};
  return kNames.at(static_cast<std::size_t>(kind));
}

std::string_view text_form(ApprovalOutcome outcome) {
  static constexpr std::array<std::string_view, 5> kNames = {"approved", "denied", "timed_out", "expired",
                                                             "revoked"};
  return kNames.at(static_cast<std::size_t>(outcome));
}

namespace {

std::int64_t unix_ms(runtime::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Guards the upper end only, for a positive `b`. With `a` 5 below the maximum and `b` 10, `a` is
// above maximum - 10, so the maximum is returned instead of an overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

namespace detail {

namespace {

std::string plain(const PoolString& text) { return std::string(text); }

std::optional<std::string> plain(const std::optional<PoolString>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The pool is passed each time because an optional without a value has no allocator to take over.
void keep(std::optional<PoolString>& into, const std::optional<std::string>& text, std::pmr::memory_resource* memory) {
  if (text) {
    into.emplace(*text, memory);
  } else {
    into.reset();
  }
}

// Two absent texts match, but an absent one never matches a present one, even an empty one: "no
// database named" is a different binding from a named one.
bool same(const std::optional<PoolString>& kept, const std::optional<std::string>& text) {
  if (!kept || !text) return !kept && !text;
  return std::string_view(*kept) == *text;
}

// Gives the text's memory back to the pool it came from.
void empty(PoolString& text) { PoolString(text.get_allocator()).swap(text); }

}  // namespace

// Copies out of the pool into ordinary strings, so the result stays valid after the lock is
// released and the entry is slimmed or erased.
PendingApproval StoredRecord::copy(std::string_view id) const {
  PendingApproval out;
  out.id = std::string(id);
  out.connection_id = plain(connection_id);
  out.connection_name = plain(connection_name);
  out.engine = std::string(domain::wire_name(engine));
  out.database = plain(database);
  out.search_path = plain(search_path);
  out.provider_identity = provider_identity;
  out.statement = plain(statement);
  out.marks.assign(marks.begin(), marks.end());
  out.reading = reading;
  out.reason = plain(reason);
  out.client = plain(client);
  out.requested_at = requested_at;
  out.expires_at = expires_at;
  return out;
}

// True only if connection, settings, statement and database are all what the user was shown. It
// means something only before the entry settles, since slimming empties the fingerprint.
bool ApprovalEntry::holds(const ApprovalBinding& binding) const {
  return std::string_view(record.connection_id) == binding.connection_id &&
         std::string_view(settings_fingerprint) == binding.settings_fingerprint &&
         std::string_view(record.statement) == binding.statement && same(record.database, binding.database);
}

// Arguments are empty once the entry was slimmed. Parsing an empty text would throw, so they are
// then left at their default.
ApprovalCall StoredCall::copy() const {
  ApprovalCall out;
  out.tool = plain(tool);
  if (!arguments.empty()) out.arguments = Json::parse(std::string_view(arguments));
  out.max_cell_chars = max_cell_chars;
  return out;
}

}  // namespace detail

namespace {

// Pools up to this size of block; a longer statement or argument text is kept
// as a block of its own.
constexpr std::size_t kLargestPooledBlock = 16 * 1024;

}  // namespace

// An entry's map node (the entry, its key and the tree's links) fits the pool's
// 768-byte blocks; a node a few bytes larger takes a 1,024-byte one, and a
// thousand approved writes waiting for their agents hold all of it.
static_assert(sizeof(std::pair<const detail::PoolString, detail::ApprovalEntry>) + 4 * sizeof(void*) <= 768);

// The 0 leaves the number of blocks per chunk to the library. Entries are built with the address
// of `memory_`, so they must not outlive it.
ApprovalStore::ApprovalStore(ApprovalDurations durations, runtime::Clock& clock,
                             std::pmr::memory_resource* upstream)
    : durations_(durations), clock_(clock), memory_(std::pmr::pool_options{0, kLargestPooledBlock}, upstream) {}

// The callable is wrapped before the lock is taken, and notify copies the pointer and calls it
// unlocked. A listener just replaced can therefore still be in its last call when this returns. An
// empty one is kept as a null pointer, meaning none.
void ApprovalStore::set_listener(Listener listener) {
  auto shared = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
  std::unique_lock lock(listener_mu_);
  listener_ = std::move(shared);
}

void ApprovalStore::set_withdrawal_listener(WithdrawalListener listener) {
  auto shared = listener ? std::make_shared<const WithdrawalListener>(std::move(listener)) : nullptr;
  std::unique_lock lock(listener_mu_);
  withdrawal_listener_ = std::move(shared);
}

// Ends an undecided request and queues what the user is to be told. The caller holds `mu_` and
// `withdrawn_` keeps the item until a later notify. An entry that is already decided is left
// alone, so a request is queued at most once.
void ApprovalStore::withdraw(std::string_view id, Entry& entry, ApprovalState next, SteadyTime now,
                             std::string_view shown) {
  if (!entry.current.undecided()) return;
  // Must come before set_state, which overwrites the state that tells whether the request was
  // approved and may free the statement.
  withdrawn_.push_back(Withdrawal{std::string(id), std::string(shown), entry.current.kind == ApprovalState::Approved,
                                  std::string(entry.record.connection_name), std::string(entry.record.statement)});
  set_state(entry, std::move(next), now);
}

// The single place where an entry's state changes; the caller holds `mu_`. `settled_at` is set
// once, on leaving the undecided states, so for a write that runs it is the start of the run.
// `retained_since` is what prune counts retention from. With ten minutes' retention, a run from
// minute 0 to 3 is kept until minute 10, but one from 0 to 12 until minute 22, as it would
// otherwise be dropped before its result was read.
void ApprovalStore::set_state(Entry& entry, ApprovalState next, SteadyTime now) {
  if (!next.undecided() && !entry.settled_at) entry.settled_at = now;
  // Without a retention time neither prune's age limit nor its size limit can erase the entry, so
  // undecided and running writes stay.
  if (next.undecided() || next.kind == ApprovalState::Running) {
    entry.retained_since.reset();
  } else if (entry.current.kind == ApprovalState::Running && entry.settled_at &&
             runtime::deadline_after(*entry.settled_at, kRetention) < now) {
    entry.retained_since = now;
  } else {
    entry.retained_since = entry.settled_at;
  }
  // Assigned only here, because the branch above needs the former state to see that a run has just
  // ended.
  entry.current = next;
  // A channel exists only after some call has waited on this entry.
  if (entry.channel) entry.channel->publish(entry.current);
  slim_if_settled(entry);
}

// Called both when the state changes and when the history row is recorded, as these can come in
// either order; the later of the two drops the statement.
void ApprovalStore::slim_if_settled(Entry& entry) {
  if (entry.current.undecided() || entry.current.kind == ApprovalState::Running) return;
  // A settled entry only answers: its state, its connection, client and tool for
  // the history row. What was shown, checked or would have run goes now, not in
  // ten minutes; the statement stays until the history row that names it is written.
  detail::empty(entry.settings_fingerprint);
  detail::empty(entry.call.arguments);
  // Swapping with an empty vector on the same allocator returns the memory to the pool; clear()
  // would keep the capacity.
  std::pmr::vector<sqlparse::Mark>(entry.record.marks.get_allocator()).swap(entry.record.marks);
  entry.record.reading.reset();
  entry.record.search_path.reset();
  entry.record.reason.reset();
  if (entry.history_recorded) detail::empty(entry.record.statement);
}

// Applies all deadlines as of `now`, then erases what is past retention, then cuts the map to its
// size limit. The caller holds `mu_`. The result is true only when a request was withdrawn; a run
// that timed out does not count, since it is not queued for the listeners.
bool ApprovalStore::prune(SteadyTime now) {
  bool withdrew = false;
  for (auto& [id, entry] : entries_) {
    switch (entry.current.kind) {
      case ApprovalState::Pending:
        // A deadline equal to `now` has passed. wait relies on this: it sleeps until the same
        // instant and then expects to find the entry expired.
        if (entry.expires_at <= now) {
          withdraw(id, entry, ApprovalState::Expired, now, withdrawal::kLapsed);
          withdrew = true;
        }
        break;
      case ApprovalState::Approved:
        // An approved write has its own limit, counted from the approval; the request's
        // `expires_at` no longer matters.
        if (entry.approved_at && runtime::deadline_after(*entry.approved_at, durations_.approved_ttl) <= now) {
          withdraw(id, entry, ApprovalState::Expired, now, withdrawal::kNotStarted);
          withdrew = true;
        }
        break;
      case ApprovalState::Running:
        if (entry.run_deadline && *entry.run_deadline <= now) set_state(entry, ApprovalState::TimedOut, now);
        break;
      default:
        break;
    }
  }
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    return e.retained_since && runtime::deadline_after(*e.retained_since, kRetention) <= now;
  });
  // Only settled entries may go, the longest retained first. With 3 entries too many and 2
  // settled, both go and the map stays 1 over the limit, rather than losing an open request.
  if (entries_.size() > kMaxEntries) {
    std::vector<Entries::iterator> settled;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.retained_since) settled.push_back(it);
    }
    std::stable_sort(settled.begin(), settled.end(),
                     [](const auto& a, const auto& b) { return *a->second.retained_since < *b->second.retained_since; });
    std::size_t excess = entries_.size() - kMaxEntries;
    // Erasing one map element leaves the iterators to the others valid, so the collected list can
    // be used to its end.
    for (std::size_t i = 0; i < excess && i < settled.size(); ++i) entries_.erase(settled[i]);
  }
  // Nothing else holds the pool's memory then: it all goes back.
  if (entries_.empty()) memory_.release();
  return withdrew;
}

// Stores a new pending request and returns its id, or nothing when kMaxPending requests are
// already waiting for an answer.
std::optional<std::string> ApprovalStore::request(const WriteRequest& request) {
  auto binding = approvals::connection_summary(request.connection, request.database, request.statement);
  std::string id = domain::new_uuid_v4();
  {
    std::scoped_lock lock(mu_);
    auto now = clock_.steady_now();
    // Lapsed requests are expired first, so that they do not count against the limit below.
    prune(now);
    auto pending = std::count_if(entries_.begin(), entries_.end(),
                                 [](const auto& item) { return item.second.current.kind == ApprovalState::Pending; });
    if (static_cast<std::size_t>(pending) >= kMaxPending) return std::nullopt;
    // Built on the pool from the start, so that its texts are allocated there and can be moved
    // into the map without copying.
    Entry entry(&memory_);
    entry.record.connection_id = request.connection.id;
    entry.record.connection_name = request.connection.name;
    entry.record.engine = request.connection.type;
    detail::keep(entry.record.database, request.database, &memory_);
    detail::keep(entry.record.search_path, request.search_path, &memory_);
    entry.record.provider_identity = request.provider_identity;
    entry.record.statement = request.statement;
    entry.record.marks.assign(request.marks.begin(), request.marks.end());
    entry.record.reading = request.reading;
    detail::keep(entry.record.reason, request.reason, &memory_);
    entry.record.client = request.client;
    // The wall clock gives only the times to show. Expiry goes by the steady clock below, so
    // setting the system time neither shortens nor extends a request.
    entry.record.requested_at = unix_ms(clock_.system_now());
    entry.record.expires_at = saturating_add(
        entry.record.requested_at,
        std::chrono::duration_cast<std::chrono::milliseconds>(durations_.pending_ttl).count());
    entry.settings_fingerprint = binding.settings_fingerprint;
    entry.connection_marker = request.connection_marker;
    entry.call.tool = request.call.tool;
    entry.call.arguments = request.call.arguments.dump();
    entry.call.max_cell_chars = request.call.max_cell_chars;
    // Ties the entry to the present generation; revoke_all raises the counter and begin_run
    // refuses entries with an older one.
    entry.generation = generation_;
    entry.expires_at = runtime::deadline_after(now, durations_.pending_ttl);
    entries_.insert_or_assign(detail::PoolString(id, &memory_), std::move(entry));
  }
  // Called after the lock is released, because notify takes `mu_` itself.
  notify();
  return id;
}

// Does not prune, so an entry past its deadline is still returned. Once it has settled, its marks,
// reading, search path and reason are gone, and the statement too after the history row is
// recorded.
std::optional<PendingApproval> ApprovalStore::get(const std::string& id) const {
  std::scoped_lock lock(mu_);
  auto it = find_locked(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.record.copy(id);
}

// The arguments are there only until the entry settles; the tool and the cell limit remain.
std::optional<ApprovalCall> ApprovalStore::history_snapshot(const std::string& id) const {
  std::scoped_lock lock(mu_);
  auto it = find_locked(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.call.copy();
}

// Prunes first, so the state returned already reflects any deadline that has passed, and tells the
// listeners if that withdrew something.
std::optional<ApprovalState> ApprovalStore::state(const std::string& id) {
  std::optional<ApprovalState> out;
  bool expired;
  {
    std::scoped_lock lock(mu_);
    expired = prune(clock_.steady_now());
    auto it = find_locked(id);
    if (it != entries_.end()) out = it->second.current;
  }
  if (expired) notify();
  return out;
}

// Blocks until the request is no longer pending, or no longer running either if
// `keep_while_running` is set. Returns nothing for an unknown id or when the time ran out first.
// `mu_` is not held while sleeping, so answers and revocations can come in.
std::optional<ApprovalState> ApprovalStore::wait(const std::string& id, std::chrono::nanoseconds max_wait,
                                                 bool keep_while_running) {
  std::shared_ptr<Channel> channel;
  SteadyTime deadline;
  {
    std::scoped_lock lock(mu_);
    auto it = find_locked(id);
    if (it == entries_.end()) return std::nullopt;
    Entry& entry = it->second;
    // A running write is bounded by its run deadline, anything else by the request's expiry.
    deadline = entry.current.kind == ApprovalState::Running && entry.run_deadline ? *entry.run_deadline
                                                                                   : entry.expires_at;
    // Made by the first waiter and shared by later ones; it starts from the current state, so a
    // decision already taken is seen at once.
    if (!entry.channel) entry.channel = std::make_shared<Channel>(entry.current);
    channel = entry.channel;
  }
  auto receiver = channel->sender.subscribe();
  auto now = clock_.steady_now();
  auto left = deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                             : std::chrono::nanoseconds::zero();
  // The shorter of the two limits holds, and a negative wait counts as zero: with 60 s asked and
  // 20 s left, the call ends after 20 s.
  auto end = runtime::deadline_after(now, std::max(std::chrono::nanoseconds::zero(), std::min(max_wait, left)));
  auto waiting = [&](const ApprovalState& s) {
    return s.kind == ApprovalState::Pending || (keep_while_running && s.kind == ApprovalState::Running);
  };
  while (true) {
    // The token first: a change after it is taken cancels it, one before is seen below.
    auto wake = channel->current_wake();
    if (!waiting(receiver.borrow_and_update())) break;
    if (clock_.steady_now() >= end) break;
    clock_.sleep_until(end, wake);
  }
  release_channel(id, std::move(channel));
  // Asked again through state(), which prunes: a wait that ended at the request's deadline thus
  // returns Expired and not the last published Pending.
  auto final_state = state(id);
  if (!final_state || waiting(*final_state)) return std::nullopt;
  return final_state;
}

// Drops the entry's channel with its last waiter. With two waiters, the first to leave finds a
// count of 2 and keeps it; the second finds 1 and frees it. The own reference must go first, or
// the count would never fall to 1.
void ApprovalStore::release_channel(std::string_view id, std::shared_ptr<Channel> mine) {
  mine.reset();
  std::scoped_lock lock(mu_);
  auto it = find_locked(id);
  // Copies are taken only under mu_, so one count is the entry's own.
  if (it != entries_.end() && it->second.channel.use_count() == 1) it->second.channel.reset();
}

// Records the user's decision. Returns false for an unknown id and for a request no longer
// pending, so a second answer changes nothing.
bool ApprovalStore::answer(const std::string& id, ApprovalDecision decision) {
  std::scoped_lock lock(mu_);
  auto now = clock_.steady_now();
  // Comes before the check so that a request past its deadline can no longer be approved.
  prune(now);
  auto it = find_locked(id);
  if (it == entries_.end() || it->second.current.kind != ApprovalState::Pending) return false;
  if (decision == ApprovalDecision::Approve) {
    // Starts the approval's own time limit; prune does not expire an approved entry without it.
    it->second.approved_at = now;
    set_state(it->second, ApprovalState::Approved, now);
  } else {
    set_state(it->second, ApprovalState::Denied, now);
  }
  return true;
}

std::vector<PendingApproval> ApprovalStore::pending_locked() const {
  std::vector<PendingApproval> out;
  for (const auto& [id, entry] : entries_) {
    if (entry.current.kind == ApprovalState::Pending) out.push_back(entry.record.copy(id));
  }
  // The map is ordered by id, which is random, so the list is sorted by time; requests of the same
  // millisecond keep the order of their ids.
  std::stable_sort(out.begin(), out.end(),
                   [](const PendingApproval& a, const PendingApproval& b) { return a.requested_at < b.requested_at; });
  return out;
}

std::vector<PendingApproval> ApprovalStore::list_pending() {
  std::scoped_lock lock(mu_);
  prune(clock_.steady_now());
  return pending_locked();
}

// Tells the listeners about withdrawals and then the pending list. Must be called without `mu_`,
// which it takes twice. The listeners are copied and run with no lock held, so they may call back
// into the store.
void ApprovalStore::notify() {
  std::shared_ptr<const Listener> listener;
  std::shared_ptr<const WithdrawalListener> withdrawal_listener;
  {
    std::shared_lock lock(listener_mu_);
    listener = listener_;
    withdrawal_listener = withdrawal_listener_;
  }
  // The list is taken first: pruning it may withdraw more, told in the same turn.
  auto list = list_pending();
  std::vector<Withdrawal> withdrawn;
  {
    std::scoped_lock lock(mu_);
    // Takes the whole queue in one step, so that two calls at once never tell the same withdrawal
    // twice.
    withdrawn.swap(withdrawn_);
  }
  try {
    if (!withdrawn.empty() && withdrawal_listener && *withdrawal_listener) (*withdrawal_listener)(withdrawn);
    if (listener && *listener) (*listener)(list);
  } catch (...) {
    // A page that cannot be reached changes nothing here; the next list catches up.
  }
}

// True for the first call only, so one caller alone gets to write the history row. On a settled
// entry this frees the statement, so the caller must have copied the record before.
bool ApprovalStore::mark_recorded(const std::string& id) {
  std::scoped_lock lock(mu_);
  auto it = find_locked(id);
  if (it == entries_.end() || it->second.history_recorded) return false;
  it->second.history_recorded = true;
  slim_if_settled(it->second);
  return true;
}

// Checks and starts an approved write under one lock. Of several calls for the same id, one gets
// Started and the others find it running and get NotStartable.
BeginRun ApprovalStore::begin_run(const std::string& id, const ApprovalBinding& binding,
                                  std::uint64_t connection_marker, std::chrono::nanoseconds run_budget) {
  std::scoped_lock lock(mu_);
  auto now = clock_.steady_now();
  prune(now);
  auto it = find_locked(id);
  if (it == entries_.end()) return BeginRun::Unknown;
  Entry& entry = it->second;
  switch (entry.current.kind) {
    case ApprovalState::Approved:
      // revoke_all has begun but may not have reached this entry yet; it still reads Approved and
      // must not start.
      if (entry.generation != generation_) return BeginRun::NotStartable;
      // The write must run exactly as it was approved. Any difference ends the request for good,
      // so going back to the old settings does not revive it.
      if (entry.connection_marker != connection_marker || !entry.holds(binding)) {
        withdraw(id, entry, ApprovalState::Revoked, now, withdrawal::kSettingsChanged);
        return BeginRun::BindingChanged;
      }
      // Set before the state changes: wait and prune judge a running entry by this deadline.
      entry.run_deadline = runtime::deadline_after(now, run_budget);
      set_state(entry, ApprovalState::Running, now);
      return BeginRun::Started;
    case ApprovalState::Expired:
      return BeginRun::Expired;
    case ApprovalState::Revoked:
      return BeginRun::Revoked;
    default:
      return BeginRun::NotStartable;
  }
}

// Accepts only Done or Abandoned, and only for a running entry. A result that comes after the
// entry was marked TimedOut is dropped. As this does not prune, a late result still counts if no
// prune has noticed the deadline yet.
void ApprovalStore::finish_run(const std::string& id, ApprovalState final_state) {
  if (final_state.kind != ApprovalState::Done && final_state.kind != ApprovalState::Abandoned) return;
  std::scoped_lock lock(mu_);
  auto it = find_locked(id);
  if (it == entries_.end() || it->second.current.kind != ApprovalState::Running) return;
  set_state(it->second, std::move(final_state), clock_.steady_now());
}

// `why` goes into the state and reaches the agent through await_approval; `shown` goes into the
// withdrawal told to the user. A write already running is not touched.
void ApprovalStore::revoke(const std::string& id, std::string why, std::string_view shown) {
  bool changed = false;
  {
    std::scoped_lock lock(mu_);
    auto it = find_locked(id);
    if (it != entries_.end() && it->second.current.undecided()) {
      ApprovalState revoked(ApprovalState::Revoked);
      revoked.text = std::move(why);
      withdraw(id, it->second, std::move(revoked), clock_.steady_now(), shown);
      changed = true;
    }
  }
  if (changed) notify();
}

void ApprovalStore::revoke_connection(const std::string& connection_id) {
  bool changed = false;
  {
    std::scoped_lock lock(mu_);
    auto now = clock_.steady_now();
    for (auto& [id, entry] : entries_) {
      // Only undecided requests are withdrawn; a write already running on this connection goes on
      // to its own end.
      if (std::string_view(entry.record.connection_id) == connection_id && entry.current.undecided()) {
        withdraw(id, entry, ApprovalState::Revoked, now, withdrawal::kConnectionChanged);
        changed = true;
      }
    }
  }
  if (changed) notify();
}

// Withdraws every undecided request in two steps. Raising the generation first makes begin_run
// refuse all earlier entries at once; the second step then marks them and queues the notices. That
// loop does not look at the generation, so a request added in between is withdrawn as well.
void ApprovalStore::revoke_all(std::string_view shown) {
  std::function<void()> hook;
  {
    std::scoped_lock lock(mu_);
    ++generation_;
    // Copied under the lock and called without it, so the hook can use the store itself.
    hook = revoke_all_hook_;
  }
  // From here no earlier entry can start, although it is not revoked yet.
  if (hook) hook();
  bool changed = false;
  {
    std::scoped_lock lock(mu_);
    auto now = clock_.steady_now();
    for (auto& [id, entry] : entries_) {
      if (entry.current.undecided()) {
        withdraw(id, entry, ApprovalState::Revoked, now, shown);
        changed = true;
      }
    }
  }
  if (changed) notify();
}

// Applies the deadlines without calling the listeners. True means that withdrawals are waiting and
// the caller should call notify.
bool ApprovalStore::sweep() {
  std::scoped_lock lock(mu_);
  prune(clock_.steady_now());
  // Whatever any prune withdrew and nobody told yet: the user may think an
  // approved write ran, and the texts wait here until told.
  return !withdrawn_.empty();
}

// Marks every running write as abandoned, which wakes its waiters, and returns the ids. A
// finish_run that comes later for one of them is ignored.
std::vector<std::string> ApprovalStore::abandon_running() {
  std::vector<std::string> ids;
  std::scoped_lock lock(mu_);
  auto now = clock_.steady_now();
  for (auto& [id, entry] : entries_) {
    if (entry.current.kind != ApprovalState::Running) continue;
    set_state(entry, ApprovalState::Abandoned, now);
    ids.emplace_back(id);
  }
  return ids;
}

void ApprovalStore::set_revoke_all_hook_for_tests(std::function<void()> hook) {
  std::scoped_lock lock(mu_);
  revoke_all_hook_ = std::move(hook);
}

// For a write that ran, this is the time the run started, not the time it ended.
std::optional<SteadyTime> ApprovalStore::settled_at_for_tests(const std::string& id) const {
  std::scoped_lock lock(mu_);
  auto it = find_locked(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.settled_at;
}

std::size_t ApprovalStore::size_for_tests() const {
  std::scoped_lock lock(mu_);
  return entries_.size();
}

namespace server {

namespace {

ApprovalAnswer error(ToolErrorCode code, std::string message, std::optional<ApprovalOutcome> outcome = {}) {
  return {McpToolError(code, std::move(message)), outcome, std::nullopt};
}

// The user's decision as the run's answer shows it; nothing while the result is still outstanding.
// Any other tool error counts as approved: the write failed, but the user had allowed it.
std::optional<ApprovalOutcome> outcome_of(const std::variant<Json, McpToolError>& answer) {
  const auto* failure = std::get_if<McpToolError>(&answer);
  if (failure == nullptr) return ApprovalOutcome::Approved;
  switch (failure->code()) {
    case ToolErrorCode::ApprovalPending:
      return std::nullopt;
    case ToolErrorCode::ApprovalExpired:
      return ApprovalOutcome::Expired;
    case ToolErrorCode::Revoked:
      return ApprovalOutcome::Revoked;
    default:
      return ApprovalOutcome::Approved;
  }
}

}  // namespace

// Turns a state, usually the one wait returned, into the answer for the agent. Only Approved does
// any work: it starts the write and waits for its reply until `call_deadline`. The outcome is left
// empty where nothing new was decided in this call.
ApprovalAnswer await_approval(ApprovalStore& store, const std::string& id, const ApprovalState& state,
                              SteadyTime call_deadline, const RunStarter& start_run) {
  switch (state.kind) {
    case ApprovalState::Pending:
      return error(ToolErrorCode::ApprovalPending,
                   fmt::format("the user has not answered yet; nothing ran. Call get_approval with id '{}' to wait "
                               "for the answer (the request stays open for a few minutes)",
                               id));
    case ApprovalState::Approved: {
      if (start_run) {
        auto reply = start_run(id);
        // Index 0 is the reply and 1 the deadline. When the deadline comes first the write is not
        // cancelled; the agent gets the pending answer below and asks for the result later. A
        // reply that ends without a value, or an empty `start_run`, leads to the same answer.
        if (runtime::first_of({reply, runtime::Waitable::deadline(call_deadline)}, store.clock()) == 0) {
          auto received = reply.try_recv();
          if (received.has_value()) {
            RunReply value = std::move(received.value());
            auto outcome = outcome_of(value.answer);
            return {std::move(value.answer), outcome, value.count};
          }
        }
      }
      return error(ToolErrorCode::ApprovalPending,
                   fmt::format("the user approved and the write is still running; it goes on. Call get_approval "
                               "with id '{}' for its result",
                               id));
    }
    case ApprovalState::Denied:
      return error(ToolErrorCode::Denied, "the user denied this write; nothing ran. Do not retry it unchanged.",
                   ApprovalOutcome::Denied);
    case ApprovalState::Expired:
      return error(ToolErrorCode::ApprovalExpired, "the request lapsed without being run; nothing ran",
                   ApprovalOutcome::Expired);
    case ApprovalState::Revoked:
      // Only revoke() sets a text; withdrawals by revoke_connection, revoke_all or begin_run carry
      // none and get the general message.
      if (!state.text.empty()) {
        return error(ToolErrorCode::Revoked, fmt::format("the request was withdrawn: {}; nothing ran", state.text),
                     ApprovalOutcome::Revoked);
      }
      return error(ToolErrorCode::Revoked,
                   "the request was withdrawn because MCP or connection settings changed; nothing ran",
                   ApprovalOutcome::Revoked);
    case ApprovalState::Running:
      return error(ToolErrorCode::ApprovalPending,
                   fmt::format("the user approved; another call is running the write now. Call get_approval with "
                               "id '{}' for its result",
                               id));
    // Rebuilds the tool result from the stored text and flag, so each later call gets the same
    // result without running the write again. Outcome and count stay empty.
    case ApprovalState::Done: {
      Json item = Json::object();
      item["type"] = "text";
      item["text"] = state.text;
      Json result = Json::object();
      result["content"] = Json::array({std::move(item)});
      result["isError"] = !state.ok;
      return {std::move(result), std::nullopt, std::nullopt};
    }
    // A missed deadline does not show whether the write took effect, so this message, unlike those
    // for denied or expired requests, does not say that nothing ran.
    case ApprovalState::TimedOut:
      return error(ToolErrorCode::Timeout,
                   "the approved write did not report within its deadline; it may have applied, check the data");
    case ApprovalState::Abandoned:
      return error(ToolErrorCode::Abandoned, std::string(kAbandonedMessage));
  }
  // Reached only for a kind outside the cases above.
  return error(ToolErrorCode::ToolFailed, "the approval is in an unknown state");
}

}  // namespace server

}  // namespace quorvelin::services::mcp
