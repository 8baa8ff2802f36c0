// Admission of an agent's read: at most 4 calls at once and 1 per connection,
// refused at once rather than queued; then the connection opened, the values
// its error texts must not show collected, and the read-only lease taken.
//
// Thread safety: CallLimiter may be used from any thread; it never waits and
// holds its lock only for the set's update.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "domain/connections/connection.h"
#include "runtime/semaphore.h"
#include "services/database/read_only_guard.h"
#include "services/mcp/named_connections.h"
#include "services/mcp/redaction.h"
#include "services/mcp/tool_errors.h"

namespace quorvelin::services::connections {
class ConnectionService;
class ConnectionRuntime;
}
namespace quorvelin::providers {
class ConnectionPool;
}

namespace quorvelin::services::mcp {

inline constexpr std::string_view kBusyMessage =
    "too many MCP calls are running (at most 4 at once, 1 per connection); retry shortly";

class CallLimiter;

/// A call's admission; dropping it frees the connection, then the permit.
class CallSlot {
 public:
  CallSlot(CallSlot&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), permit_(std::move(other.permit_)), id_(std::move(other.id_)) {}
  CallSlot& operator=(CallSlot&&) = delete;
  ~CallSlot();

 private:
  friend class CallLimiter;
  CallSlot(CallLimiter* owner, runtime::Semaphore::Permit permit, std::optional<std::string> id)
      : owner_(owner), permit_(std::move(permit)), id_(std::move(id)) {}
  CallLimiter* owner_;
  runtime::Semaphore::Permit permit_;
  std::optional<std::string> id_;
};

/// One per process; must outlive its slots.
class CallLimiter {
 public:
  static constexpr std::size_t kMaxCalls = 4;
  CallLimiter() : calls_(kMaxCalls) {}
  CallLimiter(const CallLimiter&) = delete;
  CallLimiter& operator=(const CallLimiter&) = delete;

  /// Never waits: none when 4 calls run or the connection has one.
  std::optional<CallSlot> try_admit(const std::optional<std::string>& connection_id);
  std::size_t available() const { return calls_.available(); }
  bool busy(const std::string& connection_id) const;
  /// True when try_admit would refuse the connection now.
  bool would_refuse(const std::string& connection_id) const { return available() == 0 || busy(connection_id); }
  /// Shared by every agent, as the slots are.
  NamedConnections& names() { return names_; }

 private:
  friend class CallSlot;
  void leave(const std::string& id);

  NamedConnections names_;
  runtime::Semaphore calls_;
  mutable std::mutex mu_;
  std::set<std::string> busy_;
};

/// What the run of one admitted read holds until it ends.
struct PreparedCall {
  CallSlot slot;
  std::optional<database::read_only::Lease> lease;
  RedactionContext redaction;
  domain::Connection connection;
  std::chrono::seconds query_timeout{60};
};

/// What preparing a call needs of the application.
struct AdmissionServices {
  std::shared_ptr<providers::ConnectionPool> pool;
  std::shared_ptr<connections::ConnectionRuntime> connection_runtime;
  std::shared_ptr<database::DatabaseService> database;
};

namespace server {

/// Values shorter than 2 bytes once trimmed dropped, the rest longest first
/// (ties in order), repeats removed.
std::vector<std::string> redaction_values(const std::vector<std::optional<std::string>>& values);
/// The terms, secrets and port pattern of one connection's settings.
RedactionContext redaction_context(const domain::ConnectionConfig& config);

/// Opens the connection unless the pool holds it live; CONNECTION_FAILED with
/// the connect error's text redacted by `redaction`.
std::optional<McpToolError> ensure_open(const AdmissionServices& services, const domain::Connection& connection,
                                        const RedactionContext& redaction);

/// Admission, opening, redaction values, the lease (TX_ACTIVE while a
/// transaction is open) and the query time-out; what a step took is released
/// when a later one fails.
std::variant<PreparedCall, McpToolError> prepare_call(const AdmissionServices& services, CallLimiter& limiter,
                                                      const domain::Connection& connection);

}  // namespace server

}  // namespace quorvelin::services::mcp
