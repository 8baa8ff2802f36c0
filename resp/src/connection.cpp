/*
 * Moves commands and replies over a non-blocking socket while callers see blocking calls: each
 * transfer loop tries the operation first and polls only when the socket or OpenSSL would block.
 * Opening runs connect, the optional TLS handshake, AUTH and SELECT in that order under one
 * deadline. Afterwards bytes leave through write_all, and fill feeds what arrives to the parser,
 * which read_reply asks again after each chunk. Replies carry no identifier and are matched to
 * commands purely by order, so a failure reported through broken() sets broken_, and ensure_usable
 * then refuses further commands.
 */
#include "resp/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tls_internal.h"

namespace resp {
namespace {

// Converts a deadline to poll's time-out: -1 waits without limit, 0 looks once and returns.
// Fractions are cut, so 0.9 ms left gives 0. The cap keeps a distant deadline within poll's int
// argument.
int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// False when the deadline passed first.
bool wait_for(int fd, short events, std::optional<Clock::time_point> deadline) {
  // A signal that interrupts poll starts another round with the remaining time computed afresh, so
  // interruptions do not extend the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // poll also returns a positive count for POLLERR and POLLHUP, so true means only that trying
    // again is worthwhile; the caller's next socket call finds the actual error.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw Error(ErrorKind::kIo, std::string("poll failed: ") + std::strerror(errno));
  }
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const ConnectionInfo& info, Clock::time_point deadline) {
  // The pointer owns the half-open connection, so a throw from a later step runs the destructor,
  // which closes what was opened. The private constructor rules out std::make_unique.
  std::unique_ptr<Connection> c(new Connection());
  c->connect_socket(info, deadline);
  if (info.tls) c->handshake_tls(info, deadline);
  // AUTH takes the password alone or the user and then the password; a username without a password
  // sends nothing. It precedes SELECT because a server that demands a password refuses other
  // commands until then.
  if (info.password) {
    Args auth{"AUTH"};
    if (info.username) auth.push_back(*info.username);
    auth.push_back(*info.password);
    c->write_all(encode_command(auth), deadline);
    const Reply r = c->read_reply(deadline);
    if (r.is_error()) throw Error(ErrorKind::kAuth, r.str);
  }
  // A new connection starts in database 0, so that case saves a round trip.
  if (info.db != 0) {
    c->write_all(encode_command({"SELECT", std::to_string(info.db)}), deadline);
    const Reply r = c->read_reply(deadline);
    if (r.is_error()) throw Error(ErrorKind::kServer, r.str);
  }
  return c;
}

Connection::~Connection() {
  if (ssl_) {
    // OpenSSL forbids SSL_shutdown after a fatal error on the session, hence the broken_ test.
    // SSL_free comes before close because the session's BIO still refers to the descriptor.
    if (!broken_ && !shut_down_.load()) SSL_shutdown(ssl_);  // non-blocking: sends close_notify if it can
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

// Tries the resolved addresses in order and keeps the first that connects. A refusal moves on to
// the next address, but a time-out ends the whole attempt, since all addresses share the deadline.
// fd_ is set only on success, so the destructor never closes a descriptor this loop has already
// closed.
void Connection::connect_socket(const ConnectionInfo& info, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(info.port);
  if (const int rc = ::getaddrinfo(info.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    throw Error(ErrorKind::kIo, std::string("Cannot resolve host: ") + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  std::string last_error = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (!wait_for(fd, POLLOUT, deadline)) {
        ::close(fd);  // connecting late: the socket is never used
        throw Error(ErrorKind::kTimeout, "Connection timed out");
      }
      // Becoming writable shows only that the attempt has ended; SO_ERROR holds its outcome.
      // Copying that to errno lets the code below describe immediate and delayed failures alike.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      // Turns off Nagle's algorithm, so a small command is not held back while earlier data awaits
      // acknowledgement.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return;
    }
    // Read before close, which may overwrite errno.
    last_error = std::strerror(errno);
    ::close(fd);
  }
  throw Error(ErrorKind::kIo, last_error);
}

void Connection::handshake_tls(const ConnectionInfo& info, Clock::time_point deadline) {
  if (!info.tls_context) throw Error(ErrorKind::kTls, "No TLS context");
  ERR_clear_error();
  ssl_ = SSL_new(info.tls_context.get());
  BIO* bio = ssl_ ? make_socket_bio(fd_) : nullptr;
  if (!bio) throw Error(ErrorKind::kTls, "Unable to create TLS session: " + tls_error_text(nullptr));
  // The session takes ownership of the BIO. Passing the same one for both directions uses up a
  // single reference, so SSL_free releases it.
  SSL_set_bio(ssl_, bio, bio);
  const bool ip = is_ip_literal(info.host);
  // The server name extension carries host names only, not IP addresses.
  if (!ip) SSL_set_tlsext_host_name(ssl_, info.host.c_str());
  // Set before SSL_connect, because the comparison happens during the handshake. An address is
  // matched against the certificate's IP entries, a name against its host names.
  if (!info.insecure && info.check_host) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), info.host.c_str());
    } else {
      SSL_set1_host(ssl_, info.host.c_str());
    }
  }
  for (;;) {
    // SSL_get_error also consults the thread's error queue, so an entry left by an earlier
    // operation would distort the verdict on this one.
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return;
    const int err = SSL_get_error(ssl_, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      broken_ = true;
      // A peer that hangs up leaves OpenSSL's queue empty: say so, not a parse failure.
      const unsigned long queued = ERR_peek_error();
      // A hang-up shows up in two ways: as an empty queue with a bare system or end-of-stream
      // result, or as a queued "unexpected EOF" reason.
      const bool eof = queued == 0 ? (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN)
                                   : ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
      // If certificate verification failed, the general message below is used instead, so the
      // hang-up text does not hide that cause.
      if (eof && SSL_get_verify_result(ssl_) == X509_V_OK)
        throw Error(ErrorKind::kIo, "TLS handshake failed: the server closed the connection during the handshake");
      throw Error(ErrorKind::kIo, "TLS handshake failed: " + tls_error_text(ssl_));
    }
    if (!wait_for(fd_, events, deadline)) {
      broken_ = true;
      // A server without TLS reads our hello as a command line and waits for its end.
      throw Error(ErrorKind::kTimeout,
                  "TLS handshake timed out: the server never answered the TLS hello (does it have TLS enabled?)");
    }
  }
}

