/*
 * Answers the Oracle client interface from scripts held in memory. A context opens connections, a
 * connection prepares statements, and a statement picks its answer at execution by exact SQL text
 * and text binds. All of them hold the same Shared block, which also records calls, binds and
 * counts for tests to read back. Breaks travel through a per-session state: they wake a blocked
 * execution or stay pending for the next one. ScopedScriptedClient installs a server as the
 * context factory for its own lifetime.
 */
#include "support/oracle/scripted_client.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "providers/database/oracle/client/library_loader.h"
#include "runtime/thread_name.h"
#include "support/oracle/fake_oci/fake_client.h"

#include <gtest/gtest.h>

namespace quorvelin::testsupport::oracle {

// Lets Shared list the sessions without knowing SessionState, which is defined later in the
// unnamed namespace.
struct SessionStateBase {
  virtual ~SessionStateBase() = default;
  virtual void make_pending() = 0;
};

// One mutex guards all the fields. Where a session's mutex is needed as well, the session's is
// taken first, as the blocking part of execute does; taking them the other way round could
// deadlock.
struct ScriptedServer::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, ScriptedResult> scripts;
  std::map<std::pair<std::string, std::vector<std::string>>, ScriptedResult> bound_scripts;
  // Keyed by SQL alone, so executions with different binds share one entry: the latest binds
  // replace the earlier ones, and the counts add up.
  std::map<std::string, std::vector<oc::BindValue>> binds;
  std::map<std::string, std::size_t> executions;
  std::vector<Call> calls;
  std::optional<std::string> commit_error, rollback_error, connect_error;
  oc::ClientVersion version{23, 6, 0, 0, 0};
  std::size_t open_connections = 0;
  std::size_t blocked = 0;
  std::function<void()> connect_hook;
  // Weak, so that the list does not keep the state of closed sessions alive.
  std::vector<std::weak_ptr<SessionStateBase>> sessions;

  // Takes the mutex itself, and std::mutex is not recursive, so callers must log before they lock
  // Shared.
  void log(std::string op, std::string sql) {
    std::scoped_lock lock(mutex);
    calls.push_back({std::move(op), std::move(sql), runtime::current_thread_name()});
  }
};

namespace {

// Shared by a connection and the statements it prepared. Its mutex guards the three flags, and
// executing_blocked decides which of the other two a break sets.
struct SessionState : SessionStateBase {
  void make_pending() override {
    std::scoped_lock lock(mutex);
    break_pending = true;
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool executing_blocked = false;
  bool break_arrived = false;  // while a blocking statement waits
  bool break_pending = false;  // arrived with nothing to interrupt
};

constexpr const char* kCancelled = "ORA-01013: user requested cancel of current operation";

// Runs one SQL text against the scripts and then serves the chosen result. It works on its own
// copy of that result, so later changes to the server's scripts do not touch rows being read.
// Columns count from 0, bind positions from 1.
class ScriptedStatement final : public oc::Statement {
 public:
  ScriptedStatement(std::shared_ptr<ScriptedServer::Shared> shared, std::shared_ptr<SessionState> session,
                    std::string sql)
      : shared_(std::move(shared)), session_(std::move(session)), sql_(std::move(sql)) {}

  void bind(std::uint32_t position, const oc::BindValue& value) override {
    if (position == 0) throw oc::ClientError("DPI-1009: zero-based position is not valid");
    // Binding out of order is allowed: starting with position 3 creates positions 1 and 2 with
    // default values.
    if (binds_.size() < position) binds_.resize(position);
    binds_[position - 1] = value;
  }

