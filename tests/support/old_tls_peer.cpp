#include "support/old_tls_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <openssl/ssl.h>

#include "support/counting_listener.h"
#include "support/mysql_impostor.h"

namespace quorvelin::testing {
namespace {

// Reads exactly `n` bytes within the socket's receive limit; false when the client
// went away first.
bool read_exactly(int client, char* into, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::recv(client, into + have, n - have, 0);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

OldTlsPeer::OldTlsPeer(Options options) : options_(std::move(options)) {
  fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      // No wait of ours outlasts a few seconds, so the destructor never hangs.
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      serve(c);
      ::close(c);
    }
  });
}

OldTlsPeer::~OldTlsPeer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string OldTlsPeer::received() const {
  std::scoped_lock lock(mutex_);
  return received_;
}

void OldTlsPeer::serve(int client) {
  switch (options_.opening) {
    case Opening::None:
      break;
    case Opening::MysqlGreeting: {
      const std::string hello = mysql_server_greeting(true, true);
      if (::send(client, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return;
      // The client's SSL request: a 4-byte header and a 32-byte body; a plain login
      // would be longer, and is not answered.
      char request[4 + 32];
      if (!read_exactly(client, request, sizeof request) || static_cast<unsigned char>(request[0]) != 32) return;
      break;
    }
    case Opening::PostgresSslRequest: {
      // Length 8, then the SSL request code 1234/5679.
      static constexpr unsigned char kSslRequest[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
      unsigned char request[8];
      if (!read_exactly(client, reinterpret_cast<char*>(request), sizeof request) ||
          std::memcmp(request, kSslRequest, sizeof request) != 0) {
        return;
      }
      if (::send(client, "S", 1, MSG_NOSIGNAL) != 1) return;
      break;
    }
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return;
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION);
  if (SSL_CTX_set_cipher_list(ctx.get(), (options_.ciphers + ":@SECLEVEL=0").c_str()) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx.get(), options_.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), options_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), client);
  if (SSL_accept(ssl.get()) != 1) return;
  ++sessions_;
  // Whatever the client sends now went over the old protocol; keep it until it
  // leaves or falls quiet.
  for (;;) {
    char buffer[4096];
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    std::scoped_lock lock(mutex_);
    received_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quorvelin::testing