// Never returns, which the else-if chains in write_all and fill rely on. After shutdown() the
// blocked thread may see various socket errors; testing the flag here turns them all into
// kDropped.
void Connection::broken(ErrorKind kind, const std::string& message) {
  broken_ = true;
  if (shut_down_.load()) throw Error(ErrorKind::kDropped, "Connection was shut down");
  throw Error(kind, message);
}

void Connection::shutdown() noexcept {
  // Stored before the socket is shut down, so the thread that wakes up finds the flag set in
  // broken().
  shut_down_.store(true);
  // fd_ is fixed from open() until the destructor; only the socket's state changes.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::ensure_usable() const {
  if (shut_down_.load()) throw Error(ErrorKind::kDropped, "Connection was shut down");
  if (broken_) throw Error(ErrorKind::kDropped, "Connection is broken and cannot be reused");
}

std::optional<Clock::time_point> Connection::read_deadline() const {
  if (!read_timeout_) return std::nullopt;
  return Clock::now() + *read_timeout_;
}

void Connection::write_all(const std::string& bytes, std::optional<Clock::time_point> deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // SSL_write takes its length as an int, so one call is offered at most 1 GiB.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 30);
    short wait = 0;
    if (ssl_) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(chunk));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      // OpenSSL may need to read before it can write, so the wait follows the direction it names.
      // done is unchanged, so the retry passes the same pointer and length, as SSL_write requires.
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_WRITE) wait = POLLOUT;
      else if (err == SSL_ERROR_WANT_READ) wait = POLLIN;
      else if (err == SSL_ERROR_ZERO_RETURN) broken(ErrorKind::kDropped, "Connection closed by server");
      else broken(ErrorKind::kIo, "TLS write failed: " + tls_error_text(nullptr));
    } else {
      const ssize_t n = ::send(fd_, bytes.data() + done, chunk, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait = POLLOUT;
      } else if (errno == EPIPE || errno == ECONNRESET) {
        broken(ErrorKind::kDropped, std::string("Connection closed by server: ") + std::strerror(errno));
      } else {
        broken(ErrorKind::kIo, std::string("Write failed: ") + std::strerror(errno));
      }
    }
    if (!wait_for(fd_, wait, deadline)) broken(ErrorKind::kTimeout, "Timed out writing to the server");
  }
}

