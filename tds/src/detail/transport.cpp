/*
 * Opens TCP connections and moves bytes over non-blocking sockets or an in-memory buffer. Socket
 * reads and writes try the system call first and enter WaitPoint::wait only when it would block,
 * then retry; tcp_connect uses the same wait for a pending connect. The wait polls the socket
 * together with an eventfd, so another thread can interrupt it through wake. Deadlines and the
 * stop callback live in the WaitPoint that the caller passes in, shared by successive calls.
 */
#include "detail/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "detail/debug.h"
#include "tds/error.h"

namespace quorvelin::tds::detail {

WaitPoint::WaitPoint() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) fail(TdsError::io_errno(errno));
}

WaitPoint::~WaitPoint() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Adds one to the eventfd counter, which stays readable until drained, so a wake sent before the
// wait begins still counts. Several wakes merge into one.
void WaitPoint::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

// Each pass works out the deadline again from absolute times, so a signal, a refused stop or a
// capped timeout resumes the wait without extending it.
void WaitPoint::wait(int fd, short events) {
  for (;;) {
    if (part_active && part_bound && !part_deadline) {
      auto now = Clock::now();
      // Adding a very large bound to now would overflow the clock, so such a bound becomes
      // 946,080,000 seconds, which is 30 years of 365 days.
      auto max_ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
      part_deadline = *part_bound < max_ahead ? now + *part_bound : now + std::chrono::seconds(946'080'000);
    }
    std::optional<Clock::time_point> deadline = handshake_deadline;
    bool part_first = false;
    // The earlier deadline wins, and a tie goes to the handshake; part_first remembers which error
    // to raise.
    if (part_active && part_deadline && (!deadline || *part_deadline < *deadline)) {
      deadline = part_deadline;
      part_first = true;
    }
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (part_first) {
          // Clearing the deadline lets a later wait arm a fresh one, and the shared flag is set
          // before the throw so its holders see the lost sync.
          part_deadline.reset();
          if (out_of_sync) out_of_sync->store(true, std::memory_order_release);
          fail(TdsError::io(IoKind::TimedOut,
                            "the server did not send the next part of the command result within " +
                                duration_text(*part_bound) +
                                " (it may have stalled, or be responding too slowly for the configured bound); "
                                "the connection is now out of sync and must be dropped. Adjust the bound with "
                                "`Config::command_timeout`, or pass `None` to wait indefinitely."));
        }
        fail(TdsError::io(
            IoKind::TimedOut,
            "the connection handshake (prelogin, TLS negotiation and login) did not complete within " +
                duration_text(handshake_bound) +
                "; the server accepted the TCP connection but did not finish the handshake in time (it may have "
                "stalled, or be responding too slowly for the configured bound). Enable `tracing` at DEBUG to see "
                "which stage was last reached, or change the bound with `Config::handshake_timeout`."));
      }
      // The extra millisecond rounds up: with 0.4 ms left the cast gives 0, and poll would spin
      // until the deadline. The cap keeps the value within int; a capped poll just loops.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
      timeout_ms = ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      fail(TdsError::io_errno(errno));
    }
    // Draining the counter is needed, or the next poll would return at once.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      if (should_stop && should_stop()) throw TdsCancelled();
    }
    // Error and hang-up events also return here, leaving the following socket call to report the
    // cause.
    if (fds[0].revents) return;
  }
}

SocketTransport::SocketTransport(int fd) : fd_(fd) {}
SocketTransport::~SocketTransport() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t SocketTransport::read_some(std::uint8_t* dst, std::size_t n, WaitPoint& wait) {
  for (;;) {
    ssize_t got = ::recv(fd_, dst, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait.wait(fd_, POLLIN);
      continue;
    }
    fail(TdsError::io_errno(errno));
  }
}

void SocketTransport::write_all(const std::uint8_t* src, std::size_t n, WaitPoint& wait) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. A short send
    // advances src and loops.
    ssize_t put = ::send(fd_, src, n, MSG_NOSIGNAL);
    if (put > 0) {
      src += put;
      n -= static_cast<std::size_t>(put);
      continue;
    }
    if (put == 0) fail(TdsError::io(IoKind::UnexpectedEof, "End of file"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait.wait(fd_, POLLOUT);
      continue;
    }
    fail(TdsError::io_errno(errno));
  }
}

// A chunk of 0 becomes 1, since a read of no bytes would look like the end of the stream.
MemoryTransport::MemoryTransport(std::vector<std::uint8_t> input, std::size_t chunk)
    : input_(std::move(input)), chunk_(chunk == 0 ? 1 : chunk) {}

std::size_t MemoryTransport::read_some(std::uint8_t* dst, std::size_t n, WaitPoint&) {
  std::size_t take = std::min({n, chunk_, input_.size() - pos_});
  if (take) std::memcpy(dst, input_.data() + pos_, take);
  pos_ += take;
  return take;
}

void MemoryTransport::write_all(const std::uint8_t* src, std::size_t n, WaitPoint&) {
  written_.insert(written_.end(), src, src + n);
}

int tcp_connect(const std::string& host, std::uint16_t port, WaitPoint& wait) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) fail(TdsError::io(IoKind::InvalidInput, "could not resolve to any address"));
    if (rc == EAI_SYSTEM) fail(TdsError::io_errno(errno));
    fail(TdsError::io(IoKind::Other, std::string("failed to lookup address information: ") + gai_strerror(rc)));
  }
  std::optional<TdsError> last;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = TdsError::io_errno(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    if (errno == EINPROGRESS) {
      // An expired deadline or a cancellation ends the whole attempt, not just this address, so
      // the socket and the address list are released before rethrowing.
      try {
        wait.wait(fd, POLLOUT);
      } catch (...) {
        ::close(fd);
        ::freeaddrinfo(res);
        throw;
      }
      // A failed connect also makes the socket writable, so SO_ERROR decides whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) break;
      last = TdsError::io_errno(err);
    } else {
      last = TdsError::io_errno(errno);
    }
    ::close(fd);
    // Resetting fd marks this address as failed; after the last one, the most recent error is
    // reported.
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    if (last) fail(*last);
    fail(TdsError::io(IoKind::InvalidInput, "could not resolve to any address"));
  }
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    fail(TdsError::io_errno(err));
  }
  return fd;
}

}  // namespace quorvelin::tds::detail
