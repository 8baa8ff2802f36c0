// ConnectionPool: the process-wide registry of live providers by connection id,
// with what is needed to rebuild each one, the runtime record published as
// "conn://status", the per-connection locks, and the health monitor.
//
// Every operation may be called from any task at once. Map entries are touched
// only under their map's short lock, never across a wait. Locks of one
// connection are always taken outermost first: agent write gate -> operation
// lock -> creation lock -> provider lock; no operation takes a gate or an
// operation lock while it holds a provider lock.
//
// Errors are lib::AppError, thrown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/events/app_event.h"
#include "providers/database/factory/provider_factory.h"
#include "providers/database/utils/connection_runtime_state.h"
#include "providers/database/utils/connection_specs.h"
#include "providers/database/utils/locked_map.h"
#include "providers/database/utils/provider_handle.h"
#include "runtime/cancellation_token.h"
#include "runtime/clock.h"
#include "runtime/mutex.h"
#include "runtime/runtime.h"

namespace quorvelin::providers {

/// The pool's fixed parameters (equal to the seeded user-setting defaults, which
/// the pool does not read). Tests shorten the time limits.
struct PoolParameters {
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  double backoff_multiplier = 2.0;
  std::uint32_t max_attempts = 5;
  bool auto_reconnect = true;
  std::int64_t lease_duration_ms = 3600000;
  std::uint64_t heartbeat_interval_secs = 30;
  std::chrono::milliseconds ping_timeout{10000};
  std::chrono::milliseconds write_gate_timeout{2000};
  std::chrono::milliseconds liveness_probe_timeout{2000};
};

using AgentGate = runtime::RwLock;

/// Exclusive hold of a connection's agent write gate.
class WriteGateGuard {
 public:
  WriteGateGuard(std::shared_ptr<AgentGate> gate, AgentGate::WriteGuard lock)
      : gate_(std::move(gate)), lock_(std::move(lock)) {}
  WriteGateGuard(WriteGateGuard&&) noexcept = default;

 private:
  std::shared_ptr<AgentGate> gate_;  // outlives the guard below
  AgentGate::WriteGuard lock_;
};

/// One connection checked by a heartbeat pass.
struct HeartbeatItem {
  std::string connection_id;
  ProviderHandle handle;
  ConnectionState collected_state = ConnectionState::Connected;
};

/// The outcome of one ping under a time limit.
struct PingOutcome {
  bool ok = false;
  std::string failure;  ///< "Ping returned false", "Ping timeout (10s)", "Ping failed: ..."
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using ChangeListener = std::function<void(const std::string&)>;
  using Lock = runtime::Mutex;

  /// Background work (pings, scheduled reconnects, heartbeat checks) runs on
  /// `rt`; time is read from and waited for on `clock`.
  ConnectionPool(std::shared_ptr<const ProviderFactory> factory, AppPaths paths, PoolParameters params = {},
                 runtime::Runtime& rt = runtime::Runtime::global(), runtime::Clock& clock = runtime::Clock::system());
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const PoolParameters& parameters() const { return params_; }

  /// Set once at start-up; later calls are ignored.
  void set_event_sink(std::shared_ptr<domain::EventHandle> sink);
  void set_change_listener(ChangeListener listener);

  // Providers.
  /// The provider of a live connection, rebuilt first when its record says error
  /// or disconnected and a spec is kept. CONN_002 when none can be provided; the
  /// re-opener's error unchanged.
  ProviderHandle get(const std::string& id);
  /// The provider whose session is in `database`. Engines that cannot cross
  /// databases on one session (the PostgreSQL family) get a provider of their own
  /// per other database, kept until the connection goes; elsewhere, and for an
  /// empty name, the connection's own provider. SCHEMA_004 when that database
  /// cannot be opened.
  ProviderHandle get(const std::string& id, const std::optional<std::string>& database);
  std::optional<ProviderHandle> try_get(const std::string& id) const;
  /// Checks or rebuilds the provider from the kept spec; false when there is no
  /// spec or the rebuild failed (recorded). Throws only the re-opener's error.
  bool get_or_create(const std::string& id);
  /// Builds and installs a provider; the factory's error is returned after the
  /// spec is stored and the failure recorded. `called_off` is the caller's own
  /// cancel of this connect (the one its route was made under): cancelled before
  /// or while the provider connects, the connect ends with CONN_001 "The connect
  /// was cancelled", nothing stays open and no spec is kept.
  void connect(const std::string& id, const std::string& url, const nlohmann::ordered_json& options,
               std::optional<TunnelReopener> reopener, DatabaseType type, std::optional<ProviderSettings> settings,
               std::shared_ptr<SshTunnel> tunnel, const runtime::CancellationToken* called_off = nullptr);
  /// Under the write gate (TX_007 after 2 s) and the operation lock. The entry
  /// and its spec go before the provider is closed: a call already running may
  /// finish, every later get() fails with CONN_002 until the next connect.
  void disconnect(const std::string& id);
  void remove_and_disconnect(const std::string& id);
  /// For a run that was given up while its connection's protocol state is
  /// uncertain: drops the provider from the registry without waiting for it (the
  /// abandoned run still holds it and releases it when it ends), records the
  /// failure, and keeps the stored connection settings, so the next get() builds a fresh provider at
  /// once instead of queueing behind the abandoned run.
  void discard_provider(const std::string& id, std::string reason);
  void close_all();

