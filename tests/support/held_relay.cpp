/*
 * Joins each accepted loopback connection to a new one to the upstream port and runs two pump
 * threads for it. One copies client bytes unchanged; the other counts server bytes and stops at
 * the allowance until the release. When either pump ends it cuts both sockets, which ends its
 * partner too. Shutdown depends on order: the acceptor ends first, then waiting pumps are woken,
 * then the sockets are cut and the pumps joined.
 */
#include "support/held_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "support/counting_listener.h"

namespace quorvelin::testing {

// Shared by the relay's list and both pumps, so the descriptors close when the last holder lets
// go. `server` stays -1 when the upstream connection fails, and then only the client is closed.
struct HeldRelay::Pair {
  int client = -1;
  int server = -1;
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  // Ends both directions; the descriptors stay open until no pump uses them.
  void cut() const {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t receive(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

HeldRelay::HeldRelay(int upstream_port, std::size_t allowance)
    : upstream_port_(upstream_port), allowance_(allowance) {
  listen_fd_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HeldRelay::~HeldRelay() {
  stop_ = true;
  acceptor_.join();
  {
    // stop_ is set without the mutex. Taking it here means a pump that has just read stop_ as
    // false is already waiting, so it cannot miss this wake-up.
    std::scoped_lock lock(mutex_);
    released_cv_.notify_all();
  }
  // The acceptor has ended: nothing adds to the lists any more.
  for (const auto& pair : pairs_) pair->cut();
  for (auto& pump : pumps_) pump.join();
  ::close(listen_fd_);
}

void HeldRelay::release() {
  std::scoped_lock lock(mutex_);
  released_ = true;
  released_cv_.notify_all();
}

void HeldRelay::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto pair = std::make_shared<Pair>();
    pair->client = client;
    pair->server = connect_loopback(upstream_port_);
    if (pair->server < 0) continue;  // the client sees its connection closed
    std::scoped_lock lock(mutex_);
    pairs_.push_back(pair);
    pumps_.emplace_back([this, pair] { to_server(pair); });
    pumps_.emplace_back([this, pair] { to_client(pair); });
  }
}

void HeldRelay::to_server(const std::shared_ptr<Pair>& pair) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = receive(pair->client, buffer.data(), buffer.size());
    if (n <= 0 || !send_all(pair->server, buffer.data(), static_cast<std::size_t>(n))) break;
  }
  pair->cut();
}

void HeldRelay::to_client(const std::shared_ptr<Pair>& pair) {
  std::vector<char> buffer(kChunk);
  std::size_t given = 0;
  for (;;) {
    const ssize_t n = receive(pair->server, buffer.data(), buffer.size());
    if (n <= 0) break;
    const auto got = static_cast<std::size_t>(n);
    bool open;
    {
      std::scoped_lock lock(mutex_);
      open = released_;
    }
    // With an allowance of 100, 70 given and 50 received, 30 pass and 20 are held. The inner min
    // keeps the unsigned subtraction from wrapping below zero.
    const std::size_t pass = open ? got : std::min(got, allowance_ - std::min(allowance_, given));
    if (!send_all(pair->client, buffer.data(), pass)) break;
    given += pass;
    // Using up the allowance exactly holds nothing yet; the hold starts with the next byte from
    // the server.
    if (pass == got) continue;
    ++held_;
    const bool let_go = wait_for_release();
    --held_;
    if (!let_go || !send_all(pair->client, buffer.data() + pass, got - pass)) break;
  }
  pair->cut();
}

// False means the relay is being destroyed, even if it was released before; the caller then drops
// the held bytes.
bool HeldRelay::wait_for_release() {
  std::unique_lock lock(mutex_);
  released_cv_.wait(lock, [this] { return released_ || stop_; });
  return !stop_;
}

}  // namespace quorvelin::testing
