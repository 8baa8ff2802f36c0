// SSH tunnels for database connections: the tunnel target of a connection, opening
// an authenticated SSH session (host-key check with the user's trust prompt, agent,
// key or password login), and a local listener on 127.0.0.1 whose every accepted
// socket is forwarded over its own direct-tcpip channel.
//
// libssh sessions are not safe to share between threads, so each tunnel has one
// pump thread that owns the session and serves the listener and every forwarding.
// Dropping the tunnel closes the listener at once; forwardings already open keep
// running until their connections end, then the pump ends the SSH session.
//
// open_tunnel blocks the caller (connect, handshake, the trust prompt, login).
// Errors: lib::AppError SSH_001 with a specific message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection_config.h"
#include "providers/database/utils/connection_specs.h"
#include "runtime/cancellation_token.h"

namespace quorvelin::providers::ssh_tunnel {

/// What else the user should know about an unknown server key.
struct HostKeyFacts {
  std::string key_type;                     ///< the offered key's type, e.g. "ssh-ed25519"
  std::vector<std::string> recorded_types;  ///< types of other keys known_hosts holds for the host
};

/// Asks the user to trust an unknown server key; true only when trusted in time.
using HostKeyPrompt = std::function<bool(const std::string& host, std::uint16_t port, const std::string& fingerprint,
                                         const HostKeyFacts& facts)>;

struct TunnelTarget {
  std::string host;
  std::uint16_t port = 0;
  bool from_connection_string = false;  ///< a mongodb:// string, not host/port
};

/// Where the tunnel forwards to: host/port, or the first host of a mongodb:// string.
TunnelTarget tunnel_target(const domain::ConnectionConfig& config);

/// The mongodb:// string pointed at the listener: first host replaced, replicaSet
/// dropped, directConnection=true.
std::string rewrite_mongodb_uri(std::string_view uri, const std::string& ip, std::uint16_t port);

struct TunnelOptions {
  /// Tests point this at their own file; otherwise ~/.ssh/known_hosts.
  std::optional<std::filesystem::path> known_hosts;
  /// How long the connect with its key exchange, and then the login, may each
  /// take; the connect path sets it from the connection's time-out, and without
  /// one it is the engines' default connect time-out.
  std::optional<std::chrono::seconds> connect_limit;
  /// Called off from another thread, the opening ends at once (SSH_001, "was
  /// cancelled"): its socket is shut, whatever step it is in, and the call returns.
  std::optional<runtime::CancellationToken> cancel;
};

class ForwardingTunnel : public SshTunnel {
 public:
  struct State;
  explicit ForwardingTunnel(std::shared_ptr<State> state);
  ~ForwardingTunnel() override;
  ForwardingTunnel(const ForwardingTunnel&) = delete;
  ForwardingTunnel& operator=(const ForwardingTunnel&) = delete;

  std::string local_ip() const { return "127.0.0.1"; }
  std::uint16_t local_port() const;
  bool listener_finished() const override;
  /// What the SSH server said when it last refused to open a forward ("the SSH server
  /// could not open a connection to host:port: Connection refused (reason 2)").
  std::optional<std::string> last_refusal() const;

 private:
  std::shared_ptr<State> state_;
};

/// Connects, checks the host key, logs in, binds 127.0.0.1:0 and starts the pump.
/// Without a prompt an unknown server key is refused.
std::shared_ptr<ForwardingTunnel> open_tunnel(const domain::SSHTunnelConfig& ssh, const TunnelTarget& target,
                                              const HostKeyPrompt* prompt, const TunnelOptions& options = {});

}  // namespace quorvelin::providers::ssh_tunnel
