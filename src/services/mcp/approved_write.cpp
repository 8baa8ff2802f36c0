/*
 * Runs a write the user has approved and keeps its outcome in the approval store.
 * start_approved_write puts run_approved_write on a detached task, which calls run; run repeats
 * the checks behind the request, takes the gate and the connection lock, claims the start through
 * begin_run and executes under a RunGuard. The reply travels over a oneshot channel, and if its
 * receiver is gone the task writes the history row itself. The order of checks, locks, begin_run
 * and guard matters, because a later step relies on what the earlier ones hold still.
 */
#include "services/mcp/approved_write.h"

#include <limits>

#include "base/error/app_error.h"
#include "providers/database/utils/connection_pool.h"
#include "services/assistant/dialects/engine_profile.h"
#include "services/assistant/tools/approved_writer.h"
#include "services/assistant/tools/registry.h"
#include "services/connections/connection_service.h"
#include "services/database/database_service.h"
#include "services/database/read_only_guard.h"
#include "services/mcp/prechecks.h"
#include "services/mcp/statement_marks.h"

namespace quorvelin::services::mcp {

namespace {

namespace tools = assistant::tools;
using Answer = std::variant<CallToolResult, McpToolError>;

// Answers both when the lookups at the start of run come back empty and when begin_run no longer
// finds the id.
McpToolError unknown(const std::string& id) {
  return {ToolErrorCode::UnknownApproval, "no approval '" + id + "' (an id is forgotten 10 minutes after it settles)"};
}

// The code is ApprovalPending, so outcome_of yields nothing for this answer and the losing call
// writes no history row for a write it did not run.
McpToolError running_elsewhere(const std::string& id) {
  return {ToolErrorCode::ApprovalPending,
          "the user approved; another call is running the write now. Call get_approval with id '" + id +
              "' for its result"};
}

// The texts of a result's text items, joined by line feeds.
std::string texts_of(const CallToolResult& result) {
  std::string out;
  const auto content = result.find("content");
  // A result without a content array gives an empty text, not an error.
  if (content == result.end() || !content->is_array()) return out;
  // A flag is used and not out.empty(), so an empty first text still counts as an item: the texts
  // "" and "b" give "\nb".
  bool first = true;
  for (const auto& item : *content) {
    const auto text = item.find("text");
    if (text == item.end() || !text->is_string()) continue;
    if (!first) out += '\n';
    out += text->get<std::string>();
    first = false;
  }
  return out;
}

// Tells what became of the approval, not whether the statement succeeded: a ToolFailed or
// Abandoned answer still counts as Approved, since the user did approve. An empty result means the
// matter is still open and no history row is due.
std::optional<ApprovalOutcome> outcome_of(const Answer& answer) {
  const auto* failure = std::get_if<McpToolError>(&answer);
  if (failure == nullptr) return ApprovalOutcome::Approved;
  switch (failure->code()) {
    case ToolErrorCode::ApprovalPending: return std::nullopt;
    case ToolErrorCode::ApprovalExpired: return ApprovalOutcome::Expired;
    case ToolErrorCode::Revoked: return ApprovalOutcome::Revoked;
    default: return ApprovalOutcome::Approved;
  }
}

// This shorter text is stored with the revocation; kConnectionEnded below is what the waiting call
// gets, with the advice to send the write again.
constexpr std::string_view kConnectionEndedWhy = "the connection was disconnected or reopened after the request";
constexpr std::string_view kConnectionEnded =
    "the connection was disconnected or reopened after the request; nothing ran. Send the write again once it is "
    "connected";

// Whether the connection still has the pooled session the request was made on.
// Asked without connecting: a closed connection is not opened again for a write
// approved before it closed.
bool same_session(const McpDeps& deps, const PendingApproval& record) {
  if (!deps.pool) return true;
  // With a pool present, a request that recorded no session cannot be matched to one, so it counts
  // as ended.
  if (!record.provider_identity) return false;
  const auto handle = deps.pool->try_get(record.connection_id);
  return handle && handle->identity() == *record.provider_identity;
}

// What run hands back: the answer, and a row count that stays empty unless the execution reported
// one of zero or more.
struct RunOutcome {
  Answer answer;
  std::optional<std::uint64_t> count;
};

// Each early return before begin_run leaves the run unclaimed; from Started on, the guard sees to
// it that the run is finished in the store. Exceptions pass through to run_approved_write.
RunOutcome run(const McpDeps& deps, const std::string& id) {
  auto& store = *deps.approvals;
  const auto record = store.get(id);
  // The statement, database and session come from the record, the tool name, arguments and cell
  // limit from this snapshot, so the run needs both.
  const auto call = store.history_snapshot(id);
  if (!record || !call) return {unknown(id), {}};

  // The agent write gate, held from the checks below to the write's end: a
  // database switch or a disconnect waits for it (TX_007 after 2 s), so none
  // can land between the check of what the user saw and the commit.
  std::shared_ptr<providers::AgentGate> gate;
  // Declared after gate so that it is destroyed first: the hold must be released while the shared
  // pointer still keeps the gate alive.
  std::optional<providers::AgentGate::ReadGuard> gate_hold;
  if (deps.pool) {
    gate = deps.pool->agent_gate(record->connection_id);
    gate_hold.emplace(gate->read());
  }

  // Everything the user saw is checked again: the connection is still exposed,
  // the tool still serves its engine, the statement still passes.
  std::optional<McpToolError> withdrawn;
  // Failures below are collected in withdrawn instead of returned at once, so that each of them
  // revokes the approval in the same way.
  std::optional<domain::Connection> connection;
  std::shared_ptr<const tools::AssistantTool> tool;
  auto resolved = server::resolve_connection(*deps.connections, record->connection_id);
  if (auto* failure = std::get_if<McpToolError>(&resolved)) {
    withdrawn = *failure;
  } else {
    connection = std::get<domain::Connection>(std::move(resolved));
    // The tool is looked up for the engine type the connection has now, which need not be the type
    // it had when the request was made.
    const auto family = assistant::dialects::engine_profile(connection->type).tool_family;
    tool = tools::tools_for_family(family).find(call->tool);
    if (!tool) {
      withdrawn = McpToolError(ToolErrorCode::UnsupportedForEngine,
                               "'" + call->tool + "' is not available for this connection any more");
    } else {
      auto checked = server::precheck_call(connection->read_only, connection->type, *tool, call->arguments);
      if (auto* refused = std::get_if<McpToolError>(&checked)) withdrawn = *refused;
    }
  }
  if (withdrawn) {
    // Revoking stores the reason, so a later look at the approval finds the same explanation as
    // this answer.
    store.revoke(id, withdrawn->display());
    return {McpToolError(ToolErrorCode::Revoked, "the approval was withdrawn, nothing ran: " + withdrawn->display()),
            {}};
  }
  // Checked before prepare_call, which may open the connection and so hide that it had been
  // closed.
  if (!same_session(deps, *record)) {
    store.revoke(id, std::string(kConnectionEndedWhy), withdrawal::kConnectionEnded);
    return {McpToolError::make(ToolErrorCode::Revoked, kConnectionEnded), {}};
  }

  AdmissionServices admission{deps.pool, deps.connection_runtime, deps.database};
  auto prepared = server::prepare_call(admission, *deps.limiter, *connection);
  if (auto* failure = std::get_if<McpToolError>(&prepared)) {
    // The state is read after admission failed, because another call may have taken the write
    // meanwhile. A kind outside this list, such as Done, sends the agent to get_approval for the
    // result; the others get the reason this call could not start.
    const auto state = store.state(id);
    if (!state || state->undecided() || state->kind == ApprovalState::Denied ||
        state->kind == ApprovalState::Expired || state->kind == ApprovalState::Revoked) {
      return {server::not_started_text(id, *failure), {}};
    }
    return {running_elsewhere(id), {}};
  }
  auto& call_prepared = std::get<PreparedCall>(prepared);
  // Copied out because call_prepared is moved into run_with_limits further down.
  const auto timeout = call_prepared.query_timeout;

  auto lock = database::read_only::connection_lock(*deps.database, connection->id);
  // Held shared from before the binding is computed until the run returns, so whoever needs this
  // lock exclusively waits. The lock pointer is declared first and so outlives the hold.
  auto shared_hold = lock->read();
  // Built from the connection as it is now; begin_run answers BindingChanged when it no longer
  // fits what was approved.
  const auto binding =
      approvals::connection_summary(*connection, server::current_database(deps, *connection), record->statement);
  const auto marker = deps.connections->change_count(connection->id);
  // Preparing the call may have opened the connection again.
  if (!same_session(deps, *record)) {
    store.revoke(id, std::string(kConnectionEndedWhy), withdrawal::kConnectionEnded);
    return {McpToolError::make(ToolErrorCode::Revoked, kConnectionEnded), {}};
  }
  // The point where one call claims the run: only Started goes on, and the other cases return
  // without a guard because this call has no run to finish. The budget adds 20 s to the query
  // timeout, so a 60 s timeout gives 80 s.
  switch (store.begin_run(id, binding, marker, timeout + server::kRunBudgetGrace)) {
    case BeginRun::Started: break;
    case BeginRun::Unknown: return {unknown(id), {}};
    case BeginRun::BindingChanged:
      store.notify();  // the page hears why its approved write did not run
      return {McpToolError::make(
                  ToolErrorCode::Revoked,
                  "the connection's settings or active database changed after the user approved; nothing ran"),
              {}};
    case BeginRun::Expired:
      return {McpToolError::make(ToolErrorCode::ApprovalExpired,
                                 "the approval lapsed before the statement started; nothing ran"),
              {}};
    case BeginRun::Revoked:
      return {McpToolError::make(ToolErrorCode::Revoked,
                                 "the approval was withdrawn because settings changed; nothing ran"),
              {}};
    case BeginRun::NotStartable: return {running_elsewhere(id), {}};
  }

  // Must follow Started directly: from here on, an exception unwinds through the guard and marks
  // the run Abandoned instead of leaving it running.
  RunGuard guard(deps.approvals, id);
  tools::ToolServices ports{deps.database, deps.schema, deps.connections, deps.tracker};
  auto context = server::agent_context(deps, *connection, timeout, call->max_cell_chars);
  // The write is aimed at the database and search path stored with the request, not at whatever is
  // active now.
  tools::ApprovedWriter::Target target{record->database, record->search_path};
  if (record->reading) {
    // The marks the user approved were read under these settings; a session
    // that reads the statement otherwise runs nothing.
    target.confirm = [expected = *record->reading](domain::DatabaseProvider& session) {
      if (session_reading(session) != expected) {
        throw lib::AppError(lib::ErrorCode::QUERY_001,
                       "the server now reads statements otherwise than when the user approved (its sql_mode, "
                       "standard_conforming_strings or version changed); nothing ran");
      }
    };
  }
  context.approved_writer =
      std::make_shared<tools::ApprovedWriter>(record->statement, timeout, ports, std::move(target));
  // The write runs on a session of its own; an abandoned run is cancelled there.
  auto limited = server::run_with_limits(std::move(call_prepared), tool, call->arguments, call->max_cell_chars,
                                         std::move(context), *deps.runtime, *deps.clock);
  // Released as soon as execution is over; the agent gate stays held until run returns.
  shared_hold.unlock();
  RunOutcome outcome{std::move(limited.result), std::nullopt};
  // A negative count means no count: -1 leaves it empty, while 0 is kept as zero rows.
  if (limited.count && *limited.count >= 0) outcome.count = static_cast<std::uint64_t>(*limited.count);
  // Either branch reports before the guard goes out of scope, so its destructor leaves the stored
  // outcome alone.
  if (const auto* failure = std::get_if<McpToolError>(&outcome.answer)) {
    server::report_result(guard, false, failure->display());
  } else {
    server::report_result(guard, true, texts_of(std::get<CallToolResult>(outcome.answer)));
  }
  return outcome;
}

}  // namespace

RunGuard::~RunGuard() {
  // Reached unreported mainly when an exception leaves run between begin_run and report_result.
  if (!reported_) store_->finish_run(id_, ApprovalState::Abandoned);
}

namespace server {

McpToolError not_started_text(const std::string& id, const McpToolError& failure) {
  // ApprovalPending keeps the matter open: outcome_of maps it to nothing, so no history row is
  // written and a later call can still run the write.
  return {ToolErrorCode::ApprovalPending, "the user approved, but the write could not start yet (" + failure.display() +
                                              "); nothing ran. Call get_approval with id '" + id +
                                              "' to run it once that clears"};
}

void report_result(RunGuard& guard, bool ok, std::string text) {
  // Set first, so that the guard's destructor does not follow up with Abandoned.
  guard.mark_reported();
  if (text.size() > kKeptResultBytes) {
    // The cut moves back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx), so
    // no character is split. If a two-byte character covers offsets 8191 and 8192, the cut goes
    // from 8192 to 8191. A text of exactly 8192 bytes is kept whole.
    std::size_t cut = kKeptResultBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    // Added on top of the limit, so a stored text can reach 8192 + 42 = 8234 bytes.
    text += kKeptResultNotice;
  }
  guard.store().finish_run(guard.id(), ApprovalState::done(std::move(text), ok));
}

void record_approval_history(const McpDeps& deps, const std::string& id, const Answer& answer,
                             std::optional<std::uint64_t> count, std::chrono::nanoseconds duration) {
  const auto outcome = outcome_of(answer);
  if (!outcome) return;
  auto& store = *deps.approvals;
  const auto record = store.get(id);
  const auto call = store.history_snapshot(id);
  if (!record || !call) return;
  // Claims the row: the waiting call and the run task may both get here, and only the first goes
  // on. It comes after the lookups so the claim is not spent when there is nothing to write from.
  if (!store.mark_recorded(id)) return;
  std::optional<std::int64_t> rows;
  // A count above the signed 64-bit maximum is left out, since the cast would turn it negative.
  if (count && *count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    rows = static_cast<std::int64_t>(*count);
  }
  record_call_history(deps, record->connection_id, record->statement, duration, record->client, call->tool, outcome,
                      answer, rows);
}

runtime::OneshotReceiver<RunReply> start_approved_write(std::shared_ptr<const McpDeps> deps, const std::string& id) {
  auto [sender, receiver] = runtime::oneshot<RunReply>();
  // The task holds its own copies of deps and id because the caller may return before it runs. The
  // lambda is mutable so that the sender can be moved out of its capture.
  deps->runtime->spawn_call_detached([deps, id, sender = std::move(sender)]() mutable {
    run_approved_write(*deps, id, std::move(sender));
  });
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(receiver);
}

void run_approved_write(const McpDeps& deps, const std::string& id, runtime::OneshotSender<RunReply> reply) {
  // Taken before run, so the duration includes waiting for the gate and for admission.
  const auto started = deps.clock->steady_now();
  RunOutcome outcome{McpToolError::make(ToolErrorCode::ToolFailed, "the approved write failed"), std::nullopt};
  try {
    outcome = run(deps, id);
  } catch (const std::exception&) {
    // By now unwinding has destroyed the guard, so a run that had started is Abandoned in the
    // store while the waiter is told ToolFailed. The exception's own text is not passed on.
    outcome.answer = McpToolError(ToolErrorCode::ToolFailed, "the approved write failed");
  }
  RunReply value;
  // The answer is copied, not moved, because it is needed again below if the reply finds no
  // receiver.
  if (auto* failure = std::get_if<McpToolError>(&outcome.answer)) {
    value.answer = *failure;
  } else {
    value.answer = std::get<CallToolResult>(outcome.answer);
  }
  value.count = outcome.count;
  // Nobody waits any more: the row is this task's to write.
  if (!reply.send(std::move(value))) {
    record_approval_history(deps, id, outcome.answer, outcome.count, deps.clock->steady_now() - started);
  }
}

void abandon_running_writes(const McpDeps& deps) {
  if (!deps.approvals) return;
  // A copy, so that clearing events does not touch the caller's services; the approval store is
  // still the shared one.
  McpDeps quiet = deps;
  quiet.events = nullptr;  // the window is going; nothing listens for the event
  for (const auto& id : deps.approvals->abandon_running()) {
    // outcome_of maps Abandoned to Approved, so a row is written, and mark_recorded still holds
    // back a second one. The duration is given as zero.
    record_approval_history(quiet, id, McpToolError::make(ToolErrorCode::Abandoned, kAbandonedMessage), std::nullopt,
                            std::chrono::nanoseconds(0));
  }
}

}  // namespace server

}  // namespace quorvelin::services::mcp
