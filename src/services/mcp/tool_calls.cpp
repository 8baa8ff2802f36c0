// The `tools/call` path: arguments, the exposed connection, the engine's tool,
// the pre-checks, admission and limits, and the call's history row.
#include <algorithm>
#include <limits>

#include "base/store/storage.h"
#include "providers/database/utils/connection_pool.h"
#include "runtime/first_of.h"
#include "services/assistant/dialects/engine_profile.h"
#include "services/assistant/tool_context.h"
#include "services/assistant/tools/adapters.h"
#include "services/assistant/tools/registry.h"
#include "services/assistant/tools/sql_ports.h"
#include "services/connections/connection_service.h"
#include "services/database/database_service.h"
#include "services/database/execution_log.h"
#include "services/mcp/approved_write.h"
#include "services/mcp/limits.h"
#include "services/mcp/mcp_server.h"
#include "services/mcp/prechecks.h"
#include "services/mcp/recording_ports.h"
#include "services/mcp/statement_marks.h"
#include "services/mcp/tool_listing.h"

#include <unicode/utf8.h>

namespace quorvelin::services::mcp {

namespace {

using support::mcp::Value;
namespace tools = assistant::tools;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSummaryBytes = 4096;
constexpr std::size_t kReasonLines = 12;
constexpr std::size_t kReasonChars = 1000;

McpToolError invalid(std::string message) { return {ToolErrorCode::InvalidArgument, std::move(message)}; }

const tools::ToolRegistry& every_tool() {
  static const tools::ToolRegistry registry = tools::all_tools();
  return registry;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string trim_right(std::string text) {
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.pop_back();
  return text;
}

// max_cell_chars: a positive integer, capped at 4000; absent or null is 200.
std::variant<std::size_t, McpToolError> cell_limit(const Value& arguments) {
  auto it = arguments.find("max_cell_chars");
  if (it == arguments.end() || it->is_null()) return limits::kDefaultCellChars;
  if (it->is_number_unsigned() || it->is_number_integer()) {
    if (it->is_number_unsigned() || it->get<std::int64_t>() > 0) {
      const auto n = it->is_number_unsigned() ? it->get<std::uint64_t>()
                                              : static_cast<std::uint64_t>(it->get<std::int64_t>());
      if (n > 0) return static_cast<std::size_t>(std::min<std::uint64_t>(n, limits::kMaxCellChars));
    }
  }
  return invalid("'max_cell_chars' must be an integer between 1 and 4000");
}

std::string_view engine_name(domain::DatabaseType type) { return domain::wire_name(type); }

CallToolResult into_result(std::variant<CallToolResult, McpToolError> result) {
  if (auto* failure = std::get_if<McpToolError>(&result)) return std::move(*failure).into_tool_result();
  return std::move(std::get<CallToolResult>(result));
}

}  // namespace

namespace server {

tools::ToolContext agent_context(const McpDeps& deps, const domain::Connection& connection,
                                 std::chrono::seconds timeout, std::size_t max_cell_chars) {
  tools::ToolServices ports{deps.database, deps.schema, deps.connections, deps.tracker};
  auto context = assistant::build_tool_context(ports, deps.schema, connection.id, connection.type,
                                               assistant::connection_configured_database(ports, connection.id));
  // Rows past a full answer would only be dropped by the answer's limit.
  context.runner = std::make_shared<tools::ReadOnlyRunner>(
      ports, timeout, domain::ReadBounds{max_cell_chars, limits::kMaxResponseBytes});
  context.schema = std::make_shared<tools::DatabaseSchemaReader>(ports, std::chrono::nanoseconds(timeout));
  if (context.mongo) {
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    context.mongo = std::make_shared<tools::MongoToolAdapter>(ports, std::max<std::uint64_t>(ms, 1));
  }
  context.approved_writer = nullptr;
  return context;
}

void record_call_history(const McpDeps& deps, const std::string& connection_id, const std::string& sql,
                         std::chrono::nanoseconds duration, const std::string& client, const std::string& tool,
                         std::optional<ApprovalOutcome> outcome,
                         const std::variant<CallToolResult, McpToolError>& result, std::optional<std::int64_t> count) {
  auto record = execution_log::new_history_record(connection_id, sql);
  record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (const auto* failure = std::get_if<McpToolError>(&result)) {
    record.status = history::HistoryStatus::Error;
    record.error_message = failure->display();
  } else {
    record.status = history::HistoryStatus::Success;
    record.rows_affected = count;
  }
  history::HistoryOrigin origin{"mcp", client, tool, std::nullopt};
  if (outcome) origin.approval = std::string(text_form(*outcome));
  record.origin = std::move(origin);
  // A refusal for a busy connection answers at once: its row must not wait for the
  // commit of the batch that the busy agents' own rows keep the writer on.
  const auto* failure = std::get_if<McpToolError>(&result);
  if (failure != nullptr && failure->code() == ToolErrorCode::Busy) {
    execution_log::record_history_later(deps.storage.get(), deps.events, record);
    return;
  }
  execution_log::record_history(deps.storage.get(), deps.events.get(), record);
}

std::optional<std::string> current_database(const McpDeps& deps, const domain::Connection& connection) {
  // The database the connection was switched to or opened in comes first: a
  // pooled session's own answer follows whatever USE an editor tab ran on it.
  if (deps.pool) {
    if (auto spec = deps.pool->spec(connection.id); spec && spec->selected_database && !spec->selected_database->empty()) {
      return spec->selected_database;
    }
  }
  if (connection.config.database && !connection.config.database->empty()) return connection.config.database;
  // Asked only of a provider that is free now: a statement running on it must
  // not hold up a write request on its way to the user.
  try {
    if (auto handle = deps.pool ? deps.pool->try_get(connection.id) : std::nullopt) {
      if (auto guard = handle->try_lock_for(std::chrono::milliseconds(0))) {
        if (auto name = (*guard)->current_database(); name && !name->empty()) return name;
      }
    }
  } catch (const std::exception&) {
  }
  if (connection.config.file_path && !connection.config.file_path->empty()) return connection.config.file_path;
  return connection.config.database;
}

std::optional<std::string> current_search_path(const McpDeps& deps, const domain::Connection& connection) {
  if (!deps.pool) return std::nullopt;
  try {
    auto handle = deps.pool->try_get(connection.id);
    if (!handle) return std::nullopt;
    // Not behind a running statement; the write's own session then starts with
    // this same value anyway.
    auto guard = handle->try_lock_for(std::chrono::milliseconds(0));
    if (!guard || !(*guard)->is_postgres_family()) return std::nullopt;
    // The value a session starts with (server, database and role settings and
    // the connection's options), which no SET in an editor tab changes.
    auto result = (*guard)->execute_read("SELECT reset_val FROM pg_settings WHERE name = 'search_path'", {});
    if (result.rows.empty() || result.rows.front().empty() || result.rows.front()[0].is_null()) return std::nullopt;
    return std::string(result.rows.front()[0].text());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::variant<domain::Connection, McpToolError> resolve_connection(connections::ConnectionService& connections,
                                                                  const std::string& text) {
  // Only the rows that can match are read and deciphered: a call costs the same
  // at ten connections as at ten thousand.
  std::vector<domain::Connection> all;
  try {
    all = connections.list_by_id_or_name(text);
  } catch (const std::exception&) {
    return McpToolError::make(ToolErrorCode::ToolFailed, "could not read the connection list");
  }
  std::vector<const domain::Connection*> named;
  for (const auto& c : all) {
    if (!c.config.mcp_exposed) continue;
    if (c.id == text) return c;
    if (c.name == text) named.push_back(&c);
  }
  if (named.empty()) return McpToolError(ToolErrorCode::UnknownConnection, "no connection '" + text + "' (see list_connections)");
  if (named.size() > 1) {
    return McpToolError(ToolErrorCode::UnknownConnection,
                        "several exposed connections are named '" + text + "'; pass the id from list_connections");
  }
  return *named.front();
}

std::string call_summary(std::string_view tool_name, const Value& arguments) {
  if (arguments.is_object()) {
    auto it = arguments.find("statement");
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return limits::cap_text(std::string(tool_name) + " " + limits::compact(arguments), kSummaryBytes, "arguments");
}

std::optional<std::string> clean_reason(std::string_view text) {
  std::string visible;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 cp;
    U8_NEXT(bytes, i, length, cp);
    if (cp < 0 || !is_invisible_char(static_cast<char32_t>(cp))) visible.append(text.substr(start, i - start));
  }
  std::vector<std::string> lines;
  bool seen_text = false, blank_pending = false;
  std::size_t from = 0;
  while (from <= visible.size()) {
    const auto end = std::min(visible.find('\n', from), visible.size());
    std::string line = trim_right(visible.substr(from, end - from));
    from = end + 1;
    if (line.empty()) {
      if (seen_text) blank_pending = true;
      continue;
    }
    if (blank_pending) lines.emplace_back();
    blank_pending = false;
    seen_text = true;
    lines.push_back(std::move(line));
  }
  if (lines.size() > kReasonLines) lines.resize(kReasonLines);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  joined = trim_right(std::move(joined));
  std::size_t chars = 0, cut = 0;
  for (; cut < joined.size(); ++cut) {
    if ((static_cast<unsigned char>(joined[cut]) & 0xC0) != 0x80) {
      if (chars == kReasonChars) break;
      ++chars;
    }
  }
  joined.resize(cut);
  if (joined.empty()) return std::nullopt;
  return joined;
}

CallToolResult plain_text_result(std::string text) {
  Value item = Value::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Value result = Value::object();
  result["content"] = Value::array({std::move(item)});
  result["isError"] = false;
  return result;
}

CallToolResult text_result(const Value& value) { return plain_text_result(limits::compact(value)); }

LimitedRun run_with_limits(PreparedCall call, std::shared_ptr<const tools::AssistantTool> tool, Value arguments,
                           std::size_t max_cell_chars, tools::ToolContext context, runtime::Runtime& rt,
                           runtime::Clock& clock, const std::optional<runtime::CancellationToken>& hung_up) {
  auto recorder = std::make_shared<PortErrorRecorder>();
  runtime::CancellationToken dropped;
  context.dropped = dropped;
  auto ported = std::make_shared<tools::ToolContext>(with_recording_ports(std::move(context), recorder));
  const auto deadline = clock.steady_now() + call.query_timeout + limits::kGrace;
  auto handle = rt.spawn_call([tool, ported, arguments = std::move(arguments)]() mutable {
    return tool->execute(std::move(arguments), *ported);
  });
  // A client that hangs up (or a stop that cuts its request) hears nothing more, so
  // its read is stopped at once rather than left running to the query timeout.
  const auto first = hung_up ? runtime::first_of({handle, runtime::Waitable::deadline(deadline), *hung_up}, clock)
                             : runtime::first_of({handle, runtime::Waitable::deadline(deadline)}, clock);
  if (first != 0) {
    // The drop cancels the run's own statement on its own session; nothing else
    // of the connection is touched. The slot is held until the run has ended
    // (or the stop wait is over) so that no next read starts beside it.
    dropped.cancel();
    if (runtime::first_of({handle, runtime::Waitable::deadline(clock.steady_now() + limits::kStopWait)}, clock) != 0) {
      handle.abandon();
    }
    if (first == 2) {
      return {McpToolError::make(ToolErrorCode::Abandoned, "the client hung up; the call was stopped"), std::nullopt};
    }
    return {McpToolError::make(ToolErrorCode::Timeout,
                               "the call ran past the connection's query timeout and was abandoned"),
            std::nullopt};
  }
  tools::ToolOutput output;
  try {
    output = handle.get();
  } catch (const lib::AppError& e) {
    return {errors::from_app_error(e, call.redaction), std::nullopt};
  } catch (const std::exception& e) {
    return {McpToolError(ToolErrorCode::ToolFailed, errors::redact(call.redaction, e.what())), std::nullopt};
  }
  if (!output.is_error) {
    if (const auto* text = output.as_text()) {
      return {plain_text_result(limits::cap_text(*text, limits::kMaxResponseBytes, "response")), std::nullopt};
    }
    auto shaped = limits::shape_answer(std::move(std::get<tools::Json>(output.content)), max_cell_chars);
    return {text_result(shaped.value), shaped.count};
  }
  if (auto recorded = recorder->take()) return {errors::from_app_error(*recorded, call.redaction), std::nullopt};
  const std::string text = output.as_text() ? *output.as_text() : limits::compact(*output.as_json());
  return {McpToolError(ToolErrorCode::InvalidArgument, errors::redact(call.redaction, text)), std::nullopt};
}

}  // namespace server

namespace {

std::string pending_text(const std::string& id) {
  return "the user has not answered yet; nothing ran. Call get_approval with id '" + id +
         "' to wait for the answer (the request stays open for a few minutes)";
}

std::chrono::nanoseconds wait_budget(const McpDeps& deps, runtime::SteadyTime deadline) {
  const auto left = deadline - deps.clock->steady_now();
  const auto cap = std::chrono::nanoseconds(deps.approvals->durations().approval_wait);
  return std::max(std::chrono::nanoseconds(0), std::min<std::chrono::nanoseconds>(left, cap));
}

std::variant<CallToolResult, McpToolError> answer_of(ApprovalAnswer& answer) {
  if (auto* failure = std::get_if<McpToolError>(&answer.answer)) return std::move(*failure);
  return std::move(std::get<nlohmann::ordered_json>(answer.answer));
}

std::optional<std::int64_t> signed_count(std::optional<std::uint64_t> count) {
  if (!count || *count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*count);
}

RunStarter run_starter(const std::shared_ptr<const McpDeps>& deps) {
  return [deps](const std::string& id) { return server::start_approved_write(deps, id); };
}

// A call that waits for the user and whose client hangs up withdraws the
// request: nobody would hear the write's outcome, and a later approval must run
// nothing.
runtime::CancelRegistration withdraw_on_hang_up(const std::shared_ptr<const McpDeps>& shared, const std::string& id,
                                                const std::optional<runtime::CancellationToken>& hung_up) {
  if (!hung_up) return {};
  return hung_up->on_cancel([approvals = shared->approvals, id] {
    approvals->revoke(id, "the agent disconnected before the user answered", withdrawal::kAgentDisconnected);
  });
}

support::mcp::CallOutcome get_approval(const std::shared_ptr<const McpDeps>& shared, const Value& args,
                                       const std::string& client_label,
                                       const std::optional<runtime::CancellationToken>& hung_up) {
  const McpDeps& deps = *shared;
  const auto started = deps.clock->steady_now();
  const auto deadline = started + deps.approvals->durations().call_budget;
  auto id_arg = args.find("id");
  if (id_arg == args.end() || !id_arg->is_string() || blank(id_arg->get_ref<const std::string&>())) {
    return invalid("'id' is required: the approval id an APPROVAL_PENDING answer gave").into_tool_result();
  }
  const std::string id = id_arg->get<std::string>();
  auto& store = *deps.approvals;
  const auto record = store.get(id);
  if (!record) {
    return McpToolError(ToolErrorCode::UnknownApproval,
                        "no approval '" + id + "' (an id is forgotten 10 minutes after it settles)")
        .into_tool_result();
  }
  std::optional<ApprovalState> settled;
  {
    auto hearing = withdraw_on_hang_up(shared, id, hung_up);
    settled = store.wait(id, wait_budget(deps, deadline), true);
  }
  if (!settled) {
    const auto now = store.state(id);
    if (now && (now->kind == ApprovalState::Running)) {
      return McpToolError(ToolErrorCode::ApprovalPending,
                          "the user approved; another call is running the write now. Call get_approval with id '" +
                              id + "' for its result")
          .into_tool_result();
    }
    return McpToolError(ToolErrorCode::ApprovalPending, pending_text(id)).into_tool_result();
  }
  auto answer = server::await_approval(store, id, *settled, deadline, run_starter(shared));
  auto result = answer_of(answer);
  if (answer.outcome && store.mark_recorded(id)) {
    const auto call = store.history_snapshot(id);
    auto connection = server::resolve_connection(*deps.connections, record->connection_id);
    if (call && std::holds_alternative<domain::Connection>(connection)) {
      server::record_call_history(deps, record->connection_id, record->statement, deps.clock->steady_now() - started,
                                  record->client, call->tool, answer.outcome, result, signed_count(answer.count));
    }
  }
  (void)client_label;
  return into_result(std::move(result));
}

// Everything a write's arguments hold but its statement, as compact JSON.
constexpr std::size_t kMaxWriteExtrasBytes = 16 * 1024;
std::size_t member_bytes(const std::string& key, const Value& value) { return key.size() + 4 + limits::json_size(value); }
std::size_t write_extras_bytes(const Value& args) {
  std::size_t total = 0;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it.key() == "statement") continue;
    total += member_bytes(it.key(), it.value());
  }
  return total;
}

// The write path: open the connection within the budget, register the request,
// wait for the user's answer, and run or word it.
std::pair<std::variant<CallToolResult, McpToolError>, std::optional<ApprovalOutcome>> request_write(
    const std::shared_ptr<const McpDeps>& shared, const domain::Connection& connection, const std::string& tool,
    const Value& args, std::size_t max_cell_chars, const std::optional<std::string>& reason,
    const std::string& client_label, runtime::SteadyTime deadline, bool& recorded, std::optional<std::int64_t>& count,
    const std::optional<runtime::CancellationToken>& hung_up) {
  const McpDeps& deps = *shared;
  auto& store = *deps.approvals;
  {
    auto [sender, receiver] = runtime::oneshot<std::optional<McpToolError>>();
    AdmissionServices admission{deps.pool, deps.connection_runtime, deps.database};
    const RedactionContext redaction = server::redaction_context(connection.config);
    // Detached: a retry finds the connection open when this call gives up first.
    deps.runtime->spawn_call_detached([admission, connection, redaction, sender = std::move(sender)]() mutable {
      sender.send(server::ensure_open(admission, connection, redaction));
    });
    const McpToolError late = McpToolError::make(
        ToolErrorCode::Timeout,
        "the connection did not open within the call's time budget; nothing was asked or run. Retry once it is "
        "connected");
    if (runtime::first_of({receiver, runtime::Waitable::deadline(deadline)}, *deps.clock) != 0) return {late, {}};
    auto opened = receiver.try_recv();
    if (!opened.has_value()) {
      return {McpToolError::make(ToolErrorCode::ConnectionFailed, "the connection could not be opened"), {}};
    }
    if (opened.value()) return {std::move(*opened.value()), {}};
    if (deps.clock->steady_now() >= deadline) return {late, {}};
  }
  WriteRequest request;
  request.connection = connection;
  request.statement = args.find("statement")->get<std::string>();
  {
    auto marked = server::read_marks(deps, connection, request.statement, deadline);
    if (auto* refused = std::get_if<McpToolError>(&marked)) return {std::move(*refused), {}};
    auto& read = std::get<ReadMarks>(marked);
    request.marks = std::move(read.marks);
    request.reading = read.reading;
  }
  request.connection_marker = deps.connections->change_count(connection.id);
  request.database = server::current_database(deps, connection);
  request.search_path = server::current_search_path(deps, connection);
  if (deps.pool) {
    if (auto handle = deps.pool->try_get(connection.id)) request.provider_identity = handle->identity();
  }
  request.reason = reason;
  request.client = client_label;
  // Kept until the user answers: nothing beyond the tool's own arguments, so a
  // padded request cannot make a pending entry large.
  const auto definition = every_tool().find(tool);
  request.call = ApprovalCall{tool, definition ? known_arguments(*definition, args) : Value::object(), max_cell_chars};
  const auto id = store.request(request);
  if (!id) {
    return {McpToolError(ToolErrorCode::TooManyPending,
                         std::to_string(ApprovalStore::kMaxPending) +
                             " write requests already wait for the user; retry once some are answered"),
            {}};
  }
  std::optional<ApprovalState> settled;
  {
    auto hearing = withdraw_on_hang_up(shared, *id, hung_up);
    settled = store.wait(*id, wait_budget(deps, deadline), false);
  }
  if (!settled) return {McpToolError(ToolErrorCode::ApprovalPending, pending_text(*id)), ApprovalOutcome::TimedOut};
  if (settled->kind != ApprovalState::Approved) store.mark_recorded(*id);
  auto answer = server::await_approval(store, *id, *settled, deadline, run_starter(shared));
  auto result = answer_of(answer);
  if (settled->kind == ApprovalState::Approved) {
    // Recorded once: by this call when it heard the run's reply, else by the run.
    recorded = true;
    if (answer.outcome && store.mark_recorded(*id)) recorded = false;
  }
  count = signed_count(answer.count);
  return {std::move(result), answer.outcome};
}

struct ServerJudgement {
  bool is_write = false;
  McpToolError refusal = McpToolError::make(ToolErrorCode::Rejected, "");
};

// A statement the text checks found a read is asked of the engine too: where it
// resolves to a call that is not an allowed built-in (a view's column, a user
// operator, an overload), the read is a write: approval on a writable
// connection, refused on a read-only one.
std::optional<ServerJudgement> server_judgement(const McpDeps& deps, const domain::Connection& connection,
                                                const tools::AssistantTool& tool, const Value& args,
                                                const PreparedCall& call) {
  const auto it = args.find("statement");
  if (it == args.end() || !it->is_string() || !deps.database) return std::nullopt;
  std::optional<std::string> refused;
  try {
    refused = deps.database->refused_server_call(connection.id, it->get_ref<const std::string&>());
  } catch (const lib::AppError& e) {
    return ServerJudgement{false, errors::from_app_error(e, call.redaction)};
  }
  if (!refused) return std::nullopt;
  if (connection.read_only) {
    return ServerJudgement{false, McpToolError(ToolErrorCode::Rejected,
                                               "the connection is read-only; writes never run on it. " + *refused)};
  }
  if (!tool.may_write()) {
    return ServerJudgement{false, McpToolError(ToolErrorCode::NeedsApproval,
                                               "'" + std::string(tool.name()) + "' only reads: " + *refused +
                                                   " Run it through execute_statement, which asks the user.")};
  }
  return ServerJudgement{true, McpToolError::make(ToolErrorCode::Rejected, "")};
}

// The answer the full path would give a read on a connection it finds busy,
// from what the text named when it was last resolved: no store read before the
// refusal. None where the call would go further or fail otherwise; the full path
// then decides.
std::optional<CallToolResult> refuse_if_busy(const McpDeps& deps, const NamedConnections::Named& named,
                                             const std::string& name, const tools::AssistantTool& tool,
                                             const Value& args, const std::string& client_label) {
  // The slots first: they are one look under a short lock, and a call that finds
  // one free needs none of the rest.
  if (!deps.limiter->would_refuse(named.id)) return std::nullopt;
  if (!tools::tools_for_family(assistant::dialects::engine_profile(named.type).tool_family).find(name)) {
    return std::nullopt;
  }
  const auto run_started = deps.clock->steady_now();
  auto checked = server::precheck_call(named.read_only, named.type, tool, args);
  if (std::holds_alternative<McpToolError>(checked) || std::get<PrecheckPassed>(checked).is_write) return std::nullopt;
  const std::variant<CallToolResult, McpToolError> result = McpToolError::make(ToolErrorCode::Busy, kBusyMessage);
  server::record_call_history(deps, named.id, server::call_summary(name, args), deps.clock->steady_now() - run_started,
                              client_label, name, std::nullopt, result, std::nullopt);
  return McpToolError::make(ToolErrorCode::Busy, kBusyMessage).into_tool_result();
}

// The same refusal as run_call's first step, for a call not yet handed to a
// task: only what needs no wait (no store read, no provider, no parse of a large
// statement), else none and run_call decides.
std::optional<support::mcp::CallOutcome> refuse_now(const McpDeps& deps, const std::string& name, const Value& args,
                                                    const std::string& client_label) {
  // A read this long is parsed on a task, never on the thread serving every agent.
  constexpr std::size_t kInlineStatementBytes = 16 * 1024;
  if (!args.is_object() || name == "list_connections" || name == "get_approval") return std::nullopt;
  const auto connection_arg = args.find("connection");
  if (connection_arg == args.end() || !connection_arg->is_string()) return std::nullopt;
  if (const auto statement = args.find("statement");
      statement != args.end() && statement->is_string() &&
      statement->get_ref<const std::string&>().size() > kInlineStatementBytes) {
    return std::nullopt;
  }
  // The checks run_call makes before its own refusal, so the answer is the same.
  if (auto it = args.find("reason"); it != args.end() && !it->is_null() && !it->is_string()) return std::nullopt;
  if (std::holds_alternative<McpToolError>(cell_limit(args))) return std::nullopt;
  const lib::StoreConnection* store = deps.storage ? deps.storage->connection().get() : nullptr;
  if (store == nullptr || !deps.limiter) return std::nullopt;
  auto tool = every_tool().find(name);
  if (!tool) return std::nullopt;
  auto named = deps.limiter->names().find(connection_arg->get_ref<const std::string&>(), store->connection_row_writes());
  if (!named) return std::nullopt;
  if (auto refused = refuse_if_busy(deps, *named, name, *tool, args, client_label)) {
    return support::mcp::CallOutcome(std::move(*refused));
  }
  return std::nullopt;
}

support::mcp::CallOutcome run_call(const std::shared_ptr<const McpDeps>& shared, const std::string& name,
                                   const Value& arguments, std::size_t unlisted_bytes, const std::string& client_label,
                                   const std::optional<runtime::CancellationToken>& hung_up) {
  const McpDeps& deps = *shared;
  // A reference, not a copy: a call holds its arguments while it waits for the user.
  static const Value kNoArguments = Value::object();
  const Value& args = arguments.is_object() ? arguments : kNoArguments;

  if (name == "list_connections") {
    auto slot = deps.limiter->try_admit(std::nullopt);
    if (!slot) return McpToolError::make(ToolErrorCode::Busy, kBusyMessage).into_tool_result();
    std::vector<domain::Connection> all;
    try {
      all = deps.connections->list_redacted();  // names only: no secret is opened
    } catch (const std::exception&) {
      return McpToolError::make(ToolErrorCode::ToolFailed, "could not read the connection list").into_tool_result();
    }
    Value items = Value::array();
    for (const auto& c : all) {
      if (!c.config.mcp_exposed) continue;
      Value item = Value::object();
      item["id"] = c.id;
      item["name"] = c.name;
      item["engine"] = engine_name(c.type);
      item["tool_family"] = assistant::tool_family_name(assistant::dialects::engine_profile(c.type).tool_family);
      items.push_back(std::move(item));
    }
    return server::text_result(Value{{"connections", std::move(items)}});
  }
  if (name == "get_approval") return get_approval(shared, args, client_label, hung_up);
  auto tool = every_tool().find(name);
  if (!tool) return support::mcp::RpcError{-32602, "unknown tool '" + name + "'"};

  auto connection_arg = args.find("connection");
  if (connection_arg == args.end() || !connection_arg->is_string() ||
      blank(connection_arg->get_ref<const std::string&>())) {
    return invalid("'connection' is required: an exposed connection id or name (see list_connections)")
        .into_tool_result();
  }
  auto cells = cell_limit(args);
  if (auto* failure = std::get_if<McpToolError>(&cells)) return std::move(*failure).into_tool_result();
  const std::size_t max_cell_chars = std::get<std::size_t>(cells);
  std::optional<std::string> reason;
  if (auto it = args.find("reason"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return invalid("'reason' must be a string").into_tool_result();
    reason = server::clean_reason(it->get_ref<const std::string&>());
  }
  const std::string& text = connection_arg->get_ref<const std::string&>();
  const lib::StoreConnection* store = deps.storage ? deps.storage->connection().get() : nullptr;
  const std::uint64_t writes = store ? store->connection_row_writes() : 0;
  if (store) {
    if (auto named = deps.limiter->names().find(text, writes)) {
      if (auto refused = refuse_if_busy(deps, *named, name, *tool, args, client_label)) return std::move(*refused);
    }
  }
  auto resolved = server::resolve_connection(*deps.connections, text);
  if (auto* failure = std::get_if<McpToolError>(&resolved)) return std::move(*failure).into_tool_result();
  const domain::Connection connection = std::move(std::get<domain::Connection>(resolved));
  if (store) deps.limiter->names().remember(text, writes, {connection.id, connection.type, connection.read_only});
  const auto family = assistant::dialects::engine_profile(connection.type).tool_family;
  auto family_tools = tools::tools_for_family(family);
  if (!family_tools.find(name)) {
    return McpToolError(ToolErrorCode::UnsupportedForEngine,
                        "'" + name + "' is not available for " + std::string(engine_name(connection.type)) +
                            " connections (tool family '" + std::string(assistant::tool_family_name(family)) + "')")
        .into_tool_result();
  }

  const auto started = deps.clock->steady_now();
  const auto deadline = started + (deps.approvals ? deps.approvals->durations().call_budget : std::chrono::seconds(50));
  const auto run_started = deps.clock->steady_now();
  const std::string summary = server::call_summary(name, args);
  std::variant<CallToolResult, McpToolError> result = McpToolError::make(ToolErrorCode::ToolFailed, "");
  std::optional<std::int64_t> count;
  std::optional<ApprovalOutcome> outcome;
  bool recorded = false;
  auto checked = server::precheck_call(connection.read_only, connection.type, *tool, args);
  if (auto* refused = std::get_if<McpToolError>(&checked)) {
    result = std::move(*refused);
  } else if (std::get<PrecheckPassed>(checked).is_write &&
             write_extras_bytes(args) + unlisted_bytes > kMaxWriteExtrasBytes) {
    // A write waits for the user with its arguments held: beside the statement
    // (bounded on its own) only a few short members may come with it.
    result = McpToolError(ToolErrorCode::Rejected,
                          "the write request carries " + std::to_string(write_extras_bytes(args) + unlisted_bytes) +
                              " bytes of arguments besides its statement (at most " +
                              std::to_string(kMaxWriteExtrasBytes) +
                              "); send the statement (at most " + std::to_string(kMaxWriteBytes) +
                              " bytes) with only the connection and a short reason");
  } else if (std::get<PrecheckPassed>(checked).is_write) {
    auto [written, settled] =
        request_write(shared, connection, name, args, max_cell_chars, reason, client_label, deadline, recorded, count,
                      hung_up);
    result = std::move(written);
    outcome = settled;
  } else {
    bool runs_a_write = false;
    {
      AdmissionServices admission{deps.pool, deps.connection_runtime, deps.database};
      auto prepared = server::prepare_call(admission, *deps.limiter, connection);
      if (auto* failure = std::get_if<McpToolError>(&prepared)) {
        result = std::move(*failure);
      } else if (auto judged = server_judgement(deps, connection, *tool, args, std::get<PreparedCall>(prepared))) {
        if (judged->is_write) {
          runs_a_write = true;
        } else {
          result = std::move(judged->refusal);
        }
      } else {
        auto& call = std::get<PreparedCall>(prepared);
        auto context = server::agent_context(deps, connection, call.query_timeout, max_cell_chars);
        auto run = server::run_with_limits(std::move(call), tool, args, max_cell_chars, std::move(context),
                                           *deps.runtime, *deps.clock, hung_up);
        result = std::move(run.result);
        count = run.count;
      }
    }
    // The call's slot and lease are gone: the write asks the user as any other.
    if (runs_a_write) {
      auto [written, settled] = request_write(shared, connection, name, args, max_cell_chars, reason, client_label,
                                              deadline, recorded, count, hung_up);
      result = std::move(written);
      outcome = settled;
    }
  }
  if (!recorded) {
    server::record_call_history(deps, connection.id, summary, deps.clock->steady_now() - run_started, client_label,
                                name, outcome, result, count);
  }
  return into_result(std::move(result));
}

}  // namespace

std::shared_ptr<domain::EventHandle> events_of(const database::DatabaseService& database) { return database.events(); }

CallArguments listed_arguments(const std::string& tool, Value arguments) {
  CallArguments out;
  out.mismatch = argument_mismatch(tool, arguments);
  if (!arguments.is_object()) {
    out.listed = std::move(arguments);
    return out;
  }
  Value listed = Value::object();
  if (tool == "get_approval") {
    if (auto id = arguments.find("id"); id != arguments.end()) listed["id"] = std::move(*id);
  } else if (const auto definition = every_tool().find(tool)) {
    listed = known_arguments(*definition, arguments);
  }
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!listed.contains(it.key())) out.unlisted_bytes += member_bytes(it.key(), it.value());
  }
  out.listed = std::move(listed);
  return out;
}

McpServer::McpServer(Listing listing, McpDeps deps)
    : listing_(std::move(listing)), deps_(std::make_shared<const McpDeps>(std::move(deps))) {
  call_path_ = [deps = deps_](std::string name, Value arguments, std::string client, support::mcp::CallDone done) {
    // Cut here, on the thread that read the request, so that many padded calls
    // never hold their whole arguments at once.
    auto kept = listed_arguments(name, std::move(arguments));
    if (kept.mismatch) return done(support::mcp::RpcError{-32602, *kept.mismatch});
    std::optional<support::mcp::CallOutcome> refused;
    try {
      refused = refuse_now(*deps, name, kept.listed, client);
    } catch (const std::exception&) {
      // The task meets the same failure and answers for it.
    }
    if (refused) return done(std::move(*refused));
    deps->runtime->spawn_call_detached([deps, name = std::move(name), kept = std::move(kept),
                                        client = std::move(client), done = std::move(done)] {
      done(run_call(deps, name, kept.listed, kept.unlisted_bytes, client, std::nullopt));
    });
  };
}

support::mcp::CallOutcome McpServer::call_tool(const std::string& name, const Value& arguments,
                                               const std::string& client_label,
                                               const std::optional<runtime::CancellationToken>& hung_up) const {
  if (!deps_) return support::mcp::RpcError{-32603, "tool calls are not set up on this server"};
  if (auto mismatch = argument_mismatch(name, arguments)) return support::mcp::RpcError{-32602, *mismatch};
  return run_call(deps_, name, arguments, 0, client_label, hung_up);
}

std::optional<support::mcp::CallOutcome> McpServer::refuse_if_busy(const std::string& name,
                                                                   const CallArguments& arguments,
                                                                   const std::string& client_label) const {
  if (!deps_ || arguments.mismatch) return std::nullopt;
  try {
    return refuse_now(*deps_, name, arguments.listed, client_label);
  } catch (const std::exception&) {
    // Whatever failed here, the task meets again and answers for.
    return std::nullopt;
  }
}

support::mcp::CallOutcome McpServer::call_tool(const std::string& name, const CallArguments& arguments,
                                               const std::string& client_label,
                                               const std::optional<runtime::CancellationToken>& hung_up) const {
  if (!deps_) return support::mcp::RpcError{-32603, "tool calls are not set up on this server"};
  if (arguments.mismatch) return support::mcp::RpcError{-32602, *arguments.mismatch};
  return run_call(deps_, name, arguments.listed, arguments.unlisted_bytes, client_label, hung_up);
}

}  // namespace quorvelin::services::mcp
