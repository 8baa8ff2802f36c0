/*
 * Plays the server side of the MySQL handshake by hand on one background thread, which serves one
 * connection at a time. Without a certificate, serve() sends the greeting, records the login, asks
 * for the clear-text password, records that and refuses. With a certificate, it hands over to
 * serve_tls_then_silence(), which records what it decrypts and never answers. Both paths append to
 * received_ under mutex_, since the test reads it from another thread.
 */
#include "support/mysql_impostor.h"

#include "support/counting_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <openssl/ssl.h>

namespace quorvelin::testing {
namespace {

constexpr std::uint32_t kSsl = 0x800;
constexpr std::uint32_t kLongPassword = 1, kProtocol41 = 0x200, kTransactions = 0x2000,
                        kSecureConnection = 0x8000, kMultiResults = 1u << 17, kPluginAuth = 1u << 19;

// Writes the lowest byte first: value 300 in 3 bytes gives 2c 01 00.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The three length bytes count the body alone, not the 4-byte header. The sequence number rises by
// one with each packet of an exchange, whichever side sends it.
std::string packet(std::uint8_t sequence, const std::string& body) {
  std::string out;
  put_le(out, static_cast<std::uint32_t>(body.size()), 3);
  out += static_cast<char>(sequence);
  return out + body;
}

}  // namespace

std::string mysql_server_greeting(bool plugin_auth, bool tls) {
  std::uint32_t caps = kLongPassword | kProtocol41 | kTransactions | kSecureConnection | kMultiResults;
  if (plugin_auth) caps |= kPluginAuth;
  if (tls) caps |= kSsl;
  std::string body;
  body += '\x0a';
  body += std::string("5.5.5-10.11.0-MariaDB") + '\0';
  put_le(body, 7, 4);             // connection id
  body += "abcdefgh";             // first part of the scramble
  body += '\0';
  // The protocol splits the capability flags: the low 16 bits go here and the high 16 bits after
  // the status field. With plugin_auth and no TLS, caps is 0xaa201, sent as 0xa201 here and 0x000a
  // there.
  put_le(body, caps & 0xffff, 2);
  body += '\x2d';                 // utf8mb4
  put_le(body, 2, 2);             // autocommit
  put_le(body, caps >> 16, 2);
  // 0x15 is 21: the 8 scramble bytes above, the 12 below and their closing zero byte.
  body += '\x15';                 // scramble length
  body += std::string(10, '\0');
  body += std::string("ijklmnopqrst") + '\0';
  if (plugin_auth) body += std::string("mysql_native_password") + '\0';
  return packet(0, body);
}

namespace {

// Reads for up to `budget` or until the client closes; appends what arrived.
bool read_some(int client, std::string& into, std::chrono::milliseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buffer[4096];
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    // A whole packet is there: answer it.
    if (into.size() >= 4) {
      // The casts keep bytes of 0x80 and above from being sign-extended. A header of 20 00 00 01
      // gives a length of 32, so the packet is complete at 36 bytes.
      std::size_t length = static_cast<unsigned char>(into[0]) | static_cast<unsigned char>(into[1]) << 8 |
                           static_cast<unsigned char>(into[2]) << 16;
      if (into.size() >= 4 + length) return true;
    }
  }
}

}  // namespace

MysqlImpostor::MysqlImpostor(Options options) : options_(options) {
  fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop notice stop_ within about 50 ms when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      // Close-on-exec keeps child processes started by a test from inheriting the socket, which
      // would hold the connection open after it is closed here.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      serve(c);
      ::close(c);
    }
  });
}

MysqlImpostor::~MysqlImpostor() {
  stop_ = true;
  // The listening descriptor is closed only after the join, so the thread never polls a number
  // that may already belong to another file.
  thread_.join();
  ::close(fd_);
}

std::string MysqlImpostor::received() const {
  std::scoped_lock lock(mutex_);
  return received_;
}

void MysqlImpostor::serve(int client) {
  // tls_cert alone selects the TLS path, which also reads tls_key, so the two must be set
  // together.
  if (options_.tls_cert) return serve_tls_then_silence(client);
  std::string hello = mysql_server_greeting(options_.plugin_auth, false);
  if (::send(client, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return;
  // What arrived is kept before the next answer goes out: a client that has its
  // answer may look at received() at once.
  auto keep = [this](const std::string& bytes) {
    std::scoped_lock lock(mutex_);
    received_ += bytes;
  };
  std::string got;
  bool open = read_some(client, got, std::chrono::seconds(10));
  keep(got);
  // The greeting was packet 0 and the login packet 1, so the request goes out as 2, the client's
  // answer is 3 and the refusal is 4.
  if (open && !got.empty()) {
    // The login arrived in plain text; ask for the password itself.
    std::string ask = packet(2, std::string("\xfe") + "mysql_clear_password" + '\0');
    ::send(client, ask.data(), ask.size(), MSG_NOSIGNAL);
    std::string more;
    read_some(client, more, std::chrono::seconds(10));
    keep(more);
    // The explicit length takes exactly the three bytes: the error marker 0xff, then code 0x0415
    // (1045, access denied) with its low byte first. The text after "#" starts with the
    // five-character SQLSTATE.
    std::string refuse = packet(4, std::string("\xff\x15\x04", 3) + "#28000Access denied");
    ::send(client, refuse.data(), refuse.size(), MSG_NOSIGNAL);
  }
}

void MysqlImpostor::serve_tls_then_silence(int client) {
  std::string hello = mysql_server_greeting(options_.plugin_auth, true);
  if (::send(client, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return;
  // The client's SSL request is a 32-byte packet; anything longer is a plain login.
  // Exactly the 32-byte SSL request: the ClientHello right behind it is OpenSSL's.
  char request[4 + 32];
  std::size_t have = 0;
  // The request may arrive in pieces. Asking only for what is still missing leaves the bytes after
  // it in the socket for SSL_accept.
  while (have < sizeof request) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    const ssize_t n = ::recv(client, request + have, sizeof request - have, 0);
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
  }
  if (static_cast<unsigned char>(request[0]) != 32) return;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), options_.tls_cert->c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), options_.tls_key->c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // The SSL object does not take ownership of the descriptor; the accept loop closes it after this
  // method returns.
  SSL_set_fd(ssl.get(), client);
  if (SSL_accept(ssl.get()) != 1) return;
  // The login arrives over TLS; nothing answers it. Wait for the client to leave.
  while (!stop_) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    // The lock covers only the append, not the read, so received() never waits for a client.
    std::scoped_lock lock(mutex_);
    received_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quorvelin::testing
