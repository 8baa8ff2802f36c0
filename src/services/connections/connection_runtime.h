// ConnectionRuntime: the live half of the connection service. It turns a saved
// connection into a pool entry (IAM token, SSH tunnel with the trust prompt, URL),
// disconnects and reconnects it, runs connection tests under their own pool keys,
// keeps the open host-key questions, and answers the runtime reads (current
// database and schema, server version, runtime records, health, URL).
//
// The catalogue's ConnectionService keeps the runtime passwords and the active
// list; this object uses them. Every member may be called from any task at once;
// operations on one connection are serialised by the pool. Operations block
// (network, the user's answer to a trust prompt).
// Errors: lib::AppError as each operation states; RES_001 for unknown ids.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "domain/connections/connection_config.h"
#include "domain/events/app_event.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/locked_map.h"
#include "providers/database/utils/ssh_tunnel/ssh_tunnel.h"
#include "runtime/oneshot.h"
#include "services/connections/connection_service.h"

namespace quorvelin::repositories {
class CatalogueStore;
}

namespace quorvelin::services::connections {

/// The URL a provider connects with and the tunnel it needs (null without one).
struct ResolvedRoute {
  domain::SecretString url;
  std::shared_ptr<providers::ssh_tunnel::ForwardingTunnel> tunnel;
};

/// The IAM step, then the tunnel, then the URL pointing at the tunnel or the server.
ResolvedRoute resolve_connect_url(const domain::ConnectionConfig& config,
                                  const providers::ssh_tunnel::HostKeyPrompt* prompt,
                                  const providers::ssh_tunnel::TunnelOptions& options);

/// The command form of a runtime record: keys in record order, absent optional
/// values left out, times as RFC 3339 with "+00:00".
nlohmann::ordered_json runtime_info_json(const providers::ConnectionRuntimeState& record);

/// True for engines whose backups run the engines' command-line tools.
bool requires_cli_tools(domain::DatabaseType type);

struct RuntimeOptions {
  std::chrono::milliseconds host_key_answer_limit{90000};
  providers::ssh_tunnel::TunnelOptions tunnel{};
  /// The engine's version text of a live connection; nothing when unknown.
  std::function<std::optional<std::string>(const std::string& id)> server_version{};
  /// Asks every live subscription of the connection to stop; run before its
  /// pool entry closes.
  std::function<void(const std::string& id)> stop_subscriptions{};
  /// Test seam: called with the pool key once the route stands, just before the
  /// pool is asked to connect.
  std::function<void(const std::string& key)> route_ready{};
};

class ConnectionRuntime {
 public:
  ConnectionRuntime(std::shared_ptr<ConnectionService> catalogue, std::shared_ptr<repositories::CatalogueStore> store,
                    std::shared_ptr<providers::ConnectionPool> pool, std::shared_ptr<domain::EventHandle> events,
                    RuntimeOptions options = {});

  void connect(const std::string& id, std::optional<domain::SecretString> password);
  void disconnect(const std::string& id);
  void reconnect(const std::string& id);
  void set_runtime_password(const std::string& id, std::optional<domain::SecretString> password);

  /// With `cancel`, a tunnel still opening ends when it is cancelled.
  ResolvedRoute resolve_with_prompt(const domain::ConnectionConfig& config,
                                    const runtime::CancellationToken* cancel = nullptr);
  ResolvedRoute resolve_without_prompt(const domain::ConnectionConfig& config) const;

  /// Sends "ssh-host-key-prompt" and waits for the answer (false on time-out,
  /// undelivered event, closed handle or `cancel` cancelled).
  bool prompt_host_key(const std::string& host, std::uint16_t port, const std::string& fingerprint,
                       const providers::ssh_tunnel::HostKeyFacts& facts,
                       const runtime::CancellationToken* cancel = nullptr);
  /// Delivers an answer once; unknown or answered ids do nothing.
  void respond_host_key(const std::string& request_id, bool trusted);

  void switch_database(const std::string& id, const std::string& name);
  std::optional<std::string> current_database(const std::string& id);
  std::optional<std::string> current_schema(const std::string& id);
  /// Best effort: null on any failure. Opens the connection for the read when it
  /// is closed and then closes only the entry it opened, keeping the runtime password.
  std::optional<std::string> server_version(const std::string& id);
  domain::SecretString connection_url(const std::string& id);

  bool test(const domain::TestConnectionRequest& request, const std::optional<std::string>& test_id);
  bool test_with_stored_secrets(domain::TestConnectionRequest request, const std::optional<std::string>& test_id,
                                const std::optional<std::string>& connection_id);
  void cancel_test(const std::string& test_id);

  providers::ConnectionPool& pool() const { return *pool_; }

 private:
  void open(const std::string& id, const std::optional<domain::SecretString>& password);
  void update_last_connected(const std::string& id);
  std::uint64_t connect_generation(const std::string& id) const;

  std::shared_ptr<ConnectionService> catalogue_;
  std::shared_ptr<repositories::CatalogueStore> store_;
  std::shared_ptr<providers::ConnectionPool> pool_;
  std::shared_ptr<domain::EventHandle> events_;
  RuntimeOptions options_;

  std::mutex prompts_mutex_;
  std::map<std::string, runtime::OneshotSender<bool>> pending_host_key_prompts_;
  // Every question asked, so that a late or second answer is told from a made-up id.
  std::set<std::string> asked_host_key_prompts_;
  mutable std::mutex generation_mutex_;
  std::map<std::string, std::uint64_t> connect_generations_;
  // Every test id a test was started under, so that a cancel of a finished test is
  // told from a made-up id.
  std::mutex tests_mutex_;
  std::set<std::string> started_tests_;
  // The token of each connect or test still being made (its SSH tunnel opening,
  // then the pool's connect), under the pool key it runs on: the test's cancel or
  // the connection's disconnect calls off that one alone, before the pool has an
  // entry to end. The pool's own cancel of the connect is a child of it.
  providers::LockedMap<std::string, runtime::CancellationToken> openings_;
};

}  // namespace quorvelin::services::connections
