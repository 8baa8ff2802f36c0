// ApprovalStore: every write an outside agent asked for, until the user approves
// or denies it in the main window and for ten minutes after it settles, so that
// each agent call that asks gets the same answer.
//
// One store per process, built at start-up and shared by the MCP lifecycle, its
// commands, the server and the exit hook. Lifetimes: a request stays pending 300 s,
// an approval must start within 90 s, a settled entry is kept 600 s and at most 256
// entries are kept (undecided and running ones are never dropped).
//
// Thread safety: every member may be called from any thread. One plain mutex
// guards the map and the generation; it is never held while waiting, notifying
// or running. Each entry's state is a watch channel, so one change wakes every
// waiter at once; waits measure time on the store's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlparse/token.h>

#include "domain/connections/connection.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "services/mcp/fingerprint.h"
#include "services/mcp/tool_errors.h"

namespace quorvelin::services::mcp {

/// The public record of one request, as the page and the event see it.
struct PendingApproval {
  std::string id;
  std::string connection_id;
  std::string connection_name;
  std::string engine;
  std::optional<std::string> database;
  /// PostgreSQL: the schema path the write will run with, shown in the dialog.
  std::optional<std::string> search_path;
  /// The pooled session the request was made on (not sent to the page): a write
  /// never runs on a connection opened after it.
  std::optional<std::uint64_t> provider_identity;
  std::string statement;
  /// The statement's comments, literals and executable comments as the server
  /// that runs it reads them; the page draws exactly these.
  std::vector<sqlparse::Mark> marks;
  /// The server settings the marks were read under (not sent to the page): the
  /// write's own session must read the statement the same way.
  std::optional<sqlparse::ServerReading> reading;
  std::optional<std::string> reason;
  std::string client;
  std::int64_t requested_at = 0;  ///< Unix ms
  std::int64_t expires_at = 0;    ///< Unix ms

  /// Members in the page's order; `database`, `searchPath` and `reason` written as
  /// null when absent; `marks` in the page's units (UTF-16 code units).
  nlohmann::ordered_json to_json() const;
};

nlohmann::ordered_json to_json(const std::vector<PendingApproval>& list);

/// Why a request was taken from the user before it ran, in words for the person.
namespace withdrawal {
inline constexpr std::string_view kAgentDisconnected = "the agent disconnected before you answered";
inline constexpr std::string_view kConnectionChanged = "its connection was edited or deleted";
inline constexpr std::string_view kConnectionEnded = "its connection was disconnected or reopened";
inline constexpr std::string_view kSettingsChanged = "its connection or its settings changed";
inline constexpr std::string_view kLapsed = "it lapsed unanswered";
inline constexpr std::string_view kNotStarted = "it did not start in time";
inline constexpr std::string_view kServerChanged = "the MCP server was stopped or restarted, or its port or token changed";
}  // namespace withdrawal

/// A request withdrawn before it ran, as the page is told of it.
struct Withdrawal {
  std::string id;
  std::string reason;
  /// The user had approved it already (it left the page's list then).
  bool approved = false;
  std::string connection_name;
  std::string statement;

  nlohmann::ordered_json to_json() const;
};

nlohmann::ordered_json to_json(const std::vector<Withdrawal>& list);

/// Where one request stands. Pending and Approved are undecided; the rest are
/// settled, and only Running may still change (to Done, TimedOut or Abandoned).
struct ApprovalState {
  enum Kind : std::uint8_t { Pending, Approved, Denied, Expired, Revoked, Running, Done, TimedOut, Abandoned };
  /// The write's result (Done), or why the request was withdrawn (Revoked, may be empty).
  std::string text;
  Kind kind = Pending;
  bool ok = false;