  void execute() override {
    shared_->log("execute", sql_);
    {
      std::unique_lock lock(session_->mutex);
      // A pending break cancels this execution and is used up by it. The call is already logged,
      // but its binds and its execution count are not recorded.
      if (session_->break_pending) {
        session_->break_pending = false;
        throw oc::ClientError(kCancelled);
      }
    }
    std::optional<ScriptedResult> script;
    {
      std::scoped_lock lock(shared_->mutex);
      // Recorded before the lookup, so SQL without a script still shows up in last_binds and
      // executions.
      shared_->binds[sql_] = binds_;
      ++shared_->executions[sql_];
      // Just the text binds, in position order, form the lookup key. With "HR" at position 1 and
      // an output CLOB at position 2 the key is {"HR"}.
      std::vector<std::string> texts;
      for (const auto& b : binds_) {
        if (auto* t = std::get_if<std::string>(&b)) texts.push_back(*t);
      }
      auto bound = shared_->bound_scripts.find({sql_, texts});
      auto it = shared_->scripts.find(sql_);
      // An answer for these exact binds wins over the one for the SQL alone. It is copied out
      // under the lock so that the hooks below run without it.
      if (bound != shared_->bound_scripts.end()) script = bound->second;
      else if (it != shared_->scripts.end()) script = it->second;
    }
    if (!script) throw oc::ClientError("ORA-00900: invalid SQL statement (no script for: " + sql_ + ")");
    // No lock is held here, so the hook may call back into the server.
    if (script->on_execute) script->on_execute();
    if (script->block_until_break) {
      std::unique_lock lock(session_->mutex);
      // Set while the session mutex is held and before the blocked count rises. A test that sees
      // wait_for_blocked succeed and then breaks this connection therefore finds the flag set and
      // wakes this statement.
      session_->executing_blocked = true;
      {
        std::scoped_lock s(shared_->mutex);
        ++shared_->blocked;
      }
      shared_->changed.notify_all();
      // The wait gives up the session mutex, which break_execution needs. The Shared lock has to
      // be released by now, or the other sessions and the test itself would stall for as long as
      // this statement blocks.
      session_->cv.wait(lock, [&] { return session_->break_arrived; });
      session_->break_arrived = false;
      session_->executing_blocked = false;
      {
        std::scoped_lock s(shared_->mutex);
        --shared_->blocked;
      }
      throw oc::ClientError(kCancelled);
    }
    {
      // A break that raced in after the statement finished stays pending.
      std::unique_lock lock(session_->mutex);
      if (session_->break_arrived) {
        session_->break_arrived = false;
        session_->break_pending = true;
      }
    }
    // Thrown before executed_ is set, so after a failed first execution the readers report that
    // the statement was not executed.
    if (script->execute_error) throw oc::ClientError(*script->execute_error);
    result_ = std::move(*script);
    executed_ = true;
  }

  std::vector<oc::ColumnInfo> columns() override {
    require_executed();
    return result_.columns;
  }

  bool fetch() override {
    require_executed();
    // The hook gets the zero-based index of the row about to be read, and it also runs for the
    // fetch that finds the end.
    if (result_.on_fetch) result_.on_fetch(next_);
    // Checked before the end of the rows: with two rows and a limit of 2, the third fetch throws
    // instead of returning false.
    if (result_.fetch_error_after && next_ >= *result_.fetch_error_after) throw oc::ClientError(result_.fetch_error);
    // A generator takes precedence over listed rows. Each row overwrites generated_, so memory use
    // does not grow with the number of rows.
    if (result_.generate) {
      if (next_ >= result_.generated_rows) return false;
      result_.generate(next_, generated_);
      current_ = next_++;
      return true;
    }
    if (next_ >= result_.rows.size()) return false;
    current_ = next_++;
    return true;
  }

  std::uint32_t value_count() override { return static_cast<std::uint32_t>(row().size()); }

  bool is_null(std::uint32_t c) override { return std::holds_alternative<std::monostate>(cell(c)); }

  // A double is printed with 17 significant digits, enough to read the same value back: 0.5 stays
  // "0.5", while 0.1 becomes "0.10000000000000001". Null gives an empty string, so callers need
  // is_null to tell the two apart.
  std::string text(std::uint32_t c) override {
    const auto& v = cell(c);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* d = std::get_if<double>(&v)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      return buf;
    }
    if (std::holds_alternative<std::monostate>(v)) return {};
    throw oc::ClientError("DPI-1014: conversion to text is not supported");
  }

  // Accepts just double cells. A whole number from a JSON script is stored as text, so 1 throws
  // here while 1.0 can be read.
  double float64(std::uint32_t c) override {
    const auto& v = cell(c);
    if (auto* d = std::get_if<double>(&v)) return *d;
    throw oc::ClientError("DPI-1014: conversion to a float is not supported");
  }

