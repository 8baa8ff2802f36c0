// Connection: one blocking client connection to a Redis server, over TCP or TLS.
//
// Addresses: "redis://[[user]:password@]host[:port][/db][#insecure]", or
// "rediss://..." for TLS; "#insecure" (TLS only) skips certificate checks, and
// "#verify-ca" checks the chain but not the certificate's name. The
// password and user are percent-decoded. Anything else is refused with kUrl.
//
// Opening is bounded by a deadline (connect, TLS handshake, AUTH, SELECT); a socket
// that connects late is closed. Every later read waits at most the read time-out
// when one is set. Writes never raise SIGPIPE.
//
// Thread ownership: one thread at a time (the caller serialises), except
// shutdown(), which any thread may call while another is blocked in a command. ConnectionInfo
// is a plain value and may be copied to open further connections (its TLS context
// is shared and immutable once built).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resp/error.h"
#include "resp/parser.h"
#include "resp/reply.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace resp {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

/// PEM texts given in memory. When `ca` is set it replaces the default trust
/// anchors; otherwise OpenSSL's default paths are trusted (SSL_CERT_FILE and
/// SSL_CERT_DIR honoured).
struct TlsMaterial {
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
  std::optional<std::string> ca;
  /// Opens an encrypted `client_key`; used only while the context is built.
  std::optional<std::string> client_key_pass_phrase = std::nullopt;
};

struct ConnectionInfo {
  std::string host;
  std::uint16_t port = 6379;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::int64_t db = 0;
  bool tls = false;
  bool insecure = false;
  bool check_host = true;  // false with "#verify-ca"
  std::shared_ptr<SSL_CTX> tls_context;  // built by parse_url / with_tls_material
};

/// Throws Error(kUrl) with a text that names what is wrong (never the password);
/// a "rediss://" address gets a default TLS context (Error(kTls) if it fails).
ConnectionInfo parse_url(std::string_view url);

/// The same address with a TLS context built from the given material. Throws
/// Error(kTls) with the texts "Constructing a TLS client requires a URL with the
/// `rediss://` scheme", "Unable to parse client certificate chain PEM: {}",
/// "Unable to extract private key from PEM file: {}", "Unable to parse root
/// certificate PEM: {}" or "Unable to parse TLS trust anchors".
ConnectionInfo with_tls_material(ConnectionInfo info, const TlsMaterial& material);

class Connection {
 public:
  /// Opens, sends AUTH when a password is set and SELECT when db is not 0.
  /// Throws Error: kTimeout when the deadline passes, kAuth when AUTH is refused,
  /// kServer when SELECT is, kIo for refused connections and handshakes.
  static std::unique_ptr<Connection> open(const ConnectionInfo& info, Clock::time_point deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// A limit on each wait for the server; none by default (wait forever).
  void set_read_timeout(std::optional<std::chrono::milliseconds> timeout) { read_timeout_ = timeout; }

  /// Sends one command and reads its reply; an error reply is returned as such.
  Reply command(const Args& args);
  /// As command, but an error reply throws Error(kServer) with its text.
  Reply checked(const Args& args);
  /// Sends every command in one write, then reads one reply per command.
  std::vector<Reply> pipeline(const std::vector<Args>& commands);
  /// As pipeline, for `count` commands already encoded (append_command) into one text.
  std::vector<Reply> pipeline_encoded(const std::string& commands, std::size_t count);
  /// Writes commands already encoded (append_command) without reading their
  /// replies, so more can follow while replies are in flight; read them in
  /// order with next_reply().
  void send_encoded(const std::string& commands);
  /// The next reply to what was sent; an error reply is returned as such.
  Reply next_reply();
  /// MULTI, the commands, EXEC in one write; answers every reply in order
  /// (MULTI's, one per queued command, EXEC's).
  std::vector<Reply> transaction(const std::vector<Args>& commands);

  /// Subscribe mode: sends without reading a reply.
  void send(const Args& args);
  /// The next reply or push, or nothing when `timeout` passes first.
  std::optional<Reply> read_message(std::chrono::milliseconds timeout);

  /// Shuts the socket down in both directions, from any thread, so a command
  /// blocked on a silent server fails at once with kDropped. The connection is
  /// unusable afterwards; it must outlive the call. Never throws.
  void shutdown() noexcept;
  bool was_shut_down() const noexcept { return shut_down_.load(); }

  /// False once any failure that breaks the protocol state happened.
  bool usable() const { return !broken_; }
  /// Marks the connection unusable (for instance after a command that changed its
  /// mode); later calls throw Error(kDropped).
  void mark_broken() { broken_ = true; }

 private:
  Connection() = default;
  void connect_socket(const ConnectionInfo& info, Clock::time_point deadline);
  void handshake_tls(const ConnectionInfo& info, Clock::time_point deadline);
  void write_all(const std::string& bytes, std::optional<Clock::time_point> deadline);
  Reply read_reply(std::optional<Clock::time_point> deadline);
  bool fill(std::optional<Clock::time_point> deadline);
  std::optional<Clock::time_point> read_deadline() const;
  void ensure_usable() const;
  [[noreturn]] void broken(ErrorKind kind, const std::string& message);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  Parser parser_;
  std::optional<std::chrono::milliseconds> read_timeout_;
  bool broken_ = false;
  std::atomic<bool> shut_down_{false};
};

}  // namespace resp