  bool is_connected(const std::string& id);
  bool is_in_transaction(const std::string& id);
  /// The session services' name for is_in_transaction: never connects, never fails.
  bool pooled_provider(const std::string& id) { return is_in_transaction(id); }
  void switch_database(const std::string& id, const std::string& name);
  std::optional<std::string> current_database(const std::string& id);
  std::optional<std::string> current_schema(const std::string& id);
  std::shared_ptr<domain::DetachedCanceller> detached_canceller(const std::string& id) const;

  // Runtime records.
  ConnectionState runtime_state(const std::string& id) const;
  std::optional<ConnectionRuntimeState> runtime_info(const std::string& id) const;
  std::vector<ConnectionRuntimeState> list_runtime_info() const;
  bool is_healthy(const std::string& id) const;
  void set_state(const std::string& id, ConnectionState state, StatusOrigin origin);
  void record_failure(const std::string& id, std::string message);
  void mark_connected(const std::string& id);
  /// Before a user's reconnect: retry count, failures and next retry cleared.
  void reset_retry_state(const std::string& id);
  void emit_status(domain::ConnectionStatusSnapshot snapshot);

  // Locks and ownership.
  std::shared_ptr<Lock> connection_op_lock(const std::string& id);
  std::shared_ptr<Lock> session_lock(const std::string& session_id);
  WriteGateGuard acquire_write_gate(const std::string& id);
  std::shared_ptr<AgentGate> agent_gate(const std::string& id);
  std::optional<std::string> transaction_owner(const std::string& id) const;
  void set_transaction_owner(const std::string& id, const std::string& session_id);
  void clear_transaction_owner(const std::string& id);

  /// The connection's URL without credentials and query, with the selected
  /// database; the id when no spec is kept.
  std::string log_target(const std::string& id) const;
  std::optional<ConnectionSpec> spec(const std::string& id) const { return specs_.get(id); }

  // Health monitor.
  /// The heartbeat loop: a pass every heartbeat interval, the first one period
  /// after the start; returns when `stop` is cancelled.
  void health_check_all(const runtime::CancellationToken& stop);
  /// One pass: collect connected/error connections and check them all at once.
  void health_check_pass();
  bool health_check_connection(const HeartbeatItem& item, std::chrono::milliseconds ping_limit);
  void scheduled_reconnect(const std::string& id);
  void note_probe_result(const std::string& id, const std::string& message);
  /// Locks the provider (no limit) and pings it within `limit`; a ping that
  /// overruns keeps the provider locked until it ends, in the background.
  PingOutcome ping_with_limit(const ProviderHandle& handle, std::chrono::milliseconds limit);
  /// min(max_delay, initial * multiplier^retry), truncated.
  std::uint64_t reconnect_delay_ms(std::uint32_t retry_count) const;

 private:
  struct ProviderEntry {
    ProviderHandle handle;
    std::shared_ptr<domain::DetachedCanceller> canceller;
  };

  void install_provider(const std::string& id, const ProviderHandle& handle);
  void drop_database_providers(const std::string& id);
  void notify_change(const std::string& id);
  domain::ConnectionStatusSnapshot snapshot_of(const ConnectionRuntimeState& rec, StatusOrigin origin,
                                               std::optional<std::string> error) const;
  void remove_after_heartbeat(const std::string& id);
  std::shared_ptr<Lock> creation_lock(const std::string& id);

  const PoolParameters params_;
  const std::shared_ptr<const ProviderFactory> factory_;
  const AppPaths app_paths_;
  runtime::Runtime& rt_;
  runtime::Clock& clock_;

  LockedMap<std::string, ProviderEntry> providers_;
  // Per (connection, other database): providers of engines whose sessions are bound to one database.
  LockedMap<std::string, ProviderHandle> database_providers_;
  // The database the connection's own provider is in, asked once per provider.
  LockedMap<std::string, std::string> home_databases_;
  LockedMap<std::string, ConnectionRuntimeState> runtime_;
  LockedMap<std::string, ConnectionSpec> specs_;
  // The connect in progress of each connection, for a disconnect that calls it off.
  LockedMap<std::string, runtime::CancellationToken> connect_cancels_;
  LockedMap<std::string, std::shared_ptr<SshTunnel>> tunnels_;
  LockedMap<std::string, std::shared_ptr<Lock>> creation_locks_;
  LockedMap<std::string, std::shared_ptr<Lock>> op_locks_;
  LockedMap<std::string, std::string> transaction_owners_;
  LockedMap<std::string, std::shared_ptr<AgentGate>> agent_gates_;
  LockedMap<std::string, std::shared_ptr<Lock>> session_locks_;

  mutable std::mutex slots_mutex_;
  std::shared_ptr<domain::EventHandle> event_sink_;
  std::shared_ptr<const ChangeListener> change_listener_;
};

}  // namespace quorvelin::providers
