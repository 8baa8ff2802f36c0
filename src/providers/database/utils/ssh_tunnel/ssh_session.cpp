#include "providers/database/utils/ssh_tunnel/ssh_session.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/error/app_error.h"
#include "domain/database/provider_settings.h"
#include "providers/database/utils/ssh_tunnel/known_hosts.h"
#include "providers/database/utils/tls_files/tls_files.h"

namespace quorvelin::providers::ssh_tunnel {

using lib::AppError;
using lib::ErrorCode;

namespace {

[[noreturn]] void fail(std::string message) { throw AppError(ErrorCode::SSH_001, std::move(message)); }

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::optional<ServerKey> server_key_of(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) return std::nullopt;
  KeyPtr key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) return std::nullopt;
  ServerKey out;
  out.base64 = b64;
  ssh_string_free_char(b64);
  auto blob = decode_base64(out.base64);
  if (!blob) return std::nullopt;
  out.blob = std::move(*blob);
  // The type name is the blob's first string.
  if (out.blob.size() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(out.blob.data());
  const std::size_t len = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
  if (len > out.blob.size() - 4) return std::nullopt;
  out.type = out.blob.substr(4, len);
  return out;
}

std::string home_expanded(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  return home == nullptr ? path : std::string(home) + path.substr(1);
}

// Counts the agent's plain keys (certificates left out) with one identities request.
std::size_t agent_plain_identities() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock == nullptr || *sock == '\0') fail("No SSH agent available (is SSH_AUTH_SOCK set?): SSH_AUTH_SOCK is not set");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(sock) >= sizeof(addr.sun_path)) fail("No SSH agent available (is SSH_AUTH_SOCK set?): path too long");
  std::strcpy(addr.sun_path, sock);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const std::string err = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    fail(fmt::format("No SSH agent available (is SSH_AUTH_SOCK set?): {}", err));
  }
  auto read_all = [fd](void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  };
  const unsigned char request[5] = {0, 0, 0, 1, 11};  // SSH2_AGENTC_REQUEST_IDENTITIES
  std::string reply;
  unsigned char head[4];
  const bool sent = ::write(fd, request, sizeof(request)) == sizeof(request);
  if (sent && read_all(head, 4)) {
    const std::size_t len = (std::size_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (len < (1u << 24)) {
      reply.resize(len);
      if (!read_all(reply.data(), len)) reply.clear();
    }
  }
  ::close(fd);
  if (reply.size() < 5 || static_cast<unsigned char>(reply[0]) != 12) {
    fail("Failed to list SSH agent identities: unexpected agent reply");
  }
  std::size_t pos = 1;
  auto u32 = [&](std::size_t& at) -> std::optional<std::size_t> {
    if (at + 4 > reply.size()) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(reply.data() + at);
    at += 4;
    return (std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  const auto count = u32(pos);
  if (!count) fail("Failed to list SSH agent identities: truncated agent reply");
  if (*count == 0) fail("SSH agent has no identities loaded");
  std::size_t plain = 0;
  for (std::size_t i = 0; i < *count; ++i) {
    const auto blob_len = u32(pos);
    if (!blob_len || pos + *blob_len > reply.size()) fail("Failed to list SSH agent identities: truncated agent reply");
    std::size_t inner = pos;
    const auto type_len = u32(inner);
    if (type_len && inner + *type_len <= reply.size()) {
      const std::string_view type(reply.data() + inner, *type_len);
      if (!type.ends_with("-cert-v01@openssh.com")) ++plain;
    }
    pos += *blob_len;
    const auto comment_len = u32(pos);
    if (!comment_len) fail("Failed to list SSH agent identities: truncated agent reply");
    pos += *comment_len;
  }
  return plain;
}

// libssh's own blocking wait keeps polling the socket it has just closed when the
// server hangs up during a login (too many failures), and never returns. Waiting
// here instead notices the closed session, and gives up at the deadline.
int await_login(ssh_session session, std::chrono::steady_clock::time_point deadline,
                const std::function<int()>& attempt, const std::function<bool()>& called_off) {
  ssh_set_blocking(session, 0);
  int rc = attempt();
  while (rc == SSH_AUTH_AGAIN) {
    if (called_off && called_off()) {
      rc = SSH_AUTH_ERROR;
      break;
    }
    const socket_t fd = ssh_get_fd(session);
    if (fd == SSH_INVALID_SOCKET || !ssh_is_connected(session)) {
      rc = SSH_AUTH_ERROR;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{fd, POLLIN, 0};
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) wait.events |= POLLOUT;
    ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
    rc = attempt();
  }
  ssh_set_blocking(session, 1);
  return rc;
}

std::string session_error(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? text : "the server closed the connection";
}

// The methods the server said it would still take, from its answer to our attempt.
std::string offered_methods(ssh_session session) {
  const int offered = ssh_userauth_list(session, nullptr);
  static constexpr std::pair<int, const char*> kNames[] = {{SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
                                                           {SSH_AUTH_METHOD_PASSWORD, "password"},
                                                           {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
                                                           {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
                                                           {SSH_AUTH_METHOD_HOSTBASED, "hostbased"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((offered & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

[[noreturn]] void rejected(ssh_session session) {
  const std::string offered = offered_methods(session);
  if (offered.empty()) fail("SSH authentication rejected (check username and credentials)");
  fail(fmt::format("SSH authentication rejected (check username and credentials); the server offers: {}", offered));
}

void login_result(ssh_session session, int rc, std::chrono::seconds limit) {
  if (rc == SSH_AUTH_SUCCESS) return;
  if (rc == SSH_AUTH_AGAIN)
    fail(fmt::format("SSH authentication did not finish within the connect timeout of {} s", limit.count()));
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) rejected(session);
  fail(fmt::format("SSH authentication error: {}", session_error(session)));
}

KeyPtr load_key(const domain::SSHTunnelConfig& ssh) {
  tls_files::refuse_pass_phrase_prompts();
  const char* pass = ssh.passphrase ? ssh.passphrase->str().c_str() : nullptr;
  ssh_key raw = nullptr;
  if (ssh.private_key_path && !ssh.private_key_path->empty()) {
    const std::string path = home_expanded(*ssh.private_key_path);
    // Read here, without blocking, and decoded from these bytes: a FIFO or a file
    // swapped after a check never reaches libssh.
    tls_files::FileRead read = tls_files::try_read(path);
    if (!read.failure.empty()) fail(fmt::format("Failed to load SSH private key from {}: {}", path, read.failure));
    std::string& text = read.bytes;
    const unsigned mode = read.mode;
    if ((mode & 077) != 0) {
      OPENSSL_cleanse(text.data(), text.size());
      // As OpenSSH: a key others can read is not used.
      fail(fmt::format("Failed to load SSH private key from {}: permissions {:04o} are too open; the key must be "
                       "readable by its owner only (chmod 600)",
                       path, mode));
    }
    const int rc = ssh_pki_import_privkey_base64(text.c_str(), pass, nullptr, nullptr, &raw);
    OPENSSL_cleanse(text.data(), text.size());
    if (rc != SSH_OK) {
      fail(fmt::format("Failed to load SSH private key from {}: {}", path,
                       "the key could not be decoded (wrong passphrase or unsupported format)"));
    }
    return KeyPtr(raw);
  }
  if (!ssh.private_key || ssh.private_key->empty()) fail("SSH key auth selected but no private key was provided");
  if (ssh_pki_import_privkey_base64(ssh.private_key->str().c_str(), pass, nullptr, nullptr, &raw) != SSH_OK) {
    fail("Failed to parse SSH private key: the key could not be decoded (wrong passphrase or unsupported format)");
  }
  return KeyPtr(raw);
}

// The socket of a tunnel while it opens, and the means to end the opening from
// another thread. The session runs on a copy of the descriptor (closed by libssh or
// by the session's deleter) and we keep the original, so a shutdown from a cancel
// always reaches this socket, never a number the process has since reused. Shutting
// the socket wakes every wait on it, ours and libssh's, so each step ends at once
// with an error; the wake descriptor ends a TCP connect still under way.
class Opening {
 public:
  explicit Opening(const std::optional<runtime::CancellationToken>& token) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) fail(fmt::format("SSH connect failed: {}", std::strerror(errno)));
    if (token) registration_ = token->on_cancel([this] { call_off(); });
  }
  ~Opening() {
    registration_.reset();  // no cancel runs past this point
    if (socket_ >= 0) ::close(socket_);
    ::close(wake_);
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  bool called_off() const {
    std::scoped_lock lock(mutex_);
    return called_off_;
  }
  int wake_fd() const { return wake_; }
  // Kept from here on (-1: none), and shut at once when already called off.
  void hold(int fd) {
    std::scoped_lock lock(mutex_);
    socket_ = fd;
    if (called_off_ && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }
  int held() const {
    std::scoped_lock lock(mutex_);
    return socket_;
  }

 private:
  void call_off() {
    std::scoped_lock lock(mutex_);
    called_off_ = true;
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  mutable std::mutex mutex_;
  int socket_ = -1;
  int wake_ = -1;
  bool called_off_ = false;
  runtime::CancelRegistration registration_;
};

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
}

[[noreturn]] void timed_out(const domain::SSHTunnelConfig& ssh, std::chrono::seconds limit) {
  fail(fmt::format("SSH connect to {}:{} failed: Timeout connecting to {} (no answer within the connect timeout "
                   "of {} s)",
                   ssh.host, ssh.port, ssh.host, limit.count()));
}

// The TCP connect to the SSH server, each address in turn, within the deadline; the
// socket is the opening's once made, so a cancel ends the wait for it. Returns
// early, with nothing held, when called off.
void connect_socket(const domain::SSHTunnelConfig& ssh, std::chrono::steady_clock::time_point deadline,
                    std::chrono::seconds limit, Opening& opening) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(ssh.port);
  if (const int rc = ::getaddrinfo(ssh.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    fail(fmt::format("SSH connect to {}:{} failed: Failed to resolve hostname {} ({})", ssh.host, ssh.port, ssh.host,
                     ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  std::string last_error = "no address";
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    opening.hold(fd);  // closed by the opening from here on
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd waits[2] = {{fd, POLLOUT, 0}, {opening.wake_fd(), POLLIN, 0}};
      int ready = 0;
      do {
        ready = ::poll(waits, 2, static_cast<int>(left_until(deadline).count()));
      } while (ready < 0 && errno == EINTR);
      if (opening.called_off()) return;
      if (ready == 0) timed_out(ssh, limit);
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
    if (rc == 0) {
      // libssh expects the blocking socket it would have made itself.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return;
    }
    last_error = std::strerror(errno);
    opening.hold(-1);
    ::close(fd);
    if (opening.called_off()) return;
  }
  fail(fmt::format("SSH connect to {}:{} failed: {}", ssh.host, ssh.port, last_error));
}

}  // namespace

void SessionDeleter::operator()(ssh_session s) const {
  // Every session runs on a socket it was handed, which libssh closes only when it
  // fails on it (and then forgets it); any other is ours to close once it is freed.
  const socket_t handed = ssh_get_fd(s);
  if (ssh_is_connected(s)) ssh_disconnect(s);
  ssh_free(s);
  if (handed != SSH_INVALID_SOCKET) ::close(handed);
}

std::optional<std::string> check_server_key(ssh_session session, const std::string& host, std::uint16_t port,
                                            const HostKeyPrompt* prompt, const TunnelOptions& options) {
  const auto key = server_key_of(session);
  if (!key) return fmt::format("host key for {}:{} could not be read", host, port);
  const auto file = options.known_hosts ? options.known_hosts : default_known_hosts_path();
  const KnownHostStatus status = file ? lookup_known_host(*file, host, port, *key) : KnownHostStatus::Unknown;
  if (status == KnownHostStatus::Known) return std::nullopt;
  if (status == KnownHostStatus::Changed) {
    return fmt::format(
        "host key for {}:{} does not match the one recorded in known_hosts (possible man-in-the-middle or key rotation)",
        host, port);
  }
  if (prompt == nullptr || !*prompt) {
    return fmt::format("host key for {}:{} is not in known_hosts and no trust prompt is available", host, port);
  }
  // Unknown with keys of other types on record: OpenSSH warns of that, and so does
  // the question.
  HostKeyFacts facts{key->type, file ? recorded_key_types(*file, host, port) : std::vector<std::string>{}};
  if (!(*prompt)(host, port, fingerprint(*key), facts)) {
    return fmt::format("host key for {}:{} was not trusted", host, port);
  }
  if (file) {
    try {
      record_known_host(*file, host, port, *key);
    } catch (const std::exception&) {
      // The key is still accepted for this session; the next connect asks again.
    }
  }
  return std::nullopt;
}

void authenticate(ssh_session session, const domain::SSHTunnelConfig& ssh, std::chrono::seconds limit,
                  const std::function<bool()>& called_off) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  switch (ssh.auth_method) {
    case domain::SshAuthMethod::Password:
      if (!ssh.password) fail("SSH password auth selected but no password was provided");
      login_result(session, await_login(session, deadline, [&] {
                     return ssh_userauth_password(session, nullptr, ssh.password->str().c_str());
                   }, called_off), limit);
      return;
    case domain::SshAuthMethod::PrivateKey: {
      const KeyPtr key = load_key(ssh);
      login_result(session,
                   await_login(session, deadline, [&] { return ssh_userauth_publickey(session, nullptr, key.get()); },
                               called_off),
                   limit);
      return;
    }
    case domain::SshAuthMethod::Agent: {
      const std::size_t plain = agent_plain_identities();
      if (plain == 0) fail("SSH agent authentication rejected (no identity accepted)");
      const int rc =
          await_login(session, deadline, [&] { return ssh_userauth_agent(session, nullptr); }, called_off);
      if (rc == SSH_AUTH_SUCCESS) return;
      if (rc == SSH_AUTH_AGAIN) login_result(session, rc, limit);
      if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) fail("SSH agent authentication rejected (no identity accepted)");
      fail(fmt::format("SSH agent authentication error: {}", session_error(session)));
    }
  }
}

SessionPtr open_session(const domain::SSHTunnelConfig& ssh, const HostKeyPrompt* prompt,
                        const TunnelOptions& options) {
  init_library();
  SessionPtr session(ssh_new());
  if (!session) fail(fmt::format("SSH connect to {}:{} failed: {}", ssh.host, ssh.port, "out of memory"));
  const bool no_config = false;
  const unsigned port = ssh.port;
  ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no_config);
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, ssh.host.c_str());
  ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(session.get(), SSH_OPTIONS_USER, ssh.username.c_str());
  // libssh applies this to the TCP connect and to each wait of the banner and key
  // exchange; the login gets the same limit of its own below.
  const std::chrono::seconds limit = options.connect_limit.value_or(domain::ProviderSettings::defaults().connect_timeout);
  const auto started = std::chrono::steady_clock::now();
  Opening opening(options.cancel);
  const auto cancelled = [&ssh] { fail(fmt::format("SSH connect to {}:{} was cancelled", ssh.host, ssh.port)); };
  try {
    // Our own socket, so that a cancel can shut it in every step of the opening.
    connect_socket(ssh, started + limit, limit, opening);
    if (opening.called_off()) cancelled();
    socket_t handed = ::fcntl(opening.held(), F_DUPFD_CLOEXEC, 0);
    if (handed < 0) fail(fmt::format("SSH connect to {}:{} failed: {}", ssh.host, ssh.port, std::strerror(errno)));
    if (ssh_options_set(session.get(), SSH_OPTIONS_FD, &handed) != SSH_OK) {
      ::close(handed);
      fail(fmt::format("SSH connect to {}:{} failed: {}", ssh.host, ssh.port, session_error(session.get())));
    }
    // libssh applies this to each wait of the banner and key exchange: what the
    // TCP connect left of the limit; the login gets the whole limit of its own below.
    const long seconds = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(left_until(started + limit)).count()));
    ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &seconds);
    if (ssh_connect(session.get()) != SSH_OK) {
      if (opening.called_off()) cancelled();
      if (std::chrono::steady_clock::now() - started >= limit) timed_out(ssh, limit);
      fail(fmt::format("SSH connect to {}:{} failed: {}", ssh.host, ssh.port, session_error(session.get())));
    }
    if (auto refusal = check_server_key(session.get(), ssh.host, ssh.port, prompt, options)) fail(std::move(*refusal));
    authenticate(session.get(), ssh, limit, [&opening] { return opening.called_off(); });
  } catch (const AppError&) {
    // Whatever a step said once its socket was shut, the cause is the cancel.
    if (opening.called_off()) cancelled();
    throw;
  }
  if (opening.called_off()) cancelled();
  return session;
}

}  // namespace quorvelin::providers::ssh_tunnel