// Reads what is available into the parser; false when the deadline passed first.
bool Connection::fill(std::optional<Clock::time_point> deadline) {
  char buf[64 * 1024];
  for (;;) {
    // One successful read ends the call, even if more is pending, so the parser gets a chance to
    // complete a reply before the next wait.
    short wait = POLLIN;
    if (ssl_) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        return true;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_WRITE) wait = POLLOUT;
      else if (err == SSL_ERROR_ZERO_RETURN) broken(ErrorKind::kDropped, "Connection closed by server");
      else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) broken(ErrorKind::kDropped, "Connection closed by server");
      else if (err != SSL_ERROR_WANT_READ) broken(ErrorKind::kIo, "TLS read failed: " + tls_error_text(nullptr));
    } else {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        return true;
      }
      // Zero bytes from recv means the peer closed its side in an orderly way.
      if (n == 0) broken(ErrorKind::kDropped, "Connection closed by server");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (errno == ECONNRESET) broken(ErrorKind::kDropped, "Connection reset by server");
        broken(ErrorKind::kIo, std::string("Read failed: ") + std::strerror(errno));
      }
    }
    // SSL_read above drained what OpenSSL had buffered, so polling the socket is safe.
    if (!wait_for(fd_, wait, deadline)) return false;
  }
}

Reply Connection::read_reply(std::optional<Clock::time_point> deadline) {
  for (;;) {
    try {
      if (std::optional<Reply> r = parser_.next()) return std::move(*r);
    } catch (const Error&) {
      broken_ = true;
      throw;
    }
    // Without a fixed deadline the limit restarts at each fill: with a 500 ms time-out, a reply
    // arriving in pieces 400 ms apart still succeeds. A time-out here breaks the connection,
    // because the late reply would otherwise be taken for the next command's.
    if (!fill(deadline ? deadline : read_deadline())) broken(ErrorKind::kTimeout, "Timed out waiting for the server");
  }
}

Reply Connection::command(const Args& args) {
  ensure_usable();
  write_all(encode_command(args), read_deadline());
  return read_reply(std::nullopt);
}

Reply Connection::checked(const Args& args) {
  Reply r = command(args);
  // This throw leaves broken_ alone: the error reply was read completely, so the next command can
  // follow.
  if (r.is_error()) throw Error(ErrorKind::kServer, r.str);
  return r;
}

std::vector<Reply> Connection::pipeline(const std::vector<Args>& commands) {
  std::string out;
  for (const Args& a : commands) append_command(out, a);
  return pipeline_encoded(out, commands.size());
}

// count must equal the number of commands in the text. Too small leaves replies behind for the
// next command to read as its own; too large waits for replies that never come. Error replies are
// returned in their places and do not stop the loop.
std::vector<Reply> Connection::pipeline_encoded(const std::string& commands, std::size_t count) {
  ensure_usable();
  write_all(commands, read_deadline());
  std::vector<Reply> replies;
  replies.reserve(count);
  for (std::size_t i = 0; i < count; ++i) replies.push_back(read_reply(std::nullopt));
  return replies;
}

void Connection::send_encoded(const std::string& commands) {
  ensure_usable();
  write_all(commands, read_deadline());
}

Reply Connection::next_reply() {
  ensure_usable();
  return read_reply(std::nullopt);
}

// For two commands the result has four replies: index 0 answers MULTI, 1 and 2 the queued
// commands, and 3 EXEC.
std::vector<Reply> Connection::transaction(const std::vector<Args>& commands) {
  std::vector<Args> block;
  block.reserve(commands.size() + 2);
  block.push_back({"MULTI"});
  block.insert(block.end(), commands.begin(), commands.end());
  block.push_back({"EXEC"});
  return pipeline(block);
}

void Connection::send(const Args& args) {
  ensure_usable();
  write_all(encode_command(args), read_deadline());
}

// One deadline covers the whole call, however many chunks arrive. Unlike in read_reply, running
// out of time is not a failure: a partial message stays in the parser and a later call completes
// it. Even a zero timeout tries the parser and the socket once.
std::optional<Reply> Connection::read_message(std::chrono::milliseconds timeout) {
  ensure_usable();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    try {
      if (std::optional<Reply> r = parser_.next()) return r;
    } catch (const Error&) {
      broken_ = true;
      throw;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

}  // namespace resp