  ApprovalState() = default;
  ApprovalState(Kind k) : kind(k) {}  // NOLINT: a bare state reads naturally
  static ApprovalState done(std::string text, bool ok) {
    ApprovalState s(Done);
    s.text = std::move(text);
    s.ok = ok;
    return s;
  }
  bool undecided() const { return kind == Pending || kind == Approved; }
  friend bool operator==(const ApprovalState&, const ApprovalState&) = default;
};

std::string_view state_name(ApprovalState::Kind kind);

/// Where an approval stood when the history row of an agent write was written.
enum class ApprovalOutcome : std::uint8_t { Approved, Denied, TimedOut, Expired, Revoked };
std::string_view text_form(ApprovalOutcome outcome);

enum class ApprovalDecision : std::uint8_t { Approve, Deny };

/// The tool call to replay once the write is approved.
struct ApprovalCall {
  std::string tool;
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  std::size_t max_cell_chars = 0;
};

/// What the tool-call path hands over when an agent asks for a write.
struct WriteRequest {
  /// The resolved connection, as ConnectionService::list gives it.
  domain::Connection connection;
  /// The connection's active database at request time.
  std::optional<std::string> database;
  /// PostgreSQL: the connection's schema path at request time.
  std::optional<std::string> search_path;
  /// The identity of the connection's pooled provider at request time.
  std::optional<std::uint64_t> provider_identity;
  /// ConnectionService::change_count at request time.
  std::uint64_t connection_marker = 0;
  std::string statement;
  std::vector<sqlparse::Mark> marks;
  std::optional<sqlparse::ServerReading> reading;
  std::optional<std::string> reason;
  std::string client;
  ApprovalCall call;
};

struct ApprovalDurations {
  std::chrono::seconds approval_wait{45};
  std::chrono::seconds pending_ttl{300};
  std::chrono::seconds approved_ttl{90};
  std::chrono::seconds call_budget{50};
};

/// Why begin_run did or did not start the write.
enum class BeginRun : std::uint8_t {
  Started,
  /// No entry under the id.
  Unknown,
  /// The binding no longer holds: the entry is now Revoked.
  BindingChanged,
  Expired,
  Revoked,
  /// Another task started it, it settled otherwise, or it predates a revoke_all.
  NotStartable,
};

namespace detail {

// The entry's state channel, plus a wake-up token that the next change cancels:
// the token lets a waiter sleep on the store's clock (a ManualClock in tests)
// rather than on the watch's real-time wait.
struct ApprovalChannel {
  explicit ApprovalChannel(ApprovalState initial) : sender(std::move(initial)) {}

  runtime::WatchSender<ApprovalState> sender;
  std::mutex wake_mu;
  runtime::CancellationToken wake;

  void publish(const ApprovalState& state) {
    sender.send(state);
    runtime::CancellationToken fired;
    {
      std::scoped_lock lock(wake_mu);
      fired = wake;
      wake = runtime::CancellationToken();
    }
    fired.cancel();
  }
  runtime::CancellationToken current_wake() {
    std::scoped_lock lock(wake_mu);
    return wake;
  }
};

// What an entry keeps lives in the store's own memory pool, not among the
// program's short-lived blocks: an approved write may wait 90 s for its agent,
// and a burst of them left scattered across the heap kept whole pages of it
// from going back to the system long after the burst.
using PoolString = std::pmr::string;

struct StoredRecord {
  explicit StoredRecord(std::pmr::memory_resource* memory)
      : connection_id(memory), connection_name(memory), statement(memory), marks(memory), client(memory) {}

  PoolString connection_id;
  PoolString connection_name;
  std::optional<PoolString> database;
  std::optional<PoolString> search_path;
  std::optional<std::uint64_t> provider_identity;
  PoolString statement;
  std::pmr::vector<sqlparse::Mark> marks;
  std::optional<sqlparse::ServerReading> reading;
  std::optional<PoolString> reason;
  PoolString client;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
  /// Kept as the type, written as its wire name.
  domain::DatabaseType engine = domain::DatabaseType::Sqlite;

  PendingApproval copy(std::string_view id) const;
};

struct StoredCall {
  explicit StoredCall(std::pmr::memory_resource* memory) : tool(memory), arguments(memory) {}

  PoolString tool;
  /// The arguments as compact JSON text, read back whole when the call is replayed.
  PoolString arguments;
  std::size_t max_cell_chars = 0;

