/*
 * Runs the local MCP server on behalf of one McpLifecycle. start_server turns a port and the
 * stored token into a bound listener, a router and a serve task, and puts the task's handle in the
 * server slot; stop_server takes the handle out and ends the task. A supervisor task wakes at
 * intervals, reads the settings again under the operation lock, and restarts a server whose task
 * has finished or stops one that was switched off. The serve task shares only the log box and the
 * supervisor holds a weak pointer, so neither keeps the lifecycle alive while it waits. The
 * operation lock is taken before the short slot and log mutexes.
 */
#include "services/mcp/mcp_lifecycle.h"

#include <cstring>
#include <ctime>
#include <exception>

#include <boost/system/system_error.hpp>

#include "base/dispatcher/transport.h"
#include "base/error/app_error.h"
#include "base/store/storage.h"
#include "runtime/first_of.h"
#include "runtime/runtime.h"
#include "services/connections/connection_service.h"
#include "services/mcp/access_token.h"
#include "services/mcp/endpoint_routes.h"
#include "services/settings/settings_service.h"

namespace quorvelin::services::mcp {

using lib::AppError;
using lib::ErrorCode;

// Lets the free functions here reach the private slots without making them public. It takes no
// lock: a caller holds server_mu or supervisor_mu while it uses the matching slot. The log and
// server pointers are set by the end of construction and not replaced here, so reading them needs
// no mutex.
struct LifecycleAccess {
  static std::mutex& server_mu(McpLifecycle& l) { return l.server_mu_; }
  static std::optional<ServerHandle>& server_slot(McpLifecycle& l) { return l.server_slot_; }
  static std::mutex& supervisor_mu(McpLifecycle& l) { return l.supervisor_mu_; }
  static auto& supervisor_slot(McpLifecycle& l) { return l.supervisor_slot_; }
  static std::atomic<std::uint64_t>& generation(McpLifecycle& l) { return l.supervisor_generation_; }
  static const std::shared_ptr<McpLifecycle::LogBox>& log(McpLifecycle& l) { return l.log_; }
  static const std::shared_ptr<const McpServer>& server(McpLifecycle& l) { return l.server_; }
};

namespace {

constexpr std::string_view kEnabledKey = "mcp.enabled";
constexpr std::string_view kPortKey = "mcp.port";
// Used in two ways: read_port falls back to the default below it, while validate_port throws.
constexpr std::uint16_t kLowestPort = 1024;

std::string endpoint_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

// System errors give the plain operating system text, others the text of their own category. The
// result is copied into a string before the local buffer goes away.
std::string os_error_text(const boost::system::error_code& code) {
  if (code.category() == boost::system::system_category()) {
    char buffer[256];
    // The GNU form: answers a pointer to the text, which may not be the buffer.
    return ::strerror_r(code.value(), buffer, sizeof buffer);
  }
  return code.message();
}

// A task must not end by an exception nobody sees; its text goes to the log instead.
std::string current_error_text() {
  // Rethrows the exception being handled to find its type, so this may be called only from inside
  // a catch block; elsewhere the bare throw would end the process.
  try {
    throw;
  } catch (const AppError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Ends when the stop signal fires (after the open requests were answered, or cut
// once `abort` fires) or when the listener fails by itself.
void serve(support::mcp::Listener listener, support::mcp::Router router, support::mcp::ServerOptions options,
           runtime::CancellationToken stop, runtime::CancellationToken abort, std::shared_ptr<McpLifecycle::LogBox> log,
           runtime::Clock* clock, runtime::Runtime* rt) {
  auto server = support::mcp::Server::serve(std::move(listener), std::move(router), options);
  // first_of answers the position of what fired: 0 is the stop signal, anything else means the
  // listener ended without being asked.
  if (runtime::first_of({stop, server->ended()}) == 0) {
    // At process exit nothing waits for an answer any more.
    if (!rt->shutdown_token().is_cancelled()) {
      // New requests are shut out before the pending ones are counted, or the count might never
      // reach zero.
      server->stop_accepting();
      // The wait on `abort` is also the pause between two polls: it returns false after 20 ms, and
      // true as soon as the grace is over.
      while (server->pending_answers() > 0 && !abort.wait_for(std::chrono::milliseconds(20))) {
      }
    }
    server->stop();
    return;
  }
  const std::string reason = server->end_reason();
  server->stop();
  // The box is held by shared pointer, so this entry can be written even if the lifecycle is
  // already gone.
  std::scoped_lock lock(log->mu);
  lifecycle::record_error(log->log, *clock,
                          reason.empty() ? "MCP server stopped unexpectedly"
                                         : "MCP server stopped unexpectedly: " + reason);
}

// Ends pending approvals when the connection they refer to changes. The loop has no other exit
// than a receive status that is neither a value nor a lag, such as the one after `stop` fires.
void watch_connection_changes(connections::ChangeReceiver receiver, runtime::CancellationToken stop,
                              std::shared_ptr<ApprovalStore> approvals) {
  for (;;) {
    auto received = receiver.recv(stop);
    switch (received.status()) {
      case runtime::RecvStatus::kValue: approvals->revoke_connection(*received); break;
      // After a lag some changes were lost and nobody can tell which connections they named, so
      // every approval is withdrawn.
      case runtime::RecvStatus::kLagged: approvals->revoke_all(withdrawal::kConnectionChanged); break;
      default: return;
    }
  }
}

void supervise(std::weak_ptr<McpLifecycle> weak, runtime::CancellationToken stop, std::uint64_t generation,
               runtime::Clock* clock, std::chrono::seconds interval) {
  for (;;) {
    // The wait comes first, so a fresh supervisor does nothing for one interval. The weak pointer
    // is locked only afterwards, so the wait does not keep the lifecycle alive.
    if (!clock->sleep_until(runtime::deadline_after(clock->steady_now(), interval), stop)) break;
    auto lc = weak.lock();
    if (!lc) return;
    // Waiting for the lock can take as long as a whole start or stop. The second look at `stop`
    // keeps a supervisor cancelled in that time from restarting a server that was just stopped.
    auto guard = lc->operation_lock().lock(stop);
    if (!guard || stop.is_cancelled()) break;
    McpSettings settings;
    try {
      settings = lifecycle::load_settings(*lc->deps().storage);
    } catch (...) {
      lifecycle::log_error(*lc, "supervisor could not read the settings: " + current_error_text());
      // A failed read says nothing about whether the server is wanted, so it is left as it is
      // until the next round.
      continue;
    }
    if (!settings.enabled) {
      lifecycle::stop_server(*lc);
      break;
    }
    if (lifecycle::is_running(*lc).first) continue;
    // A port that is still taken is an ordinary case here: the error is logged and the next
    // interval tries again.
    try {
      lifecycle::start_server(*lc, settings.port);
    } catch (...) {
      lifecycle::log_error(*lc, "automatic restart failed: " + current_error_text());
    }
  }
  // Reached only by a break; the pointer locked in the loop is gone by then, so the lifecycle may
  // be too.
  if (auto lc = weak.lock()) {
    std::scoped_lock lock(LifecycleAccess::supervisor_mu(*lc));
    auto& slot = LifecycleAccess::supervisor_slot(*lc);
    // A newer supervisor may have taken the slot meanwhile.
    if (slot && slot->second == generation) slot.reset();
  }
}

}  // namespace

// The missing parts are filled in before the server is built from deps_, so the tool calls and the
// lifecycle work with the same approval store and limiter.
McpLifecycle::McpLifecycle(McpDeps deps, LifecycleOptions options)
    : deps_(std::move(deps)), options_(std::move(options)) {
  if (!deps_.approvals) deps_.approvals = std::make_shared<ApprovalStore>();
  if (!deps_.limiter) deps_.limiter = std::make_shared<CallLimiter>();
  if (options_.clock == nullptr) options_.clock = &runtime::Clock::system();
  server_ = std::make_shared<const McpServer>(McpServer::Listing{}, deps_);
}

McpLifecycle::~McpLifecycle() {
  // Nobody can stop them any more; they end without a log line or revocation.
  if (supervisor_slot_) supervisor_slot_->first.cancel();
  if (server_slot_) {
    // Both signals fire together, so open requests get no grace, and the bounded wait keeps a
    // stuck task from blocking destruction for good.
    server_slot_->stop.cancel();
    server_slot_->abort.cancel();
    if (server_slot_->task.valid()) server_slot_->task.wait_for(std::chrono::seconds(5));
  }
}

McpLog McpLifecycle::log_snapshot() const {
  std::scoped_lock lock(log_->mu);
  return log_->log;
}

void install_approval_listener(ApprovalStore& store, std::weak_ptr<lib::EventEmitter> events) {
  // The store keeps only a weak pointer to the emitter: once that is gone, the events are dropped.
  store.set_listener([events](const std::vector<PendingApproval>& pending) {
    if (auto emitter = events.lock()) emitter->emit("mcp://approvals", to_json(pending));
  });
  store.set_withdrawal_listener([events](const std::vector<Withdrawal>& withdrawn) {
    if (auto emitter = events.lock()) emitter->emit("mcp://approvals-withdrawn", to_json(withdrawn));
  });
}

namespace lifecycle {

std::uint16_t read_port(const std::optional<std::string>& text) {
  if (!text) return kDefaultPort;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // At most ten digits keep the sum far below the 64-bit limit, so it cannot wrap into the valid
  // range. "+5225" gives 5225; "80", "70000", " 5225" and the empty text give the default.
  if (digits.empty() || digits.size() > 10) return kDefaultPort;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultPort;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < kLowestPort || value > 65535) return kDefaultPort;
  return static_cast<std::uint16_t>(value);
}

bool read_enabled(const std::optional<std::string>& text) { return text && *text == "true"; }

McpSettings load_settings(const lib::Storage& storage) {
  // A missing row becomes nullopt, which the two readers turn into off and the default port.
  auto value_of = [&](std::string_view key) -> std::optional<std::string> {
    auto row = settings::read_user_setting(storage, key);
    if (!row) return std::nullopt;
    return row->value;
  };
  McpSettings settings;
  settings.enabled = read_enabled(value_of(kEnabledKey));
  settings.port = read_port(value_of(kPortKey));
  return settings;
}

void validate_port(std::uint16_t port) {
  if (port < kLowestPort) throw AppError::from_code(ErrorCode::MCP_002).with_context("port", std::to_string(port));
}

void persist_settings(const McpDeps& deps, std::uint16_t port, bool enabled) {
  // Checked before anything is written: a refused port leaves both keys and the write generation
  // as they were.
  validate_port(port);
  const SettingPairs pairs = {{std::string(kEnabledKey), enabled ? "true" : "false"},
                              {std::string(kPortKey), std::to_string(port)}};
  try {
    settings::upsert_many(*deps.storage, pairs);
  } catch (...) {
    if (deps.settings) deps.settings->advance_write_generation();
    throw;
  }
  if (deps.settings) deps.settings->advance_write_generation();
}

// A serve task does not empty the slot when it ends, so a dead server is noticed only here. The
// mutex is taken inside, so callers must not hold it; port 0 only goes with false.
std::pair<bool, std::uint16_t> is_running(McpLifecycle& lc) {
  std::scoped_lock lock(LifecycleAccess::server_mu(lc));
  auto& slot = LifecycleAccess::server_slot(lc);
  if (!slot) return {false, 0};
  if (slot->task.is_finished()) {
    // The watcher of a server that died still listens; end it with the run.
    slot->stop.cancel();
    slot.reset();
    return {false, 0};
  }
  return {true, slot->port};
}

void start_server(McpLifecycle& lc, std::uint16_t port) {
  validate_port(port);
  // Read before anything is stopped: if storage fails, the running server keeps its port and
  // token.
  domain::SecretString token = commands::read_or_create_token(*lc.deps().storage);
  // A server on the same port must let go of it before the bind. One on another port stays up for
  // now, so a failed bind does not cost the user the working server.
  if (auto [running, on] = is_running(lc); running && on == port) stop_server(lc);

  std::optional<support::mcp::Listener> listener;
  try {
    listener.emplace(support::mcp::Listener::bind(port));
  } catch (const boost::system::system_error& e) {
    const std::string reason = os_error_text(e.code());
    log_error(lc, "could not bind 127.0.0.1:" + std::to_string(port) + ": " + reason);
    throw AppError::from_code(ErrorCode::MCP_001)
        .with_context("port", std::to_string(port))
        .with_context("reason", reason);
  }

  // This clears the token, so the new one has to be set after it. When the server on the same port
  // was already stopped above, the slot is empty and no second "stopped" is logged.
  stop_server(lc);
  auth::set_port(*lc.auth(), port);
  auth::set_token(*lc.auth(), std::move(token));

  auto* rt = lc.deps().runtime;
  // A child of the runtime's shutdown: at exit the run ends with the process.
  runtime::CancellationToken stop = rt->shutdown_token().child_token();
  runtime::CancellationToken abort;
  auto server = LifecycleAccess::server(lc);
  // Every call is answered through `done`: at once for a busy refusal, from the spawned task after
  // the run, or with an error when the task cannot be started.
  ToolCallHandler call_tool = [server, rt](ToolCall call, support::mcp::CallDone done) {
    try {
      // Cut on the thread that read the request: padding is never carried into the run.
      auto kept = listed_arguments(call.name, std::move(call.arguments));
      // A read refused as busy is answered here: under load a hop to a task and
      // back is most of what the refusal would cost.
      if (auto refused = server->refuse_if_busy(call.name, kept, call.client)) return done(std::move(*refused));
      // `done` is copied into the task, not moved, because the outer catch still needs it if the
      // spawn throws.
      rt->spawn_call_detached([server, call = std::move(call), kept = std::move(kept), done]() {
        support::mcp::CallOutcome outcome;
        try {
          outcome = server->call_tool(call.name, kept, call.client, call.cancel);
        } catch (...) {
          // -32603 is the internal error of JSON-RPC; the agent gets a fixed text and none of the
          // exception's details.
          outcome = support::mcp::RpcError{-32603, "Internal error"};
        }
        done(std::move(outcome));
      });
    } catch (...) {
      done(support::mcp::RpcError{-32603, "the server is shutting down"});
    }
  };
  // Approvals no agent asks about any more still lapse and leave on time; what
  // lapsed is told to the page from a call thread, not the server's.
  auto sweep_approvals = [approvals = lc.approvals_shared(), rt] {
    // Most seconds nothing has lapsed, and then no task is started.
    if (!approvals->sweep()) return;
    try {
      rt->spawn_call_detached([approvals] { approvals->notify(); });
    } catch (...) {
      // Shutting down: nobody is left to show the list to.
    }
  };
  auto routes = http::build_router(http::RouterInputs{.auth = lc.auth(),
                                                      .call_tool = std::move(call_tool),
                                                      .stop = stop.child_token(),
                                                      .transport = lc.options().transport,
                                                      .every_second = std::move(sweep_approvals)});

  if (lc.deps().connections) {
    // The subscription is made here, before the task runs, so a change that happens in between
    // waits in the receiver. The child token ends the watcher together with this server.
    rt->spawn_detached([receiver = lc.deps().connections->subscribe_changes(), stop = stop.child_token(),
                        approvals = lc.approvals_shared()]() mutable {
      watch_connection_changes(std::move(receiver), std::move(stop), std::move(approvals));
    });
  }
  auto task = rt->spawn([listener = std::move(*listener), router = std::move(routes.router),
                         options = lc.options().server, stop, abort, log = LifecycleAccess::log(lc),
                         clock = &lc.clock(), rt]() mutable {
    serve(std::move(listener), std::move(router), options, stop, abort, log, clock, rt);
  });
  {
    // The handle is stored in a block of its own, so this mutex is released before the log's is
    // taken.
    std::scoped_lock lock(LifecycleAccess::server_mu(lc));
    LifecycleAccess::server_slot(lc) = ServerHandle{std::move(task), stop, abort, port};
  }
  auto& box = *LifecycleAccess::log(lc);
  std::scoped_lock lock(box.mu);
  // A successful start clears the error shown in the status; the earlier lines stay in the recent
  // log.
  box.log.last_error.reset();
  push_log(box.log, lc.clock(), "listening on " + endpoint_of(port));
}

void stop_server(McpLifecycle& lc) {
  // Approvals go first, whether or not a server runs, so none given under the old server carries
  // over to the next.
  lc.approvals().revoke_all();
  std::optional<ServerHandle> handle;
  {
    std::scoped_lock lock(LifecycleAccess::server_mu(lc));
    // The handle is moved out under the mutex and waited for outside it, so is_running does not
    // block for the length of the grace.
    handle = std::exchange(LifecycleAccess::server_slot(lc), std::nullopt);
  }
  auth::set_token(*lc.auth(), std::nullopt);
  if (!handle) return;
  handle->stop.cancel();
  // With the default grace, open requests have 3 s to finish. Then `abort` ends the polling in
  // serve, which looks at it at least every 20 ms between polls, and the last wait has no bound.
  if (!handle->task.wait_for(lc.options().stop_grace)) {
    handle->abort.cancel();
    handle->task.wait();
  }
  log_line(lc, "stopped");
}

void push_log(McpLog& log, const runtime::Clock& clock, const std::string& message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.system_now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &utc);
  // The caller holds the log's mutex. The 101st line pushes out the oldest, so the log stays at
  // 100.
  log.recent.push_back(std::string(stamp) + " " + message);
  while (log.recent.size() > kLogLines) log.recent.pop_front();
}

void record_error(McpLog& log, const runtime::Clock& clock, const std::string& message) {
  push_log(log, clock, "ERROR " + message);
  // Kept without the time and the "ERROR " prefix, which belong to the log line alone.
  log.last_error = message;
}

// Takes the log's mutex itself, so code that already holds it, as serve does, calls record_error
// directly.
void log_error(McpLifecycle& lc, const std::string& message) {
  auto& box = *LifecycleAccess::log(lc);
  std::scoped_lock lock(box.mu);
  record_error(box.log, lc.clock(), message);
}

void log_line(McpLifecycle& lc, const std::string& message) {
  auto& box = *LifecycleAccess::log(lc);
  std::scoped_lock lock(box.mu);
  push_log(box.log, lc.clock(), message);
}

McpStatus build_status(McpLifecycle& lc) {
  const McpSettings settings = load_settings(*lc.deps().storage);
  const auto [running, port] = is_running(lc);
  McpLog log = lc.log_snapshot();
  McpStatus status;
  status.enabled = settings.enabled;
  status.running = running;
  // This is the stored port, while the endpoint uses the port in use. After saving 6000 with a
  // server still on 5225, the status shows 6000 here and an endpoint on 5225.
  status.port = settings.port;
  if (running) status.endpoint = endpoint_of(port);
  status.last_error = std::move(log.last_error);
  status.recent_logs.assign(log.recent.begin(), log.recent.end());
  return status;
}

nlohmann::ordered_json status_json(const McpStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = status.enabled;
  out["running"] = status.running;
  out["port"] = status.port;
  // An absent value is written as null, so the key is present in either case.
  out["endpoint"] = status.endpoint ? nlohmann::ordered_json(*status.endpoint) : nullptr;
  out["lastError"] = status.last_error ? nlohmann::ordered_json(*status.last_error) : nullptr;
  out["recentLogs"] = status.recent_logs;
  return out;
}

// Looking at the slot and filling it happen under one lock, so two callers at once still get one
// supervisor.
void ensure_supervisor(McpLifecycle& lc) {
  std::scoped_lock lock(LifecycleAccess::supervisor_mu(lc));
  auto& slot = LifecycleAccess::supervisor_slot(lc);
  if (slot) return;
  // Numbers start at 1. If supervisor 1 is stopped and 2 takes the slot, 1 finds a different
  // number on its way out and leaves the slot alone.
  const std::uint64_t generation = LifecycleAccess::generation(lc).fetch_add(1);
  auto* rt = lc.deps().runtime;
  runtime::CancellationToken stop = rt->shutdown_token().child_token();
  slot.emplace(stop, generation);
  // The task gets a weak pointer, which is empty unless a shared_ptr owns the lifecycle; the
  // supervisor would then end at its first wake.
  rt->spawn_detached([weak = lc.weak_from_this(), stop, generation, clock = &lc.clock(),
                      interval = lc.supervisor_interval()] { supervise(weak, stop, generation, clock, interval); });
}

// Empties the slot and signals, but does not wait, so a new supervisor can be recorded while the
// old one is still ending.
void stop_supervisor(McpLifecycle& lc) {
  std::optional<std::pair<runtime::CancellationToken, std::uint64_t>> taken;
  {
    std::scoped_lock lock(LifecycleAccess::supervisor_mu(lc));
    taken = std::exchange(LifecycleAccess::supervisor_slot(lc), std::nullopt);
  }
  if (taken) taken->first.cancel();
}

bool supervisor_running(McpLifecycle& lc) {
  std::scoped_lock lock(LifecycleAccess::supervisor_mu(lc));
  return LifecycleAccess::supervisor_slot(lc).has_value();
}

void autostart(McpLifecycle& lc) {
  {
    auto guard = lc.operation_lock().lock();
    McpSettings settings;
    try {
      settings = load_settings(*lc.deps().storage);
    } catch (...) {
      // Settings that cannot be read, or are off, end the launch without a supervisor. A failed
      // start goes on to ensure_supervisor, so it is tried again after one interval.
      return;
    }
    if (!settings.enabled) return;
    try {
      start_server(lc, settings.port);
    } catch (...) {
      log_error(lc, "could not start at launch: " + current_error_text());
    }
  }
  // Called after the block has released the operation lock, which the supervisor needs for its
  // rounds.
  ensure_supervisor(lc);
}

}  // namespace lifecycle
}  // namespace quorvelin::services::mcp
