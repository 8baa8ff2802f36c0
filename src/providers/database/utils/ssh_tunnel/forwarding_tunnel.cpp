// The tunnel's pump: one thread owns the SSH session and serves the listener and
// every forwarded connection, each over its own direct-tcpip channel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/database/utils/ssh_tunnel/ssh_session.h"

namespace quorvelin::providers::ssh_tunnel {

using lib::AppError;
using lib::ErrorCode;

namespace {

// Caps one read in either direction; the pump allocates a single buffer of this size and reuses it
// for every connection, which works because only its own thread touches it.
constexpr std::size_t kBufferSize = 65536;

// One forwarded connection, owning both its local socket and its SSH channel. Copying is deleted
// because the destructor closes both, and a copy would close them twice.
struct Forward {
  int fd = -1;
  ssh_channel channel = nullptr;
  // Set once the local side has finished sending. The socket stays open after that, since replies
  // from the channel are still written to it.
  bool local_eof = false;

  Forward() = default;
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;
  // Freeing the channel needs a live session, so every Forward must be destroyed before the
  // session is released.
  ~Forward() {
    if (channel != nullptr) {
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
    if (fd >= 0) ::close(fd);
  }
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the process.
bool write_local(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_channel(ssh_channel channel, const char* data, std::size_t size) {
  while (size > 0) {
    const int n = ssh_channel_write(channel, data, static_cast<std::uint32_t>(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// libssh words a refused channel "Channel opening failure: channel N error (CODE) TEXT",
// TEXT being the server's own reason. Kept as the server's words with its code.
std::string refusal_text(const TunnelTarget& target, std::string_view error) {
  std::string reason(error);
  constexpr std::string_view kCode = " error (";
  if (const auto at = error.find(kCode); error.starts_with("Channel opening failure") && at != std::string_view::npos) {
    const auto digits = error.substr(at + kCode.size());
    // For "Channel opening failure: channel 43 error (1) denied", digits is "1) denied" and close
    // is 1, which gives "denied (reason 1)". Text of another shape is passed on unchanged.
    const auto close = digits.find(") ");
    if (close != std::string_view::npos && close > 0) {
      reason = fmt::format("{} (reason {})", digits.substr(close + 2), digits.substr(0, close));
    }
  }
  if (reason.empty()) reason = "no reason given";
  return fmt::format("the SSH server could not open a connection to {}:{}: {}", target.host, target.port, reason);
}

}  // namespace

// Shared by the ForwardingTunnel handle and the detached pump thread through a shared_ptr, so the
// descriptors stay valid until both have let go. Once the thread runs, the mutex guards
// listener_closed and refusal, which callers read.
struct ForwardingTunnel::State {
  SessionPtr session;
  TunnelTarget target;
  std::uint32_t keep_alive_secs = 0;
  int listener = -1;
  std::uint16_t port = 0;
  // Pipe that interrupts poll: the handle's destructor writes to wake[1] and the pump polls
  // wake[0].
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool listener_closed = false;
  std::optional<std::string> refusal;  // the last forward the server refused, under `mutex`

  ~State() {
    if (listener >= 0) ::close(listener);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Setting listener to -1 keeps ~State from closing the descriptor again and makes poll skip its
  // entry. The flag changes under the mutex, so a destructor waiting on cv cannot miss it.
  void close_listener() {
    std::scoped_lock lock(mutex);
    if (listener >= 0) ::close(listener);
    listener = -1;
    listener_closed = true;
    cv.notify_all();
  }

  std::unique_ptr<Forward> accept_one() {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors concern one attempt, such as a client that left before being accepted, so the
      // listener stays open.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return nullptr;
      close_listener();  // an accept failure stops the listener for good
      return nullptr;
    }
    // Takes ownership of fd at once, so each later return path closes it through ~Forward.
    auto forward = std::make_unique<Forward>();
    forward->fd = fd;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    forward->channel = ssh_channel_new(session.get());
    if (forward->channel == nullptr ||
        ssh_channel_open_forward(forward->channel, target.host.c_str(), target.port, ip, ntohs(peer.sin_port)) !=
            SSH_OK) {
      // Recorded before the local connection is closed, so whoever sees it closed
      // can learn why.
      std::string why = refusal_text(target, ssh_get_error(session.get()));
      std::scoped_lock lock(mutex);
      refusal = std::move(why);
      return nullptr;  // refused or session gone: the local connection is closed at once
    }
    return forward;
  }

  // Local -> channel; false ends the forwarding.
  bool pump_local(Forward& f, std::vector<char>& buffer) {
    const ssize_t n = ::recv(f.fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
      // Half-close: the server learns that no more input comes, while the channel-to-local
      // direction carries on until the channel itself ends.
      ssh_channel_send_eof(f.channel);
      f.local_eof = true;
      return true;
    }
    return write_channel(f.channel, buffer.data(), static_cast<std::size_t>(n));
  }

  // Channel -> local, everything available now; false ends the forwarding.
  bool pump_channel(Forward& f, std::vector<char>& buffer) {
    while (true) {
      // Repeats until a read yields nothing, because libssh may already hold decoded data that
      // poll on the session socket would not report.
      const int n = ssh_channel_read_nonblocking(f.channel, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0);
      if (n > 0) {
        if (!write_local(f.fd, buffer.data(), static_cast<std::size_t>(n))) return false;
        continue;
      }
      if (n < 0) return false;
      // Zero bytes alone means nothing is waiting now; the forwarding ends only if the channel has
      // also reached EOF or closed.
      return !(ssh_channel_is_eof(f.channel) || ssh_channel_is_closed(f.channel));
    }
  }

  // Pump loop. A stop request closes the listener, but the loop goes on until the last open
  // forward has ended, so existing connections outlive the handle.
  void run() {
    std::list<std::unique_ptr<Forward>> forwards;
    std::vector<char> buffer(kBufferSize);
    auto last_keep_alive = std::chrono::steady_clock::now();
    while (true) {
      if (stop.load() && listener >= 0) close_listener();
      if (listener < 0 && forwards.empty()) break;
      // Fixed layout: 0 is the wake pipe, 1 the listener, 2 the SSH socket, and forwards follow
      // from 3 in list order. The loop below relies on that order.
      std::vector<pollfd> fds;
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listener, POLLIN, 0});  // ignored by poll once negative
      fds.push_back({ssh_get_fd(session.get()), POLLIN, 0});
      // A socket at EOF stays readable, so polling it would return at once on every round; -1
      // makes poll skip it.
      for (const auto& f : forwards) fds.push_back({f->local_eof ? -1 : f->fd, POLLIN, 0});
      // The 100 ms limit keeps rounds coming without socket activity, so channels and the
      // keep-alive are still served.
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        char drain[16];
        [[maybe_unused]] auto ignored = ::read(wake[0], drain, sizeof(drain));
      }
      if (listener >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (auto f = accept_one()) forwards.push_back(std::move(f));
      }
      // i advances with the list even when an entry is erased, so it keeps matching fds. A forward
      // accepted this round has no entry: with two polled, fds.size() is 5 and the new one gets i
      // = 5, so only its channel side is pumped.
      std::size_t i = 3;
      for (auto it = forwards.begin(); it != forwards.end(); ++i) {
        Forward& f = **it;
        bool alive = true;
        if (i < fds.size() && (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) alive = pump_local(f, buffer);
        if (alive) alive = pump_channel(f, buffer);
        it = alive ? std::next(it) : forwards.erase(it);
      }
      if (keep_alive_secs > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_keep_alive >= std::chrono::seconds(keep_alive_secs)) {
          ssh_send_ignore(session.get(), "keepalive");  // keeps idle NAT and firewall state alive
          last_keep_alive = now;
        }
      }
    }
    // Channels go first, because they belong to the session released next.
    forwards.clear();
    session.reset();
  }
};

ForwardingTunnel::ForwardingTunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Raises stop before writing the wake byte, so the woken pump sees it. The wait is for the
// listener to close, at most five seconds, not for open connections to finish.
ForwardingTunnel::~ForwardingTunnel() {
  state_->stop.store(true);
  const char byte = 1;
  [[maybe_unused]] auto ignored = ::write(state_->wake[1], &byte, 1);
  std::unique_lock lock(state_->mutex);
  // The pump may be inside a channel open; new connections are refused once it returns.
  state_->cv.wait_for(lock, std::chrono::seconds(5), [this] { return state_->listener_closed; });
}

std::uint16_t ForwardingTunnel::local_port() const { return state_->port; }

// Returns a copy taken under the lock. A later successful connection does not clear it, so it may
// describe an older attempt.
std::optional<std::string> ForwardingTunnel::last_refusal() const {
  std::scoped_lock lock(state_->mutex);
  return state_->refusal;
}

bool ForwardingTunnel::listener_finished() const {
  std::scoped_lock lock(state_->mutex);
  return state_->listener_closed;
}

std::shared_ptr<ForwardingTunnel> open_tunnel(const domain::SSHTunnelConfig& ssh, const TunnelTarget& target,
                                              const HostKeyPrompt* prompt, const TunnelOptions& options) {
  auto state = std::make_shared<ForwardingTunnel::State>();
  state->session = open_session(ssh, prompt, options);
  state->target = target;
  state->keep_alive_secs = ssh.keep_alive_interval.value_or(0);

  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback keeps the port reachable from this machine only; port 0 lets the kernel pick a free
  // one, which getsockname reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (state->listener < 0 || ::bind(state->listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(state->listener, SOMAXCONN) != 0) {
    throw AppError(ErrorCode::SSH_001, fmt::format("Failed to bind local SSH-tunnel port: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof(addr);
  if (::getsockname(state->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw AppError(ErrorCode::SSH_001, fmt::format("Failed to read local SSH-tunnel address: {}", std::strerror(errno)));
  }
  state->port = ntohs(addr.sin_port);
  // Non-blocking, so neither the destructor's write nor the pump's drain can hang.
  if (::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw AppError(ErrorCode::SSH_001, fmt::format("Failed to bind local SSH-tunnel port: {}", std::strerror(errno)));
  }
  // Started last, so the thread finds every field filled in. The lambda's copy of state keeps it
  // alive after detaching.
  std::thread([state] { state->run(); }).detach();
  return std::make_shared<ForwardingTunnel>(state);
}

}  // namespace quorvelin::providers::ssh_tunnel