  ApprovalCall copy() const;
};

struct ApprovalEntry {
  explicit ApprovalEntry(std::pmr::memory_resource* memory)
      : record(memory), settings_fingerprint(memory), call(memory) {}

  /// Whether the write is still bound to what the user approved. The binding's
  /// connection, statement and database are the record's own (both are taken
  /// from the same request), so only the settings' fingerprint is kept besides.
  bool holds(const ApprovalBinding& binding) const;

  StoredRecord record;
  PoolString settings_fingerprint;
  std::uint64_t connection_marker = 0;
  StoredCall call;
  std::uint64_t generation = 0;
  runtime::SteadyTime expires_at{};
  std::optional<runtime::SteadyTime> approved_at;
  std::optional<runtime::SteadyTime> run_deadline;
  std::optional<runtime::SteadyTime> settled_at;
  /// Where the 600 s retention counts from: `settled_at`, or the end of a run
  /// that outlasted it. Unset while undecided or running, which are never dropped.
  std::optional<runtime::SteadyTime> retained_since;
  ApprovalState current;
  /// Only while some call waits on the entry: nobody listens otherwise.
  std::shared_ptr<ApprovalChannel> channel;
  bool history_recorded = false;
};

}  // namespace detail

class ApprovalStore {
 public:
  static constexpr std::size_t kMaxPending = 16;
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::chrono::seconds kRetention{600};

  using Listener = std::function<void(const std::vector<PendingApproval>&)>;
  using WithdrawalListener = std::function<void(const std::vector<Withdrawal>&)>;

  /// `upstream` feeds the store's own pool (tests count what it holds).
  explicit ApprovalStore(ApprovalDurations durations = {}, runtime::Clock& clock = runtime::Clock::system(),
                         std::pmr::memory_resource* upstream = std::pmr::new_delete_resource());
  ApprovalStore(const ApprovalStore&) = delete;
  ApprovalStore& operator=(const ApprovalStore&) = delete;

  const ApprovalDurations& durations() const { return durations_; }
  runtime::Clock& clock() const { return clock_; }

  /// Installed once at start-up; a later call replaces it (tests only).
  void set_listener(Listener listener);
  /// Told, before the list that follows them, of the requests withdrawn since
  /// the last notify and why.
  void set_withdrawal_listener(WithdrawalListener listener);

  /// Registers the write and notifies; nothing (no entry, no event) when 16
  /// requests already wait.
  std::optional<std::string> request(const WriteRequest& request);
  /// Copies; neither prunes.
  std::optional<PendingApproval> get(const std::string& id) const;
  std::optional<ApprovalCall> history_snapshot(const std::string& id) const;
  /// Prunes (notifying when that withdrew a request), then the state.
  std::optional<ApprovalState> state(const std::string& id);
  /// Waits up to `max_wait` (and not past the entry's deadline) for a decision;
  /// nothing when the id is unknown or the entry is still undecided (or Running
  /// while `keep_while_running`).
  std::optional<ApprovalState> wait(const std::string& id, std::chrono::nanoseconds max_wait, bool keep_while_running);
  /// Pending only; false when the id is not held or no longer pending. Does not notify.
  bool answer(const std::string& id, ApprovalDecision decision);
  /// Pending records by requestedAt, ties in map order.
  std::vector<PendingApproval> list_pending();
  /// Calls the withdrawal listener with what was withdrawn since the last call,
  /// then the listener with the pending list, on this thread.
  void notify();
  /// True exactly once per entry.
  bool mark_recorded(const std::string& id);
  /// The start-time check of an approved write, in one critical section.
  BeginRun begin_run(const std::string& id, const ApprovalBinding& binding, std::uint64_t connection_marker,
                     std::chrono::nanoseconds run_budget);
  /// Done or Abandoned, only while the entry is Running.
  void finish_run(const std::string& id, ApprovalState final_state);
  /// `why`, when given, is what the agent is told happened ("the agent
  /// disconnected before the user answered"); `shown` what the page is told.
  void revoke(const std::string& id, std::string why = {},
              std::string_view shown = withdrawal::kSettingsChanged);
  void revoke_connection(const std::string& connection_id);
  /// Raises the generation, then revokes every undecided entry.
  void revoke_all(std::string_view shown = withdrawal::kServerChanged);
  /// Prunes, as most operations do first, for a store no call reaches: entries
  /// leave when their time is up and the pool's memory goes back once none is
  /// left. True when some withdrawal (by this prune or an earlier one) is not
  /// told yet; the caller notifies.
  bool sweep();
  /// Every Running entry becomes Abandoned; their ids. Does not notify.
  std::vector<std::string> abandon_running();