  std::vector<std::uint8_t> bytes(std::uint32_t c) override {
    const auto& v = cell(c);
    if (auto* b = std::get_if<oc::Bytes>(&v)) return b->data;
    // A text cell yields its characters as bytes, so "AB" gives 0x41 and 0x42.
    if (auto* s = std::get_if<std::string>(&v)) return {s->begin(), s->end()};
    throw oc::ClientError("DPI-1014: conversion to bytes is not supported");
  }

  oc::DateTime date_time(std::uint32_t c) override {
    const auto& v = cell(c);
    if (auto* t = std::get_if<oc::DateTime>(&v)) return *t;
    throw oc::ClientError("DPI-1014: conversion to a date is not supported");
  }

  bool boolean(std::uint32_t c) override {
    const auto& v = cell(c);
    if (auto* b = std::get_if<bool>(&v)) return *b;
    throw oc::ClientError("DPI-1014: conversion to a boolean is not supported");
  }

  std::uint64_t row_count() override {
    require_executed();
    if (result_.row_count_error) throw oc::ClientError(*result_.row_count_error);
    return result_.row_count;
  }

  // The position is checked against the binds, not the script. A correctly bound output CLOB for
  // which the script has no text gives nullopt.
  std::optional<std::string> out_clob(std::uint32_t position) override {
    require_executed();
    if (position == 0 || position > binds_.size() || !std::holds_alternative<oc::OutClob>(binds_[position - 1])) {
      throw oc::ClientError("DPI-1010: no output CLOB bound at that position");
    }
    return result_.out_clob;
  }

 private:
  void require_executed() const {
    if (!executed_) throw oc::ClientError("DPI-1004: statement was not executed");
  }
  // For generated rows the reference points into the reused buffer, so the next fetch changes what
  // it shows.
  const std::vector<ScriptValue>& row() const {
    require_executed();
    if (!current_) throw oc::ClientError("DPI-1029: no row fetched");
    if (result_.generate) return generated_;
    return result_.rows[*current_];
  }
  const ScriptValue& cell(std::uint32_t c) const {
    const auto& r = row();
    if (c >= r.size()) throw oc::ClientError("DPI-1007: no value at that column");
    const auto& v = r[c];
    // Scripted read errors surface here, so each cell accessor, is_null included, throws the
    // scripted message. Fetching the row and asking for its value count still work.
    if (auto* e = std::get_if<ReadError>(&v)) throw oc::ClientError(e->message);
    return v;
  }

  std::shared_ptr<ScriptedServer::Shared> shared_;
  std::shared_ptr<SessionState> session_;
  std::string sql_;
  std::vector<oc::BindValue> binds_;
  ScriptedResult result_;
  bool executed_ = false;
  std::size_t next_ = 0;
  // Index of the row last fetched; empty until a first fetch succeeds, which is how row() detects
  // reads that come too early.
  std::optional<std::size_t> current_;
  std::vector<ScriptValue> generated_;
};

// Counts as open from construction to destruction. Its session state is shared with its
// statements, so a statement can still use that state after the connection object is gone.
class ScriptedConnection final : public oc::Connection {
 public:
  explicit ScriptedConnection(std::shared_ptr<ScriptedServer::Shared> shared)
      : shared_(std::move(shared)), session_(std::make_shared<SessionState>()) {
    std::scoped_lock lock(shared_->mutex);
    ++shared_->open_connections;
    shared_->sessions.push_back(session_);
  }
  ~ScriptedConnection() override {
    shared_->log("release", {});
    std::scoped_lock lock(shared_->mutex);
    --shared_->open_connections;
  }

  std::unique_ptr<oc::Statement> prepare(const std::string& sql) override {
    shared_->log("prepare", sql);
    return std::make_unique<ScriptedStatement>(shared_, session_, sql);
  }

  // The flag is set under the mutex that the waiting statement uses for its check, so the wake-up
  // cannot be lost. With nothing blocked the break stays pending and cancels the next execute on
  // this session; several such breaks merge into one.
  void break_execution() override {
    shared_->log("break", {});
    std::scoped_lock lock(session_->mutex);
    if (session_->executing_blocked) {
      session_->break_arrived = true;
      session_->cv.notify_all();
    } else {
      session_->break_pending = true;
    }
  }

