// Opening and authenticating the SSH session of a tunnel (libssh): client options,
// connect and handshake, the host-key decision, and one login attempt by the
// configured method. Internal to the tunnel code.
//
// Blocking; the session returned is owned by the caller's thread until handed to
// the tunnel's pump. Errors: lib::AppError SSH_001.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <libssh/libssh.h>

#include "providers/database/utils/ssh_tunnel/ssh_tunnel.h"

namespace quorvelin::providers::ssh_tunnel {

struct SessionDeleter {
  void operator()(ssh_session s) const;
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

/// Connected, host key accepted, logged in.
SessionPtr open_session(const domain::SSHTunnelConfig& ssh, const HostKeyPrompt* prompt,
                        const TunnelOptions& options);

/// Checks the server key against known_hosts, asking through `prompt` for an
/// unknown one; returns the refusal text, or nothing when accepted.
std::optional<std::string> check_server_key(ssh_session session, const std::string& host, std::uint16_t port,
                                            const HostKeyPrompt* prompt, const TunnelOptions& options);

/// One login by the configured method, given up after `limit`, or as soon as
/// `called_off` (when given) answers true.
void authenticate(ssh_session session, const domain::SSHTunnelConfig& ssh, std::chrono::seconds limit,
                  const std::function<bool()>& called_off = {});

}  // namespace quorvelin::providers::ssh_tunnel