  /// Tests only: runs between revoke_all's two critical sections.
  void set_revoke_all_hook_for_tests(std::function<void()> hook);
  /// Tests only: the entry's settle instant (none while unsettled or unknown).
  std::optional<runtime::SteadyTime> settled_at_for_tests(const std::string& id) const;
  std::size_t size_for_tests() const;

 private:
  using Channel = detail::ApprovalChannel;
  using Entry = detail::ApprovalEntry;

  using Entries = std::pmr::map<detail::PoolString, Entry, std::less<>>;

  /// Under mu_. True when it withdrew a request: a pending one lapsed, or an
  /// approved one that did not start in time.
  bool prune(runtime::SteadyTime now);
  /// Under mu_.
  Entries::iterator find_locked(std::string_view id) { return entries_.find(id); }
  Entries::const_iterator find_locked(std::string_view id) const { return entries_.find(id); }
  /// Takes the caller's hold on an entry's channel back and, under mu_, drops
  /// the channel once no other call waits on it.
  void release_channel(std::string_view id, std::shared_ptr<Channel> mine);
  /// Under mu_: the one rule every state change goes through.
  static void set_state(Entry& entry, ApprovalState next, runtime::SteadyTime now);
  /// Under mu_: drops from a settled entry what no answer needs any more.
  static void slim_if_settled(Entry& entry);
  /// Under mu_: set_state of an undecided entry, kept for the withdrawal listener.
  void withdraw(std::string_view id, Entry& entry, ApprovalState next, runtime::SteadyTime now,
                std::string_view shown);
  std::vector<PendingApproval> pending_locked() const;

  ApprovalDurations durations_;
  runtime::Clock& clock_;

  mutable std::shared_mutex listener_mu_;
  std::shared_ptr<const Listener> listener_;
  std::shared_ptr<const WithdrawalListener> withdrawal_listener_;

  mutable std::mutex mu_;
  /// Used under mu_ only; declared before the map so that it outlives it.
  std::pmr::unsynchronized_pool_resource memory_;
  Entries entries_{&memory_};
  std::uint64_t generation_ = 0;
  std::vector<Withdrawal> withdrawn_;
  std::function<void()> revoke_all_hook_;
};

/// What a run task replies: the tool's answer and, for a write that ran, its count
/// for the history row.
struct RunReply {
  std::variant<nlohmann::ordered_json, McpToolError> answer;
  std::optional<std::uint64_t> count;
};

/// Starts the task that runs an approved write and returns where its one reply
/// arrives (a dropped sender means it ended without one).
using RunStarter = std::function<runtime::OneshotReceiver<RunReply>(const std::string& id)>;

struct ApprovalAnswer {
  /// A tool result (Done, or a run's success) or the error the agent gets.
  std::variant<nlohmann::ordered_json, McpToolError> answer;
  /// The history row's outcome; none when this call writes no row for it.
  std::optional<ApprovalOutcome> outcome;
  std::optional<std::uint64_t> count;
};

namespace server {

/// The agent's answer for a request in `state`. Approved starts a run through
/// `start_run` and waits for its reply until `call_deadline` (on the store's clock).
ApprovalAnswer await_approval(ApprovalStore& store, const std::string& id, const ApprovalState& state,
                              runtime::SteadyTime call_deadline, const RunStarter& start_run);

}  // namespace server

}  // namespace quorvelin::services::mcp
