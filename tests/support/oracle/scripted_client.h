// A scripted Oracle client behind our client layer: it stands in for the context,
// sessions and statements where no Oracle client or server exists.
//
// It answers by exact statement text (and, for answers given with `on_bound`, its
// text binds), so a typo in a dictionary statement fails the test instead of
// matching something close. A statement with no script fails
// with "ORA-00900". Breaks behave as the real client's: a break while a blocking
// statement runs fails it with ORA-01013; a break with nothing running stays
// pending and fails the next statement (the probe) with ORA-01013. Every call is
// logged with the name of the thread it ran on.
//
// Thread safety: the server's script and log are guarded; a test edits the script
// before or between requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "providers/database/oracle/client/client.h"
#include "providers/database/oracle/client/process_context.h"

namespace quorvelin::testsupport::oracle {

namespace oc = providers::oracle_client;

/// A cell that refuses every typed read with this text.
struct ReadError {
  std::string message;
};
using ScriptValue = std::variant<std::monostate, std::string, double, oc::Bytes, oc::DateTime, bool, ReadError>;

struct ScriptedResult {
  std::vector<oc::ColumnInfo> columns;
  std::vector<std::vector<ScriptValue>> rows;
  /// Rows made on demand instead of `rows` (large results): `generate(i, row)`
  /// fills row i of `generated_rows`.
  std::size_t generated_rows = 0;
  std::function<void(std::size_t, std::vector<ScriptValue>&)> generate;
  /// Execution fails with this text.
  std::optional<std::string> execute_error;
  /// Execution waits for a break, then fails with ORA-01013.
  bool block_until_break = false;
  /// Runs on the executing thread before the statement answers (latches).
  std::function<void()> on_execute;
  /// Fetching fails with `fetch_error` once this many rows were fetched.
  std::optional<std::size_t> fetch_error_after;
  std::string fetch_error = "ORA-03113: end-of-file on communication channel";
  /// Runs before each fetch (row index); lets a test hold the fetch loop.
  std::function<void(std::size_t)> on_fetch;
  std::uint64_t row_count = 0;
  std::optional<std::string> row_count_error;
  /// Value of an output CLOB bind.
  std::optional<std::string> out_clob;
};

struct Call {
  std::string op;  // "connect", "prepare", "execute", "fetch", "commit", "rollback", "break", "release"
  std::string sql;
  std::string thread;
};

class ScriptedServer : public std::enable_shared_from_this<ScriptedServer> {
 public:
  static std::shared_ptr<ScriptedServer> create();

  void on(const std::string& sql, ScriptedResult result);
  /// An answer only for these text binds, ahead of the statement's own answer.
  void on_bound(const std::string& sql, std::vector<std::string> binds, ScriptedResult result);
  void forget(const std::string& sql);
  void fail_commit(std::optional<std::string> error);
  void fail_rollback(std::optional<std::string> error);
  void fail_connect(std::optional<std::string> error);
  void set_version(oc::ClientVersion version);
  /// Runs inside each connect, on the connecting thread (latches).
  void on_connect(std::function<void()> hook);
  /// Leaves a break pending on every open session, as if one had arrived late.
  void inject_break();

  std::vector<Call> calls() const;
  std::vector<Call> calls_of(const std::string& op) const;
  /// Binds of the last execution of `sql`.
  std::vector<oc::BindValue> last_binds(const std::string& sql) const;
  std::size_t executions(const std::string& sql) const;
  std::size_t open_connections() const;
  /// Blocks until a statement waits for a break (or the timeout passes).
  bool wait_for_blocked(std::chrono::milliseconds timeout);

  /// A factory for the process context that hands out this server's sessions.
  oc::ContextFactory context_factory();
  /// Sessions of this server for a context made elsewhere (the real loader).
  std::function<std::unique_ptr<oc::Connection>(const oc::ConnectParams&)> session_factory();

  // Used by the scripted objects.
  struct Shared;
  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  ScriptedServer();
  std::shared_ptr<Shared> shared_;
};

/// True when the Oracle provider's tests run through the statement layer over the
/// fake client library (QV_ORACLE_CLIENT=oci) instead of the scripted client.
bool through_oci();

/// The expectation of the path the tests run on. Through the statement layer rows
/// arrive 100 at a time, and a cell that cannot be read fails with the layer's
/// text (the library carries no text per cell), so a few expectations differ.
template <typename T>
T on_path(T scripted, T through_layer) {
  return through_oci() ? through_layer : scripted;
}

/// Column metadata shorthand.
oc::ColumnInfo column(std::string name, oc::NativeType type, std::string type_name = {}, std::int16_t precision = 0,
                      std::int8_t scale = 0, bool nullable = true);

/// Installs the server as the process's client (context and sessions) and resets
/// the process's loaded-client state; undone when destroyed.
class ScopedScriptedClient {
 public:
  explicit ScopedScriptedClient(std::shared_ptr<ScriptedServer> server);
  ~ScopedScriptedClient();
  ScopedScriptedClient(const ScopedScriptedClient&) = delete;
  ScopedScriptedClient& operator=(const ScopedScriptedClient&) = delete;
  ScriptedServer& server() { return *server_; }

 private:
  std::shared_ptr<ScriptedServer> server_;
};

}  // namespace quorvelin::testsupport::oracle