  // The attempt is logged even when it fails, and a scripted error repeats on each commit until
  // fail_commit clears it.
  void commit() override {
    shared_->log("commit", {});
    std::scoped_lock lock(shared_->mutex);
    if (shared_->commit_error) throw oc::ClientError(*shared_->commit_error);
  }

  void rollback() override {
    shared_->log("rollback", {});
    std::scoped_lock lock(shared_->mutex);
    if (shared_->rollback_error) throw oc::ClientError(*shared_->rollback_error);
  }

 private:
  std::shared_ptr<ScriptedServer::Shared> shared_;
  std::shared_ptr<SessionState> session_;
};

// A scripted error is thrown before the hook is reached, so the hook runs just for connects that
// get past it. It is called without the lock and may use the server or wait; the connection is not
// counted as open until it returns.
std::unique_ptr<oc::Connection> connect_to(const std::shared_ptr<ScriptedServer::Shared>& shared) {
  shared->log("connect", {});
  std::function<void()> hook;
  {
    std::scoped_lock lock(shared->mutex);
    if (shared->connect_error) throw oc::ClientError(*shared->connect_error);
    hook = shared->connect_hook;
  }
  if (hook) hook();
  return std::make_unique<ScriptedConnection>(shared);
}

class ScriptedContext final : public oc::Context {
 public:
  explicit ScriptedContext(std::shared_ptr<ScriptedServer::Shared> shared) : shared_(std::move(shared)) {}
  oc::ClientVersion client_version() override {
    std::scoped_lock lock(shared_->mutex);
    return shared_->version;
  }
  std::unique_ptr<oc::Connection> connect(const oc::ConnectParams&) override { return connect_to(shared_); }

 private:
  std::shared_ptr<ScriptedServer::Shared> shared_;
};

}  // namespace

ScriptedServer::ScriptedServer() : shared_(std::make_shared<Shared>()) {}

std::shared_ptr<ScriptedServer> ScriptedServer::create() {
  return std::shared_ptr<ScriptedServer>(new ScriptedServer());
}

void ScriptedServer::on(const std::string& sql, ScriptedResult result) {
  std::scoped_lock lock(shared_->mutex);
  shared_->scripts[sql] = std::move(result);
}
// Binds are part of the key, so one SQL text can have several answers. An empty list matches
// executions that have no text binds, even if other kinds are bound.
void ScriptedServer::on_bound(const std::string& sql, std::vector<std::string> binds, ScriptedResult result) {
  std::scoped_lock lock(shared_->mutex);
  shared_->bound_scripts[{sql, std::move(binds)}] = std::move(result);
}
// Removes the answer registered by on; those from on_bound, and the recorded binds and counts,
// remain.
void ScriptedServer::forget(const std::string& sql) {
  std::scoped_lock lock(shared_->mutex);
  shared_->scripts.erase(sql);
}
void ScriptedServer::fail_commit(std::optional<std::string> e) {
  std::scoped_lock lock(shared_->mutex);
  shared_->commit_error = std::move(e);
}
void ScriptedServer::fail_rollback(std::optional<std::string> e) {
  std::scoped_lock lock(shared_->mutex);
  shared_->rollback_error = std::move(e);
}
void ScriptedServer::fail_connect(std::optional<std::string> e) {
  std::scoped_lock lock(shared_->mutex);
  shared_->connect_error = std::move(e);
}
void ScriptedServer::set_version(oc::ClientVersion v) {
  std::scoped_lock lock(shared_->mutex);
  shared_->version = v;
}
void ScriptedServer::on_connect(std::function<void()> hook) {
  std::scoped_lock lock(shared_->mutex);
  shared_->connect_hook = std::move(hook);
}
// Leaves a break pending on each live session, as if it had arrived with nothing running. It does
// not wake a statement that is already blocked.
void ScriptedServer::inject_break() {
  std::vector<std::shared_ptr<SessionStateBase>> live;
  {
    std::scoped_lock lock(shared_->mutex);
    for (auto& w : shared_->sessions)
      if (auto s = w.lock()) live.push_back(s);
  }
  // Runs after the Shared lock is released, because make_pending takes the session mutex and
  // execute locks that one before Shared. The strong pointers keep the sessions alive meanwhile.
  for (auto& s : live) s->make_pending();
}
std::vector<Call> ScriptedServer::calls() const {
  std::scoped_lock lock(shared_->mutex);
  return shared_->calls;
}
std::vector<Call> ScriptedServer::calls_of(const std::string& op) const {
  std::vector<Call> out;
  // Filters a snapshot, so calls logged meanwhile by other threads are not included and no lock is
  // held during the loop.
  for (auto& c : calls())
    if (c.op == op) out.push_back(c);
  return out;
}
// Empty both for SQL that was not executed and for SQL executed without binds; executions tells
// them apart.
std::vector<oc::BindValue> ScriptedServer::last_binds(const std::string& sql) const {
  std::scoped_lock lock(shared_->mutex);
  auto it = shared_->binds.find(sql);
  return it == shared_->binds.end() ? std::vector<oc::BindValue>{} : it->second;
}
std::size_t ScriptedServer::executions(const std::string& sql) const {
  std::scoped_lock lock(shared_->mutex);
  auto it = shared_->executions.find(sql);
  return it == shared_->executions.end() ? 0 : it->second;
}
std::size_t ScriptedServer::open_connections() const {
  std::scoped_lock lock(shared_->mutex);
  return shared_->open_connections;
}
// Returns at once if a statement on any session is already blocked, and false if none is by the
// timeout. The mutex is free during the wait, which lets execute raise the count.
bool ScriptedServer::wait_for_blocked(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->blocked > 0; });
}

oc::ContextFactory ScriptedServer::context_factory() {
  // Capturing the block instead of this lets the factory outlive the ScriptedServer.
  auto shared = shared_;
  return [shared](const oc::ContextParams&) -> std::unique_ptr<oc::Context> {
    return std::make_unique<ScriptedContext>(shared);
  };
}

std::function<std::unique_ptr<oc::Connection>(const oc::ConnectParams&)> ScriptedServer::session_factory() {
  auto shared = shared_;
  return [shared](const oc::ConnectParams&) { return connect_to(shared); };
}

oc::ColumnInfo column(std::string name, oc::NativeType type, std::string type_name, std::int16_t precision,
                      std::int8_t scale, bool nullable) {
  // The type name comes last in ColumnInfo but third in the parameters, so the order here matters.
  return oc::ColumnInfo{std::move(name), type, precision, scale, nullable, std::move(type_name)};
}

}  // namespace quorvelin::testsupport::oracle

#include "providers/database/oracle/provider/client_init.h"

namespace quorvelin::testsupport::oracle {

// Resets the client state before installing the factory, so the test starts afresh. through_oci
// chooses whether calls pass through the fake OCI library or reach the scripted classes directly;
// the scripts are the same either way.
ScopedScriptedClient::ScopedScriptedClient(std::shared_ptr<ScriptedServer> server) : server_(std::move(server)) {
  providers::oracle::blocking_conn::testing::reset_client_state();
  if (through_oci()) {
    FakeOci::instance().reset();
    oc::testing::set_context_factory(fake_oci_context_factory(server_));
  } else {
    oc::testing::set_context_factory(server_->context_factory());
  }
}

ScopedScriptedClient::~ScopedScriptedClient() {
  // The factory is removed and the client state reset before the leak check below, which would
  // otherwise count handles those steps have yet to give back.
  oc::testing::set_context_factory({});
  providers::oracle::blocking_conn::testing::reset_client_state();
  if (through_oci()) {
    // Through the statement layer, every handle comes back and nothing was misused.
    auto& fake = FakeOci::instance();
    fake.serve({});
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a destructor; this way a leak does
    // not hide the misuse report either.
    EXPECT_EQ(fake.live(), 0) << "handles or descriptors left allocated";
    auto [count, first] = fake.faults();
    EXPECT_EQ(count, 0) << first;
  }
}

}  // namespace quorvelin::testsupport::oracle
